#pragma once
// Bytes and text that hold secrets: keys, passwords, one-time-password seeds, decrypted records.
// Their storage is wiped (the whole allocation, not only the bytes in use) before it is given back,
// so a secret never outlives its owner in freed memory. Copies are secrets too; converting to a plain
// Bytes or std::string is a deliberate act (see the helpers below) and should be rare.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace orv {

namespace detail {
// Tests observe released secret storage here (after it was wiped, before it is freed); null otherwise.
using SecretReleaseObserver = void (*)(const void* data, std::size_t size);
inline std::atomic<SecretReleaseObserver> secretReleaseObserver{nullptr};
}  // namespace detail

template <typename T>
struct SecretAllocator {
  using value_type = T;

  SecretAllocator() noexcept = default;
  template <typename U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p) {
      sodium_memzero(p, n * sizeof(T));
      if (auto observe = detail::secretReleaseObserver.load(std::memory_order_relaxed)) observe(p, n * sizeof(T));
    }
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const SecretAllocator<U>&) const noexcept { return true; }
};

// Secret bytes: a key, a sealed record's plaintext, a password's bytes.
using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;
// Secret text: a master password, a one-time-password seed. Short strings live inside the object
// (small-string buffer), so the destructor of SecretString also wipes that buffer, and a move wipes the
// buffer of the object moved from.
class SecretString : public std::basic_string<char, std::char_traits<char>, SecretAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

 public:
  using Base::Base;
  SecretString() = default;
  SecretString(std::string_view text) : Base(text.data(), text.size()) {}
  // A secret copy of plain text (the caller still owns, and should drop, the plain one).
  SecretString(const std::string& text) : Base(text.data(), text.size()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : Base(std::move(other)) { other.wipeInline(); }
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& other) noexcept {
    Base::operator=(std::move(other));
    other.wipeInline();
    return *this;
  }
  ~SecretString() {
    // A value that outgrew the in-object buffer leaves the tail of its short form there (the heap capacity
    // overwrites only the head of that buffer). Going back to the in-object buffer first (the heap storage
    // is wiped as it is released) lets the whole of it be wiped below.
    Base::clear();
    Base::shrink_to_fit();
    sodium_memzero(Base::data(), Base::capacity());
  }

  std::string_view view() const { return std::string_view(Base::data(), Base::size()); }

 private:
  // After a move, a short value may remain in the moved-from object's inline buffer.
  void wipeInline() noexcept { sodium_memzero(Base::data(), Base::capacity()); Base::clear(); }
};

inline SecretBytes secretBytes(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
inline SecretBytes secretBytes(ByteView b) { return SecretBytes(b.begin(), b.end()); }
inline std::string_view secretView(const SecretBytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Secret and plain bytes compare by content (the allocator is no part of the value).
inline bool operator==(const SecretBytes& a, const Bytes& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Wipes a plain buffer that briefly held a secret (at a boundary where a library hands one back).
inline void wipeBytes(void* data, std::size_t size) noexcept {
  if (data && size) sodium_memzero(data, size);
}

}  // namespace orv
