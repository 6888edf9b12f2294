// Two devices, each with a store over its own shadow folder (through the cloud-aware driver) and an iCloud
// Drive syncer over one container folder: a change on either store reaches the other, which merges it
// when its syncer posts the content notification, as the vault manager does.
#include <gtest/gtest.h>

#include "sync/ICloudTestSupport.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

using namespace icloud_test;
using namespace vault_test;

namespace {

std::shared_ptr<VTItem> recordIn(const std::shared_ptr<VTStore>& store, const std::string& uuid) {
  return store->syncDispatchReturn([&]() -> std::shared_ptr<VTItem> {
    auto it = store->trunk()->itemMap.find(uuid);
    return it == store->trunk()->itemMap.end() ? nullptr : it->second;
  });
}

// Lets the device's watcher and delays run until the condition holds (bounded).
bool reach(Device& device, const std::function<bool()>& done) {
  for (int i = 0; i < 40; ++i) {
    orv::MainRunLoop::drain();
    if (done()) return true;
    orv::MainRunLoop::runUntil([&] { return device.syncer->resyncPending(); }, 1s);
    passResyncDelay(device);
  }
  orv::MainRunLoop::drain();
  return done();
}

// Merges the store whenever its device's syncer reports new content (on the main thread).
class MergeOnContent {
 public:
  MergeOnContent(const std::shared_ptr<QNCloudSyncerICloud>& syncer, std::shared_ptr<VTStore>& store)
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

TEST(ICloudStoreMergeTest, TwoStoresMergeEachOthersChanges) {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::create_directories(dir / "container");
  Device a(dir / "a", dir / "container");
  Device b(dir / "b", dir / "container");
  a.start();
  b.start();
  passResyncDelay(a);
  passResyncDelay(b);

  TestKey key;
  const std::string vaultA = a.shadow + "/Main.orvalodb";
  const std::string vaultB = b.shadow + "/Main.orvalodb";
  std::shared_ptr<VTStore> storeA =
      createVault(vaultA, key, VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vaultA, a.syncer));
  std::shared_ptr<VTStore> storeB;
  MergeOnContent mergeA(a.syncer, storeA);
  MergeOnContent mergeB(b.syncer, storeB);

  // The new vault reaches b's shadow folder whole and opens there.
  ASSERT_TRUE(reach(b, [&] { return VTStore::verifyStoreIntegrityInPath(vaultB); }));
  storeB = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vaultB, b.syncer));
  std::optional<orv::Error> error;
  ASSERT_TRUE(storeB->loadDatabaseWithError(error));
  ASSERT_TRUE(unlockWithKey(storeB, key.key).success);

  // Added on a: merged into b's store after b's syncer brought the block over.
  auto login = makeLogin("shared");
  storeA->addItem(login);
  std::shared_ptr<VTItem> copy;
  ASSERT_TRUE(reach(b, [&] { return (copy = recordIn(storeB, *login->uuid())) != nullptr; }));
  EXPECT_EQ(copy->title(), "shared");
  EXPECT_GE(mergeB.merges, 1);

  // Changed on b: merged into a's store, into the record object a already holds.
  storeB->updateItem(copy, [](VTItem& record) { record.setTitle(std::string("shared, renamed on b")); });
  ASSERT_TRUE(reach(a, [&] { return login->title() == "shared, renamed on b"; }));
  EXPECT_GE(mergeA.merges, 1);

  // Deleted on a: gone from b.
  storeA->deleteItem(login);
  ASSERT_TRUE(reach(b, [&] { return recordIn(storeB, *login->uuid()) == nullptr; }));
  EXPECT_TRUE(copy->deleted());

  // Let the trunk saves finish before the stores go.
  passResyncDelay(a);
  passResyncDelay(b);
  storeA->syncDispatch([] {});
  storeB->syncDispatch([] {});
}

}  // namespace
