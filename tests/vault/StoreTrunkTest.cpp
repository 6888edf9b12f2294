// The in-memory trunk, reading and saving "Trunk", the delayed save and the panic on failed writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>

#include "kit/QNMessagePack.h"
#include "platform/dispatch/Dispatch.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTStorePanic.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vault_test;

namespace {

// Records every panic instead of ending the process.
class PanicRecorder {
 public:
  PanicRecorder() {
    VTStoreSetPanicHandler([this](const std::optional<orv::Error>& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      panics_.push_back(error);
    });
  }
  ~PanicRecorder() { VTStoreSetPanicHandler(nullptr); }
  std::vector<std::optional<orv::Error>> panics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return panics_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<orv::Error>> panics_;
};

class ManualClock {
 public:
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
};

struct VaultFixture {
  orv::test::TempDir dir;
  std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>(vault);
  std::shared_ptr<VTStore> store = createVault(vault, key, driver);
  orv::Bytes masterKey = masterKeyOf(store);
};

TEST(StoreTrunkTest, KindListsFollowTheExactClass) {
  VTStoreTrunkData trunk;
  auto login = makeLogin("a");
  auto password = std::make_shared<VTPasswordItem>();
  password->setUuid(orv::newUUIDString());
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setUuid(orv::newUUIDString());
  auto unknown = VTItem::deserializeFromDictionary(orv::Map{{"_type", "hologram"}, {"uuid", orv::newUUIDString()}});
  for (const auto& item : std::vector<std::shared_ptr<VTItem>>{login, password, note, unknown}) trunk.insertItem(item);

  EXPECT_EQ(trunk.itemMap.size(), 4u);
  EXPECT_EQ(trunk.logins, VTStoreTrunkData::ItemArray{login});
  EXPECT_EQ(trunk.passwords, VTStoreTrunkData::ItemArray{password});
  EXPECT_EQ(trunk.secureNotes, VTStoreTrunkData::ItemArray{note});
  EXPECT_EQ(trunk.itemArrayForItem(*unknown), nullptr);
  EXPECT_EQ(trunk.itemArrayForClass(VTServerItem::classInfo()), &trunk.servers);
  EXPECT_EQ(trunk.itemArrayForClass(VTItem::classInfo()), nullptr);

  trunk.passwords.clear();
  trunk.rebuildCategoryArray();
  EXPECT_EQ(trunk.passwords, VTStoreTrunkData::ItemArray{password});
  EXPECT_EQ(trunk.logins, VTStoreTrunkData::ItemArray{login});

  EXPECT_TRUE(trunk.removeItem(login));
  EXPECT_FALSE(trunk.removeItem(login));
  EXPECT_TRUE(trunk.logins.empty());
  EXPECT_EQ(trunk.itemMap.size(), 3u);
}

// A block's records come from the block index, which follows inserts, replacements and removals, and from
// the whole map when the map was changed behind the index's back.
TEST(StoreTrunkTest, BlockIndexFollowsTheMap) {
  VTStoreTrunkData trunk;
  std::vector<std::shared_ptr<VTItem>> logins;
  for (int i = 0; i < 300; ++i) logins.push_back(makeLogin("login " + std::to_string(i)));
  for (const auto& login : logins) trunk.insertItem(login);
  auto blockOf = [&](int block) {
    std::set<VTItem*> got;
    for (const auto& item : trunk.itemsInBlock(block)) got.insert(item.get());
    return got;
  };
  auto walked = [&](int block) {
    std::set<VTItem*> want;
    for (const auto& [uuid, item] : trunk.itemMap)
      if (item->blockNumber() == block) want.insert(item.get());
    return want;
  };
  auto replacement = makeLogin("replacement");
  replacement->setUuid(logins[7]->uuid());
  trunk.insertItem(replacement);
  EXPECT_TRUE(trunk.removeItem(logins[8]));
  for (int block = 0; block < VTVaultFormat::kMetadataBlockCount; ++block) EXPECT_EQ(blockOf(block), walked(block)) << block;
  EXPECT_EQ(blockOf(replacement->blockNumber()).count(logins[7].get()), 0u);

  auto stranger = makeLogin("put in the map directly");
  trunk.itemMap.emplace(*stranger->uuid(), stranger);
  EXPECT_EQ(blockOf(stranger->blockNumber()), walked(stranger->blockNumber()));
  trunk.rebuildCategoryArray();
  EXPECT_EQ(blockOf(stranger->blockNumber()), walked(stranger->blockNumber()));
  EXPECT_EQ(blockOf(-1), std::set<VTItem*>());
}

// A record's encoding is kept while it is unchanged and made again after any change, the record's own
// setters as the store's merge of another device's copy.
TEST(StoreTrunkTest, StoreEncodingIsKeptUntilTheRecordChanges) {
  auto login = makeLogin("kept");
  auto first = login->storeEncoding();
  ASSERT_TRUE(first);
  EXPECT_EQ(login->storeEncoding(), first);
  auto decoded = QNMessagePackDecode(*first);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->map() == login->jsonDictionaryForStore());

  login->setPassword(std::string("changed"));
  auto second = login->storeEncoding();
  EXPECT_NE(second, first);
  EXPECT_EQ(QNMessagePackDecode(*second)->map().get("password").string(), "changed");

  auto other = makeLogin("other");
  other->setUuid(login->uuid());
  other->setNotes(std::string("merged notes"));
  login->mergeAllPropertiesFrom(*other);
  EXPECT_EQ(QNMessagePackDecode(*login->storeEncoding())->map().get("notes").string(), "merged notes");
}

// A burst of changes gives one write of "Trunk", 0.5 seconds after the last change.
TEST(StoreTrunkTest, DelayedSaveWritesOnceAfterTheLastChange) {
  ManualClock clock;
  VaultFixture f;
  const int writesAfterCreation = f.driver->writeCount("Trunk");
  EXPECT_EQ(writesAfterCreation, 1);

  for (int i = 0; i < 10; ++i) {
    insertIntoTrunk(f.store, makeLogin("burst" + std::to_string(i)));
    f.store->scheduleSaveTrunk();
    orv::DispatchClock::advance(100ms);
    f.store->syncDispatch([] {});
  }
  EXPECT_EQ(f.driver->writeCount("Trunk"), writesAfterCreation);
  orv::DispatchClock::advance(350ms);
  f.store->syncDispatch([] {});
  EXPECT_EQ(f.driver->writeCount("Trunk"), writesAfterCreation);
  orv::DispatchClock::advance(50ms);
  f.store->syncDispatch([] {});
  EXPECT_EQ(f.driver->writeCount("Trunk"), writesAfterCreation + 1);
  orv::DispatchClock::advance(5s);
  f.store->syncDispatch([] {});
  EXPECT_EQ(f.driver->writeCount("Trunk"), writesAfterCreation + 1);

  auto trunk = readTrunk(f.vault, f.masterKey);
  ASSERT_TRUE(trunk);
  EXPECT_EQ((*trunk)["items"].array().size(), 10u);
}

TEST(StoreTrunkTest, ConditionalSaveWritesOnlyWhenTheFileDiffers) {
  VaultFixture f;
  insertIntoTrunk(f.store, makeLogin("one"));
  f.store->saveTrunk();
  const int writes = f.driver->writeCount("Trunk");
  EXPECT_FALSE(f.store->saveTrunkIfNecessary());
  EXPECT_EQ(f.driver->writeCount("Trunk"), writes);

  // A changed record differs from the file.
  f.store->syncDispatch([&] { f.store->trunk()->itemMap.begin()->second->setTitle(std::string("renamed")); });
  EXPECT_TRUE(f.store->saveTrunkIfNecessary());
  EXPECT_EQ(f.driver->writeCount("Trunk"), writes + 1);

  // A removed "Trunk" is written again.
  fs::remove(f.vault + "/Trunk");
  EXPECT_TRUE(f.store->saveTrunkIfNecessary());
  auto trunk = readTrunk(f.vault, f.masterKey);
  ASSERT_TRUE(trunk);
  ASSERT_EQ((*trunk)["items"].array().size(), 1u);
  EXPECT_EQ((*trunk)["items"].array()[0]["title"].string(), "renamed");
}

TEST(StoreTrunkTest, PreventWritingRefusesTheDueSave) {
  ManualClock clock;
  VaultFixture f;
  const int writes = f.driver->writeCount("Trunk");
  insertIntoTrunk(f.store, makeLogin("held back"));
  f.store->setPreventWriting(true);
  f.store->scheduleSaveTrunk();
  orv::DispatchClock::advance(600ms);
  f.store->syncDispatch([] {});
  f.store->saveTrunk();
  EXPECT_EQ(f.driver->writeCount("Trunk"), writes);

  // The records stay in memory and the next save after the flag is cleared writes them.
  f.store->setPreventWriting(false);
  f.store->saveTrunk();
  EXPECT_EQ(f.driver->writeCount("Trunk"), writes + 1);
  EXPECT_EQ((*readTrunk(f.vault, f.masterKey))["items"].array().size(), 1u);
}

// Lock writes the save still waiting for its timer, while the key is there; nothing comes due after it,
// and while locked nothing is written: the store has neither records nor key.
TEST(StoreTrunkTest, LockWritesThePendingSaveAndNothingAfter) {
  ManualClock clock;
  VaultFixture f;
  insertIntoTrunk(f.store, makeLogin("late"));
  f.store->scheduleSaveTrunk();
  const int writes = f.driver->totalWrites();
  f.store->lock();
  EXPECT_EQ(f.driver->writeCount("Trunk"), 1 + 1);  // creation, then the lock
  EXPECT_EQ(f.driver->totalWrites(), writes + 1);
  auto trunk = readTrunk(f.vault, f.masterKey);
  ASSERT_TRUE(trunk);
  ASSERT_EQ((*trunk)["items"].array().size(), 1u);
  EXPECT_EQ((*trunk)["items"].array()[0]["title"].string(), "late");

  orv::DispatchClock::advance(1s);
  f.store->syncDispatch([] {});
  EXPECT_EQ(f.driver->totalWrites(), writes + 1);
  EXPECT_FALSE(f.store->saveTrunkIfNecessary());
  f.store->saveTrunk();
  f.store->writeItemMetadatasForBlock(0);
  f.store->rebuildAllMetadataFromTrunk();
  EXPECT_EQ(f.driver->totalWrites(), writes + 1);
}

// A record of an unknown kind is kept as it was read and written back unchanged.
TEST(StoreTrunkTest, UnknownKindsSurviveASave) {
  VaultFixture f;
  const orv::Map future{{"_type", "passkey"},          {"uuid", orv::newUUIDString()}, {"title", "Future"},
                        {"rpId", "example.com"},        {"counter", 7},
                        {"blob", orv::Bytes{1, 2, 3}}, {"when", orv::Date{1700000000, 5}}};
  auto login = makeLogin("known");
  orv::Array items{orv::Value(future), orv::Value(login->jsonDictionaryForStore()), orv::Value("not a record")};
  orv::Map map{{"items", items}, {"trunkUpdatedAt", 1}};
  auto sealed = VTVaultFormat::sealFile(*QNMessagePackEncode(orv::Value(map)), VTVaultFormat::deriveSubkey(f.masterKey, 100));
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Trunk", *sealed));

  auto store = openVault(f.vault, f.key.key);
  auto trunk = store->syncDispatchReturn([&] { return store->trunk(); });
  ASSERT_TRUE(trunk);
  EXPECT_EQ(trunk->itemMap.size(), 2u);
  auto placeholder = trunk->itemMap.at(future.get("uuid").string());
  EXPECT_EQ(placeholder->itemClass().kind(), VTItemKind::Placeholder);
  EXPECT_EQ(placeholder->store(), store);
  EXPECT_EQ(trunk->logins.size(), 1u);
  EXPECT_TRUE(trunk->passwords.empty());

  store->saveTrunk();
  auto written = readTrunk(f.vault, f.masterKey);
  ASSERT_TRUE(written);
  bool found = false;
  for (const auto& item : (*written)["items"].array()) {
    if (item["uuid"] == future.get("uuid")) {
      EXPECT_EQ(item.map(), future);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ((*written)["items"].array().size(), 2u);
}

// The entries of a sealed "Trunk" as their bytes.
std::multiset<orv::Bytes> trunkEntries(const std::string& vault, const orv::Bytes& masterKey) {
  auto sealed = orv::readFile(vault + "/Trunk");
  if (!sealed) return {};
  auto plain = VTVaultFormat::openFile(*sealed, VTVaultFormat::deriveSubkey(masterKey, VTVaultFormat::kTrunkSubkeyID));
  if (!plain) return {};
  auto entries = QNMessagePackArrayElements(orv::ByteView(plain->data(), plain->size()), "items");
  if (!entries) return {};
  std::multiset<orv::Bytes> out;
  for (const auto& entry : *entries) out.emplace(entry.begin(), entry.end());
  return out;
}

// Records read at unlock keep the bytes they were read from: "Trunk" saved unchanged holds the same
// entries byte for byte (a record of an unknown kind with its unknown keys, a tombstone without a type),
// and one record of a known kind written in another form is written in the writer's. A change after the
// unlock rewrites that record's block and no other, and the other records' bytes in "Trunk" stay as read.
TEST(StoreTrunkTest, RecordsReadAtUnlockAreWrittenBackAsRead) {
  VaultFixture f;
  std::vector<orv::Map> maps;
  for (int i = 0; i < 12; ++i) {
    auto login = makeLogin("login " + std::to_string(i), 1000 + i);
    login->setTags(std::vector<std::string>{"work", "t" + std::to_string(i % 3)});
    login->setDomains(std::vector<std::string>{"example.com"});
    login->setCustomFields(std::vector<VTItemCustomField>{VTItemCustomField("PIN", "1234", true)});
    maps.push_back(login->jsonDictionaryForStore());
  }
  maps.push_back(orv::Map{{"_type", "passkey"}, {"uuid", orv::newUUIDString()}, {"title", "Future"},
                          {"counter", 7}, {"blob", orv::Bytes{1, 2, 3}}, {"when", orv::Date{1700000000, 5}}});
  // A tombstone young enough to stay: an expired one would leave with the change below whenever it shares
  // the changed record's block.
  const std::int64_t deletedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      3600;
  maps.push_back(VTRecordTombstone(makeLogin("gone")->jsonDictionaryForStore(), deletedAt));
  orv::Map otherForm = makeLogin("other writer")->jsonDictionaryForStore();
  otherForm.set("passkey", "dropped by this version");
  maps.push_back(otherForm);
  orv::Array items;
  std::multiset<orv::Bytes> original;
  for (const auto& map : maps) {
    items.emplace_back(map);
    original.insert(*QNMessagePackEncode(orv::Value(map)));
  }
  orv::Map trunkMap{{"items", items}, {"trunkUpdatedAt", 1}};
  auto sealed = VTVaultFormat::sealFile(*QNMessagePackEncode(orv::Value(trunkMap)),
                                        VTVaultFormat::deriveSubkey(f.masterKey, VTVaultFormat::kTrunkSubkeyID));
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Trunk", *sealed));
  f.store->lock();

  auto driver = std::make_shared<RecordingDriver>(f.vault);
  auto store = VTStore::initWithPersistentStore(driver);
  ASSERT_TRUE(store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(store, f.key.key).ok());
  auto trunk = store->syncDispatchReturn([&] { return store->trunk(); });
  ASSERT_TRUE(trunk);
  ASSERT_EQ(trunk->itemMap.size(), maps.size());
  const std::string otherUuid = otherForm.get("uuid").string();
  for (const auto& [uuid, item] : trunk->itemMap) EXPECT_EQ(item->keepsEncoding(), uuid != otherUuid) << uuid;

  store->saveTrunk();
  std::multiset<orv::Bytes> expected = original;
  expected.erase(expected.find(*QNMessagePackEncode(orv::Value(otherForm))));
  otherForm.erase("passkey");
  expected.insert(*QNMessagePackEncode(orv::Value(otherForm)));
  EXPECT_EQ(trunkEntries(f.vault, f.masterKey), expected);

  // One change: its block alone is written again, and "Trunk" holds every other record as it was.
  store->rebuildAllMetadataFromTrunk();
  std::map<int, std::optional<orv::Bytes>> blocks;
  for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n)
    blocks[n] = orv::readFile(f.vault + "/Metadata/" + std::to_string(n));
  auto changed = trunk->itemMap.at(maps[3].get("uuid").string());
  const orv::Bytes before = *QNMessagePackEncode(orv::Value(maps[3]));
  store->updateItem(changed, [](VTItem& record) { record.setNotes(std::string("changed after the unlock")); });
  store->saveTrunk();
  for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n) {
    const bool same = orv::readFile(f.vault + "/Metadata/" + std::to_string(n)) == blocks[n];
    EXPECT_EQ(same, n != changed->blockNumber()) << n;
  }
  expected.erase(expected.find(before));
  expected.insert(*QNMessagePackEncode(orv::Value(changed->jsonDictionaryForStore())));
  EXPECT_EQ(trunkEntries(f.vault, f.masterKey), expected);
  store->lock();
}

TEST(StoreTrunkTest, LastUpdatedAtIsTheNewestRecord) {
  VaultFixture f;
  EXPECT_EQ(f.store->lastUpdatedAt(), 0);
  insertIntoTrunk(f.store, makeLogin("old", 1000));
  insertIntoTrunk(f.store, makeLogin("new", 5000));
  f.store->saveTrunk();
  auto store = openVault(f.vault, f.key.key);
  EXPECT_EQ(store->lastUpdatedAt(), 5000);
}

// A "Trunk" long enough to be read on several threads, with records of several kinds, entries that are not
// records, and uuids that come twice (in one run of records and across runs, the later record newer or
// older): the map holds the later record of each uuid, every list and block holds exactly the map's
// records of its kind or block, and the latest change time is the map's.
TEST(StoreTrunkTest, ALongTrunkReadsIntoTheMapTheListsAndTheBlocks) {
  VaultFixture f;
  std::vector<orv::Map> maps;
  for (int i = 0; i < 6000; ++i) {
    std::shared_ptr<VTItem> item;
    if (i % 3 == 1) {
      item = std::make_shared<VTSecureNoteItem>();
      item->setUuid(orv::newUUIDString());
      item->setTitle("note " + std::to_string(i));
      item->setUpdatedAt(2000 + i);
    } else {
      item = makeLogin("login " + std::to_string(i), 2000 + i);
    }
    maps.push_back(item->jsonDictionaryForStore());
  }
  // Later copies: of the first record far on (an older one), of the 10th at once (a newer one), of the
  // newest record at the end (an older one, so that the newest left is the one before it).
  struct Copy {
    std::size_t of;
    std::size_t at;
    std::int64_t updatedAt;
  } copies[] = {{0, 4000, 1500}, {10, 11, 3000}, {5999, 6000, 1700}};
  std::map<std::string, std::string> expectedTitles;
  std::vector<orv::Value> entries;
  for (const auto& map : maps) entries.emplace_back(map);
  std::size_t shift = 0;
  for (const Copy& copy : copies) {
    orv::Map later = maps[copy.of];
    later.set("title", "copy of " + std::to_string(copy.of));
    later.set("updatedAt", copy.updatedAt);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(copy.at + shift), orv::Value(later));
    ++shift;
    expectedTitles[later.get("uuid").string()] = later.get("title").string();
  }
  entries.insert(entries.begin() + 3000, orv::Value("not a record"));
  orv::Map trunkMap{{"items", orv::Array(entries.begin(), entries.end())}, {"trunkUpdatedAt", 1}};
  auto sealed = VTVaultFormat::sealFile(*QNMessagePackEncode(orv::Value(trunkMap)),
                                        VTVaultFormat::deriveSubkey(f.masterKey, VTVaultFormat::kTrunkSubkeyID));
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Trunk", *sealed));
  f.store->lock();

  auto store = openVault(f.vault, f.key.key);
  auto trunk = store->syncDispatchReturn([&] { return store->trunk(); });
  ASSERT_TRUE(trunk);
  ASSERT_EQ(trunk->itemMap.size(), maps.size());
  std::int64_t latest = 0;
  std::set<VTItem*> logins, notes;
  std::map<int, std::set<VTItem*>> blocks;
  for (const auto& [uuid, item] : trunk->itemMap) {
    EXPECT_EQ(item->uuid().value_or(""), uuid);
    EXPECT_EQ(item->store(), store);
    if (auto title = expectedTitles.find(uuid); title != expectedTitles.end()) {
      EXPECT_EQ(item->title().value_or(""), title->second);
    }
    latest = std::max(latest, item->updatedAt());
    (item->itemClass().kind() == VTItemKind::Login ? logins : notes).insert(item.get());
    blocks[item->blockNumber()].insert(item.get());
  }
  auto asSet = [](const VTStoreTrunkData::ItemArray& items) {
    std::set<VTItem*> out;
    for (const auto& item : items) out.insert(item.get());
    EXPECT_EQ(out.size(), items.size());  // each record once
    return out;
  };
  EXPECT_EQ(asSet(trunk->logins), logins);
  EXPECT_EQ(asSet(trunk->secureNotes), notes);
  for (int block = 0; block < VTVaultFormat::kMetadataBlockCount; ++block)
    EXPECT_EQ(asSet(trunk->itemsInBlock(block)), blocks[block]) << block;
  EXPECT_EQ(latest, 2000 + 5998);
  EXPECT_EQ(store->lastUpdatedAt(), latest);
  store->lock();
}

TEST(StoreTrunkTest, BlocksHoldExactlyTheirRecords) {
  VaultFixture f;
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  for (int i = 0; i < 20; ++i) {
    logins.push_back(makeLogin("r" + std::to_string(i)));
    insertIntoTrunk(f.store, logins.back());
  }
  f.store->rebuildAllMetadataFromTrunk();
  std::map<int, std::set<std::string>> expected;
  for (const auto& l : logins) expected[l->blockNumber()].insert(*l->uuid());
  for (int n = 0; n < 64; ++n) {
    auto block = readBlock(f.vault, f.masterKey, n);
    ASSERT_TRUE(block);
    std::set<std::string> uuids;
    for (const auto& entry : block->array()) uuids.insert(entry["uuid"].string());
    EXPECT_EQ(uuids, expected[n]) << n;
  }

  // One block rewritten on its own, and refused while writing is prevented.
  int n = logins[0]->blockNumber();
  f.store->syncDispatch([&] { f.store->trunk()->removeItem(logins[0]); });
  f.store->setPreventWriting(true);
  f.store->writeItemMetadatasForBlock(n);
  EXPECT_EQ(readBlock(f.vault, f.masterKey, n)->array().size(), expected[n].size());
  f.store->setPreventWriting(false);
  f.store->writeItemMetadatasForBlock(n);
  EXPECT_EQ(readBlock(f.vault, f.masterKey, n)->array().size(), expected[n].size() - 1);
}

// A failed write of "Trunk" or of a block is a panic carrying the driver's error.
TEST(StoreTrunkTest, FailedWritesPanic) {
  PanicRecorder recorder;
  VaultFixture f;
  ASSERT_TRUE(recorder.panics().empty());

  f.driver->failWritesOf("Trunk");
  insertIntoTrunk(f.store, makeLogin("doomed"));
  f.store->saveTrunk();
  ASSERT_EQ(recorder.panics().size(), 1u);
  ASSERT_TRUE(recorder.panics()[0]);
  EXPECT_EQ(recorder.panics()[0]->code, 28);

  f.driver->failWritesOf("5");
  f.store->writeMetadataBlock(5, {});
  ASSERT_EQ(recorder.panics().size(), 2u);
  EXPECT_EQ(recorder.panics()[1]->localizedDescription, "No space left on device");
}

}  // namespace
