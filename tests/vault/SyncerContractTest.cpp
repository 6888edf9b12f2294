// The cloud syncer contract: state notifications, forced syncs joined by later requests, the last-sync
// date kept in the defaults, the auto-update switch; and a store whose driver reports to a syncer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <type_traits>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/FolderCloudSyncer.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vault_test;

namespace {

// A syncer that keeps nothing: the operations every channel provides do nothing here.
class BareSyncer : public QNCloudSyncerBase {
 public:
  BareSyncer() : BareSyncer("BareSyncer") {}
  explicit BareSyncer(std::string name) : QNCloudSyncerBase(std::move(name)) {}
  void uploadChangesInFile(const std::string&) override {}
  void removeFile(const std::string&) override {}
  void settingCompleted() override {}
  void waitUntilSyncCompleted() override {}
  void waitUntilUploadingCompleted(ErrorBlock completion) override { completion(std::nullopt); }
};

// A syncer that only counts: its syncJob ends when the test says so.
class CountingSyncer : public BareSyncer {
 public:
  CountingSyncer() : BareSyncer("CountingSyncer") {}
  void syncJob() override { ++syncJobs; }
  void _allowsAutoUpdateDidChanged() override {
    onQueue = dispatchQueue()->isCurrent();
    ++switchChanges;
  }
  std::atomic<int> syncJobs{0};
  std::atomic<int> switchChanges{0};
  std::atomic<bool> onQueue{false};
};

// The operations each channel must provide are abstract; the base's own answers before any setting.
static_assert(std::is_abstract_v<QNCloudSyncerBase>);

TEST(SyncerContractTest, TheBaseStartsIdle) {
  auto syncer = std::make_shared<BareSyncer>();
  EXPECT_FALSE(syncer->_uploading());
  EXPECT_FALSE(syncer->ready());
  EXPECT_EQ(syncer->state(), QNCloudSyncerStateInitial);
  EXPECT_EQ(syncer->dispatchQueue()->label(), "BareSyncer");
}

TEST(SyncerContractTest, StateChangesArePostedOnce) {
  auto syncer = std::make_shared<BareSyncer>();
  int posts = 0;
  std::shared_ptr<void> sender;
  auto token = orv::NotificationCenter::defaultCenter().addObserver(
      "QNCloudSyncerDidUpdateState", nullptr, [&](const orv::Notification& n) {
        ++posts;
        sender = n.object;
        EXPECT_TRUE(n.userInfo.empty());
      });
  syncer->setState(QNCloudSyncerStateSyncing);
  syncer->setState(QNCloudSyncerStateSyncing);
  syncer->setState(QNCloudSyncerStateSynced);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(sender.get(), static_cast<QNCloudSyncerBase*>(syncer.get()));
  EXPECT_EQ(syncer->state(), QNCloudSyncerStateSynced);
}

// The pools of waiting blocks belong to the syncer's queue: reaching them from elsewhere aborts in a
// development build.
TEST(SyncerContractDeathTest, WaitingBlocksOffTheQueueAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto syncer = std::make_shared<CountingSyncer>();
  EXPECT_DEATH(syncer->callForceSyncCallbackWithError(std::nullopt),
               "Queue rule broken: .*callForceSyncCallbackWithError.* must run on the queue");
}

// Two forced syncs in a row start one sync, and both hear its one result.
TEST(SyncerContractTest, ForcedSyncsJoinTheWaitingOne) {
  auto syncer = std::make_shared<CountingSyncer>();
  std::vector<std::optional<orv::Error>> results;
  std::mutex mutex;
  for (int i = 0; i < 2; ++i) {
    syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(error);
    });
  }
  syncer->dispatchQueue()->sync([] {});
  EXPECT_EQ(syncer->syncJobs, 1);
  EXPECT_TRUE(results.empty());

  const orv::Error failure = orv::simpleError("The cloud is down.");
  syncer->dispatchQueue()->sync([&] { syncer->callForceSyncCallbackWithError(failure); });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], failure);
  EXPECT_EQ(results[1], failure);

  // The pool is empty again: the next request starts a new sync.
  syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
  syncer->dispatchQueue()->sync([] {});
  EXPECT_EQ(syncer->syncJobs, 2);
}

TEST(SyncerContractTest, LastSyncDateIsKeptInTheDefaults) {
  orv::UserDefaults::standard()->removeObject("CountingSyncerLastSyncDate");
  auto syncer = std::make_shared<CountingSyncer>();
  EXPECT_EQ(syncer->_defaultKeyForLastSyncDate(), "CountingSyncerLastSyncDate");
  EXPECT_FALSE(syncer->lastSyncDate());

  const orv::Date date{1700000123, 0};
  syncer->setLastSyncDate(date);
  EXPECT_EQ(syncer->lastSyncDate(), date);
  ASSERT_TRUE(orv::UserDefaults::standard()->synchronize());

  // A new run of the program reads it back from the defaults file.
  orv::UserDefaults::resetSharedInstances();
  auto restarted = std::make_shared<CountingSyncer>();
  EXPECT_EQ(restarted->lastSyncDate(), date);
}

TEST(SyncerContractTest, AutoUpdateSwitchRunsOnTheQueue) {
  auto syncer = std::make_shared<CountingSyncer>();
  EXPECT_FALSE(syncer->allowsAutoUpdate());
  syncer->setAllowsAutoUpdate(true);
  syncer->dispatchQueue()->sync([] {});
  EXPECT_TRUE(syncer->allowsAutoUpdate());
  EXPECT_EQ(syncer->switchChanges, 1);
  EXPECT_TRUE(syncer->onQueue);
}

TEST(SyncerContractTest, FolderSyncerMirrorsAndSyncs) {
  orv::test::TempDir dir;
  auto syncer = FolderCloudSyncer::create((dir / "shadow").string(), (dir / "cloud").string());
  syncer->settingCompleted();
  EXPECT_TRUE(syncer->ready());
  // Waiting returns at once on an idle queue.
  syncer->waitUntilSyncCompleted();

  fs::create_directories(dir / "cloud" / "Main.orvalodb");
  ASSERT_TRUE(orv::writeFileAtomically((dir / "cloud" / "Main.orvalodb" / "Index").string(), orv::Bytes{1, 2}));
  std::promise<std::optional<orv::Error>> done;
  syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { done.set_value(e); });
  EXPECT_FALSE(done.get_future().get());
  EXPECT_EQ(orv::readFile((dir / "shadow" / "Main.orvalodb" / "Index").string()), (orv::Bytes{1, 2}));
  EXPECT_EQ(syncer->state(), QNCloudSyncerStateSynced);
  EXPECT_TRUE(syncer->lastSyncDate());
  EXPECT_EQ(syncer->syncCount(), 1);

  // The content notification arrives on the main thread.
  bool contentPosted = false;
  auto token = orv::NotificationCenter::defaultCenter().addObserver(
      "QNCloudSyncerDidUpdateContent", nullptr, [&](const orv::Notification&) {
        EXPECT_TRUE(orv::isMainThread());
        contentPosted = true;
      });
  EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return contentPosted; }, 5s));

  syncer->failNextSyncWith(orv::simpleError("offline"));
  std::promise<std::optional<orv::Error>> failed;
  syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { failed.set_value(e); });
  EXPECT_EQ(failed.get_future().get(), orv::simpleError("offline"));
  EXPECT_EQ(syncer->state(), QNCloudSyncerStateFailed);
  EXPECT_EQ(syncer->lastSyncError(), orv::simpleError("offline"));
}

// The store of a synced channel: every file it writes or removes reaches the syncer by its absolute path,
// and the cloud copy opens on a second device.
TEST(SyncerContractTest, StoreChangesReachTheSyncer) {
  orv::test::TempDir dir;
  const std::string shadow = (dir / "shadow").string();
  const std::string vault = shadow + "/Main.orvalodb";
  auto syncer = FolderCloudSyncer::create(shadow, (dir / "cloud").string());
  syncer->settingCompleted();
  auto driver = VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vault, syncer);

  TestKey key;
  auto store = createVault(vault, key, driver);
  std::vector<std::string> expected{vault + "/Index", vault + "/Trunk"};
  for (int n = 0; n < 64; ++n) expected.push_back(vault + "/Metadata/" + std::to_string(n));
  EXPECT_EQ(syncer->uploadedPaths(), expected);

  syncer->clearRecordedPaths();
  auto login = makeLogin("synced");
  insertIntoTrunk(store, login);
  store->writeItemMetadatasForBlock(login->blockNumber());
  store->saveTrunk();
  const std::string block = vault + "/Metadata/" + std::to_string(login->blockNumber());
  EXPECT_EQ(syncer->uploadedPaths(), (std::vector<std::string>{block, vault + "/Trunk"}));

  // The cloud copy is a whole vault that opens elsewhere with the same key.
  auto device2 = openVault((dir / "cloud" / "Main.orvalodb").string(), key.key);
  EXPECT_EQ(device2->syncDispatchReturn([&] { return device2->trunk()->itemMap.count(*login->uuid()); }), 1u);

  // A removal is left to the syncer, which removes the file locally and in the cloud.
  EXPECT_TRUE(driver->removeItemAtPath(std::to_string(login->blockNumber()), std::string("Metadata")));
  EXPECT_EQ(syncer->removedPaths(), std::vector<std::string>{block});
  EXPECT_FALSE(fs::exists(block));
  EXPECT_FALSE(fs::exists(dir / "cloud" / "Main.orvalodb" / "Metadata" / std::to_string(login->blockNumber())));
}

}  // namespace
