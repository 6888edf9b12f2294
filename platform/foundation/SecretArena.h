#pragma once
// Memory for many objects made at once and let go together, such as the records of one vault load: they
// are carved one after the other out of a few large blocks instead of one heap allocation each. The
// blocks are 2 MiB-aligned and asked of the kernel as huge pages, so filling them touches a handful of
// pages instead of one fresh 4 KiB page every few records.
//
// Freeing an object gives nothing back; the blocks go when the arena goes, which for objects made through
// SecretArenaAllocator is when the last of them (and the last weak reference to it) is gone. What the
// objects held is secret: every byte handed out is wiped before a block is returned to the kernel.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

class SecretArena {
 public:
  // expectedBytes: about how much the arena will hand out; the first block is made that large (rounded up
  // to whole huge pages), so that a load whose size is known ahead fits in one block.
  explicit SecretArena(std::size_t expectedBytes = 0);
  ~SecretArena();
  SecretArena(const SecretArena&) = delete;
  SecretArena& operator=(const SecretArena&) = delete;

  // size bytes aligned to alignment (a power of two no larger than a block's alignment). Never null:
  // throws std::bad_alloc when no memory is left.
  void* allocate(std::size_t size, std::size_t alignment);
  // Makes the first block now and has the kernel back all of it, so that filling it later takes no page
  // faults: for an arena prepared on one thread while another is busy, to be filled when that work is done.
  void populate();
  // A copy of the text in the arena.
  std::string_view copy(std::string_view text);
  // Bytes handed out so far, and bytes reserved in blocks.
  std::size_t bytesUsed() const;
  std::size_t bytesReserved() const;

 private:
  struct Block {
    unsigned char* base;
    std::size_t size;
    std::size_t used;
  };
  void addBlock(std::size_t atLeast) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<Block> blocks_ GUARDED_BY(mutex_);
  std::size_t nextBlockSize_ GUARDED_BY(mutex_);
};

// A standard allocator over a shared arena, for std::allocate_shared: each object's control block keeps a
// copy, and with it the arena, alive.
template <typename T>
class SecretArenaAllocator {
 public:
  using value_type = T;

  explicit SecretArenaAllocator(std::shared_ptr<SecretArena> arena) noexcept : arena_(std::move(arena)) {}
  template <typename U>
  SecretArenaAllocator(const SecretArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  // The memory goes back with the whole arena.
  void deallocate(T*, std::size_t) noexcept {}

  const std::shared_ptr<SecretArena>& arena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const SecretArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  std::shared_ptr<SecretArena> arena_;
};

}  // namespace orv
