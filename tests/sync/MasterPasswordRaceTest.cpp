// The master password changed on two devices at once, on each channel: the device whose change loses (the
// vault manager of this process) is told which password is now in force, and its vault opens with that
// one. The other device is a store and syncer of its own over the same cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "manager/VTDataManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "sync/InProcessChannels.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace fs = std::filesystem;
using namespace channel_test;

namespace {

// Runs the real vault manager as device A against a stub application that records alerts and
// terminate calls instead of showing or quitting anything. SetUp clears settings and stored files,
// then gives the manager a syncer factory that builds its syncer on the test's Cloud. Device B
// lives in the fixture as a bare syncer and store on that same Cloud. Delays run on a manual
// clock, so waits go through pumpUntil, which runs the main loop and advances the clock. TearDown
// lets pending work finish before it drops the objects that work uses.
class RecordingApplication : public VTDataManagerApplication {
 public:
  explicit RecordingApplication(std::string storage) : storage_(std::move(storage)) {}
  std::string localStoragePath() override { return storage_; }
  void showMainWindow() override {}
  void runModalAlert(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.push_back(message);
  }
  void terminate() override { ++terminated; }
  // Returns a copy made under the lock, so a caller can poll or index it while another alert is
  // being recorded.
  std::vector<std::string> alerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
  }
  std::atomic<int> terminated{0};

 private:
  std::string storage_;
  std::mutex mutex_;
  std::vector<std::string> alerts_;
};

void resetSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

// The same mapping picks the channel the store is created on and the one the factory accepts, so
// the two cannot differ within a test.
VTSyncChannel managerChannel(Channel channel) {
  switch (channel) {
    case Channel::folder: return VTSyncChannel::iCloudDrive;
    case Channel::cloudKit: return VTSyncChannel::cloudKit;
    case Channel::dropbox: return VTSyncChannel::dropbox;
  }
  return VTSyncChannel::local;
}

class MasterPasswordRaceTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    resetSettings();
    // With an error code passed, a folder or file that does not exist yet does not throw; the
    // result is ignored.
    std::error_code ec;
    fs::remove_all(orv::paths::appGroupContainer(), ec);
    fs::remove(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->filePath(), ec);
    // Finding the file path above asked for the suite again, so the shared instances are reset
    // once more before defaults are registered on it.
    resetSettings();
    orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    orv::DispatchClock::useManualClock(true);
    cloud_.emplace(GetParam(), dir_.path());
    app_ = std::make_shared<RecordingApplication>((dir_ / "a" / "storage").string());
    VTDataManager::setApplication(app_);
    // The factory keeps this plain pointer into cloud_, so TearDown must clear the factory before
    // it resets cloud_.
    Cloud* cloud = &*cloud_;
    const fs::path own = dir_ / "a";
    const VTSyncChannel channel = managerChannel(GetParam());
    VTDataManager::setSyncerFactory([cloud, own, channel](const VTDataManagerSyncerSetup& setup) {
      // The null pointer is spelled with its type because both returns of the lambda must deduce
      // to the same one.
      if (setup.channel != channel) return std::shared_ptr<QNCloudSyncerBase>();
      return cloud->makeSyncer(own, "a", setup.recordZoneName);
    });
  }
  // Order matters here: queued work of both devices finishes first, then B and the manager are
  // released, and the main loop is drained again for anything that posted. Only then does cloud_
  // go, since it owns the mock account that Dropbox syncers talk to.
  void TearDown() override {
    orv::MainRunLoop::drain();
    if (b_.store) b_.store->syncDispatch([] {});
    if (b_.syncer) b_.syncer->waitUntilSyncCompleted();
    if (auto s = VTDataManager::sharedInstance()->syncerForChannel(managerChannel(GetParam()))) s->waitUntilSyncCompleted();
    if (auto store = VTDataManager::sharedInstance()->currentStore()) store->syncDispatch([] {});
    b_ = {};
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setSyncerFactory(nullptr);
    VTDataManager::setApplication(nullptr);
    VTUnlocker::resetSharedInstanceForTesting();
    VTKeychain::setKeychain(nullptr);
    orv::MainRunLoop::drain();
    cloud_.reset();
    orv::DispatchClock::useManualClock(false);
    resetSettings();
  }

  struct Other {
    std::shared_ptr<QNCloudSyncerBase> syncer;
    std::shared_ptr<VTStore> store;
  };

  // Declared first, so it is destroyed last, after the members whose files lie under it.
  orv::test::TempDir dir_;
  std::optional<Cloud> cloud_;
  std::shared_ptr<RecordingApplication> app_;
  Other b_;
};

TEST_P(MasterPasswordRaceTest, MasterPasswordChangedOnTwoDevices) {
  auto manager = VTDataManager::sharedInstance();
  const VTSyncChannel channel = managerChannel(GetParam());
  // A failed ASSERT inside the helper only returns from the helper; this wrapper makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(cloud_->makeZoneWith(manager->syncerForChannel(channel)));
  // Shared because a promise cannot be copied, and so that a late completion still finds it if the
  // test has already returned.
  auto created = std::make_shared<std::promise<std::optional<orv::SecretBytes>>>();
  auto key = created->get_future();
  manager->createMainStoreWithPassword(orv::SecretString(std::string("the first password")), channel,
                                       [created](const std::optional<orv::Error>& error,
                                                 const std::optional<orv::SecretBytes>& passwordKey) {
                                         // The message is evaluated only when the check fails, so
                                         // the empty optional is not dereferenced on success.
                                         EXPECT_FALSE(error) << error->localizedDescription;
                                         created->set_value(passwordKey);
                                       });
  // Polls with a zero wait, since blocking on the future would stop the main loop and the clock.
  ASSERT_TRUE(pumpUntil([&] { return key.wait_for(0s) == std::future_status::ready; }));
  const auto firstKey = key.get();
  ASSERT_TRUE(firstKey);
  auto storeA = manager->currentStore();
  ASSERT_TRUE(storeA && storeA->state() == VTStoreStateUnlocked);
  storeA->addItem(vault_test::makeLogin("made on A"));
  // B's first sync can only find the vault once A's files are in the cloud.
  ASSERT_TRUE(drainUploads(manager->activeCloudSyncer()));

  // B: its own syncer and store over the same cloud, unlocked with the first password.
  const std::string shadowB = (dir_ / "b" / "shadow").string();
  b_.syncer = cloud_->makeSyncer(dir_ / "b", "b");
  b_.syncer->setLocalPath(shadowB);
  b_.syncer->settingCompleted();
  ASSERT_TRUE(forceSync(b_.syncer));
  // The store works in the vault folder inside the syncer's shadow folder, so the forced sync has
  // to come before the load.
  b_.store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(
      shadowB + "/" + kVTDataManagerVaultFolderName, b_.syncer));
  ASSERT_TRUE(b_.store->loadDatabaseWithError());
  ASSERT_TRUE(vault_test::unlockWithKey(b_.store, *firstKey).success);

  // Both change the master password before either has seen the other's; B's reaches the cloud first.
  vault_test::TestKey passwordOfB, passwordOfA;
  ASSERT_TRUE(b_.store->changeMasterPasswordWithKey(passwordOfB.key, passwordOfB.salt));
  ASSERT_TRUE(drainUploads(b_.syncer));
  ASSERT_TRUE(storeA->changeMasterPasswordWithKey(passwordOfA.key, passwordOfA.salt));
  ASSERT_TRUE(drainUploads(manager->activeCloudSyncer()));
  ASSERT_TRUE(forceSync(manager->activeCloudSyncer()));
  // The end of the forced sync does not mean the alert was recorded yet, so that is waited for
  // separately.
  ASSERT_TRUE(pumpUntil([&] { return !app_->alerts().empty(); })) << "A was never told";

  // A is told that the password set on the other computer is the one in force, and its vault opens with
  // that one only.
  ASSERT_EQ(app_->alerts().size(), 1u);
  EXPECT_NE(app_->alerts()[0].find("The master password was changed on another computer"), std::string::npos)
      << app_->alerts()[0];
  EXPECT_EQ(app_->terminated.load(), 1);
  const std::string vaultA = storeA->databasePath();
  // A second store over A's folder checks what is on disk, not what storeA still holds in memory.
  auto reopened = vault_test::storeAt(vaultA);
  ASSERT_TRUE(reopened->loadDatabaseWithError());
  EXPECT_FALSE(vault_test::unlockWithKey(reopened, passwordOfA.key).success);
  // This unlock also has to succeed for the comparison below to read the records.
  EXPECT_TRUE(vault_test::unlockWithKey(reopened, passwordOfB.key).success);
  EXPECT_EQ(wholeVault(reopened), wholeVault(b_.store));
}

// Runs the test once per channel, with names such as
// Channels/MasterPasswordRaceTest.MasterPasswordChangedOnTwoDevices/CloudKit.
INSTANTIATE_TEST_SUITE_P(Channels, MasterPasswordRaceTest,
                         ::testing::Values(Channel::folder, Channel::cloudKit, Channel::dropbox), channelName);

}  // namespace
