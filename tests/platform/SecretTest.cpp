// The secret byte type: storage is wiped before it is released, copies and moves included.
#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using orv::SecretBytes;
using orv::SecretString;

// Records every release of secret storage while installed: its size and whether it was all zero.
class ReleaseLog {
 public:
  ReleaseLog() {
    current() = this;
    orv::detail::secretReleaseObserver.store(&observe);
  }
  ~ReleaseLog() {
    orv::detail::secretReleaseObserver.store(nullptr);
    current() = nullptr;
  }
  struct Release {
    std::size_t size;
    bool wiped;
  };
  std::vector<Release> releases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }

 private:
  static ReleaseLog*& current() {
    static ReleaseLog* log = nullptr;
    return log;
  }
  static void observe(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    bool wiped = std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
    if (ReleaseLog* log = current()) {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->releases_.push_back({size, wiped});
    }
  }
  std::mutex mutex_;
  std::vector<Release> releases_;
};

bool allWiped(const std::vector<ReleaseLog::Release>& releases) {
  return std::all_of(releases.begin(), releases.end(), [](const auto& r) { return r.wiped; });
}

TEST(SecretTest, BytesAreWipedWhenReleasedGrowingOrDropped) {
  ReleaseLog log;
  {
    SecretBytes key(32, 0xA5);
    for (int i = 0; i < 200; ++i) key.push_back(0x5A);  // grows: every old buffer is given back
    SecretBytes copy = key;
    SecretBytes moved = std::move(copy);
    moved.clear();
    moved.shrink_to_fit();  // releases the copy's buffer while `moved` lives on
  }
  auto releases = log.releases();
  ASSERT_GE(releases.size(), 3u);  // the grown buffers, the copy and the final buffer
  EXPECT_TRUE(allWiped(releases));
  EXPECT_TRUE(std::any_of(releases.begin(), releases.end(), [](const auto& r) { return r.size >= 232; }));
}

TEST(SecretTest, LongStringsAreWipedOnRelease) {
  ReleaseLog log;
  { SecretString password(std::string(100, 'p')); }
  auto releases = log.releases();
  EXPECT_TRUE(std::any_of(releases.begin(), releases.end(), [](const auto& r) { return r.size >= 101; }));
  EXPECT_TRUE(allWiped(releases));
}

// A short string lives inside the object (no allocation): the destructor and a move wipe that buffer too.
TEST(SecretTest, ShortStringsLeaveNothingInTheObject) {
  const char secret[] = "hunter2";
  auto holds = [&](const void* storage, std::size_t size) {
    const auto* p = static_cast<const char*>(storage);
    return std::search(p, p + size, secret, secret + std::strlen(secret)) != p + size;
  };

  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* text = new (storage) SecretString(secret);
  ASSERT_TRUE(holds(storage, sizeof storage));
  text->~SecretString();
  EXPECT_FALSE(holds(storage, sizeof storage));

  // A short value that grew out of the object's buffer leaves no tail of itself in that buffer.
  const char grown[] = "ABCDEFGHIJKLMN";  // 14 characters: fits in the object
  auto holdsTail = [&](const void* area, std::size_t size) {
    const auto* p = static_cast<const char*>(area);
    const char* tail = grown + 8;  // what the heap capacity does not overwrite
    return std::search(p, p + size, tail, tail + 6) != p + size;
  };
  auto* growing = new (storage) SecretString(grown);
  ASSERT_TRUE(holdsTail(storage, sizeof storage));
  growing->append(100, '+');
  growing->~SecretString();
  EXPECT_FALSE(holdsTail(storage, sizeof storage));

  SecretString from(secret);
  SecretString to(std::move(from));
  EXPECT_EQ(to.view(), secret);
  EXPECT_FALSE(holds(&from, sizeof from));
  SecretString assigned;
  assigned = std::move(to);
  EXPECT_EQ(assigned.view(), secret);
  EXPECT_FALSE(holds(&to, sizeof to));
}

TEST(SecretTest, ConversionsAndComparisons) {
  const std::string plain = "correct horse";
  SecretString fromPlain = plain;
  EXPECT_EQ(fromPlain.view(), plain);
  EXPECT_EQ(orv::secretView(orv::secretBytes(plain)), plain);
  const orv::Bytes bytes{1, 2, 3};
  EXPECT_TRUE(orv::secretBytes(bytes) == bytes);
  EXPECT_FALSE(orv::secretBytes(orv::Bytes{1, 2}) == bytes);
  EXPECT_FALSE(SecretBytes(3, 1) == bytes);

  orv::Bytes buffer{9, 9, 9};
  orv::wipeBytes(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, orv::Bytes(3, 0));
  orv::wipeBytes(nullptr, 0);  // nothing to do, no fault
}

}  // namespace

// The arena: aligned pieces that never overlap, across blocks and for a piece larger than a block; every
// byte handed out is wiped before its block goes back.
TEST(SecretTest, ArenaPiecesAreAlignedAndSeparateAndWipedWithTheArena) {
  ReleaseLog log;
  std::size_t used = 0;
  {
    orv::SecretArena arena;
    struct Piece {
      unsigned char* data;
      std::size_t size;
      unsigned char fill;
    };
    std::vector<Piece> pieces;
    const std::size_t sizes[] = {1, 7, 24, 100, 4096, 3u << 20 /* larger than the first block */, 33, 0};
    const std::size_t alignments[] = {1, 8, 16, 64, 4096};
    for (int round = 0; round < 400; ++round) {
      const std::size_t size = sizes[round % std::size(sizes)];
      const std::size_t alignment = alignments[round % std::size(alignments)];
      auto* p = static_cast<unsigned char*>(arena.allocate(size, alignment));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
      const auto fill = static_cast<unsigned char>(round % 250 + 1);
      std::memset(p, fill, size);
      pieces.push_back({p, size, fill});
    }
    for (const Piece& piece : pieces) {
      EXPECT_TRUE(std::all_of(piece.data, piece.data + piece.size, [&](unsigned char c) { return c == piece.fill; }));
    }
    EXPECT_GE(arena.bytesReserved(), arena.bytesUsed());
    EXPECT_GT(arena.bytesReserved(), std::size_t{4} << 20);  // it grew past its first block
    used = arena.bytesUsed();
    EXPECT_THROW(arena.allocate(8, 3), std::bad_alloc);  // not a power of two
  }
  auto releases = log.releases();
  ASSERT_GE(releases.size(), 2u);
  EXPECT_TRUE(allWiped(releases));
  std::size_t released = 0;
  for (const auto& r : releases) released += r.size;
  EXPECT_EQ(released, used);
}

// Objects made through the arena's allocator keep it alive: its blocks go (wiped) with the last object.
TEST(SecretTest, ArenaLivesAsLongAsItsObjects) {
  ReleaseLog log;
  auto arena = std::make_shared<orv::SecretArena>(1000);
  struct Held {
    char text[64];
  };
  auto first = std::allocate_shared<Held>(orv::SecretArenaAllocator<Held>(arena));
  auto second = std::allocate_shared<Held>(orv::SecretArenaAllocator<Held>(arena));
  std::strcpy(first->text, "the first secret");
  std::strcpy(second->text, "the second secret");
  arena.reset();
  first.reset();
  EXPECT_TRUE(log.releases().empty());
  EXPECT_STREQ(second->text, "the second secret");
  second.reset();
  auto releases = log.releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_TRUE(releases[0].wiped);
  EXPECT_GE(releases[0].size, 2 * sizeof(Held));
}
