// Two devices, each with a store over its own shadow folder (through the cloud-aware driver) and a
// CloudKit syncer on one account: a change on either store reaches the other through the upload batch,
// the push and the soft sync, and is merged when the syncer posts the content notification, as the vault
// manager does.
#include <gtest/gtest.h>

#include "sync/CloudKitTestSupport.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

using namespace cloudkit_test;
using namespace vault_test;

namespace {

std::shared_ptr<VTItem> recordIn(const std::shared_ptr<VTStore>& store, const std::string& uuid) {
  return store->syncDispatchReturn([&]() -> std::shared_ptr<VTItem> {
    auto it = store->trunk()->itemMap.find(uuid);
    return it == store->trunk()->itemMap.end() ? nullptr : it->second;
  });
}

// Lets the upload delays, pushes and soft syncs run until the condition holds (bounded).
bool reach(TwoDevices& d, const std::function<bool()>& done) {
  for (int i = 0; i < 40; ++i) {
    if (done()) return true;
    d.a.syncer->waitUntilSyncCompleted();
    d.b.syncer->waitUntilSyncCompleted();
    pass(500ms, {&d.a, &d.b});
  }
  return done();
}

class MergeOnContent {
 public:
  MergeOnContent(const std::shared_ptr<QNCloudSyncerCloudKit>& syncer, std::shared_ptr<VTStore>& store)
      : token_(orv::NotificationCenter::defaultCenter().addObserver(
            kQNCloudSyncerDidUpdateContentNotification, std::static_pointer_cast<QNCloudSyncerBase>(syncer),
            [&store, this](const orv::Notification&) {
              EXPECT_TRUE(orv::isMainThread());
              if (!store) return;
              store->metadataIsReadyToMerge();
              ++merges;
            })) {}
  int merges = 0;

 private:
  std::shared_ptr<orv::NotificationCenter::Token> token_;
};

TEST(CloudKitStoreMergeTest, TwoStoresMergeEachOthersChanges) {
  TwoDevices d;
  TestKey key;
  const std::string vaultA = d.a.shadow + "/Main.orvalodb";
  const std::string vaultB = d.b.shadow + "/Main.orvalodb";
  std::shared_ptr<VTStore> storeA = createVault(
      vaultA, key, VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vaultA, d.a.syncer));
  std::shared_ptr<VTStore> storeB;
  MergeOnContent mergeA(d.a.syncer, storeA);
  MergeOnContent mergeB(d.b.syncer, storeB);

  // The new vault reaches b's shadow folder whole and opens there.
  ASSERT_TRUE(reach(d, [&] { return VTStore::verifyStoreIntegrityInPath(vaultB); }));
  storeB = VTStore::initWithPersistentStore(
      VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vaultB, d.b.syncer));
  std::optional<orv::Error> error;
  ASSERT_TRUE(storeB->loadDatabaseWithError(error));
  ASSERT_TRUE(unlockWithKey(storeB, key.key).success);

  // Added on a: merged into b's store.
  auto login = makeLogin("shared");
  storeA->addItem(login);
  std::shared_ptr<VTItem> copy;
  ASSERT_TRUE(reach(d, [&] { return (copy = recordIn(storeB, *login->uuid())) != nullptr; }));
  EXPECT_EQ(copy->title(), "shared");
  EXPECT_GE(mergeB.merges, 1);

  // Changed on b: merged into a's store, into the record object a already holds.
  storeB->updateItem(copy, [](VTItem& record) { record.setTitle(std::string("shared, renamed on b")); });
  ASSERT_TRUE(reach(d, [&] { return login->title() == "shared, renamed on b"; }));
  EXPECT_GE(mergeA.merges, 1);

  // Deleted on a: gone from b.
  storeA->deleteItem(login);
  ASSERT_TRUE(reach(d, [&] { return recordIn(storeB, *login->uuid()) == nullptr; }));
  EXPECT_TRUE(copy->deleted());

  // Let the trunk saves and their uploads finish before the stores go.
  pass(1s, {&d.a, &d.b});
  storeA->syncDispatch([] {});
  storeB->syncDispatch([] {});
}

}  // namespace
