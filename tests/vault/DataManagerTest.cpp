// The vault manager with the folder-backed syncer standing for every cloud channel (each channel's
// "cloud" is a folder of its own; two local-storage folders stand for two devices sharing that cloud):
// where each channel's vault lies, the unlock and lock follow-ups, merging after new content, ending the
// application when the vault vanished or was replaced, the merge after an unlock, the backup timer,
// listing, checking and restoring backups, and moving, creating, adopting and repairing the vault.
//
// The manual dispatch clock drives every delay; the application is a double that records alerts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/FolderCloudSyncer.h"
#include "vault/StoreTestSupport.h"
#include "vault/StoreUpdateTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTModalDatabaseDescriptor.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"
#include "vault/VTVaultFormat.h"
#include "kit/QNMessagePack.h"

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A bound on waiting for background work (key derivation under the sanitizers), not a speed requirement.
constexpr auto kWaitBound = std::chrono::minutes(5);

bool waitOnMainLoop(const std::function<bool()>& done) { return MainRunLoop::runUntil(done, kWaitBound); }

class FakeApplication : public VTDataManagerApplication {
 public:
  explicit FakeApplication(std::string storage) : storage_(std::move(storage)) {}
  std::string localStoragePath() override { return storage_; }
  void showMainWindow() override { ++windowShown; }
  void runModalAlert(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts.push_back(message);
  }
  void terminate() override { ++terminated; }
  std::vector<std::string> alertsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts;
  }
  void setStorage(std::string storage) { storage_ = std::move(storage); }

  std::atomic<int> windowShown{0};
  std::atomic<int> terminated{0};

 private:
  std::string storage_;
  std::mutex mutex_;
  std::vector<std::string> alerts;
};

// Counts a notification and where it was posted.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const std::string& name) {
    token_ = NotificationCenter::defaultCenter().addObserver(name, {}, [this](const Notification&) {
      ++count;
      if (!isMainThread()) ++offMain;
    });
  }
  std::atomic<int> count{0};
  std::atomic<int> offMain{0};

 private:
  std::shared_ptr<NotificationCenter::Token> token_;
};

void restartSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  UserDefaults::resetSharedInstances();
}

std::optional<Error> forceSync(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
  std::promise<std::optional<Error>> done;
  syncer->forceSyncWithCompletion([&](const std::optional<Error>& error) { done.set_value(error); });
  auto error = done.get_future().get();
  // The sync posts its content notification after answering; once the queue is idle it is on the main queue.
  syncer->waitUntilSyncCompleted();
  return error;
}

std::set<std::string> titlesOf(const std::shared_ptr<VTStore>& store) {
  std::set<std::string> titles;
  for (const auto& item : store->allItems()) titles.insert(item->title().value_or(""));
  return titles;
}

// Python's zipfile reads the archive and every CRC matches.
void expectPythonReads(const std::string& archive) {
  int status = -1;
  std::string out = test::runCommand(
      "python3 -c 'import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None' " +
          test::shellQuote(archive) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << archive << ": " << out;
}

std::vector<std::string> backupsWithLabel(const std::shared_ptr<VTDataManager>& manager, const std::string& label) {
  std::vector<std::string> paths;
  for (const auto& archive : manager->allBackupArchives())
    if (archive.label() == label) paths.push_back(archive.fullPath());
  return paths;
}

class DataManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    restartSettings();
    fs::remove_all(paths::appGroupContainer());
    fs::remove(UserDefaults::suite(paths::kAppGroupIdentifier)->filePath());
    fs::remove_all(paths::applicationSupport() + "/Backups");
    restartSettings();
    // As at launch: the switches registered as YES (automatic backups among them).
    UserDefaults::suite(paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
    VTKeychain::setKeychain(std::make_shared<InMemoryKeychain>());
    DispatchClock::useManualClock(true);
    app_ = std::make_shared<FakeApplication>((root_ / "deviceA").string());
    VTDataManager::setApplication(app_);
    std::string cloud = (root_ / "cloud").string();
    VTDataManager::setSyncerFactory([cloud](const VTDataManagerSyncerSetup& setup) {
      return FolderCloudSyncer::create(setup.localPath, cloud + "/" + std::to_string(static_cast<std::int64_t>(setup.channel)));
    });
  }

  void TearDown() override {
    MainRunLoop::drain();
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setSyncerFactory(nullptr);
    VTDataManager::setApplication(nullptr);
    VTDataManager::setWallClockForTesting(nullptr);
    VTUnlocker::resetSharedInstanceForTesting();
    VTKeychain::setKeychain(nullptr);
    DispatchClock::useManualClock(false);
    restartSettings();
  }

  std::shared_ptr<VTDataManager> manager() { return VTDataManager::sharedInstance(); }
  std::shared_ptr<FolderCloudSyncer> syncer(VTSyncChannel channel) {
    return std::static_pointer_cast<FolderCloudSyncer>(manager()->syncerForChannel(channel));
  }
  std::string storage() { return app_->localStoragePath(); }
  std::string cloudVault(VTSyncChannel channel) {
    return (root_ / "cloud" / std::to_string(static_cast<std::int64_t>(channel)) / "Main.orvalodb").string();
  }

  // A locked vault made with the test key at the channel's path, configured as the vault to open.
  void makeVault(VTSyncChannel channel, const std::vector<std::string>& titles = {"first"}) {
    auto path = *manager()->dbPathForChannel(channel);
    auto store = vault_test::createVault(path, key_);
    for (const auto& title : titles) store->addItem(vault_test::makeLogin(title));
    store->saveTrunk();
    store->lock();
    VTSyncChannelSaveToDefaults(channel);
    VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  }

  // Setup, the first sync of the channel's syncer, and an unlock through the unlock service.
  std::shared_ptr<VTStore> openAndUnlock(VTSyncChannel channel) {
    manager()->setup();
    if (auto s = manager()->syncerForChannel(channel)) {
      EXPECT_FALSE(forceSync(s));
    }
    MainRunLoop::drain();
    EXPECT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key_.key));
    MainRunLoop::drain();
    auto store = manager()->currentStore();
    EXPECT_TRUE(store && store->state() == VTStoreStateUnlocked);
    return store;
  }

  // Another device writing a record into the channel's cloud folder.
  void otherDeviceAdds(VTSyncChannel channel, const std::string& title) {
    auto other = vault_test::openVault(cloudVault(channel), key_.key);
    other->addItem(vault_test::makeLogin(title));
    other->saveTrunk();
    other->lock();
  }

  test::TempDir root_;
  vault_test::TestKey key_;
  std::shared_ptr<FakeApplication> app_;
};

}  // namespace

TEST_F(DataManagerTest, EachChannelsVaultIsFoundInItsFolder) {
  struct Case {
    std::int64_t stored;                // the "SyncChannel" setting
    std::optional<std::string> folder;  // below the local storage; nothing: the number names no channel
    bool hasSyncer;
  };
  const std::vector<Case> cases = {{1, "", false},          {2, "Dropbox/", true},     {3, "iCloud/", true},
                                   {4, "CloudKit/", true},  {0, std::nullopt, false}, {5, std::nullopt, false},
                                   {-1, std::nullopt, false}, {7, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::optional<VTSyncChannel> channel = VTSyncChannelFromStored(c.stored);
    ASSERT_EQ(channel.has_value(), c.folder.has_value());
    if (!channel) {
      // A number that names no channel: setup finds no path, no syncer and opens nothing.
      VTDataManager::resetSharedInstanceForTesting();
      VTUserDefaults::sharedDefaults()->setSyncChannel(c.stored);
      VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
      manager()->setup();
      EXPECT_EQ(manager()->activeCloudSyncer(), nullptr);
      EXPECT_FALSE(manager()->currentStore());
      continue;
    }
    EXPECT_EQ(static_cast<std::int64_t>(*channel), c.stored);
    auto path = manager()->dbPathForChannel(*channel);
    ASSERT_TRUE(path);
    auto syncer = manager()->syncerForChannel(*channel);
    EXPECT_EQ(syncer != nullptr, c.hasSyncer);
    EXPECT_EQ(*path, storage() + "/" + *c.folder + "Main.orvalodb");
    if (syncer) {
      EXPECT_EQ(syncer->localPath() + "/Main.orvalodb", *path);
    }
    EXPECT_FALSE(manager()->dbExistsForChannel(*channel));
    makeVault(*channel, {"vault of " + std::to_string(c.stored)});
    EXPECT_EQ(VTUserDefaults::sharedDefaults()->syncChannel(), c.stored);
    EXPECT_TRUE(manager()->dbExistsForChannel(*channel));
    manager()->setup();
    ASSERT_TRUE(manager()->setupCompleted());
    auto store = manager()->currentStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->databasePath(), *path);
    EXPECT_EQ(store->state(), VTStoreStateLocked);
    EXPECT_EQ(manager()->activeCloudSyncer(), syncer);
    EXPECT_FALSE(manager()->dbNeedRepair());
    ASSERT_TRUE(vault_test::unlockWithKey(store, key_.key).success);
    EXPECT_EQ(titlesOf(store), std::set<std::string>{"vault of " + std::to_string(c.stored)});
  }
}

TEST_F(DataManagerTest, SetupWaitsForTheSyncerAndGivesUpWithoutAVault) {
  // Nothing configured: no store.
  manager()->setup();
  EXPECT_FALSE(manager()->currentStore());

  // iCloud Drive: the vault is only in the cloud until the syncer's queued sync ran.
  auto icloud = syncer(VTSyncChannel::iCloudDrive);
  {
    auto store = vault_test::createVault(cloudVault(VTSyncChannel::iCloudDrive), key_);
    store->lock();
  }
  auto defaults = VTUserDefaults::sharedDefaults();
  defaults->setSyncChannel(3);
  defaults->setSetupCompleted(true);
  // The sync the syncer started at launch, still on its queue when setup looks.
  icloud->dispatchQueue()->async([icloud] { icloud->syncJob(); });
  manager()->setup();
  EXPECT_TRUE(manager()->currentStore());

  // CloudKit with an empty cloud: still nothing after the wait.
  VTDataManager::resetSharedInstanceForTesting();
  defaults->setSyncChannel(4);
  manager()->setup();
  EXPECT_FALSE(manager()->currentStore());
  EXPECT_FALSE(manager()->setupCompleted());
}

TEST_F(DataManagerTest, UnlockAndLockFollowUpsPostOnTheMainThread) {
  makeVault(VTSyncChannel::local);
  manager()->setup();
  NotificationRecorder unlocked(kVTDataManagerMainStoreUnlockedNotification);
  NotificationRecorder locked(kVTDataManagerMainStoreLockedNotification);

  // An unlock reported from a background queue still posts on the main thread.
  std::atomic<bool> done{false};
  DispatchQueue::global()->async([&] {
    VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key_.key);
    done = true;
  });
  ASSERT_TRUE(waitOnMainLoop([&] { return done && unlocked.count == 1; }));
  EXPECT_EQ(unlocked.offMain, 0);

  VTUnlocker::sharedInstance()->lockStore();
  MainRunLoop::drain();
  EXPECT_EQ(locked.count, 1);
  EXPECT_EQ(locked.offMain, 0);
  EXPECT_EQ(manager()->currentStore()->state(), VTStoreStateLocked);
}

TEST_F(DataManagerTest, NewContentIsMergedHalfASecondAfterTheLastNotification) {
  makeVault(VTSyncChannel::dropbox);
  auto store = openAndUnlock(VTSyncChannel::dropbox);
  NotificationRecorder merges(kVTStoreDidCompleteMergingMetadataNotification);
  auto dropbox = syncer(VTSyncChannel::dropbox);

  otherDeviceAdds(VTSyncChannel::dropbox, "from device B");
  ASSERT_FALSE(forceSync(dropbox));  // copies the new block into the shadow folder and posts the content note
  MainRunLoop::drain();
  // Three more notifications 0.1 s apart: one merge, 0.5 s after the last; one from an inactive syncer
  // changes nothing.
  for (int i = 0; i < 3; ++i) {
    DispatchClock::advance(100ms);
    NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateContentNotification, dropbox);
    NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateContentNotification,
                                             std::shared_ptr<QNCloudSyncerBase>(syncer(VTSyncChannel::iCloudDrive)));
    MainRunLoop::drain();
  }
  DispatchClock::advance(490ms);
  MainRunLoop::drain();
  EXPECT_EQ(merges.count, 0);
  EXPECT_EQ(titlesOf(store), std::set<std::string>{"first"});
  DispatchClock::advance(10ms);
  MainRunLoop::drain();
  EXPECT_EQ(merges.count, 1);
  EXPECT_EQ(titlesOf(store), (std::set<std::string>{"first", "from device B"}));
  DispatchClock::advance(2s);
  MainRunLoop::drain();
  EXPECT_EQ(merges.count, 1);
  EXPECT_TRUE(app_->alertsSeen().empty());
}

// A merge with another device's copy that kept only the later of two changes of one field names the record
// to the user, once.
TEST_F(DataManagerTest, ARecordChangedInOneFieldOnTwoComputersIsToldOnce) {
  makeVault(VTSyncChannel::dropbox);
  auto store = openAndUnlock(VTSyncChannel::dropbox);
  auto dropbox = syncer(VTSyncChannel::dropbox);
  auto record = store->allItems().at(0);
  const int n = record->blockNumber();
  const std::string relative = std::string(kVTDataManagerVaultFolderName) + "/Metadata/" + std::to_string(n);
  const std::string shadowBlock = dropbox->localPath() + "/" + relative;
  // In step with the cloud so far; then the other device's change of the notes arrives while this device's
  // own change of them is not yet sent.
  auto inStep = orv::readFile(shadowBlock);
  ASSERT_TRUE(inStep);
  dropbox->bases().sent(relative, *inStep);
  orv::Map theirs = record->jsonDictionaryForStore();
  theirs.set("notes", "notes from the other computer");
  theirs.set("updatedAt", record->updatedAt() + 1);
  auto packed = QNMessagePackEncode(orv::Value(orv::Array{orv::Value(theirs)}));
  auto sealed = VTVaultFormat::sealFile(
      *packed, VTVaultFormat::deriveSubkey(vault_test::masterKeyOf(store), VTVaultFormat::metadataSubkeyID(n)));
  store->updateItem(record, [](VTItem& item) { item.setNotes(std::string("notes from this computer")); });
  ASSERT_EQ(dropbox->bases().applyRemote(relative, *sealed), QNSyncBases::Applied::Conflict);

  for (int round = 0; round < 2; ++round) {
    NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateContentNotification, dropbox);
    MainRunLoop::drain();
    DispatchClock::advance(500ms);
    MainRunLoop::drain();
  }
  EXPECT_EQ(app_->alertsSeen(),
            std::vector<std::string>{"\u201Cfirst\u201D was changed on two computers at the same time. Where both "
                                     "changed the same field, the later change was kept."});
}

TEST_F(DataManagerTest, AVanishedVaultOrAReplacedIndexEndsTheApplication) {
  struct Case {
    std::string what;
    std::function<void(DataManagerTest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"vault deleted",
       [](DataManagerTest& t) { fs::remove_all(*t.manager()->dbPathForChannel(VTSyncChannel::dropbox)); },
       kVTDataManagerMessageFilesDeleted},
      {"master password changed on another device",
       [](DataManagerTest& t) {
         auto other = vault_test::openVault(t.cloudVault(VTSyncChannel::dropbox), t.key_.key);
         vault_test::TestKey newKey;
         ASSERT_TRUE(other->changeMasterPasswordWithKey(newKey.key, newKey.salt));
         ASSERT_FALSE(forceSync(t.syncer(VTSyncChannel::dropbox)));
       },
       kVTDataManagerMessagePasswordChanged},
      {"another vault in its place",
       [](DataManagerTest& t) {
         const std::string vault = t.cloudVault(VTSyncChannel::dropbox);
         fs::remove_all(vault);
         vault_test::TestKey otherKey;
         vault_test::createVault(vault, otherKey)->syncDispatch([] {});
         ASSERT_FALSE(forceSync(t.syncer(VTSyncChannel::dropbox)));
       },
       kVTDataManagerMessageIndexChanged},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "deviceA");
    fs::remove_all(root_ / "cloud");
    SetUp();
    makeVault(VTSyncChannel::dropbox);
    openAndUnlock(VTSyncChannel::dropbox);
    c.change(*this);
    NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateContentNotification,
                                             manager()->activeCloudSyncer());
    MainRunLoop::drain();
    DispatchClock::advance(500ms);
    MainRunLoop::drain();
    MainRunLoop::drain();
    EXPECT_EQ(app_->alertsSeen(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(app_->terminated, 1) << c.what;
    EXPECT_EQ(app_->windowShown, 1) << c.what;
    EXPECT_TRUE(manager()->abort()) << c.what;
    TearDown();
  }
}

TEST_F(DataManagerTest, TheMergeAfterAnUnlockTakesInWhatOthersWroteWhileLocked) {
  makeVault(VTSyncChannel::dropbox);
  auto store = openAndUnlock(VTSyncChannel::dropbox);
  VTUnlocker::sharedInstance()->lockStore();
  MainRunLoop::drain();

  otherDeviceAdds(VTSyncChannel::dropbox, "written while locked");
  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::dropbox)));
  MainRunLoop::drain();
  DispatchClock::advance(500ms);
  MainRunLoop::drain();
  EXPECT_TRUE(manager()->mergeDelayed());

  // The list is first shown when the unlock is announced: the record must be there by then.
  std::set<std::string> titlesAtAnnouncement;
  auto token = NotificationCenter::defaultCenter().addObserver(
      kVTDataManagerMainStoreUnlockedNotification, {},
      [&](const Notification&) { titlesAtAnnouncement = titlesOf(manager()->currentStore()); });
  ASSERT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key_.key));
  MainRunLoop::drain();
  EXPECT_EQ(titlesAtAnnouncement, (std::set<std::string>{"first", "written while locked"}));
  EXPECT_FALSE(manager()->mergeDelayed());
}

TEST_F(DataManagerTest, BackupsComeFiveSecondsAfterUnlockThenEverySixHours) {
  std::atomic<std::int64_t> wall{1718445600};  // 2024-06-15 10:00 UTC
  VTDataManager::setWallClockForTesting(
      [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); });
  makeVault(VTSyncChannel::local);
  openAndUnlock(VTSyncChannel::local);
  // A second unlock leaves one backup timer.
  VTUnlocker::sharedInstance()->lockStore();
  ASSERT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key_.key));
  MainRunLoop::drain();

  DispatchClock::advance(4900ms);
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  EXPECT_TRUE(manager()->allBackupArchives().empty());
  DispatchClock::advance(100ms);
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  ASSERT_EQ(backupsWithLabel(manager(), "Regular").size(), 1u);

  // Six hours later, on the next day: one more; the same day again: none.
  wall += 86400;
  DispatchClock::advance(std::chrono::hours(6) - 5s);
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  EXPECT_EQ(backupsWithLabel(manager(), "Regular").size(), 2u);
  DispatchClock::advance(std::chrono::hours(6));
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  EXPECT_EQ(backupsWithLabel(manager(), "Regular").size(), 2u);
  for (const auto& archive : manager()->allBackupArchives()) expectPythonReads(archive.fullPath());

  // Automatic backups switched off: nothing, not even the retention pass.
  VTUserDefaults::sharedDefaults()->setAutoBackup(false);
  wall += 86400;
  DispatchClock::advance(std::chrono::hours(6));
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  EXPECT_EQ(backupsWithLabel(manager(), "Regular").size(), 2u);
}

TEST_F(DataManagerTest, AFailedAutomaticBackupIsKeptUntilOneIsWritten) {
  std::atomic<std::int64_t> wall{1718445600};
  VTDataManager::setWallClockForTesting(
      [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); });
  makeVault(VTSyncChannel::local);
  openAndUnlock(VTSyncChannel::local);
  EXPECT_FALSE(manager()->lastAutomaticBackupError());
  // A folder in the way of the archive being written (its partial file), so the zip cannot be created.
  const fs::path archive = manager()->backupFileFullnameWithDate(
      std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())), "Regular");
  const fs::path blocker = archive.parent_path() / ("." + archive.filename().string() + ".partial");
  fs::create_directories(blocker / "in-the-way");
  manager()->backupIfNecessary();
  manager()->waitUntilBackupsIdle();
  auto failure = manager()->lastAutomaticBackupError();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->localizedDescription.empty());
  EXPECT_TRUE(manager()->allBackupArchives().empty());
  // The next run, with the way clear, writes the backup and forgets the failure.
  fs::remove_all(blocker);
  manager()->backupIfNecessary();
  manager()->waitUntilBackupsIdle();
  EXPECT_FALSE(manager()->lastAutomaticBackupError());
  EXPECT_EQ(backupsWithLabel(manager(), "Regular").size(), 1u);
}

TEST_F(DataManagerTest, ABusySyncerPutsTheAutomaticBackupOffUntilItIsIdle) {
  makeVault(VTSyncChannel::dropbox);
  manager()->setup();
  // The syncer has not synced yet (state 0): the backup waits.
  manager()->backupIfNecessary();
  manager()->waitUntilBackupsIdle();
  MainRunLoop::drain();
  EXPECT_TRUE(manager()->shouldTryBackupAfterSyncing());
  EXPECT_TRUE(manager()->allBackupArchives().empty());
  // A forced backup does not wait (made "yesterday", so that today's automatic one still follows).
  std::atomic<std::int64_t> wall{1718445600 - 86400};
  VTDataManager::setWallClockForTesting(
      [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); });
  ASSERT_TRUE(manager()->backupNowWithLabel("BeforeFixCloudData").ok());
  EXPECT_EQ(backupsWithLabel(manager(), "BeforeFixCloudData").size(), 1u);
  wall = 1718445600;

  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::dropbox)));
  MainRunLoop::drain();
  manager()->waitUntilBackupsIdle();
  EXPECT_FALSE(manager()->shouldTryBackupAfterSyncing());
  EXPECT_EQ(backupsWithLabel(manager(), "Regular").size(), 1u);
}

TEST_F(DataManagerTest, BackupsAreListedVerifiedRestoredAndOpenedReadOnly) {
  makeVault(VTSyncChannel::dropbox, {"in the backup"});
  auto store = openAndUnlock(VTSyncChannel::dropbox);
  ASSERT_TRUE(manager()->backupNowWithLabel("Regular").ok());
  auto archives = manager()->allBackupArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].label(), "Regular");
  EXPECT_GT(archives[0].size(), 0);
  EXPECT_TRUE(archives[0].verify());
  expectPythonReads(archives[0].fullPath());

  // Opened read-only: the archive unpacked into a folder of its own, a store that changes nothing.
  test::TempDir view;
  ASSERT_TRUE(VTBackup::unzipArchive(archives[0].fullPath(), view.str()).ok());
  auto readOnly = vault_test::storeAt(view.str());
  readOnly->setReadonly(true);
  ASSERT_TRUE(readOnly->loadDatabaseWithError());
  ASSERT_TRUE(vault_test::unlockWithKey(readOnly, key_.key).success);
  EXPECT_EQ(titlesOf(readOnly), std::set<std::string>{"in the backup"});
  readOnly->addItem(vault_test::makeLogin("refused"));
  EXPECT_EQ(titlesOf(readOnly), std::set<std::string>{"in the backup"});

  // The vault changes after the backup; the restore brings the backup's state back and uploads it before
  // the block runs.
  store->addItem(vault_test::makeLogin("after the backup"));
  std::optional<std::optional<Error>> restored;
  manager()->restoreWithArchive(archives[0], [&](const std::optional<Error>& e, const std::optional<Error>& upload) {
    EXPECT_TRUE(isMainThread());
    EXPECT_FALSE(upload);
    restored = e;
  });
  ASSERT_TRUE(waitOnMainLoop([&] { return restored.has_value(); }));
  EXPECT_FALSE(*restored);
  EXPECT_TRUE(manager()->abort());
  EXPECT_EQ(backupsWithLabel(manager(), "BeforeRestore").size(), 1u);
  auto path = *manager()->dbPathForChannel(VTSyncChannel::dropbox);
  // The old store writes nothing into the restored vault: not its pending trunk, not a late change.
  store->addItem(vault_test::makeLogin("after the restore"));
  DispatchClock::advance(1s);
  store->syncDispatch([] {});
  // The restored vault reached the cloud as it is (before a check below opens it: an unlock that reads
  // blocks newer than "Trunk" rewrites "Trunk").
  EXPECT_EQ(readFile(cloudVault(VTSyncChannel::dropbox) + "/Trunk"), readFile(path + "/Trunk"));
  EXPECT_EQ(titlesOf(vault_test::openVault(path, key_.key)), std::set<std::string>{"in the backup"});
  // The "BeforeRestore" backup holds the vault as it was, the record added after the backup included.
  {
    auto before = backupsWithLabel(manager(), "BeforeRestore");
    ASSERT_EQ(before.size(), 1u);
    test::TempDir unpacked;
    ASSERT_TRUE(VTBackup::unzipArchive(before[0], unpacked.str()).ok());
    EXPECT_EQ(titlesOf(vault_test::openVault(unpacked.str(), key_.key)),
              (std::set<std::string>{"in the backup", "after the backup"}));
  }
  for (const auto& archive : manager()->allBackupArchives()) expectPythonReads(archive.fullPath());

  // An archive that does not unpack leaves the vault as it was.
  auto before = readFile(path + "/Trunk");
  VTBackupArchive broken;
  broken.setFullPath((root_ / "broken.orvalobackup").string());
  EXPECT_TRUE(writeFileAtomically(broken.fullPath(), Bytes(64, 'b')));
  restored.reset();
  manager()->restoreWithArchive(broken, [&](const std::optional<Error>& e, const std::optional<Error>&) { restored = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return restored.has_value(); }));
  EXPECT_TRUE(*restored);
  EXPECT_EQ(readFile(path + "/Trunk"), before);
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(path));
}

TEST_F(DataManagerTest, ARestoreThatCannotStartLeavesTheManagerAsItWas) {
  // No vault path for the channel: the restore stops before it touches anything, and the manager merges and
  // backs up as before.
  VTUserDefaults::sharedDefaults()->setSyncChannel(42);
  VTBackupArchive archive;
  archive.setFullPath((root_ / "any.orvalobackup").string());
  std::optional<std::optional<Error>> restored;
  manager()->restoreWithArchive(archive, [&](const std::optional<Error>& e, const std::optional<Error>&) { restored = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return restored.has_value(); }));
  EXPECT_TRUE(*restored);
  EXPECT_FALSE(manager()->abort());
  EXPECT_FALSE(manager()->migrating());
}

TEST_F(DataManagerTest, ARestoreTheCloudDidNotReceiveSaysSo) {
  // The vault is restored here, but the syncer's uploads fail: the caller hears the upload's error, not a
  // plain success, and no error of the restore itself.
  makeVault(VTSyncChannel::dropbox, {"in the backup"});
  auto store = openAndUnlock(VTSyncChannel::dropbox);
  ASSERT_TRUE(manager()->backupNowWithLabel("Regular").ok());
  store->addItem(vault_test::makeLogin("after the backup"));
  syncer(VTSyncChannel::dropbox)->failNextUploadWaitWith(Error("DropboxError", 500, "The server is busy"));
  std::optional<std::optional<Error>> restored;
  std::optional<Error> uploadError;
  manager()->restoreWithArchive(manager()->allBackupArchives().at(0),
                                [&](const std::optional<Error>& e, const std::optional<Error>& upload) {
                                  uploadError = upload;
                                  restored = e;
                                });
  ASSERT_TRUE(waitOnMainLoop([&] { return restored.has_value(); }));
  EXPECT_FALSE(*restored);
  ASSERT_TRUE(uploadError);
  EXPECT_EQ(uploadError->localizedDescription, "The server is busy");
  auto path = *manager()->dbPathForChannel(VTSyncChannel::dropbox);
  EXPECT_EQ(titlesOf(vault_test::openVault(path, key_.key)), std::set<std::string>{"in the backup"});
}

TEST_F(DataManagerTest, AVaultRestoredUnderTheOpenStoreMovesAsRestored) {
  // The open store still holds the records from before the restore; the move takes the restored vault as it
  // is on disk, and the stale store neither writes into it (no panic on its paused driver) nor afterwards.
  vault_test::PanicRecorder panics;
  makeVault(VTSyncChannel::local, {"in the backup"});
  auto store = openAndUnlock(VTSyncChannel::local);
  ASSERT_TRUE(manager()->backupNowWithLabel("Regular").ok());
  store->addItem(vault_test::makeLogin("after the backup"));
  DispatchClock::advance(1s);  // its trunk save
  store->syncDispatch([] {});
  store->addItem(vault_test::makeLogin("pending at the restore"));
  std::optional<std::optional<Error>> restored;
  manager()->restoreWithArchive(manager()->allBackupArchives().at(0),
                                [&](const std::optional<Error>& e, const std::optional<Error>&) { restored = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return restored.has_value(); }));
  ASSERT_FALSE(*restored);
  const std::string localPath = store->databasePath();
  const auto restoredTrunk = readFile(localPath + "/Trunk");
  ASSERT_TRUE(restoredTrunk);

  std::optional<std::optional<Error>> result;
  manager()->changeSyncChannelTo(VTSyncChannel::iCloudDrive, [&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  ASSERT_FALSE(*result) << (*result)->localizedDescription;
  store->addItem(vault_test::makeLogin("after the move"));
  DispatchClock::advance(1s);
  store->syncDispatch([] {});
  MainRunLoop::drain();

  EXPECT_EQ(panics.count(), 0);
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->syncChannel(), 3);
  const std::string drivePath = *manager()->dbPathForChannel(VTSyncChannel::iCloudDrive);
  EXPECT_EQ(store->databasePath(), drivePath);
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(drivePath));
  EXPECT_EQ(readFile(drivePath + "/Trunk"), restoredTrunk);
  EXPECT_EQ(titlesOf(vault_test::openVault(drivePath, key_.key)), std::set<std::string>{"in the backup"});
  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::iCloudDrive)));
  EXPECT_EQ(titlesOf(vault_test::openVault(cloudVault(VTSyncChannel::iCloudDrive), key_.key)),
            std::set<std::string>{"in the backup"});

  // Its descriptor need not open the restored vault: the master password changes after the relaunch, and
  // the caller hears so.
  const auto index = readFile(drivePath + "/Index");
  // The answer may come on the manager's queue: it is handed over under a lock.
  std::mutex answerLock;
  std::optional<std::optional<Error>> answer;
  manager()->changeMainStoreMasterPassword(SecretString("a new master password"),
                                           [&](const std::optional<Error>& e, const std::optional<std::string>&) {
                                             std::lock_guard<std::mutex> hold(answerLock);
                                             answer = e;
                                           });
  ASSERT_TRUE(waitOnMainLoop([&] {
    std::lock_guard<std::mutex> hold(answerLock);
    return answer.has_value();
  }));
  std::optional<std::optional<Error>> changed;
  {
    std::lock_guard<std::mutex> hold(answerLock);
    changed = answer;
  }
  ASSERT_TRUE(*changed);
  EXPECT_EQ((*changed)->localizedDescription, kVTDataManagerErrorRestoredAwaitingRelaunch);
  EXPECT_EQ(readFile(drivePath + "/Index"), index);
  EXPECT_EQ(panics.count(), 0);
}

TEST_F(DataManagerTest, MovingBetweenChannelsBacksUpFirstAndLosesNothingWrittenMeanwhile) {
  std::atomic<std::int64_t> wall{1718445600};
  VTDataManager::setWallClockForTesting(
      [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); });
  // Dropbox's folder already holds a vault of its own.
  std::string dropboxPath = *manager()->dbPathForChannel(VTSyncChannel::dropbox);
  {
    auto other = vault_test::createVault(dropboxPath, vault_test::TestKey());
    other->lock();
  }
  makeVault(VTSyncChannel::local, {"moved"});
  auto store = openAndUnlock(VTSyncChannel::local);
  std::string localPath = store->databasePath();

  std::optional<std::optional<Error>> result;
  manager()->changeSyncChannelTo(VTSyncChannel::dropbox, [&](const std::optional<Error>& e) { result = e; });
  // The move waits for the new syncer now; what is written meanwhile must reach the new place.
  EXPECT_TRUE(manager()->migrating());
  store->addItem(vault_test::makeLogin("written while paused"));
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  ASSERT_FALSE(*result) << (*result)->localizedDescription;
  EXPECT_FALSE(manager()->migrating());
  EXPECT_FALSE(store->preventWriting());
  DispatchClock::advance(1s);  // the trunk save
  store->syncDispatch([] {});

  EXPECT_EQ(backupsWithLabel(manager(), "BeforeChangeSync").size(), 1u);
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->syncChannel(), 2);
  EXPECT_EQ(manager()->activeCloudSyncer(), manager()->syncerForChannel(VTSyncChannel::dropbox));
  EXPECT_EQ(store->databasePath(), dropboxPath);
  EXPECT_TRUE(fs::exists(localPath)) << "a vault leaving the local channel stays on disk";
  // The vault that was there is kept as an archive in the channel's folder, and uploaded.
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(fs::path(dropboxPath).parent_path()))
    if (entry.path().extension() == ".orvalobackup") kept.push_back(entry.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), std::string("yyyy-MM-dd-HHmmss.orvalobackup").size());
  EXPECT_TRUE(fs::exists(fs::path(cloudVault(VTSyncChannel::dropbox)).parent_path() / kept[0]));
  expectPythonReads((fs::path(dropboxPath).parent_path() / kept[0]).string());
  // Both the shadow copy and the cloud copy open with everything.
  const std::set<std::string> expected = {"moved", "written while paused"};
  EXPECT_EQ(titlesOf(vault_test::openVault(dropboxPath, key_.key)), expected);
  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::dropbox)));
  EXPECT_EQ(titlesOf(vault_test::openVault(cloudVault(VTSyncChannel::dropbox), key_.key)), expected);

  // A move to the channel it is on changes nothing.
  result.reset();
  manager()->changeSyncChannelTo(VTSyncChannel::dropbox, [&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_EQ(titlesOf(vault_test::openVault(dropboxPath, key_.key)), expected);

  // And back to local: the old syncer removes its copy; no syncer is active.
  result.reset();
  syncer(VTSyncChannel::dropbox)->clearRecordedPaths();
  manager()->changeSyncChannelTo(VTSyncChannel::local, [&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(syncer(VTSyncChannel::dropbox)->removedPaths(), std::vector<std::string>{dropboxPath});
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->syncChannel(), 1);
  EXPECT_EQ(manager()->activeCloudSyncer(), nullptr);
  EXPECT_EQ(titlesOf(vault_test::openVault(localPath, key_.key)), expected);
}

TEST_F(DataManagerTest, AVaultWithoutItsBackupOrFailingItsCheckIsNotMoved) {
  makeVault(VTSyncChannel::local);
  auto store = openAndUnlock(VTSyncChannel::local);
  // A folder standing where the backup's archive goes (at a fixed time) keeps the archive from being written.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1718445600));
  VTDataManager::setWallClockForTesting([when] { return when; });
  const auto blockArchive = [&](const std::string& label) {
    fs::create_directories(manager()->backupFileFullnameWithDate(when, label) + "/taken");
  };
  const auto unblockArchive = [&](const std::string& label) {
    fs::remove_all(manager()->backupFileFullnameWithDate(when, label));
  };
  const std::string block = store->databasePath() + "/Metadata/5";
  const Bytes blockBytes = *readFile(block);
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    std::string error;  // the description expected, empty for the writer's own
  };
  const std::vector<Case> cases = {
      {"the backup cannot be written", [&] { blockArchive(kVTBackupLabelBeforeChangeSync); },
       [&] { unblockArchive(kVTBackupLabelBeforeChangeSync); }, ""},
      {"a metadata block is missing", [&] { fs::remove(block); }, [&] { EXPECT_TRUE(writeFileAtomically(block, blockBytes)); },
       kVTDataManagerErrorVerifyBefore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    std::optional<std::optional<Error>> result;
    manager()->changeSyncChannelTo(VTSyncChannel::iCloudDrive, [&](const std::optional<Error>& e) { result = e; });
    ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    if (c.error.empty())
      EXPECT_NE((*result)->localizedDescription, kVTDataManagerErrorVerifyBefore);
    else
      EXPECT_EQ((*result)->localizedDescription, c.error);
    EXPECT_FALSE(store->preventWriting());
    EXPECT_FALSE(manager()->migrating());
    EXPECT_EQ(VTUserDefaults::sharedDefaults()->syncChannel(), 1);
    EXPECT_FALSE(manager()->dbExistsForChannel(VTSyncChannel::iCloudDrive));
    c.mend();
  }
  // The same failure reaches a caller of a backup now.
  blockArchive("Manual");
  auto failed = manager()->backupNowWithLabel("Manual");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().localizedDescription.empty());
  unblockArchive("Manual");
  auto written = manager()->backupNowWithLabel("Manual");
  ASSERT_TRUE(written.ok()) << written.error().localizedDescription;
  EXPECT_TRUE(fs::is_regular_file(*written));
  VTDataManager::setWallClockForTesting(nullptr);
}

TEST_F(DataManagerTest, RepairRebuildsTheBlocksAndUploadsThemAgain) {
  makeVault(VTSyncChannel::cloudKit);
  auto path = *manager()->dbPathForChannel(VTSyncChannel::cloudKit);
  fs::remove(path + "/Metadata/7");
  manager()->setup();
  ASSERT_TRUE(manager()->currentStore());
  EXPECT_TRUE(manager()->dbNeedRepair());
  ASSERT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key_.key));
  MainRunLoop::drain();

  // A failing sync leaves the flag set.
  syncer(VTSyncChannel::cloudKit)->failNextSyncWith(simpleError("offline"));
  std::optional<std::optional<Error>> result;
  manager()->repairWithCompletionHandler([&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_TRUE(manager()->dbNeedRepair());

  result.reset();
  manager()->repairWithCompletionHandler([&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_FALSE(manager()->dbNeedRepair());
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(path));
  EXPECT_TRUE(fs::exists(cloudVault(VTSyncChannel::cloudKit) + "/Metadata/7"));

  // Uploading the whole vault again brings a cloud that lost files back.
  fs::remove_all(cloudVault(VTSyncChannel::cloudKit));
  result.reset();
  manager()->reuploadStoreToCloudWithCompletionHandler([&](const std::optional<Error>& e) { result = e; });
  ASSERT_TRUE(waitOnMainLoop([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(cloudVault(VTSyncChannel::cloudKit)));
  EXPECT_EQ(readFile(cloudVault(VTSyncChannel::cloudKit) + "/Index"), readFile(path + "/Index"));
}

// Device A creates a vault on Dropbox; device B (another local storage, the same cloud) reads its identity
// with the password and adopts it. Each password derives a key with Argon2id, so this case holds them all.
TEST_F(DataManagerTest, CreateAVaultAndAdoptItOnAnotherDevice) {
  // The Dropbox folder of device A already holds something: it is backed up as "OverwriteSync".
  fs::create_directories(*manager()->dbPathForChannel(VTSyncChannel::dropbox));
  EXPECT_TRUE(writeFileAtomically(*manager()->dbPathForChannel(VTSyncChannel::dropbox) + "/Index", Bytes(3, 'o')));
  const SecretString password("correct horse");
  std::optional<std::optional<Error>> created;
  std::optional<orv::SecretBytes> key;
  manager()->createMainStoreWithPassword(password, VTSyncChannel::dropbox,
                                        [&](const std::optional<Error>& e, const std::optional<orv::SecretBytes>& k) {
    key = k;
    created = e;
  });
  ASSERT_TRUE(waitOnMainLoop([&] { return created.has_value(); }));
  ASSERT_FALSE(*created) << (*created)->localizedDescription;
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(backupsWithLabel(manager(), "OverwriteSync").size(), 1u);
  auto storeA = manager()->currentStore();
  ASSERT_TRUE(storeA);
  EXPECT_EQ(storeA->state(), VTStoreStateUnlocked);
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->setupCompleted());
  auto uuid = storeA->descriptor()->databaseUUID();
  ASSERT_TRUE(uuid);
  storeA->addItem(vault_test::makeLogin("made on A"));
  DispatchClock::advance(1s);
  storeA->syncDispatch([] {});
  EXPECT_TRUE(VTStore::verifyStoreIntegrityInPath(cloudVault(VTSyncChannel::dropbox)));

  // Device B.
  VTDataManager::resetSharedInstanceForTesting();
  VTUnlocker::resetSharedInstanceForTesting();
  app_->setStorage((root_ / "deviceB").string());
  VTUserDefaults::sharedDefaults()->setSetupCompleted(false);
  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::dropbox)));
  ASSERT_TRUE(manager()->dbExistsForChannel(VTSyncChannel::dropbox));

  struct Extracted {
    std::optional<std::string> uuid;
    std::optional<orv::SecretBytes> key;
    std::optional<Error> error;
  };
  auto extract = [&](const std::string& pw) {
    std::promise<Extracted> done;
    manager()->extractDBUUIDForChannel(VTSyncChannel::dropbox, SecretString(pw), [&](const std::optional<std::string>& u,
                                                                const std::optional<orv::SecretBytes>& k,
                                                                const std::optional<Error>& e) {
      done.set_value(Extracted{u, k, e});
    });
    return done.get_future().get();
  };
  auto wrong = extract("wrong password");
  EXPECT_FALSE(wrong.uuid);
  EXPECT_FALSE(wrong.error);
  auto right = extract("correct horse");
  EXPECT_EQ(right.uuid, uuid);
  EXPECT_EQ(right.key, key);
  EXPECT_FALSE(right.error);

  // A wrong key leaves the vault open and locked, without the unlock notification.
  NotificationRecorder unlocked(kVTDataManagerMainStoreUnlockedNotification);
  manager()->useExistingStoreOnChannel(VTSyncChannel::dropbox, orv::secretBytes(vault_test::TestKey().key));
  MainRunLoop::drain();
  ASSERT_TRUE(manager()->currentStore());
  EXPECT_EQ(manager()->currentStore()->state(), VTStoreStateLocked);
  EXPECT_EQ(unlocked.count, 0);

  manager()->useExistingStoreOnChannel(VTSyncChannel::dropbox, *right.key);
  MainRunLoop::drain();
  auto storeB = manager()->currentStore();
  EXPECT_EQ(storeB->state(), VTStoreStateUnlocked);
  EXPECT_EQ(unlocked.count, 1);
  EXPECT_EQ(storeB->databasePath(), (root_ / "deviceB" / "Dropbox" / "Main.orvalodb").string());
  EXPECT_EQ(titlesOf(storeB), std::set<std::string>{"made on A"});
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->setupCompleted());
}

TEST_F(DataManagerTest, AMasterPasswordChangeKeepsTheAutomaticUnlockWorking) {
  makeVault(VTSyncChannel::local);
  auto store = openAndUnlock(VTSyncChannel::local);
  VTSensitiveSettings::sharedSettings()->setAutoUnlock(true).value();
  auto oldIndex = readFile(store->databasePath() + "/Index");
  std::atomic<bool> done{false};
  manager()->changeMainStoreMasterPassword(SecretString("a new master password"),
                                           [&](const std::optional<Error>& e, const std::optional<std::string>& warning) {
                                             EXPECT_FALSE(e);
                                             EXPECT_FALSE(warning);
                                             EXPECT_TRUE(store->isOnSelfDispatchQueue());
                                             done = true;
                                           });
  ASSERT_TRUE(waitOnMainLoop([&] { return done.load(); }));
  EXPECT_NE(readFile(store->databasePath() + "/Index"), oldIndex);
  // The stored key is the new one: the automatic unlock opens the vault after a lock, the old key does not.
  VTUnlocker::sharedInstance()->softLockStore();
  EXPECT_FALSE(vault_test::unlockWithKey(store, key_.key).success);
  EXPECT_TRUE(VTUnlocker::sharedInstance()->tryAutoUnlockBypassTimeAndBiometricsLimitation());
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  // This device's own change is no change "by another device".
  NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateContentNotification, {});
  manager()->scheduleMetadataMerge();
  DispatchClock::advance(500ms);
  MainRunLoop::drain();
  EXPECT_TRUE(app_->alertsSeen().empty());
}

// A change that cannot be made is answered (no vault open); one whose automatic unlock key cannot be stored
// stands (the vault is sealed under the new password already), and the caller hears that the automatic
// unlock must be set up again.
TEST_F(DataManagerTest, AMasterPasswordChangeAnswersWhatFailed) {
  std::optional<std::optional<Error>> withoutVault;
  manager()->changeMainStoreMasterPassword(
      SecretString("a new master password"),
      [&](const std::optional<Error>& e, const std::optional<std::string>&) { withoutVault = e; });
  ASSERT_TRUE(withoutVault);
  ASSERT_TRUE(*withoutVault);
  EXPECT_EQ((*withoutVault)->localizedDescription, kVTDataManagerErrorNoVaultOpen);

  makeVault(VTSyncChannel::local);
  auto store = openAndUnlock(VTSyncChannel::local);
  VTSensitiveSettings::sharedSettings()->setAutoUnlock(true).value();
  const auto oldIndex = readFile(store->databasePath() + "/Index");
  // A folder in the settings file's place: the key cannot be stored, whoever runs the test.
  const std::string settingsFile = VTSensitiveSettingsStorageProvider::localPath();
  fs::rename(settingsFile, settingsFile + ".aside");
  fs::create_directories(settingsFile + "/in-the-way");
  std::mutex answerLock;
  std::optional<std::pair<std::optional<Error>, std::optional<std::string>>> answer;
  manager()->changeMainStoreMasterPassword(SecretString("a new master password"),
                                           [&](const std::optional<Error>& e, const std::optional<std::string>& warning) {
                                             std::lock_guard<std::mutex> hold(answerLock);
                                             answer.emplace(e, warning);
                                           });
  ASSERT_TRUE(waitOnMainLoop([&] {
    std::lock_guard<std::mutex> hold(answerLock);
    return answer.has_value();
  }));
  std::lock_guard<std::mutex> hold(answerLock);
  EXPECT_FALSE(answer->first);
  ASSERT_TRUE(answer->second);
  EXPECT_EQ(answer->second->rfind(kVTDataManagerWarningAutoUnlockNotSaved, 0), 0u) << *answer->second;
  EXPECT_NE(readFile(store->databasePath() + "/Index"), oldIndex);
  auto reopened = vault_test::storeAt(store->databasePath());
  ASSERT_TRUE(reopened->loadDatabaseWithError());
  EXPECT_TRUE(vault_test::unlockWithPassword(reopened, "a new master password").success);
  reopened->lock();
}

TEST_F(DataManagerTest, RevokedDropboxAccessEndsTheApplicationOnlyWhenDropboxIsActive) {
  std::vector<VTDataManagerSyncerSetup> setups;
  std::string cloud = (root_ / "cloud").string();
  VTDataManager::setSyncerFactory([&](const VTDataManagerSyncerSetup& setup) {
    setups.push_back(setup);
    return FolderCloudSyncer::create(setup.localPath, cloud + "/" + std::to_string(static_cast<std::int64_t>(setup.channel)));
  });
  manager();
  ASSERT_EQ(setups.size(), 3u);
  std::map<VTSyncChannel, VTDataManagerSyncerSetup> byChannel;
  for (const auto& setup : setups) byChannel[setup.channel] = setup;
  EXPECT_EQ(byChannel[VTSyncChannel::cloudKit].recordZoneName, "MainDB");
  ASSERT_TRUE(byChannel[VTSyncChannel::dropbox].pathRepair && byChannel[VTSyncChannel::dropbox].authErrorAction);
  EXPECT_EQ(byChannel[VTSyncChannel::dropbox].pathRepair("main.orvalodb/Trunk"), "Main.orvalodb/Trunk");

  // iCloud Drive active: ignored.
  makeVault(VTSyncChannel::iCloudDrive);
  manager()->setup();
  byChannel[VTSyncChannel::dropbox].authErrorAction("expired");
  MainRunLoop::drain();
  EXPECT_TRUE(app_->alertsSeen().empty());
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->setupCompleted());

  makeVault(VTSyncChannel::dropbox);
  manager()->setup();
  byChannel[VTSyncChannel::dropbox].authErrorAction("invalid_access_token");
  MainRunLoop::drain();
  ASSERT_EQ(app_->alertsSeen().size(), 1u);
  const std::string message = app_->alertsSeen()[0];
  EXPECT_NE(message.find("Dropbox"), std::string::npos);
  EXPECT_EQ(message.substr(message.size() - std::string("(Error: invalid_access_token)").size()),
            "(Error: invalid_access_token)");
  EXPECT_EQ(app_->terminated, 1);
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->setupCompleted());
}

TEST(DataManagerDropbox, PathRepairRestoresTheCanonicalCapitals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main.orvalodb/trunk", "Main.orvalodb/trunk"},
      {"main.orvalodb/Metadata/3", "Main.orvalodb/Metadata/3"},
      {"Main.orvalodb/Trunk", "Main.orvalodb/Trunk"},
      {"other/main.orvalodb/Trunk", "other/main.orvalodb/Trunk"},
      {"main.orvalodb", "main.orvalodb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VTDataManagerDropboxPathRepair(in), out) << in;
}

TEST_F(DataManagerTest, AChangedMasterPasswordReachesTheOtherDevice) {
  makeVault(VTSyncChannel::iCloudDrive, {"first", "second"});
  auto store = openAndUnlock(VTSyncChannel::iCloudDrive);
  std::atomic<bool> done{false};
  manager()->changeMainStoreMasterPassword(SecretString("the other device's new password"),
                                           [&](const std::optional<Error>& e, const std::optional<std::string>&) {
                                             EXPECT_FALSE(e);
                                             done = true;
                                           });
  ASSERT_TRUE(waitOnMainLoop([&] { return done.load(); }));
  ASSERT_FALSE(forceSync(syncer(VTSyncChannel::iCloudDrive)));
  // The other device reads the vault from the cloud folder: the new password opens it with every record, the
  // old key does not.
  auto other = vault_test::storeAt(cloudVault(VTSyncChannel::iCloudDrive));
  ASSERT_TRUE(other->loadDatabaseWithError());
  EXPECT_FALSE(vault_test::unlockWithKey(other, key_.key).success);
  EXPECT_TRUE(vault_test::unlockWithPassword(other, "the other device's new password").success);
  EXPECT_EQ(titlesOf(other), (std::set<std::string>{"first", "second"}));
  other->lock();
}
