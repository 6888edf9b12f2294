#include "platform/foundation/SecretArena.h"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/foundation/Secret.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_ARENA_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORV_ARENA_LEAK_CHECKED 1
#endif
#ifdef ORV_ARENA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace orv {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargestGrowth = std::size_t{64} << 20;

std::size_t roundUpToHugePages(std::size_t size) {
  if (size > static_cast<std::size_t>(-1) - kHugePage) throw std::bad_alloc();
  return (size + kHugePage - 1) & ~(kHugePage - 1);
}

// A block of size bytes (whole huge pages) starting on a huge-page boundary, where the kernel may back it
// with huge pages.
unsigned char* mapBlock(std::size_t size) {
  const std::size_t mapped = size + kHugePage;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = start + mapped - (aligned + size);
  if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  madvise(block, size, MADV_HUGEPAGE);  // a hint: without huge pages the block still works
#ifdef ORV_ARENA_LEAK_CHECKED
  // The objects in the block point into the heap; the leak checker is to look for pointers here too.
  __lsan_register_root_region(block, size);
#endif
  return block;
}

}  // namespace

SecretArena::SecretArena(std::size_t expectedBytes)
    : nextBlockSize_(roundUpToHugePages(std::max(expectedBytes, kHugePage))) {}

SecretArena::~SecretArena() {
  for (const Block& block : blocks_) {
    // Only what was handed out was ever written; the rest of the block was never touched.
    sodium_memzero(block.base, block.used);
    if (auto observe = detail::secretReleaseObserver.load(std::memory_order_relaxed)) observe(block.base, block.used);
#ifdef ORV_ARENA_LEAK_CHECKED
    __lsan_unregister_root_region(block.base, block.size);
#endif
    munmap(block.base, block.size);
  }
}

void SecretArena::addBlock(std::size_t atLeast) {
  const std::size_t size = roundUpToHugePages(std::max(atLeast, nextBlockSize_));
  blocks_.reserve(blocks_.size() + 1);
  blocks_.push_back(Block{mapBlock(size), size, 0});
  nextBlockSize_ = std::min(kLargestGrowth, std::max(nextBlockSize_, size * 2));
}

void* SecretArena::allocate(std::size_t size, std::size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > kHugePage) throw std::bad_alloc();
  if (size == 0) size = 1;
  LockGuard lock(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!blocks_.empty()) {
      Block& block = blocks_.back();
      const std::size_t offset = (block.used + alignment - 1) & ~(alignment - 1);
      if (offset <= block.size && block.size - offset >= size) {
        block.used = offset + size;
        return block.base + offset;
      }
    }
    addBlock(size);
  }
  throw std::bad_alloc();
}

void SecretArena::populate() {
  LockGuard lock(mutex_);
  if (blocks_.empty()) addBlock(0);
  const Block& block = blocks_.front();
#ifdef MADV_POPULATE_WRITE
  if (madvise(block.base, block.size, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Without the kernel's help: one write to each small page (zeros, as the page already holds).
  for (std::size_t offset = 0; offset < block.size; offset += 4096)
    reinterpret_cast<volatile unsigned char*>(block.base)[offset] = 0;
}

std::string_view SecretArena::copy(std::string_view text) {
  auto* bytes = static_cast<char*>(allocate(text.size(), 1));
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  return std::string_view(bytes, text.size());
}

std::size_t SecretArena::bytesUsed() const {
  LockGuard lock(mutex_);
  std::size_t used = 0;
  for (const Block& block : blocks_) used += block.used;
  return used;
}

std::size_t SecretArena::bytesReserved() const {
  LockGuard lock(mutex_);
  std::size_t reserved = 0;
  for (const Block& block : blocks_) reserved += block.size;
  return reserved;
}

}  // namespace orv
