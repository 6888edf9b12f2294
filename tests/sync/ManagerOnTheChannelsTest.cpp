// The vault manager of this process on each channel, with other devices (a store and syncer of their own, or
// a syncer alone) over the same cloud: when the master password changed on two devices at once, the device
// whose change loses is told which password is now in force, and its vault opens with that one (a change made
// after the other device's "Index" came is refused, not written over it); a damaged copy of a vault file in
// the cloud is told once, and the manager carries on with its own copy; a block that comes while the vault
// unlocks is merged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "manager/VTDataManager.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "sync/InProcessChannels.h"
#include "sync/RecordingApplication.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;
using namespace channel_test;

namespace {

using manager_test::RecordingApplication;
using manager_test::resetSettings;

VTSyncChannel managerChannel(Channel channel) {
  switch (channel) {
    case Channel::folder: return VTSyncChannel::iCloudDrive;
    case Channel::cloudKit: return VTSyncChannel::cloudKit;
    case Channel::dropbox: return VTSyncChannel::dropbox;
  }
  return VTSyncChannel::local;
}

class ManagerOnTheChannelsTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    resetSettings();
    std::error_code ec;
    fs::remove_all(orv::paths::appGroupContainer(), ec);
    fs::remove(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->filePath(), ec);
    resetSettings();
    orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    orv::DispatchClock::useManualClock(true);
    cloud_.emplace(GetParam(), dir_.path());
    app_ = std::make_shared<RecordingApplication>((dir_ / "a" / "storage").string());
    VTDataManager::setApplication(app_);
    Cloud* cloud = &*cloud_;
    const fs::path own = dir_ / "a";
    const VTSyncChannel channel = managerChannel(GetParam());
    VTDataManager::setSyncerFactory([cloud, own, channel](const VTDataManagerSyncerSetup& setup) {
      if (setup.channel != channel) return std::shared_ptr<QNCloudSyncerBase>();
      return cloud->makeSyncer(own, "a", setup.recordZoneName);
    });
  }
  void TearDown() override {
    orv::MainRunLoop::drain();
    if (b_.store) b_.store->syncDispatch([] {});
    if (b_.syncer) b_.syncer->waitUntilSyncCompleted();
    b_ = {};
    manager_test::endManager(managerChannel(GetParam()));
    cloud_.reset();
    orv::DispatchClock::useManualClock(false);
    resetSettings();
  }

  struct Other {
    std::shared_ptr<QNCloudSyncerBase> syncer;
    std::shared_ptr<VTStore> store;
  };

  // The manager creates the main store with the password on this test's channel and adds a record; the
  // store, unlocked, once the record is in the cloud.
  std::shared_ptr<VTStore> createMainStore(const std::string& password, std::optional<orv::SecretBytes>* passwordKey) {
    auto manager = VTDataManager::sharedInstance();
    const VTSyncChannel channel = managerChannel(GetParam());
    cloud_->makeZoneWith(manager->syncerForChannel(channel));
    auto created = std::make_shared<std::promise<std::optional<orv::SecretBytes>>>();
    auto key = created->get_future();
    manager->createMainStoreWithPassword(orv::SecretString(password), channel,
                                         [created](const std::optional<orv::Error>& error,
                                                   const std::optional<orv::SecretBytes>& made) {
                                           EXPECT_FALSE(error) << error->localizedDescription;
                                           created->set_value(made);
                                         });
    if (!pumpUntil([&] { return key.wait_for(0s) == std::future_status::ready; })) return nullptr;
    *passwordKey = key.get();
    auto store = manager->currentStore();
    if (!store || store->state() != VTStoreStateUnlocked || !*passwordKey) return nullptr;
    store->addItem(vault_test::makeLogin("made on A"));
    return drainUploads(manager->activeCloudSyncer()) ? store : nullptr;
  }

  // Another device's syncer, started on the cloud; its shadow folder.
  std::string startOther(Other& other, const std::string& name) {
    const std::string shadow = (dir_ / name / "shadow").string();
    other.syncer = cloud_->makeSyncer(dir_ / name, name);
    other.syncer->setLocalPath(shadow);
    other.syncer->settingCompleted();
    EXPECT_TRUE(forceSync(other.syncer));
    return shadow;
  }

  // B: its own syncer and store over the same cloud, its store unlocked with the key; B's shadow folder
  // (empty when the store did not open).
  std::string startOtherWithStore(const orv::SecretBytes& key) {
    const std::string shadow = startOther(b_, "b");
    b_.store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(
        shadow + "/" + kVTDataManagerVaultFolderName, b_.syncer));
    if (!b_.store->loadDatabaseWithError() || !vault_test::unlockWithKey(b_.store, key).ok()) return {};
    return shadow;
  }

  // A's vault made with the first password, and B started on it with its store; then B changes the master
  // password and its "Index" reaches the cloud. A's store (null when any step failed).
  std::shared_ptr<VTStore> startWithThePasswordChangedOnB(const vault_test::TestKey& passwordOfB) {
    std::optional<orv::SecretBytes> firstKey;
    auto storeA = createMainStore("the first password", &firstKey);
    if (!storeA || startOtherWithStore(*firstKey).empty()) return nullptr;
    if (!b_.store->changeMasterPasswordWithKey(passwordOfB.key, passwordOfB.salt)) return nullptr;
    return drainUploads(b_.syncer) ? storeA : nullptr;
  }

  // A, whose own master password lost to B's (or was refused), is told so once, and its vault opens with B's
  // password only, holding what B holds.
  void expectToldOfThePasswordOfB(const std::shared_ptr<VTStore>& storeA, const vault_test::TestKey& passwordOfB,
                                  const vault_test::TestKey& passwordOfA) {
    ASSERT_TRUE(pumpUntil([&] { return !app_->alertList().empty(); })) << "A was never told";
    ASSERT_EQ(app_->alertList().size(), 1u);
    EXPECT_NE(app_->alertList()[0].find("The master password was changed on another computer"), std::string::npos)
        << app_->alertList()[0];
    EXPECT_EQ(app_->terminated.load(), 1);
    auto reopened = vault_test::storeAt(storeA->databasePath());
    ASSERT_TRUE(reopened->loadDatabaseWithError());
    EXPECT_FALSE(vault_test::unlockWithKey(reopened, passwordOfA.key).ok());
    EXPECT_TRUE(vault_test::unlockWithKey(reopened, passwordOfB.key).ok());
    EXPECT_EQ(wholeVault(reopened), wholeVault(b_.store));
  }

  orv::test::TempDir dir_;
  std::optional<Cloud> cloud_;
  std::shared_ptr<RecordingApplication> app_;
  Other b_;
};

TEST_P(ManagerOnTheChannelsTest, MasterPasswordChangedOnTwoDevices) {
  auto manager = VTDataManager::sharedInstance();
  // Both change the master password before either has seen the other's; B's reaches the cloud first. A's
  // syncer may have put B's "Index" in place by the time A changes (Dropbox's long poll starts a sync in
  // real time): A's change is then refused rather than written over B's, which stands either way.
  vault_test::TestKey passwordOfB, passwordOfA;
  auto storeA = startWithThePasswordChangedOnB(passwordOfB);
  ASSERT_TRUE(storeA);
  if (auto changed = storeA->changeMasterPasswordWithKey(passwordOfA.key, passwordOfA.salt); !changed) {
    EXPECT_EQ(changed.error().domain, kVTStoreErrorDomain);
    ASSERT_EQ(changed.error().code, kVTStoreErrorIndexReplaced) << changed.error().localizedDescription;
    EXPECT_EQ(storeA->indexDataFromDisk(), b_.store->inMemoryIndexData());
  }
  ASSERT_TRUE(drainUploads(manager->activeCloudSyncer()));
  ASSERT_TRUE(forceSync(manager->activeCloudSyncer()));

  // A is told that the password set on the other computer is the one in force, and its vault opens with
  // that one only.
  expectToldOfThePasswordOfB(storeA, passwordOfB, passwordOfA);
}

// Another program leaves "Index" cut in half in the cloud, then cut to a third: the manager keeps its own
// (no relaunch asked for), sends it back over each, and says so once.
TEST_P(ManagerOnTheChannelsTest, DamagedIndexInTheCloudIsToldOnce) {
  auto manager = VTDataManager::sharedInstance();
  std::optional<orv::SecretBytes> key;
  auto store = createMainStore("the password", &key);
  ASSERT_TRUE(store);
  const auto index = store->inMemoryIndexData();
  ASSERT_TRUE(index);

  const std::string indexOfB = startOther(b_, "b") + "/" + kVTDataManagerVaultFolderName + "/Index";
  ASSERT_EQ(orv::readFile(indexOfB), index);
  for (std::size_t part : {2u, 3u}) {
    SCOPED_TRACE("cut to 1/" + std::to_string(part));
    // b, another program, has no store to merge what it holds: what came is taken as merged, so the write goes out as it is.
    orv::test::mergedAsItIs(*b_.syncer, indexOfB);
    ASSERT_TRUE(orv::writeFileAtomically(indexOfB, orv::Bytes(index->begin(), index->begin() + index->size() / part)));
    b_.syncer->uploadChangesInFile(indexOfB);
    ASSERT_TRUE(drainUploads(b_.syncer));
    ASSERT_TRUE(forceSync(manager->activeCloudSyncer()));
    ASSERT_TRUE(drainUploads(manager->activeCloudSyncer()));
    ASSERT_TRUE(forceSync(b_.syncer));
    ASSERT_TRUE(pumpUntil([&] { return orv::readFile(indexOfB) == index; })) << "the cloud kept the damaged Index";
    ASSERT_TRUE(pumpUntil([&] { return !app_->alertList().empty(); })) << "A was never told";
  }
  // Once the merge that follows a syncer's news has run.
  orv::DispatchClock::advance(1s);
  orv::MainRunLoop::drain();
  ASSERT_EQ(app_->alertList().size(), 1u);
  EXPECT_NE(app_->alertList()[0].find("A damaged copy of the vault file \"Index\""), std::string::npos) << app_->alertList()[0];
  EXPECT_EQ(app_->terminated.load(), 0);
  EXPECT_FALSE(manager->abort());
  EXPECT_EQ(store->indexDataFromDisk(), index);
  EXPECT_EQ(manager->currentStore(), store);
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
}

// B's block reaches A while A unlocks: after A's unlock read its blocks, and with the syncer's news on the
// main thread before the manager's follow-up of the unlock (which has no merge of its own, the unlock having
// merged what it read). The merge that news asked for still runs, and A holds B's record.
TEST_P(ManagerOnTheChannelsTest, BlockArrivingWhileTheVaultUnlocksIsMerged) {
  auto manager = VTDataManager::sharedInstance();
  std::optional<orv::SecretBytes> key;
  auto storeA = createMainStore("the password", &key);
  ASSERT_TRUE(storeA);
  const std::string shadowB = startOtherWithStore(*key);
  ASSERT_FALSE(shadowB.empty());

  // A's store unlocks, then its syncer brings B's block. The clock moves only until the block is in A's
  // folder and the forced sync has ended (A's own upload may have to go first, and its timer needs the
  // clock), so the merge the syncer's news schedules is still to come when the unlock's follow-up runs.
  // While the clock moves, a merge that an earlier piece of news scheduled can fire and find the block
  // already there (A then holds B's record before the case under test), or a refresh timer can start
  // another sync (the follow-up then leaves the merge to that sync's end). Either way the case is set up
  // again with a new record until it holds.
  std::shared_ptr<VTLoginItem> added;
  bool arranged = false;
  for (int attempt = 0; attempt < 8 && !arranged; ++attempt) {
    storeA->lock();
    added = vault_test::makeLogin("added on B " + std::to_string(attempt));
    b_.store->addItem(added);
    ASSERT_TRUE(drainUploads(b_.syncer));
    ASSERT_TRUE(vault_test::unlockWithKey(storeA, *key).ok());
    auto syncerA = manager->activeCloudSyncer();
    auto synced = std::make_shared<std::atomic<bool>>(false);
    syncerA->forceSyncWithCompletion([synced](const std::optional<orv::Error>&) { *synced = true; });
    const std::string block =
        std::string(VTVaultFormat::kMetadataFolderName) + "/" + std::to_string(added->blockNumber());
    const auto inPlace = [&] {
      return orv::readFile(storeA->databasePath() + "/" + block) ==
             orv::readFile(shadowB + "/" + kVTDataManagerVaultFolderName + "/" + block);
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(synced->load() && inPlace()) && std::chrono::steady_clock::now() < deadline) {
      orv::MainRunLoop::runUntil([&] { return synced->load() && inPlace(); }, 20ms);
      if (!inPlace() || !synced->load()) orv::DispatchClock::advance(100ms);
    }
    ASSERT_TRUE(inPlace()) << "A's syncer did not bring B's block, attempt " << attempt;
    ASSERT_TRUE(synced->load()) << "A's sync did not end, attempt " << attempt;
    // A sync that a timer started is already on the syncer's queue, or running.
    syncerA->waitUntilSyncCompleted();
    arranged = !storeA->itemWithUUID(*added->uuid()) && syncerA->state() == QNCloudSyncerStateSynced;
  }
  ASSERT_TRUE(arranged) << "B's block was merged before the unlock's follow-up every time";
  // The unlock's follow-up after the syncer's news, as the main thread takes them.
  orv::MainRunLoop::drain();
  manager->mainStoreUnlockedOperations();
  // A sync the syncer started meanwhile without the clock (Dropbox's long poll answers in real time) leaves
  // the merge to that sync's end; otherwise the follow-up's own check merges.
  const bool mergeFollowsASync = manager->mergeDelayed();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    orv::DispatchClock::advance(2s);
    orv::MainRunLoop::drain();
    storeA->syncDispatch([] {});
    if (!mergeFollowsASync || storeA->itemWithUUID(*added->uuid())) break;
    orv::MainRunLoop::runUntil([] { return false; }, 20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(storeA->itemWithUUID(*added->uuid())) << "B's record was never merged";
  EXPECT_EQ(wholeVault(storeA), wholeVault(b_.store));
}

// A changes its master password after its syncer put B's "Index" (B's new master password) in place and
// before the manager's check of it: the change is refused and writes nothing over B's, and A is told once
// of the password set on B.
TEST_P(ManagerOnTheChannelsTest, PasswordChangeOverAnotherDevicesIndexIsRefused) {
  auto manager = VTDataManager::sharedInstance();
  vault_test::TestKey passwordOfB, passwordOfA;
  auto storeA = startWithThePasswordChangedOnB(passwordOfB);
  ASSERT_TRUE(storeA);
  const auto indexOfB = b_.store->inMemoryIndexData();
  ASSERT_TRUE(forceSync(manager->activeCloudSyncer()));
  ASSERT_TRUE(pumpUntil([&] { return storeA->indexDataFromDisk() == indexOfB; })) << "A's syncer did not bring B's Index";

  auto refused = storeA->changeMasterPasswordWithKey(passwordOfA.key, passwordOfA.salt);
  ASSERT_FALSE(refused) << "A's Index was written over B's";
  EXPECT_EQ(refused.error().domain, kVTStoreErrorDomain);
  EXPECT_EQ(refused.error().code, kVTStoreErrorIndexReplaced) << refused.error().localizedDescription;
  EXPECT_EQ(storeA->indexDataFromDisk(), indexOfB);
  ASSERT_TRUE(drainUploads(manager->activeCloudSyncer()));
  ASSERT_TRUE(forceSync(b_.syncer));
  EXPECT_EQ(b_.store->indexDataFromDisk(), indexOfB);

  expectToldOfThePasswordOfB(storeA, passwordOfB, passwordOfA);
}

INSTANTIATE_TEST_SUITE_P(Channels, ManagerOnTheChannelsTest,
                         ::testing::Values(Channel::folder, Channel::cloudKit, Channel::dropbox), channelName);

}  // namespace
