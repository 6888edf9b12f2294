// Batch mode: changes edit the trunk at once, and their blocks, the trunk save and one pair of
// notifications come at the end.
#include <gtest/gtest.h>

#include "vault/StoreUpdateTestSupport.h"

using namespace vault_test;

namespace {

// A login whose uuid lies in the given block.
std::shared_ptr<VTLoginItem> loginInBlock(int block, const std::string& title) {
  for (;;) {
    auto login = makeLogin(title);
    if (login->blockNumber() == block) return login;
  }
}

TEST(StoreUpdateBatchTest, ChangesWriteEachBlockOnceAndPostOnceAtTheEnd) {
  ManualClock clock;
  UpdateFixture f;
  auto kept = loginInBlock(9, "kept");
  auto gone = loginInBlock(9, "gone");
  f.store->addItem(kept);
  f.store->addItem(gone);
  ManualClock::passTrunkDelay(f.store);
  NotificationRecorder recorder;
  recorder.take();
  const int trunkWrites = f.driver->writeCount("Trunk");

  auto first = loginInBlock(3, "first");
  auto second = loginInBlock(3, "second");
  auto third = loginInBlock(40, "third");
  const int writes3 = f.driver->writeCount("3"), writes9 = f.driver->writeCount("9"),
            writes40 = f.driver->writeCount("40");

  f.store->beginBatchOperations();
  EXPECT_TRUE(f.store->isInBatchOperations());
  for (const auto& item : {first, second, third}) f.store->addItem(item);
  f.store->updateItem(kept, [](VTItem& record) { record.setTitle(std::string("kept, renamed")); });
  f.store->deleteItem(gone);
  // The trunk holds the changes at once; blocks, trunk and observers wait for the end.
  f.store->syncDispatch([&] { EXPECT_EQ(f.store->trunk()->itemMap.size(), 5u); });  // the tombstone too
  orv::DispatchClock::advance(std::chrono::seconds(2));
  f.store->syncDispatch([] {});
  EXPECT_EQ(f.driver->writeCount("3"), writes3);
  EXPECT_EQ(f.driver->writeCount("9"), writes9);
  EXPECT_EQ(f.driver->writeCount("Trunk"), trunkWrites);
  EXPECT_TRUE(recorder.take().empty());

  f.store->endBatchOperations();
  EXPECT_FALSE(f.store->isInBatchOperations());
  EXPECT_EQ(f.driver->writeCount("3"), writes3 + 1);
  EXPECT_EQ(f.driver->writeCount("9"), writes9 + 1);
  EXPECT_EQ(f.driver->writeCount("40"), writes40 + 1);
  EXPECT_TRUE(f.blockHolds(first));
  EXPECT_TRUE(f.blockHolds(second));
  EXPECT_TRUE(f.blockHolds(third));
  EXPECT_FALSE(f.blockHolds(gone));
  EXPECT_EQ(f.blockEntry(kept).get("title").string(), "kept, renamed");

  auto got = recorder.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateList");
  EXPECT_EQ(got[1].name, "VTStoreDidUpdateItems");
  EXPECT_TRUE(got[1].batch);
  // Every collected record once, the deleted one included.
  std::vector<std::shared_ptr<VTItem>> expected{first, second, third, kept, gone};
  EXPECT_EQ(got[1].items, expected);

  EXPECT_EQ(f.driver->writeCount("Trunk"), trunkWrites);
  ManualClock::passTrunkDelay(f.store);
  EXPECT_EQ(f.driver->writeCount("Trunk"), trunkWrites + 1);
  EXPECT_EQ(f.trunkCountOnDisk(), 4u);
}

TEST(StoreUpdateBatchTest, AnEmptyBatchWritesAndPostsNothing) {
  ManualClock clock;  // no trunk save comes due while the writes are counted
  UpdateFixture f;
  f.store->addItem(makeLogin("one"));
  NotificationRecorder recorder;
  recorder.take();
  const int writes = f.driver->totalWrites();
  f.store->beginBatchOperations();
  f.store->markItemFavorited(nullptr);
  f.store->endBatchOperations();
  // Ending a batch that is not open is the same.
  f.store->endBatchOperations();
  EXPECT_EQ(f.driver->totalWrites(), writes);
  EXPECT_TRUE(recorder.take().empty());
}

TEST(StoreUpdateBatchTest, BatchesDoNotNestAndTagEditsJoinAnOpenBatch) {
  UpdateFixture f;
  auto a = makeLogin("a");
  a->setTags(std::vector<std::string>{"old"});
  f.store->addItem(a);
  NotificationRecorder recorder;
  recorder.take();

  f.store->beginBatchOperations();
  f.store->beginBatchOperations();  // an assertion failure, logged; the batch starts again empty
  f.store->renameTag("old", "new");  // runs inside the open batch and leaves it open
  EXPECT_TRUE(f.store->isInBatchOperations());
  f.store->updateItem(a, [](VTItem& record) { record.setNotes(std::string("n")); });
  EXPECT_TRUE(recorder.take().empty());
  f.store->endBatchOperations();
  auto got = recorder.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "VTStoreDidUpdateTags");
  EXPECT_EQ(got[2].items, std::vector<std::shared_ptr<VTItem>>{a});
  EXPECT_EQ(f.blockEntry(a).get("tags"), orv::Value(orv::Array{"new"}));
}

}  // namespace
