// Records read into a load's arena: they read and write every field as records on the heap do, write back
// the same bytes, keep the arena alive, and wipe what they give up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/QNMessagePack.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"
#include "vault/VTItemKinds.h"

namespace {

// Whether any released secret storage still held the text, and how many bytes were released.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(std::string needle) : needle_(std::move(needle)) {
    current() = this;
    orv::detail::secretReleaseObserver.store(&observe);
  }
  ~ReleaseWatch() {
    orv::detail::secretReleaseObserver.store(nullptr);
    current() = nullptr;
  }
  bool sawNeedle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sawNeedle_;
  }
  std::size_t released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  static ReleaseWatch*& current() {
    static ReleaseWatch* watch = nullptr;
    return watch;
  }
  static void observe(const void* data, std::size_t size) {
    ReleaseWatch* watch = current();
    if (!watch) return;
    const auto* p = static_cast<const char*>(data);
    const bool found = std::search(p, p + size, watch->needle_.begin(), watch->needle_.end()) != p + size;
    std::lock_guard<std::mutex> lock(watch->mutex_);
    watch->sawNeedle_ = watch->sawNeedle_ || found;
    watch->released_ += size;
  }
  std::string needle_;
  std::mutex mutex_;
  bool sawNeedle_ = false;
  std::size_t released_ = 0;
};

orv::Map fullLogin() {
  auto login = std::make_shared<VTLoginItem>();
  login->setUuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  login->setTitle("A title long enough to leave the string object");
  login->setNotes("Notes that are secret enough");
  login->setUsername("someone@example.org");
  login->setPassword("a password that is not short");
  login->setDomains(std::vector<std::string>{"example.org", "login.example.org"});
  login->setTags(std::vector<std::string>{"work"});
  login->setOtpURL("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP");
  login->setPasswordHistories(std::vector<VTItemHistoryValue>{VTItemHistoryValue("older password value", 1600000000)});
  login->setFavIdx(3);
  login->setCreatedAt(1500000000);
  login->setUpdatedAt(1600000000);
  return login->jsonDictionaryForStore();
}

TEST(ItemArenaTest, RecordsInAnArenaReadAndWriteTheSameAsOnTheHeap) {
  const orv::Map source = fullLogin();
  const orv::Map server{{"_type", "server"}, {"uuid", "0E3A4C14-1111-2222-3333-444455556666"},
                  {"title", "A server with a long enough title"}, {"sshKey", "not a key at all, only text"},
                  {"sshPassword", "server password long text"}};
  const orv::Map unknown{{"_type", "future-kind"}, {"uuid", "0E3A4C14-1111-2222-3333-444455556667"},
                   {"title", "A record of a kind to come"}, {"whatever", 12}};
  auto arena = std::make_shared<orv::SecretArena>();
  for (const orv::Map* map : {&source, &server, &unknown}) {
    auto onHeap = VTItem::deserializeFromDictionary(*map);
    auto inArena = VTItem::deserializeFromDictionary(*map, arena);
    EXPECT_EQ(&inArena->itemClass(), &onHeap->itemClass());
    EXPECT_TRUE(inArena->isEqual(onHeap.get()));
    EXPECT_EQ(inArena->uuid(), onHeap->uuid());
    EXPECT_EQ(inArena->title(), onHeap->title());
    EXPECT_EQ(inArena->blockNumber(), onHeap->blockNumber());
    // The file keeps its bytes: the record map packs as the heap record's does.
    EXPECT_EQ(QNMessagePackEncode(orv::Value(inArena->jsonDictionaryForStore())),
              QNMessagePackEncode(orv::Value(onHeap->jsonDictionaryForStore())));
  }
  EXPECT_GT(arena->bytesUsed(), 0u);
}

TEST(ItemArenaTest, FieldsChangeAndMergeOnARecordInTheArena) {
  auto arena = std::make_shared<orv::SecretArena>();
  auto item = VTItem::deserializeFromDictionary(fullLogin(), arena);
  auto& login = static_cast<VTLoginItem&>(*item);
  login.updatePassword(std::string("the next password, also long"));
  EXPECT_EQ(login.password(), "the next password, also long");
  ASSERT_TRUE(login.passwordHistories());
  EXPECT_EQ(login.passwordHistories()->back().value(), "a password that is not short");
  login.setTitle(std::nullopt);
  EXPECT_EQ(login.title(), std::nullopt);
  login.setNotes(std::string());
  EXPECT_EQ(login.notes(), std::string());

  auto other = std::make_shared<VTLoginItem>();
  other->setUuid(login.uuid());
  other->setUsername("another user name, long one");
  login.mergeAllPropertiesFrom(*other);
  EXPECT_EQ(login.username(), "another user name, long one");
  EXPECT_EQ(login.password(), std::nullopt);
  EXPECT_TRUE(login.isEqual(other.get()));
}

TEST(ItemArenaTest, TheArenaGoesWipedWithItsLastRecord) {
  ReleaseWatch watch("a password that is not short");
  auto arena = std::make_shared<orv::SecretArena>();
  auto first = VTItem::deserializeFromDictionary(fullLogin(), arena);
  auto second = VTItem::deserializeFromDictionary(fullLogin(), arena);
  arena.reset();
  // A text given up is wiped where it lay at once.
  second->setNotes(std::string("replaced"));
  first.reset();
  EXPECT_EQ(watch.released(), 0u);
  EXPECT_EQ(static_cast<VTLoginItem&>(*second).password(), "a password that is not short");
  second.reset();
  EXPECT_GT(watch.released(), 0u);
  EXPECT_FALSE(watch.sawNeedle());
}

}  // namespace
