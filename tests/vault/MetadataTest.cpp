// The 64 metadata blocks on disk: written at creation, rebuilt from the trunk, and the integrity check that
// guards every merge; odd file names in "Metadata".
#include <gtest/gtest.h>

#include <filesystem>

#include "vault/StoreUpdateTestSupport.h"

namespace fs = std::filesystem;
using namespace vault_test;

namespace {

// Rewrites "Index" without "amd", as vaults from before the blocks were complete have it.
void dropAllMetadataFlag(const std::string& vault) {
  auto index = QNMessagePackDecode(*orv::readFile(vault + "/Index"));
  orv::Map map = index->map();
  map.erase("amd");
  ASSERT_TRUE(orv::writeFileAtomically(vault + "/Index", *QNMessagePackEncode(orv::Value(map))));
}

TEST(MetadataTest, AllBlocksAreWrittenAndRebuiltFromTheTrunk) {
  UpdateFixture f;
  // A new vault has 64 blocks, each the sealed empty array.
  for (int n = 0; n < 64; ++n) {
    auto block = readBlock(f.vault, f.masterKey, n);
    ASSERT_TRUE(block) << n;
    EXPECT_TRUE(block->isArray() && block->array().empty()) << n;
    // Sealed under its own subkey: another block's subkey does not open it.
    EXPECT_FALSE(readSealed(f.vault + "/Metadata/" + std::to_string(n), f.masterKey,
                            VTVaultFormat::metadataSubkeyID((n + 1) % 64)));
  }
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(f.vault));

  // Records put into the trunk directly reach their blocks with a rebuild, each in exactly one block.
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  for (int i = 0; i < 200; ++i) {
    logins.push_back(makeLogin("r" + std::to_string(i)));
    insertIntoTrunk(f.store, logins.back());
  }
  f.store->rebuildAllMetadataFromTrunk();
  std::size_t total = 0;
  for (int n = 0; n < 64; ++n) {
    auto block = readBlock(f.vault, f.masterKey, n);
    ASSERT_TRUE(block);
    for (const auto& entry : block->array()) {
      EXPECT_EQ(VTItem::blockNumberForUUID(entry["uuid"].string()), n);
      ++total;
    }
  }
  EXPECT_EQ(total, logins.size());
  for (const auto& login : logins) {
    EXPECT_EQ(f.blockEntry(login), login->jsonDictionaryForStore());
  }
}

TEST(MetadataTest, IntegrityCheckAsksForEveryBlockOnlyOfCompleteVaults) {
  UpdateFixture f;
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(f.vault));

  {
    LogCapture log;
    fs::remove(f.vault + "/Metadata/17");
    EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault));
    EXPECT_EQ(log.count("Missing metadata file:"), 1);
    EXPECT_TRUE(log.contains("Missing metadata file: 17"));
  }
  // A name that is not the canonical number does not stand in for the block.
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Metadata/017", orv::Bytes{1}));
  EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault));

  // Without "amd" the blocks are not required.
  dropAllMetadataFlag(f.vault);
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(f.vault));
  fs::remove_all(f.vault + "/Metadata");
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(f.vault));

  // No "Trunk", or an "Index" that is not a map: not a usable vault.
  fs::rename(f.vault + "/Trunk", f.vault + "/Trunk.away");
  EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault));
  fs::rename(f.vault + "/Trunk.away", f.vault + "/Trunk");
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Index", *QNMessagePackEncode(orv::Value(orv::Array{1, 2}))));
  EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault));
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Index", orv::Bytes{0xc1}));
  EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault));
  EXPECT_FALSE(VTStore::verifyStoreIntegrityInPath(f.vault + "/no-such-folder"));
}

TEST(MetadataTest, MergeRemovesNonCanonicalBlockNamesAndIgnoresOthers) {
  UpdateFixture f;
  auto login = makeLogin("survivor");
  f.store->addItem(login);
  // "07" is not block 7; names without a leading number (hidden files, notes) are not the store's.
  const std::vector<std::string> odd{"07", "5.tmp", "64"};
  const std::vector<std::string> foreign{".DS_Store", "notes.txt", "-"};
  for (const auto& name : odd) ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Metadata/" + name, orv::Bytes{9}));
  for (const auto& name : foreign)
    ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Metadata/" + name, orv::Bytes{9}));

  LogCapture log;
  NotificationRecorder recorder;
  recorder.take();
  EXPECT_FALSE(f.store->mergeMetadata());
  EXPECT_TRUE(log.contains("Invalid metadata filename: 07 (7), remove it"));
  EXPECT_TRUE(log.contains("Invalid metadata filename: 5.tmp (5), remove it"));
  for (const auto& name : odd) EXPECT_FALSE(fs::exists(f.vault + "/Metadata/" + name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(f.vault + "/Metadata/" + name)) << name;
  EXPECT_FALSE(login->deleted());
  EXPECT_EQ(recorder.takeNames(), Names{"VTStoreDidCompleteMergingMetadata"});
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(f.vault));
}

TEST(MetadataTest, OldVaultsAreUpgradedWithoutLosingRecordsOfMissingBlocks) {
  ManualClock clock;
  orv::test::TempDir dir;
  std::string vault = (dir / "Old.orvalodb").string();
  TestKey key;
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  {
    auto writer = createVault(vault, key);
    for (int i = 0; i < 40; ++i) {
      logins.push_back(makeLogin("old" + std::to_string(i)));
      writer->addItem(logins.back());
    }
    writer->saveTrunk();
  }
  // An older writer kept only some blocks, and its "Index" has no "amd".
  dropAllMetadataFlag(vault);
  for (int n = 0; n < 64; n += 2) fs::remove(vault + "/Metadata/" + std::to_string(n));

  auto store = openVault(vault, key.key);
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(vault));
  store->metadataIsReadyToMerge();

  // Every record is still there, although half the blocks were missing.
  store->syncDispatch([&] { EXPECT_EQ(store->trunk()->itemMap.size(), logins.size()); });
  for (int n = 0; n < 64; ++n) EXPECT_TRUE(fs::exists(vault + "/Metadata/" + std::to_string(n))) << n;
  auto index = QNMessagePackDecode(*orv::readFile(vault + "/Index"));
  ASSERT_TRUE(index && index->isMap());
  EXPECT_EQ(index->map().get("amd"), orv::Value(1));
  EXPECT_EQ(store->inMemoryIndexData(), orv::readFile(vault + "/Index"));
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(vault));
  // The upgrade is done once.
  auto indexBytes = orv::readFile(vault + "/Index");
  store->metadataIsReadyToMerge();
  EXPECT_EQ(orv::readFile(vault + "/Index"), indexBytes);
}

}  // namespace
