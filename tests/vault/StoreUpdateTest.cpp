// Record changes one by one: adding, changing through a block, deleting, favourites, archive and tags,
// with the block written at once, the trunk 0.5 s later and the notifications on the main thread.
#include <gtest/gtest.h>

#include "vault/StoreUpdateTestSupport.h"
#include "vault/VTRecentlyUsedManager.h"

using namespace vault_test;

namespace {

const Names kListAdd{"VTStoreDidUpdateList", "VTStoreDidAddItem"};
const Names kListRemove{"VTStoreDidUpdateList", "VTStoreDidRemoteItem"};
const Names kItems{"VTStoreDidUpdateItems"};

bool isRecent(const std::string& uuid) {
  auto list = VTRecentlyUsedManager::sharedInstance()->recentItemUUIDs().value_or(std::vector<std::string>());
  return std::find(list.begin(), list.end(), uuid) != list.end();
}

TEST(StoreUpdateTest, AddGivesIdentityWritesTheBlockAtOnceAndTheTrunkLater) {
  ManualClock clock;
  UpdateFixture f;
  NotificationRecorder recorder;

  auto login = std::make_shared<VTLoginItem>();
  login->setTitle(std::string("Mail"));
  f.store->addItem(login);

  // uuid() answers a copy: one copy read from end to end.
  const std::optional<std::string> uuid = login->uuid();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_TRUE(std::none_of(uuid->begin(), uuid->end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) << *uuid;
  EXPECT_GT(login->createdAt(), 0);
  EXPECT_EQ(login->createdAt(), login->updatedAt());
  EXPECT_EQ(login->store(), f.store);
  EXPECT_TRUE(f.blockHolds(login));
  EXPECT_EQ(f.trunkCountOnDisk(), 0u);  // the trunk follows 0.5 s later

  // The first change also computes the tag list for the first time.
  auto got = recorder.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateTags");
  EXPECT_EQ(got[1].name, "VTStoreDidUpdateList");
  EXPECT_EQ(got[1].object, f.store.get());
  EXPECT_EQ(got[2].name, "VTStoreDidAddItem");
  EXPECT_EQ(got[2].object, login.get());

  ManualClock::passTrunkDelay(f.store);
  EXPECT_EQ(f.trunkCountOnDisk(), 1u);
  f.store->syncDispatch([&] { EXPECT_EQ(f.store->trunk()->logins, VTStoreTrunkData::ItemArray{login}); });

  // Dates already set are kept; a record with tags changes the tag list first.
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setUuid(orv::newUUIDString());
  note->setCreatedAt(111);
  note->setUpdatedAt(222);
  note->setTags(std::vector<std::string>{"home"});
  f.store->addItem(note);
  EXPECT_EQ(note->createdAt(), 111);
  EXPECT_EQ(note->updatedAt(), 222);
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateTags", "VTStoreDidUpdateList", "VTStoreDidAddItem"}));
}

// A version stamped by a computer whose clock is ten minutes ahead: a change or a delete made here after
// seeing it is stamped after it, so that it is the newer one in every merge.
TEST(StoreUpdateTest, AChangeOrADeleteIsStampedAfterTheVersionItChanged) {
  UpdateFixture f;
  const std::int64_t ahead =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  auto changed = makeLogin("changed", ahead), deleted = makeLogin("deleted", ahead);
  f.store->addItem(changed);
  f.store->addItem(deleted);
  f.store->updateItem(changed, [](VTItem& record) { record.setNotes(std::string("after seeing it")); });
  EXPECT_EQ(changed->updatedAt(), ahead + 1);
  f.store->updateItem(changed, [](VTItem& record) { record.setNotes(std::string("and again")); });
  EXPECT_EQ(changed->updatedAt(), ahead + 2);
  f.store->deleteItem(deleted);
  EXPECT_EQ(f.blockEntry(deleted).get("updatedAt").toInt(), ahead + 1);
}

TEST(StoreUpdateTest, UpdateRunsTheBlockOnTheStoresRecordAndStampsIt) {
  ManualClock clock;
  UpdateFixture f;
  auto login = makeLogin("Bank", 1000);
  f.store->addItem(login);
  NotificationRecorder recorder;
  recorder.take();

  f.store->updateItem(login, [](VTItem& record) { static_cast<VTLoginItem&>(record).setUsername(std::string("new")); });
  EXPECT_EQ(login->username(), "new");
  EXPECT_GT(login->updatedAt(), 1000);
  EXPECT_EQ(f.store->lastUpdatedAt(), login->updatedAt());
  EXPECT_EQ(f.blockEntry(login).get("username").string(), "new");
  auto got = recorder.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateItems");
  EXPECT_EQ(got[0].object, f.store.get());
  EXPECT_FALSE(got[0].batch);
  EXPECT_EQ(got[0].items, std::vector<std::shared_ptr<VTItem>>{login});

  // Another object with the same uuid: the change lands on the store's record.
  auto copy = VTItem::deserializeFromDictionary(login->jsonDictionaryForStore());
  LogCapture log;
  f.store->updateItem(copy, [](VTItem& record) { record.setTitle(std::string("Bank 2")); });
  EXPECT_TRUE(log.contains("Trunk item != item"));
  EXPECT_EQ(login->title(), "Bank 2");
  EXPECT_EQ(copy->title(), "Bank");
  EXPECT_EQ(recorder.take()[0].items, std::vector<std::shared_ptr<VTItem>>{login});

  // A record the store does not hold: the block does not run, nothing is written or posted.
  auto stranger = makeLogin("Stranger");
  bool ran = false;
  f.store->updateItem(stranger, [&](VTItem&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.contains("Trunk item doesn't exist"));
  EXPECT_TRUE(recorder.take().empty());

  ManualClock::passTrunkDelay(f.store);
  auto trunk = readTrunk(f.vault, f.masterKey);
  ASSERT_TRUE(trunk);
  EXPECT_EQ((*trunk)["items"].array().at(0)["title"].string(), "Bank 2");
}

// A change drops the expired tombstones of its own block and of no other, whether the tombstone came from a
// delete here or was read at an unlock, and again for a tombstone that came after the last one left.
TEST(StoreUpdateTest, AChangeDropsTheExpiredTombstonesOfItsOwnBlock) {
  UpdateFixture f;
  auto a = makeLogin("a");
  auto inBlock = [](const std::shared_ptr<VTLoginItem>& item, int block, bool inside) {
    while ((item->blockNumber() == block) != inside) item->setUuid(orv::newUUIDString());
    return item;
  };
  auto b = inBlock(makeLogin("b"), a->blockNumber(), true);
  auto c = inBlock(makeLogin("c"), a->blockNumber(), false);
  auto d = inBlock(makeLogin("d"), c->blockNumber(), true);
  auto e = inBlock(makeLogin("e"), a->blockNumber(), true);
  for (const auto& item : {a, b, c, d}) f.store->addItem(item);
  auto touch = [&](const std::shared_ptr<VTLoginItem>& item) {
    f.store->updateItem(item, [](VTItem& record) { record.setNotes("touched"); });
  };
  auto inTrunk = [&](const std::shared_ptr<VTItem>& item) { return f.store->isItemUUIDExistsInStore(item); };
  auto hasTombstone = [&](const std::shared_ptr<VTItem>& item) {
    return f.store->syncDispatchReturn([&] { return f.store->trunk()->itemMap.count(*item->uuid()) > 0; });
  };

  f.store->deleteItem(b);
  f.store->deleteItem(d);
  ASSERT_TRUE(ageTombstone(f.store, *b->uuid(), kVTTombstoneLifetimeSeconds + 60));
  // Read back at an unlock, as another launch would find it.
  f.store->lock();
  ASSERT_TRUE(unlockWithKey(f.store, f.key.key).ok());
  ASSERT_TRUE(ageTombstone(f.store, *d->uuid(), kVTTombstoneLifetimeSeconds + 60));
  ASSERT_TRUE(hasTombstone(b) && hasTombstone(d));

  touch(a);
  EXPECT_FALSE(hasTombstone(b));
  EXPECT_TRUE(f.blockEntry(b).empty());
  EXPECT_TRUE(hasTombstone(d));  // another block's
  EXPECT_TRUE(f.blockHoldsTombstoneOf(d));
  touch(c);
  EXPECT_FALSE(hasTombstone(d));
  EXPECT_TRUE(f.blockEntry(d).empty());

  f.store->addItem(e);
  f.store->deleteItem(e);
  ASSERT_TRUE(ageTombstone(f.store, *e->uuid(), kVTTombstoneLifetimeSeconds + 60));
  touch(a);
  EXPECT_FALSE(hasTombstone(e));
  EXPECT_TRUE(f.blockEntry(e).empty());
  EXPECT_TRUE(inTrunk(a) && inTrunk(c));
}

// A block is written from the block index, each record checked against the block on the way: a record
// whose uuid, and with it its block, changed where it stands in the map is no longer written with its old
// block.
TEST(StoreUpdateTest, ABlockIsWrittenWithTheRecordsThatBelongToItNow) {
  UpdateFixture f;
  auto a = makeLogin("a");
  auto moved = makeLogin("moved");
  while (moved->blockNumber() != a->blockNumber()) moved->setUuid(orv::newUUIDString());
  f.store->addItem(a);
  f.store->addItem(moved);
  ASSERT_TRUE(f.blockHolds(moved));
  const int before = moved->blockNumber();
  std::string newUuid = orv::newUUIDString();
  while (VTItem::blockNumberForUUID(newUuid) == before) newUuid = orv::newUUIDString();
  f.store->syncDispatch([&] {
    auto node = f.store->trunk()->itemMap.extract(*moved->uuid());
    node.key() = newUuid;
    node.mapped()->setUuid(newUuid);
    f.store->trunk()->itemMap.insert(std::move(node));
  });

  f.store->updateItem(a, [](VTItem& record) { record.setNotes("changed"); });
  EXPECT_EQ(f.blockUUIDs(before), std::vector<std::string>{*a->uuid()});
  EXPECT_EQ(f.blockEntry(a).get("notes").string(), "changed");
}

TEST(StoreUpdateTest, DeleteRemovesTheRecordItsBlockEntryAndItsRecentUse) {
  ManualClock clock;
  UpdateFixture f;
  auto keep = makeLogin("keep");
  auto drop = makeLogin("drop");
  drop->setTags(std::vector<std::string>{"only-here"});
  f.store->addItem(keep);
  f.store->addItem(drop);
  VTRecentlyUsedManager::sharedInstance()->usedItem(drop);
  ASSERT_TRUE(isRecent(*drop->uuid()));
  NotificationRecorder recorder;
  recorder.take();

  f.store->deleteItem(drop);
  EXPECT_TRUE(drop->deleted());
  EXPECT_FALSE(f.blockHolds(drop));
  EXPECT_TRUE(f.blockHolds(keep));
  EXPECT_FALSE(isRecent(*drop->uuid()));
  // Its tombstone takes its place, with the time of the delete (after the record's own).
  EXPECT_TRUE(f.blockHoldsTombstoneOf(drop));
  EXPECT_GT(f.blockEntry(drop).get("updatedAt").toInt(), drop->updatedAt());
  EXPECT_FALSE(f.store->isItemUUIDExistsInStore(drop));
  EXPECT_EQ(f.store->itemWithUUID(*drop->uuid()), nullptr);
  f.store->syncDispatch([&] { EXPECT_EQ(f.store->trunk()->logins, VTStoreTrunkData::ItemArray{keep}); });
  // The last record with a tag took it away: the tag list changed first.
  auto got = recorder.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateTags");
  EXPECT_EQ(got[1].name, "VTStoreDidUpdateList");
  EXPECT_EQ(got[2].name, "VTStoreDidRemoteItem");
  EXPECT_EQ(got[2].object, drop.get());

  ManualClock::passTrunkDelay(f.store);
  EXPECT_EQ(f.trunkCountOnDisk(), 1u);

  // Deleting what the store does not hold changes nothing.
  f.store->deleteItem(makeLogin("stranger"));
  EXPECT_TRUE(recorder.take().empty());
}

TEST(StoreUpdateTest, FavouritesAndArchiveKeepUpdatedAt) {
  UpdateFixture f;
  auto a = makeLogin("a", 500);
  auto b = makeLogin("b", 500);
  auto c = makeLogin("c", 500);
  for (const auto& item : {a, b, c}) f.store->addItem(item);
  NotificationRecorder recorder;
  recorder.take();

  f.store->markItemFavorited(a);
  EXPECT_EQ(a->favIdx(), 1000);  // no favourite yet
  f.store->markItemFavorited(b);
  EXPECT_EQ(b->favIdx(), 2000);  // the first favourite's index + 1000
  f.store->markItemFavorited(a);  // already a favourite: nothing
  EXPECT_EQ(a->favIdx(), 1000);
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateItems", "VTStoreDidUpdateItems"}));
  EXPECT_EQ(f.blockEntry(b).get("favIdx").toInt(), 2000);

  VTRecentlyUsedManager::sharedInstance()->usedItem(a);
  f.store->archiveItem(a);
  EXPECT_TRUE(a->archived());
  EXPECT_EQ(a->favIdx(), 0);
  EXPECT_FALSE(isRecent(*a->uuid()));
  EXPECT_TRUE(f.blockEntry(a).get("archived").toBool());
  f.store->archiveItem(a);  // already archived: nothing
  EXPECT_EQ(recorder.takeNames(), kItems);

  // Marking an archived record as favourite brings it back.
  f.store->markItemFavorited(a);
  EXPECT_FALSE(a->archived());
  EXPECT_GT(a->favIdx(), 0);
  f.store->unmarkItemFavorited(b);
  EXPECT_EQ(b->favIdx(), 0);
  f.store->archiveItem(c);
  f.store->unarchiveItem(c);
  EXPECT_FALSE(c->archived());
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateItems", "VTStoreDidUpdateItems", "VTStoreDidUpdateItems",
                                         "VTStoreDidUpdateItems"}));
  for (const auto& item : {a, b, c}) EXPECT_EQ(item->updatedAt(), 500);
}

TEST(StoreUpdateTest, TagListIsSortedCaseInsensitivelyWithoutArchivedRecords) {
  UpdateFixture f;
  NotificationRecorder recorder;
  f.store->updateTags();  // first computation: posts once
  EXPECT_EQ(recorder.takeNames(), Names{"VTStoreDidUpdateTags"});
  f.store->updateTags();  // unchanged: nothing
  EXPECT_TRUE(recorder.take().empty());

  auto a = makeLogin("a");
  a->setTags(std::vector<std::string>{"zeta", "Alpha"});
  auto b = makeLogin("b");
  b->setTags(std::vector<std::string>{"beta", "zeta"});
  auto archived = makeLogin("archived");
  archived->setTags(std::vector<std::string>{"old"});
  archived->setArchived(true);
  f.store->beginBatchOperations();
  for (const auto& item : {a, b, archived}) f.store->addItem(item);
  f.store->endBatchOperations();
  EXPECT_EQ(f.store->allTags(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // The tag list's notification is queued before the change's own.
  EXPECT_EQ(recorder.takeNames(), (Names{"VTStoreDidUpdateTags", "VTStoreDidUpdateList", "VTStoreDidUpdateItems"}));

  // Renaming onto a tag a record already has leaves one copy; records' updatedAt change.
  f.store->renameTag("zeta", "beta");
  EXPECT_EQ(a->tags(), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(b->tags(), (std::vector<std::string>{"beta"}));
  EXPECT_EQ(f.store->allTags(), (std::vector<std::string>{"Alpha", "beta"}));
  auto got = recorder.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateTags");
  EXPECT_EQ(got[1].name, "VTStoreDidUpdateList");
  EXPECT_EQ(got[2].name, "VTStoreDidUpdateItems");
  EXPECT_TRUE(got[2].batch);
  EXPECT_EQ(got[2].items.size(), 2u);

  // Deleting a tag reaches archived records too, and removes every occurrence.
  f.store->updateItem(archived, [](VTItem& record) { record.setTags(std::vector<std::string>{"old", "x", "old"}); });
  recorder.take();
  f.store->deleteTag("old");
  EXPECT_EQ(archived->tags(), (std::vector<std::string>{"x"}));
  f.store->renameTag("same", "same");  // nothing
  f.store->deleteTag("no-such-tag");   // nothing changes: the batch ends empty
  auto last = recorder.takeNames();
  EXPECT_EQ(last, (Names{"VTStoreDidUpdateList", "VTStoreDidUpdateItems"}));
}

TEST(StoreUpdateTest, ReadOnlyAndLockedStoresIgnoreEveryChange) {
  ManualClock clock;
  UpdateFixture f;
  auto login = makeLogin("kept");
  login->setTags(std::vector<std::string>{"t"});
  f.store->addItem(login);
  ManualClock::passTrunkDelay(f.store);
  NotificationRecorder recorder;
  recorder.take();
  const int writes = f.driver->totalWrites();

  f.store->setReadonly(true);
  f.store->addItem(makeLogin("new"));
  f.store->updateItem(login, [](VTItem& record) { record.setTitle(std::string("changed")); });
  f.store->markItemFavorited(login);
  f.store->archiveItem(login);
  f.store->renameTag("t", "u");
  f.store->deleteTag("t");
  f.store->setIconForItem(login, orv::Bytes{1, 2, 3}).value();
  f.store->deleteItem(login);
  ManualClock::passTrunkDelay(f.store);

  EXPECT_EQ(login->title(), "kept");
  EXPECT_FALSE(login->deleted());
  EXPECT_EQ(login->favIdx(), 0);
  EXPECT_EQ(login->tags(), (std::vector<std::string>{"t"}));
  EXPECT_EQ(f.driver->totalWrites(), writes);
  EXPECT_TRUE(recorder.take().empty());
  f.store->syncDispatch([&] { EXPECT_EQ(f.store->trunk()->itemMap.size(), 1u); });

  // Locked: the changes are ignored without touching the files.
  f.store->setReadonly(false);
  f.store->lock();
  f.store->addItem(makeLogin("while locked"));
  f.store->updateItem(login, [](VTItem& record) { record.setTitle(std::string("changed")); });
  f.store->deleteItem(login);
  EXPECT_EQ(f.driver->totalWrites(), writes);
  EXPECT_TRUE(recorder.take().empty());
}

}  // namespace
