// Merging the blocks into the trunk: two stores on one folder stand for two devices, so a change on one
// reaches the other through its merge, with the notifications posted on the main thread in order; a block
// the syncer tells of awaits a merge.
#include <gtest/gtest.h>

#include <filesystem>

#include "vault/StoreUpdateTestSupport.h"
#include "vault/VTCloudSyncerInterface.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"
#include "vault/VTRecordMerge.h"

namespace fs = std::filesystem;
using namespace vault_test;

namespace {

// What a merge posts when it finds nothing to change: the completion alone, with no list, item or
// tag update.
const Names kComplete{"VTStoreDidCompleteMergingMetadata"};

// Two devices on one vault folder; `device` counts the second one's writes.
struct TwoDevices {
  // Members are initialized in the order they are declared, and the later ones use the earlier:
  // the folder, the path in it, the vault created there, its master key, then the second store
  // that loads the same files. Moving `second` above `secondDriver` or `key` would make its
  // initializer read members not yet constructed. Destruction runs the other way, so both stores
  // are released before the folder object.
  orv::test::TempDir dir;
  std::string vault = (dir / "Main.orvalodb").string();
  TestKey key;
  std::shared_ptr<VTStore> first = createVault(vault, key);
  orv::Bytes masterKey = masterKeyOf(first);
  std::shared_ptr<RecordingDriver> secondDriver = std::make_shared<RecordingDriver>(vault);
  std::shared_ptr<VTStore> second = [this] {
    auto store = VTStore::initWithPersistentStore(secondDriver);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns a store.
    EXPECT_TRUE(store->loadDatabaseWithError());
    EXPECT_TRUE(unlockWithKey(store, key.key).ok());
    return store;
  }();

  std::shared_ptr<VTItem> recordIn(const std::shared_ptr<VTStore>& store, const std::string& uuid) {
    // The trunk is read inside the store's own dispatch, as the tests do wherever they touch
    // trunk(). The result is the object the store itself holds, so a test can keep it and watch a
    // later merge change it; an unknown uuid gives null, hence the ASSERT_TRUE before a result is
    // dereferenced.
    return store->syncDispatchReturn([&]() -> std::shared_ptr<VTItem> {
      auto it = store->trunk()->itemMap.find(uuid);
      return it == store->trunk()->itemMap.end() ? nullptr : it->second;
    });
  }
};

// Seals an array of record maps as block n of the vault.
void writeBlock(const std::string& vault, const orv::Bytes& masterKey, int n, const orv::Array& maps) {
  // The file is written past both stores, so they learn of its content from their next merge. The
  // subkey depends on the block number as well as the master key, so n must be the number of the
  // file it is written to.
  auto packed = QNMessagePackEncode(orv::Value(maps));
  auto sealed = VTVaultFormat::sealFile(*packed, VTVaultFormat::deriveSubkey(masterKey, VTVaultFormat::metadataSubkeyID(n)));
  // A failed ASSERT leaves this helper but not the calling test, which would go on with the old
  // block.
  ASSERT_TRUE(orv::writeFileAtomically(vault + "/Metadata/" + std::to_string(n), *sealed));
}

// One login is followed through its life across both devices: added, renamed, merged again
// unchanged, favorited from the other side, deleted. The steps build on each other, and take()
// before a merge drops what the preparing change posted, so the lists compared afterwards hold the
// merge's notifications.
TEST(MetadataMergeTest, ChangesOfOneDeviceReachTheOther) {
  ManualClock clock;
  TwoDevices d;
  NotificationRecorder recorder;

  // Added on the first device: inserted on the second, into its kind list, and its trunk is saved.
  auto login = makeLogin("shared");
  login->setTags(std::vector<std::string>{"work"});
  d.first->addItem(login);
  recorder.take();
  const int trunkWrites = d.secondDriver->writeCount("Trunk");
  d.second->metadataIsReadyToMerge();
  auto copy = d.recordIn(d.second, *login->uuid());
  ASSERT_TRUE(copy);
  // The stores share files, not objects: the second builds its own item with the same uuid.
  EXPECT_NE(copy, login);
  EXPECT_EQ(copy->store(), d.second);
  d.second->syncDispatch([&] { EXPECT_EQ(d.second->trunk()->logins, VTStoreTrunkData::ItemArray{copy}); });
  EXPECT_EQ(d.second->allTags(), std::vector<std::string>{"work"});
  // No trunk delay is passed before this check, so the merge itself has to write the trunk, and
  // exactly once.
  EXPECT_EQ(d.secondDriver->writeCount("Trunk"), trunkWrites + 1);
  auto got = recorder.take();
  // The order is part of what is tested: the tag update comes after the completion, here and again
  // after the delete below.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateList");
  EXPECT_EQ(got[1].name, "VTStoreDidCompleteMergingMetadata");
  EXPECT_EQ(got[2].name, "VTStoreDidUpdateTags");
  for (const auto& r : got) EXPECT_EQ(r.object, d.second.get());

  // Changed on the first device: the second's record object is updated in place; no list change.
  d.first->updateItem(login, [](VTItem& record) { record.setTitle(std::string("shared, renamed")); });
  recorder.take();
  d.second->metadataIsReadyToMerge();
  EXPECT_EQ(copy->title(), "shared, renamed");
  EXPECT_EQ(copy->updatedAt(), login->updatedAt());
  // The store's own last change time follows the time of the merged record, not the time of the
  // merge.
  EXPECT_EQ(d.second->lastUpdatedAt(), login->updatedAt());
  got = recorder.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateItems");
  EXPECT_FALSE(got[0].batch);
  // Shared pointers compare by address, so this proves that the notification carries the very
  // object fetched before the merge.
  EXPECT_EQ(got[0].items, std::vector<std::shared_ptr<VTItem>>{copy});
  EXPECT_EQ(got[1].name, "VTStoreDidCompleteMergingMetadata");

  // Nothing different: only the completion, and no trunk write.
  const int writes = d.secondDriver->totalWrites();
  // mergeMetadata returns whether anything changed, and posts the completion even when nothing
  // did. The direct call and metadataIsReadyToMerge therefore account for one completion apiece in
  // the list below.
  EXPECT_FALSE(d.second->mergeMetadata());
  d.second->metadataIsReadyToMerge();
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidCompleteMergingMetadata", "VTStoreDidCompleteMergingMetadata"}));
  EXPECT_EQ(d.secondDriver->totalWrites(), writes);

  // A batch on the second device reaches the first.
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setTitle(std::string("note"));
  d.second->beginBatchOperations();
  d.second->addItem(note);
  d.second->markItemFavorited(copy);
  d.second->endBatchOperations();
  recorder.take();
  d.first->metadataIsReadyToMerge();
  // The favorite was set on `copy` in the second store; `login` is the first store's own object
  // and receives the value through the merge.
  EXPECT_EQ(login->favIdx(), 1000);
  auto noteOnFirst = d.recordIn(d.first, *note->uuid());
  ASSERT_TRUE(noteOnFirst);
  EXPECT_EQ(noteOnFirst->title(), "note");
  // The new note accounts for the list update and the favorited login for the item update. No tag
  // update is expected, since neither change touches a tag.
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateList", "VTStoreDidUpdateItems",
                                         "VTStoreDidCompleteMergingMetadata"}));

  // Deleted on the first device: gone from the second, marked deleted, the tag list follows.
  d.first->deleteItem(login);
  recorder.take();
  d.second->metadataIsReadyToMerge();
  EXPECT_FALSE(d.second->itemWithUUID(*login->uuid()));
  EXPECT_FALSE(d.second->isItemUUIDExistsInStore(copy));
  // The test's pointer keeps the removed object alive, so code that still holds an item can tell
  // from the flag that its record is gone.
  EXPECT_TRUE(copy->deleted());
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateList", "VTStoreDidCompleteMergingMetadata",
                                         "VTStoreDidUpdateTags"}));
  // Unlike the trunk write of a merge, the one that follows a plain change waits for a delay,
  // which the manual clock has to pass before the file can be read.
  ManualClock::passTrunkDelay(d.first);
  auto trunk = readTrunk(d.vault, d.masterKey);
  ASSERT_TRUE(trunk);
  std::size_t records = 0;
  // Tombstones in the trunk do not count as records: the deleted login adds 0 and the note adds 1.
  for (const auto& entry : (*trunk)["items"].array()) records += VTRecordMapIsTombstone(entry.map()) ? 0 : 1;
  EXPECT_EQ(records, 1u);
}

TEST(MetadataMergeTest, ABlockThatDoesNotOpenIsSkippedAndTheOthersMerged) {
  TwoDevices d;
  auto login = makeLogin("one");
  d.first->addItem(login);
  // Block 5 comes from another vault (another master key).
  int otherBlock = login->blockNumber() == 5 ? 6 : 5;
  // The number differs from the login's block, so that block stays readable. The payload is a
  // valid empty array and the block number is right; the wrong master key alone keeps the file
  // from opening.
  writeBlock(d.vault, securityRandomDataWithLength(32), otherBlock, orv::Array{});
  NotificationRecorder recorder;
  recorder.take();
  LogCapture log;
  // True although a block was skipped, because the login from a readable block was taken in.
  EXPECT_TRUE(d.second->mergeMetadata());
  EXPECT_TRUE(log.contains("Failed to decrypt metadata file: " + std::to_string(otherBlock) + ", skipped"));
  EXPECT_TRUE(d.recordIn(d.second, *login->uuid()));  // the other blocks are still merged
  auto names = [](const std::vector<RecordedNotification>& all) {
    std::vector<std::string> out;
    for (const auto& n : all) out.push_back(n.name);
    return out;
  };
  // The notice of skipped blocks is posted before the list update and the completion, and a skip
  // does not hold back the completion.
  EXPECT_EQ(names(recorder.take()),
            (std::vector<std::string>{kVTStoreDidSkipUnreadableMetadataBlocksNotification, kVTStoreDidUpdateListNotification,
                                      kVTStoreDidCompleteMergingMetadataNotification}));

  // A block that opens but does not hold an array is not read as empty (which would delete records).
  auto packed = QNMessagePackEncode(orv::Value(orv::Map{{"x", 1}}));
  // Sealed here by hand because writeBlock accepts nothing but an array. The key is the right one,
  // so the block opens and is rejected for its shape.
  auto sealed = VTVaultFormat::sealFile(
      *packed, VTVaultFormat::deriveSubkey(d.masterKey, VTVaultFormat::metadataSubkeyID(login->blockNumber())));
  ASSERT_TRUE(orv::writeFileAtomically(d.vault + "/Metadata/" + std::to_string(login->blockNumber()), *sealed));
  // Makes the other block readable again, so the skip notice expected below can come from the
  // login's block alone.
  writeBlock(d.vault, d.masterKey, otherBlock, orv::Array{});
  // Run on the first device, which already holds the login: skipping its block changes nothing, so
  // the result is false and the record stays.
  EXPECT_FALSE(d.first->mergeMetadata());
  EXPECT_TRUE(d.recordIn(d.first, *login->uuid()));
  EXPECT_EQ(names(recorder.take()), (std::vector<std::string>{kVTStoreDidSkipUnreadableMetadataBlocksNotification,
                                                               kVTStoreDidCompleteMergingMetadataNotification}));
}

// A missing block file is a different case from an unreadable one: the merge is refused as a whole
// and does not go on with the other blocks.
TEST(MetadataMergeTest, IntegrityFailureRefusesTheMerge) {
  TwoDevices d;
  auto login = makeLogin("kept");
  d.second->addItem(login);
  // The second store still lists the login while the file that should hold it is gone. Read as an
  // empty block, this would look like a deletion of the record.
  fs::remove(d.vault + "/Metadata/" + std::to_string(login->blockNumber()));
  NotificationRecorder recorder;
  recorder.take();
  LogCapture log;
  d.second->metadataIsReadyToMerge();
  EXPECT_TRUE(log.contains("Data integrity verification failed, refuse to merge metadata!"));
  EXPECT_FALSE(login->deleted());
  // A refused merge posts nothing at all, so code that waits for the completion gets none in this
  // case.
  EXPECT_TRUE(recorder.take().empty());
}

TEST(MetadataMergeTest, BlockEntriesOfAnotherKindOrUnknownKindAreTakenIn) {
  TwoDevices d;
  auto login = makeLogin("changes kind");
  d.first->addItem(login);
  d.second->metadataIsReadyToMerge();
  auto before = d.recordIn(d.second, *login->uuid());
  ASSERT_TRUE(before);

  // Another kind under the same uuid, and a record of a kind this version does not know.
  orv::Map asNote{{"uuid", *login->uuid()}, {"_type", "securenote"}, {"title", "now a note"}, {"updatedAt", 2000}};
  std::string unknownUUID;
  // A uuid determines its block, so random ones are drawn until one falls into the login's block.
  // Only then can both entries below go into a single file and still be where their uuids belong.
  do unknownUUID = orv::newUUIDString();
  while (VTItem::blockNumberForUUID(unknownUUID) != login->blockNumber());
  orv::Map unknown{{"uuid", unknownUUID}, {"_type", "hologram"}, {"beam", "blue"}};
  // This replaces the whole block, so the login entry that the first device wrote there is gone
  // and the note stands under its uuid.
  writeBlock(d.vault, d.masterKey, login->blockNumber(), orv::Array{asNote, unknown});

  NotificationRecorder recorder;
  recorder.take();
  EXPECT_TRUE(d.second->mergeMetadata());
  auto after = d.recordIn(d.second, *login->uuid());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->itemClass().kind(), VTItemKind::SecureNote);
  // A change of kind cannot be made in place as a renamed title can: a new object takes over the
  // uuid and the old one is marked deleted, so a pointer from before the merge no longer leads to
  // the current record.
  EXPECT_TRUE(before->deleted());
  auto placeholder = d.recordIn(d.second, unknownUUID);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->itemClass().kind(), VTItemKind::Placeholder);
  d.second->syncDispatch([&] {
    // The kind lists must follow the replacement, or the record would still be listed among the
    // logins.
    EXPECT_TRUE(d.second->trunk()->logins.empty());
    EXPECT_EQ(d.second->trunk()->secureNotes, VTStoreTrunkData::ItemArray{after});
  });
  // The replaced record is announced as a list change, with no item update, because the old object
  // was not updated.
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateList", "VTStoreDidCompleteMergingMetadata"}));
  // The placeholder's map is kept unchanged.
  EXPECT_EQ(placeholder->jsonDictionaryForStore(), unknown);
}

// A syncer that marks one file of the vault as holding a version no merge has read, and keeps a cloud
// version of another for merging with this device's.
class MarkingSyncer : public VTCloudSyncerInterface {
 public:
  MarkingSyncer(std::string marked, std::string kept) : marked_(std::move(marked)), kept_(std::move(kept)) {}
  void uploadChangesInFile(const std::string&) override {}
  void removeFile(const std::string&) override {}
  // The mark is never cleared, so the answer for a path stays the same however often the store
  // asks.
  bool needsMergeInFile(const std::string& path) override { return endsWith(path, marked_); }
  std::optional<VTSyncConflict> conflictInFile(const std::string& path) override {
    if (!endsWith(path, kept_)) return std::nullopt;
    // The three bytes are no sealed block. That is enough here, since the test asks whether a
    // cloud version is kept and calls no merge that would open it.
    return VTSyncConflict{std::nullopt, orv::Bytes{1, 2, 3}};
  }

 private:
  static bool endsWith(const std::string& path, const std::string& end) {
    // Matches whole path components at the end of the path. For "/v/Metadata/5" (13 characters)
    // and "Metadata/5" (10), the comparison starts at index 3 and index 2 must be a slash, so
    // "/v/OldMetadata/5" does not match. The strict size check keeps that index from falling
    // before the start, and an empty end matches nothing, which is how a case says "no file".
    return !end.empty() && path.size() > end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0 &&
           path[path.size() - end.size() - 1] == '/';
  }
  // Paths relative to the vault folder; an empty one stands for no file.
  std::string marked_, kept_;
};

// Whether a block awaits a merge, as the syncer tells it: one it marked (a version put in place that no
// merge has read) or one whose cloud version it keeps for merging does; a marked "Trunk" does not.
TEST(MetadataMergeTest, ABlockTheSyncerMarkedOrKeepsACloudVersionOfAwaitsAMerge) {
  struct Case {
    const char* what;
    std::string marked, kept;
    bool awaits;
  };
  for (const Case& c : {Case{"nothing marked or kept", "", "", false},
                        Case{"a block marked", "Metadata/5", "", true},
                        Case{"a cloud version of a block kept", "", "Metadata/41", true},
                        Case{"Trunk marked", "Trunk", "", false}}) {
    SCOPED_TRACE(c.what);
    orv::test::TempDir dir;
    const std::string vault = (dir / "Main.orvalodb").string();
    TestKey key;
    // The syncer is handed to the driver and the store is created on that driver, so the answer
    // below passes through the driver as it would in use. A new folder for each case keeps the
    // vaults apart.
    auto store = createVault(vault, key,
                             VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(
                                 vault, std::make_shared<MarkingSyncer>(c.marked, c.kept)));
    EXPECT_EQ(store->hasMetadataBlockAwaitingMerge(), c.awaits);
  }
}

// A change made while writing is paused is written when writing resumes, so a later merge keeps it.
TEST(MetadataMergeTest, WritesHeldBackWhilePausedAreNotLostToALaterMerge) {
  // The trunk count on disk shows the phases: 1 after the first login, still 1 while paused, 2
  // once writing has resumed and the delay has passed.
  ManualClock clock;
  UpdateFixture f;
  auto existing = makeLogin("existing");
  f.store->addItem(existing);
  ManualClock::passTrunkDelay(f.store);

  f.store->setPreventWriting(true);
  auto added = makeLogin("added while paused");
  f.store->addItem(added);
  f.store->updateItem(existing, [](VTItem& record) { record.setTitle(std::string("changed while paused")); });
  // The delay runs out during the pause, so this also checks that a trunk write falling due is
  // held back and not lost.
  ManualClock::passTrunkDelay(f.store);
  EXPECT_FALSE(f.blockHolds(added));
  EXPECT_EQ(f.blockEntry(existing).get("title").string(), "existing");
  EXPECT_EQ(f.trunkCountOnDisk(), 1u);
  f.store->metadataIsReadyToMerge();  // refused while paused
  // At this point the new login exists in memory but not in its block. A merge that ran now would
  // find it missing there and could take it for deleted.
  EXPECT_FALSE(added->deleted());

  f.store->setPreventWriting(false);
  // The blocks are written as soon as the pause ends, without passing any delay; the trunk still
  // needs its delay, two lines down.
  EXPECT_TRUE(f.blockHolds(added));
  EXPECT_EQ(f.blockEntry(existing).get("title").string(), "changed while paused");
  ManualClock::passTrunkDelay(f.store);
  EXPECT_EQ(f.trunkCountOnDisk(), 2u);

  NotificationRecorder recorder;
  recorder.take();
  f.store->metadataIsReadyToMerge();
  EXPECT_FALSE(added->deleted());
  EXPECT_EQ(existing->title(), "changed while paused");
  // Nothing but the completion: memory and blocks agree again, so the merge has nothing to take
  // from either side.
  EXPECT_EQ(recorder.takeNames(), kComplete);
}

// A merge asked for while a batch is open waits for the batch's blocks, so it cannot undo the batch.
TEST(MetadataMergeTest, AMergeDuringABatchWaitsForItsEnd) {
  UpdateFixture f;
  NotificationRecorder recorder;
  f.store->beginBatchOperations();
  auto added = makeLogin("in batch");
  f.store->addItem(added);
  // The batch has not ended, so neither the merge nor the added login may be announced yet; the
  // empty recorder below checks both.
  f.store->metadataIsReadyToMerge();
  EXPECT_FALSE(added->deleted());
  EXPECT_TRUE(recorder.take().empty());
  f.store->endBatchOperations();
  EXPECT_FALSE(added->deleted());
  EXPECT_TRUE(f.blockHolds(added));
  // The completion comes last, after the updates for the batch: the postponed merge is not dropped
  // but runs once the batch has ended.
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateTags", "VTStoreDidUpdateList", "VTStoreDidUpdateItems",
                                         "VTStoreDidCompleteMergingMetadata"}));
}

}  // namespace

// ---- The three-way merge of two copies of a block against the copy both started from

namespace {

// The records carry no "_type", so these cases exercise the merge on plain maps. The title tells
// which version won when the result is printed.
orv::Value recordMap(const std::string& uuid, std::int64_t updatedAt, const std::string& title) {
  orv::Map map;
  map.set("uuid", orv::Value(uuid));
  map.set("updatedAt", orv::Value(updatedAt));
  map.set("title", orv::Value(title));
  return orv::Value(std::move(map));
}

// "uuid:updatedAt:title" entries, sorted by uuid.
std::string described(const orv::Array& records) {
  std::string text;
  for (const auto& r : records)
    text += (text.empty() ? "" : " ") + r.map().get("uuid").string() + ":" +
            std::to_string(r.map().get("updatedAt").toInt()) + ":" + r.map().get("title").string();
  return text;
}

// `base` is the copy both sides started from. No value means that no such copy is known, which is
// not the same as an empty array: an empty base says that neither record existed before.
struct MergeCase {
  const char* name;
  std::optional<orv::Array> base;
  orv::Array local;
  orv::Array remote;
  const char* merged;
};

}  // namespace

// With a base, a record missing from one copy is a deletion if the base had it, and an addition by
// the other side if it did not. Without a base the two cannot be told apart, so the record is
// kept.
TEST(RecordMergeTest, MergesTwoCopiesOfABlockRecordByRecord) {
  const auto a1 = recordMap("A", 100, "a"), a2 = recordMap("A", 200, "a local"), a3 = recordMap("A", 300, "a remote");
  const auto b1 = recordMap("B", 100, "b"), b2 = recordMap("B", 200, "b changed");
  const auto c1 = recordMap("C", 100, "c");
  // In "a delete loses to an update", B is at 100 in the base, at 200 in one copy and missing from
  // the other: the version at 200 is kept. Where the remaining copy still has B at 100, as in the
  // two cases before it, the deletion holds.
  const std::vector<MergeCase> cases = {
      {"an add on each side keeps both", orv::Array{a1}, {a1, b1}, {a1, c1}, "A:100:a B:100:b C:100:c"},
      {"without a base absence deletes nothing", std::nullopt, {a1}, {b1}, "A:100:a B:100:b"},
      {"a delete on one side holds", orv::Array{a1, b1}, {a1}, {a1, b1}, "A:100:a"},
      {"a delete on the other side holds", orv::Array{a1, b1}, {a1, b1}, {b1}, "B:100:b"},
      {"a delete loses to an update since the base", orv::Array{a1, b1}, {a1, b2}, {a1}, "A:100:a B:200:b changed"},
      {"one side changed: its change is taken", orv::Array{a1}, {a1}, {a2}, "A:200:a local"},
      {"both changed: the newer wins", orv::Array{a1}, {a2}, {a3}, "A:300:a remote"},
      {"both changed: the newer wins either way", orv::Array{a1}, {a3}, {a2}, "A:300:a remote"},
      {"both made the same change", orv::Array{a1}, {a2}, {a2}, "A:200:a local"},
      {"both deleted", orv::Array{a1, b1}, {b1}, {b1}, "B:100:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(VTMergeRecordDictionaries(c.base, c.local, c.remote)), c.merged);
  }
  // Equal times: every device picks the same record whichever copy is its own.
  const auto x = recordMap("A", 500, "x"), y = recordMap("A", 500, "y");
  // Both versions carry 500, so time cannot decide. A rule such as "the local one wins" would
  // leave the two devices with different records; the test demands the same result with the copies
  // swapped, without fixing which one it is.
  EXPECT_EQ(described(VTMergeRecordDictionaries(orv::Array{a1}, {x}, {y})),
            described(VTMergeRecordDictionaries(orv::Array{a1}, {y}, {x})));
}

// ---- Deletes with their time, field by field, older copies

namespace {

// The time of the deletion is stored in "updatedAt", the field a live record uses for its last
// change, so the two can be compared directly.
orv::Value tombstoneOf(const std::string& uuid, std::int64_t deletedAt) {
  return orv::Value(VTRecordTombstone(orv::Map{{"uuid", uuid}}, deletedAt));
}

// The uuid and creation time are fixed, so any two of these maps are versions of one record.
// Without histories the key is left out and not set to an empty array.
orv::Value loginMap(std::int64_t updatedAt, const std::string& username, const std::string& password,
                    orv::Array histories = {}) {
  orv::Map map{{"uuid", "L"}, {"title", "login"}, {"createdAt", 50}, {"updatedAt", updatedAt}, {"_type", "login"},
               {"username", username}, {"password", password}};
  if (!histories.empty()) map.set("passwordHistories", orv::Value(std::move(histories)));
  return orv::Value(std::move(map));
}

orv::Value historyEntry(const std::string& value, std::int64_t at) {
  return orv::Value(orv::Map{{"value", value}, {"voidDateTimestamp", at}});
}

// "uuid:updatedAt:title", "uuid:deleted@time" for a tombstone.
std::string describedWithTombstones(const orv::Array& records) {
  std::string text;
  for (const auto& r : records) {
    text += text.empty() ? "" : " ";
    if (VTRecordMapIsTombstone(r.map()))
      text += r.map().get("uuid").string() + ":deleted@" + std::to_string(r.map().get("updatedAt").toInt());
    else
      text += r.map().get("uuid").string() + ":" + std::to_string(r.map().get("updatedAt").toInt()) + ":" +
              r.map().get("title").string();
  }
  return text;
}

}  // namespace

// A tombstone carries a time, which a missing record cannot, so a delete and a change are decided
// by the later one. Against the deletion at 300, the change at 200 loses and the one at 400 wins.
// The tombstone itself stays in the result, even where the other copy or the base lacks it.
TEST(RecordMergeTest, ADeleteHoldsAgainstAnOlderChangeAndLosesToANewerOne) {
  const auto a1 = recordMap("A", 100, "a"), a2 = recordMap("A", 200, "a changed"), a4 = recordMap("A", 400, "a later");
  const auto gone = tombstoneOf("A", 300);
  const std::vector<MergeCase> cases = {
      {"update vs delete: the later delete holds", orv::Array{a1}, {a2}, {gone}, "A:deleted@300"},
      {"delete vs update: the later delete holds", orv::Array{a1}, {gone}, {a2}, "A:deleted@300"},
      {"update vs delete: the later update holds", orv::Array{a1}, {a4}, {gone}, "A:400:a later"},
      {"delete vs update: the later update holds", orv::Array{a1}, {gone}, {a4}, "A:400:a later"},
      {"a tombstone one copy lacks stays", orv::Array{a1}, {gone}, {}, "A:deleted@300"},
      {"a tombstone stays without a base", std::nullopt, {}, {gone}, "A:deleted@300"},
      {"a delete of an unchanged record holds", orv::Array{a1}, {a1}, {gone}, "A:deleted@300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describedWithTombstones(VTMergeRecordDictionaries(c.base, c.local, c.remote)), c.merged);
  }
  // A tombstone is a record of no known kind to a reader that does not know tombstones.
  EXPECT_FALSE(gone.map().contains("_type"));
  EXPECT_TRUE(gone.map().get("deleted").toBool());
}

// When both sides changed a record, each field is compared with the base, so a field changed on
// one side is taken from there even if the other side is newer overall.
TEST(RecordMergeTest, BothChangedMergesFieldByField) {
  const auto base = loginMap(100, "user", "old password");
  struct FieldCase {
    const char* name;
    orv::Value local;
    orv::Value remote;
    orv::Value merged;
  };
  // In the first case the username comes from the copy at 200, the password from the one at 202,
  // and the result carries 202. In the second, "password A" loses and enters the history with 300,
  // the winner's time and not its own 200. In the third, "old password" appears twice because its
  // entries have different times, 200 and 300.
  const std::vector<FieldCase> cases = {
      {"different fields on two devices: both kept", loginMap(200, "new user", "old password"),
       loginMap(202, "user", "new password"), loginMap(202, "new user", "new password")},
      {"the same field on two devices: the newer wins, the older password is kept in the history",
       loginMap(200, "user", "password A"), loginMap(300, "user", "password B"),
       loginMap(300, "user", "password B", {historyEntry("password A", 300)})},
      {"both replaced the password, each keeping the old one: both histories, the loser added",
       loginMap(200, "user", "password A", {historyEntry("old password", 200)}),
       loginMap(300, "user", "password B", {historyEntry("old password", 300)}),
       loginMap(300, "user", "password B",
                {historyEntry("old password", 200), historyEntry("old password", 300), historyEntry("password A", 300)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whichever copy is this device's own, the merge is the same.
    for (bool swap : {false, true}) {
      auto merged = swap ? VTMergeRecordDictionaries(orv::Array{base}, {c.remote}, {c.local})
                         : VTMergeRecordDictionaries(orv::Array{base}, {c.local}, {c.remote});
      ASSERT_EQ(merged.size(), 1u);
      // Both maps go through the same deserialization and are compared as items, so the expected
      // value is stated as a record and not as an exact map.
      auto kept = VTItem::deserializeFromDictionary(merged[0].map());
      auto expected = VTItem::deserializeFromDictionary(c.merged.map());
      EXPECT_TRUE(kept->isEqualToItem(expected.get()))
          << orv::Value(kept->jsonDictionaryForStore()).debugDescription() << "\n vs "
          << orv::Value(expected->jsonDictionaryForStore()).debugDescription();
    }
  }
}

// The first argument is what the device holds, the second the copy put in place. The newest change
// in each decides: 200 against 100 marks the second as older, and a merged block is returned. No
// value means the second copy is not older and can be taken unchanged.
TEST(RecordMergeTest, AnOlderCopyOfABlockIsMergedNotTakenForDeletions) {
  const auto a1 = recordMap("A", 100, "a"), a2 = recordMap("A", 200, "a changed");
  const auto b1 = recordMap("B", 150, "b added since"), c3 = recordMap("C", 300, "c");
  // The copy put back is older than what this device holds: nothing of it deletes, the newer versions stay.
  auto older = VTMergeOlderBlockCopy({a2, b1}, {a1});
  ASSERT_TRUE(older);
  EXPECT_EQ(describedWithTombstones(*older), "A:200:a changed B:150:b added since");
  // An older copy does not bring back what was deleted since.
  older = VTMergeOlderBlockCopy({tombstoneOf("A", 250)}, {a2});
  ASSERT_TRUE(older);
  // The held tombstone at 250 is newer than the old copy's record at 200, so the record stays
  // deleted.
  EXPECT_EQ(describedWithTombstones(*older), "A:deleted@250");
  // A later version of the block (its newest change is no older) is taken as it is.
  EXPECT_FALSE(VTMergeOlderBlockCopy({a2, b1}, {a2, c3}));
  // Equal newest times, 200 and 200, do not count as older, so the missing B is left to stand as a
  // deletion.
  EXPECT_FALSE(VTMergeOlderBlockCopy({a2, b1}, {a2}));
  EXPECT_FALSE(VTMergeOlderBlockCopy({}, {}));
}

TEST(RecordMergeTest, AttachmentsBothChangedGoOneByOneAndADroppedValueIsReported) {
  auto attachment = [](const std::string& uuid) { return orv::Value(orv::Map{{"uuid", uuid}, {"fileName", uuid + ".bin"}}); };
  // Empty attachments or notes leave the key out, so removing the last attachment looks like a
  // missing field, and the checks below read a missing key as empty.
  auto withFields = [](std::int64_t updatedAt, orv::Array attachments, const std::string& notes) {
    orv::Map map = loginMap(updatedAt, "user", "password").map();
    if (!attachments.empty()) map.set("attachments", orv::Value(std::move(attachments)));
    if (!notes.empty()) map.set("notes", notes);
    return orv::Value(std::move(map));
  };
  const auto x = attachment("X"), y = attachment("Y"), z = attachment("Z");
  struct Case {
    const char* name;
    orv::Value base;
    orv::Value local;
    orv::Value remote;
    std::vector<std::string> attachments;
    std::string notes;
    // Whether the merge had to drop a value that one side had entered; the record's uuid is then
    // handed to the caller.
    bool reported;
  };
  // In the first case the newer copy's list comes first (X, Z) and the older copy's addition Y is
  // appended. In the second, X is missing from the copy at 300 and stays removed, while Y, unknown
  // to the base, is kept. In the third, "older notes" from 200 gives way to the text from 300, so
  // "L" is reported.
  const std::vector<Case> cases = {
      {"an attachment added on each device: both stay", withFields(100, {x}, ""), withFields(200, {x, y}, ""),
       withFields(300, {x, z}, ""), {"X", "Z", "Y"}, "", false},
      {"one removed, the other added: the removal holds, the addition stays", withFields(100, {x}, ""),
       withFields(300, {}, ""), withFields(200, {x, y}, ""), {"Y"}, "", false},
      {"the notes changed on both: the newer holds and the record is reported", withFields(100, {}, "base"),
       withFields(200, {}, "older notes"), withFields(300, {}, "newer notes"), {}, "newer notes", true},
      {"different fields: nothing dropped, nothing reported", withFields(100, {}, "base"),
       withFields(200, {x}, "base"), withFields(300, {}, "newer notes"), {"X"}, "newer notes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool swap : {false, true}) {
      // A new list for each order of the copies, so a uuid reported in one run cannot satisfy the
      // check in the next.
      std::vector<std::string> reported;
      auto merged = swap ? VTMergeRecordDictionaries(orv::Array{c.base}, {c.remote}, {c.local}, &reported)
                         : VTMergeRecordDictionaries(orv::Array{c.base}, {c.local}, {c.remote}, &reported);
      ASSERT_EQ(merged.size(), 1u);
      std::vector<std::string> uuids;
      if (const orv::Value* list = merged[0].map().find("attachments"))
        for (const auto& entry : list->array()) uuids.push_back(entry["uuid"].string());
      EXPECT_EQ(uuids, c.attachments);
      EXPECT_EQ(merged[0].map().get("notes").stringValue().value_or(""), c.notes);
      EXPECT_EQ(reported, c.reported ? std::vector<std::string>{"L"} : std::vector<std::string>{});
    }
  }
}
