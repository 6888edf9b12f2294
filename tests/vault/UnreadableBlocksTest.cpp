// Metadata blocks that do not open: a merge skips such a block and still merges the blocks after it; an
// unlock that could not read a block newer than "Trunk" (torn, or not there) leaves it to be read by a
// later unlock instead of recording every block as in "Trunk"; and a cloud version of a block that does
// not open is resolved with this device's copy instead of staying unmerged for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/StoreTestSupport.h"

using namespace vault_test;
namespace fs = std::filesystem;

namespace {

// Every record of the store, each as all its stored fields.
std::map<std::string, orv::Map> wholeVault(const std::shared_ptr<VTStore>& store) {
  std::map<std::string, orv::Map> records;
  for (const auto& item : store->allItemsIncludedArchived()) records[item->uuid().value_or("")] = item->jsonDictionaryForStore();
  return records;
}

std::shared_ptr<VTLoginItem> loginInBlock(const std::string& title, int block) {
  auto login = makeLogin(title);
  while (login->blockNumber() != block) login->setUuid(orv::newUUIDString());
  return login;
}

std::string blockFile(const std::string& vault, int n) { return vault + "/Metadata/" + std::to_string(n); }

orv::Bytes halfOf(const orv::Bytes& bytes) { return orv::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2); }

// Rewrites the file in place: the same file (its creation date stays), other content.
void overwriteInPlace(const std::string& path, const orv::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// A new file with the same content: its creation date is now.
void rewriteAsNewFile(const std::string& path) {
  auto bytes = orv::readFile(path);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(fs::remove(path));
  ASSERT_TRUE(orv::writeFileAtomically(path, *bytes));
}

class Counter {
 public:
  explicit Counter(const char* name)
      : token_(orv::NotificationCenter::defaultCenter().addObserver(name, {}, [this](const orv::Notification&) { ++count; })) {}
  int count = 0;

 private:
  std::shared_ptr<orv::NotificationCenter::Token> token_;
};

TEST(UnreadableBlocksTest, UnreadableBlockDoesNotStopTheMerge) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "Vault.orvalodb").string();
  TestKey key;
  auto store = createVault(vault, key);
  store->addItem(loginInBlock("in block 3", 3));
  store->saveTrunk();
  // Another device writes a record into block 5; block 3 is damaged meanwhile.
  auto other = openVault(vault, key.key);
  auto added = loginInBlock("in block 5", 5);
  other->addItem(added);
  other->syncDispatch([] {});
  auto sealed = orv::readFile(blockFile(vault, 3));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(orv::writeFileAtomically(blockFile(vault, 3), halfOf(*sealed)));

  Counter skipped(kVTStoreDidSkipUnreadableMetadataBlocksNotification);
  EXPECT_TRUE(store->mergeMetadata());
  store->mergeMetadata();
  orv::MainRunLoop::drain();
  // The block after the damaged one is merged, the damaged one's record stays, and it is told once.
  EXPECT_EQ(wholeVault(store), wholeVault(other));
  EXPECT_EQ(skipped.count, 1);
}

TEST(UnreadableBlocksTest, MissingOrUnreadableNewerBlockIsNotRecordedAsInTrunk) {
  struct Case {
    const char* name;
    // What happens to block 7 for one unlock, and how it comes back.
    std::function<void(const std::string& block, const std::string& aside, const orv::Bytes& sealed)> away, back;
  };
  const Case cases[] = {
      {"moved away for one unlock",
       [](const std::string& block, const std::string& aside, const orv::Bytes&) { fs::rename(block, aside); },
       [](const std::string& block, const std::string& aside, const orv::Bytes&) { fs::rename(aside, block); }},
      {"torn in place, then put back in place",
       [](const std::string& block, const std::string&, const orv::Bytes& sealed) { overwriteInPlace(block, halfOf(sealed)); },
       [](const std::string& block, const std::string&, const orv::Bytes& sealed) { overwriteInPlace(block, sealed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::test::TempDir dir;
    const std::string vault = (dir / "Vault.orvalodb").string();
    TestKey key;
    auto store = createVault(vault, key);
    auto trunkBefore = orv::readFile(vault + "/Trunk");
    ASSERT_TRUE(trunkBefore);
    auto record = loginInBlock("only in its block", 7);
    store->addItem(record);
    const auto expected = wholeVault(store);
    store->lock();
    // A crash between the block's write and the save of "Trunk": "Trunk" lacks the record and the block
    // is newer than it.
    ASSERT_TRUE(orv::writeFileAtomically(vault + "/Trunk", *trunkBefore));
    rewriteAsNewFile(blockFile(vault, 7));
    auto sealed = orv::readFile(blockFile(vault, 7));
    ASSERT_TRUE(sealed);

    c.away(blockFile(vault, 7), (dir / "aside").string(), *sealed);
    {
      // One unlock without the block, and a change saved in "Trunk" after it.
      auto first = openVault(vault, key.key);
      first->addItem(loginInBlock("later", 2));
      first->lock();
    }
    c.back(blockFile(vault, 7), (dir / "aside").string(), *sealed);

    auto second = openVault(vault, key.key);
    auto records = wholeVault(second);
    ASSERT_EQ(records.count(*record->uuid()), 1u) << "the block's record was never merged";
    EXPECT_EQ(records[*record->uuid()], expected.at(*record->uuid()));
    EXPECT_EQ(records.size(), expected.size() + 1);
    // Read and merged now: the next save records it, and a third unlock has it from "Trunk".
    second->lock();
    EXPECT_EQ(wholeVault(openVault(vault, key.key)), records);
  }
}

// A driver whose block 4 holds a cloud version that does not open, as a syncer hands it to the store.
class ConflictDriver : public VTPersistentStoreDriverFilesystem {
 public:
  using VTPersistentStoreDriverFilesystem::VTPersistentStoreDriverFilesystem;
  std::optional<VTSyncConflict> conflictAtPath(const std::string& path, const VTDriverDirectory&) override {
    if (path != "4" || mergedData) return std::nullopt;
    return conflict;
  }
  orv::Result<void> writeMergedData(const orv::Bytes& data, const orv::Bytes& mergedRemote, const std::string& path,
                                    const VTDriverDirectory& directory) override {
    mergedData = data;
    mergedOver = mergedRemote;
    return writeData(data, path, directory);
  }
  std::optional<VTSyncConflict> conflict;
  std::optional<orv::Bytes> mergedData, mergedOver;
};

TEST(UnreadableBlocksTest, DamagedBlockInTheCloudIsReplacedByThisDevicesCopy) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "Vault.orvalodb").string();
  TestKey key;
  auto driver = std::make_shared<ConflictDriver>(vault);
  auto store = createVault(vault, key, driver);
  store->addItem(loginInBlock("edited here", 4));
  store->syncDispatch([] {});
  const auto expected = wholeVault(store);
  auto own = orv::readFile(blockFile(vault, 4));
  ASSERT_TRUE(own);
  driver->conflict = VTSyncConflict{*own, halfOf(*own)};

  store->mergeMetadata();
  // The conflict is resolved: this device's copy is the merge, in step with the damaged version it replaces.
  ASSERT_TRUE(driver->mergedData) << "the conflict with a damaged cloud version was left unresolved";
  EXPECT_EQ(*driver->mergedData, *own);
  EXPECT_EQ(*driver->mergedOver, halfOf(*own));
  EXPECT_EQ(wholeVault(store), expected);
}

}  // namespace
