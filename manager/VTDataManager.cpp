/*
 * Keeps the open vault running: finds the vault folder of the chosen sync channel, loads it into a
 * store, then merges, backs up, restores, repairs or moves it. setup() brings together the
 * channel's syncer, the store and the shared unlocker; an unlock then starts the merge check and
 * the backup timers, and the syncer's notifications bring later merges. abort_ stops merging while
 * a restore runs and once the process is to end, and migrating_ holds it off while the folder is
 * replaced or moved. mutex_ guards the store and syncer pointers, backupMutex_ lets one backup or
 * restore work at a time, and the merge timer belongs to the main thread. Restores, moves and the
 * making of a vault are chains of completions in which a failed step ends the chain, so the order
 * of the steps decides what a failure leaves behind.
 */
#include "manager/VTDataManager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kit/QNDate.h"
#include "kit/QNDebugger.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "vault/VTImageCacheInterface.h"
#include "vault/VTIncomingFileJudge.h"
#include "vault/VTModalDatabaseDescriptor.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "VTDataManager";
// Each further update cancels the waiting timer and starts a new one, so a burst costs one merge:
// updates at 0, 200 and 400 ms give a single check at about 900 ms.
constexpr auto kMergeDelay = 500ms;
constexpr auto kFirstBackupDelay = 5s;
// 21600 s is six hours. Rounds that come after the day's backup end at backupOfTodayExists, so the
// interval only decides how soon a new day is noticed.
constexpr auto kBackupInterval = std::chrono::seconds(21600);

// The headless application: the app-group container's "Data" folder; alerts and quitting are only logged.
class DefaultApplication : public VTDataManagerApplication {
 public:
  std::string localStoragePath() override { return orv::paths::appGroupContainer() + "/Data"; }
  void showMainWindow() override {}
  void runModalAlert(const std::string& message) override { QN_log(kModule, "Alert: %s", message.c_str()); }
  void terminate() override { QN_log(kModule, "Terminate requested"); }
};

// Guards the four globals below. It is held only to copy, set or swap them, not while a clock or a
// factory runs, so that such code can come back to the setters without waiting for itself.
orv::Mutex gMutex;
std::shared_ptr<VTDataManager> gShared GUARDED_BY(gMutex);
VTDataManagerSyncerFactory gFactory GUARDED_BY(gMutex);
std::shared_ptr<VTDataManagerApplication> gApplication GUARDED_BY(gMutex);
std::function<std::chrono::system_clock::time_point()> gWallClock GUARDED_BY(gMutex);

// The time that dates the archives and decides what "today" is for the retention pass. How long a
// backup takes is measured with steady_clock instead, which a changed system clock does not
// disturb.
std::chrono::system_clock::time_point wallNow() {
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    orv::LockGuard lock(gMutex);
    clock = gWallClock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// symlink_status looks at the link itself, so a symbolic link counts as present even when its
// target is gone. The error_code overload keeps a failed look from throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Null for the local channel, whose vault lies directly in the storage folder. makeSyncer()
// appends the result to a string unchecked, so it must be called for cloud channels only.
const char* channelFolderName(VTSyncChannel channel) {
  switch (channel) {
    case VTSyncChannel::dropbox: return "Dropbox";
    case VTSyncChannel::iCloudDrive: return "iCloud";
    case VTSyncChannel::cloudKit: return "CloudKit";
    case VTSyncChannel::local: return nullptr;
  }
  return nullptr;
}

std::string describe(const std::optional<orv::Error>& error) {
  return error ? error->localizedDescription : std::string("(null)");
}

// Puts the manager's flags (and, once set, the open store) back as they were before a restore, unless
// dismissed once the vault has been replaced.
class RestoreRollback {
 public:
  // Holds references to the manager's own flags, so a guard must not outlive the manager; the
  // restore block keeps the manager alive through its "self".
  RestoreRollback(std::atomic<bool>& abort, bool wasAborted, std::atomic<bool>& migrating, bool wasMigrating)
      : abort_(abort), wasAborted_(wasAborted), migrating_(migrating), wasMigrating_(wasMigrating) {}
  // A copy would put everything back a second time, possibly after the vault had been replaced and
  // the first guard dismissed.
  RestoreRollback(const RestoreRollback&) = delete;
  RestoreRollback& operator=(const RestoreRollback&) = delete;
  ~RestoreRollback() {
    if (dismissed_) return;
    // The store resumes before the flags fall, so a merge check let in by the flags meets a store
    // that can write again.
    if (resumeStore_) resumeStore_();
    // A flag that was up before the restore stays up: if the process was already about to end
    // (wasAborted_ true), a failed restore must not start the merging again.
    if (!wasAborted_) abort_ = false;
    if (!wasMigrating_) migrating_ = false;
  }
  void setResumeStore(std::function<void()> resume) { resumeStore_ = std::move(resume); }
  void dismiss() { dismissed_ = true; }

 private:
  std::atomic<bool>& abort_;
  const bool wasAborted_;
  std::atomic<bool>& migrating_;
  const bool wasMigrating_;
  std::function<void()> resumeStore_;
  bool dismissed_ = false;
};

// On the main thread the block has finished when this returns; from another thread it has only
// been queued. Callers therefore put whatever depends on it inside the block.
void runOnMain(std::function<void()> block) {
  if (orv::isMainThread()) {
    block();
  } else {
    orv::DispatchQueue::main()->async(std::move(block));
  }
}

}  // namespace

// Accepts every number from local to cloudKit, so these two must stay the lowest and highest
// enumerators with no gap between them. Other numbers give nullopt instead of an enum value that
// no switch handles.
std::optional<VTSyncChannel> VTSyncChannelFromStored(std::int64_t stored) {
  if (stored < static_cast<std::int64_t>(VTSyncChannel::local) || stored > static_cast<std::int64_t>(VTSyncChannel::cloudKit))
    return std::nullopt;
  return static_cast<VTSyncChannel>(stored);
}

// nullopt means the settings hold a number outside the known channels. setup() then opens nothing
// and a restore fails for want of a path, rather than either falling back to the local vault.
std::optional<VTSyncChannel> VTSyncChannelFromDefaults() {
  return VTSyncChannelFromStored(VTUserDefaults::sharedDefaults()->syncChannel());
}

void VTSyncChannelSaveToDefaults(VTSyncChannel channel) {
  VTUserDefaults::sharedDefaults()->setSyncChannel(static_cast<std::int64_t>(channel));
}

// Gives a path whose vault folder came back in lower case its proper spelling again. With a folder
// named "Ab", "ab/x" becomes "Ab/x"; "Ab/x", "AB/x" and a bare "ab" without the slash come back
// unchanged.
std::string VTDataManagerDropboxPathRepair(const std::string& path) {
  std::string canonical = std::string(kVTDataManagerVaultFolderName) + "/";
  std::string lower = canonical;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (path.compare(0, lower.size(), lower) == 0) return canonical + path.substr(lower.size());
  return path;
}

// ---- Shared instance and settings

std::shared_ptr<VTDataManager> VTDataManager::sharedInstance() {
  {
    orv::LockGuard lock(gMutex);
    if (gShared) return gShared;
  }
  // One creation at a time; nobody sees the manager before init has run.
  static orv::Mutex creationMutex;
  // A second mutex is needed because init() itself locks gMutex to read the factory and, through
  // localStoragePath(), the application. The factory must not call sharedInstance(), since it runs
  // while this lock is held.
  orv::LockGuard creation(creationMutex);
  {
    // A thread that waited for the creation mutex finds the manager the other one made and takes
    // that.
    orv::LockGuard lock(gMutex);
    if (gShared) return gShared;
  }
  // init() is a separate step because weak_from_this() gives an empty pointer until the shared_ptr
  // exists; called in the constructor, the observers would never reach the manager.
  auto manager = std::make_shared<VTDataManager>();
  manager->init();
  orv::LockGuard lock(gMutex);
  gShared = manager;
  return manager;
}

// Takes the manager out of gShared first, so that the next sharedInstance() makes a new one, then
// stops the old one. The stop is spelled out because a queued block or a completion may still hold
// the old manager after this returns.
void VTDataManager::resetSharedInstanceForTesting() {
  std::shared_ptr<VTDataManager> manager;
  {
    orv::LockGuard lock(gMutex);
    manager.swap(gShared);
  }
  if (!manager) return;
  manager->abort_ = true;
  manager->waitUntilBackupsIdle();
  manager->observers_.clear();
  if (manager->mergeTimer_) manager->mergeTimer_->cancel();
  if (manager->backupTimer_) manager->backupTimer_->cancel();
  if (manager->firstBackupTimer_) manager->firstBackupTimer_->cancel();
}

// Must be set before the first sharedInstance() for init() to make the syncers. A factory set
// later serves only loadSyncerForChannel(), and only for channels that have no syncer yet.
void VTDataManager::setSyncerFactory(VTDataManagerSyncerFactory factory) {
  orv::LockGuard lock(gMutex);
  gFactory = std::move(factory);
}

void VTDataManager::setApplication(std::shared_ptr<VTDataManagerApplication> application) {
  orv::LockGuard lock(gMutex);
  gApplication = std::move(application);
}

// The logging default is made on first use, and again after setApplication() was given null, so
// callers need no null check. The returned pointer keeps the application alive while it is in use,
// even if another one is set meanwhile.
std::shared_ptr<VTDataManagerApplication> VTDataManager::application() {
  orv::LockGuard lock(gMutex);
  if (!gApplication) gApplication = std::make_shared<DefaultApplication>();
  return gApplication;
}

void VTDataManager::setWallClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  orv::LockGuard lock(gMutex);
  gWallClock = std::move(clock);
}

VTDataManager::VTDataManager() = default;

VTDataManager::~VTDataManager() {
  if (mergeTimer_) mergeTimer_->cancel();
  if (backupTimer_) backupTimer_->cancel();
  if (firstBackupTimer_) firstBackupTimer_->cancel();
}

// Asks for a syncer for each of the three cloud channels, not just the chosen one, because moving
// the vault needs the syncer of the target channel too.
void VTDataManager::init() {
  QN_log(kModule, "Init");
  VTDataManagerSyncerFactory factory;
  {
    orv::LockGuard lock(gMutex);
    factory = gFactory;
  }
  for (VTSyncChannel channel : {VTSyncChannel::iCloudDrive, VTSyncChannel::cloudKit, VTSyncChannel::dropbox}) {
    if (!factory) break;
    makeSyncer(channel, factory);
  }
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  auto& center = orv::NotificationCenter::defaultCenter();
  // The empty object filter lets notices from every syncer in; the handlers compare the sender
  // with the active one. The blocks hold the manager weakly, since the notification centre
  // outlives it.
  observers_.push_back(center.addObserver(kQNCloudSyncerDidUpdateContentNotification, {},
                                          [weak](const orv::Notification& n) {
                                            if (auto self = weak.lock()) self->cloudDidUpdate(n);
                                          }));
  observers_.push_back(center.addObserver(kQNCloudSyncerDidUpdateStateNotification, {},
                                          [weak](const orv::Notification& n) {
                                            if (auto self = weak.lock()) self->cloudStateDidUpdate(n);
                                          }));
  observers_.push_back(center.addObserver(kVTStoreDidRefuseDamagedCloudFileNotification, {},
                                          [weak](const orv::Notification& n) {
                                            if (auto self = weak.lock())
                                              self->damagedVaultFileFound(n.userInfo.get("vault").string(),
                                                                          n.userInfo.get("name").string());
                                          }));
  observers_.push_back(center.addObserver(kVTStoreDidSkipUnreadableMetadataBlocksNotification, {},
                                          [weak](const orv::Notification& n) {
                                            auto self = weak.lock();
                                            auto store = self ? self->currentStore() : nullptr;
                                            // Stores other than the open one can post this too, so
                                            // the sender's address must be that of the open store
                                            // before its vault is reported.
                                            if (store && n.object.get() == static_cast<void*>(store.get()))
                                              self->damagedVaultFileFound(store->databasePath(),
                                                                          VTVaultFormat::kMetadataFolderName);
                                          }));
}

// Makes and registers the syncer of a cloud channel. When the factory declines (null), the channel
// stays out of syncers_, and dbPathForChannel() falls back to the default folder for it.
std::shared_ptr<QNCloudSyncerBase> VTDataManager::makeSyncer(VTSyncChannel channel,
                                                          const VTDataManagerSyncerFactory& factory) {
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  VTDataManagerSyncerSetup setup;
  setup.channel = channel;
  setup.localPath = localStoragePath() + "/" + channelFolderName(channel);
  if (channel == VTSyncChannel::cloudKit) setup.recordZoneName = kVTDataManagerCloudKitZoneName;
  if (channel == VTSyncChannel::dropbox) {
    setup.pathRepair = VTDataManagerDropboxPathRepair;
    // Weak because the manager owns the syncer, which may keep this action; a strong pointer would
    // let the two hold each other alive.
    setup.authErrorAction = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->dropboxAuthErrorAction(text);
    };
  }
  auto syncer = factory(setup);
  if (!syncer) return nullptr;
  // A local path the factory has already chosen wins over the default one, and dbPathForChannel()
  // follows the syncer's path.
  if (syncer->localPath().empty()) syncer->setLocalPath(setup.localPath);
  // Called before the syncer enters syncers_, so other threads find it there only with its
  // settings complete.
  syncer->settingCompleted();
  orv::LockGuard lock(mutex_);
  syncers_[channel] = syncer;
  return syncer;
}

// Gives a channel its syncer after the start, for instance once a factory has been set. The local
// channel and unknown values answer null before makeSyncer() can be reached with them.
std::shared_ptr<QNCloudSyncerBase> VTDataManager::loadSyncerForChannel(VTSyncChannel channel) {
  if (auto existing = syncerForChannel(channel)) return existing;
  if (channel != VTSyncChannel::iCloudDrive && channel != VTSyncChannel::cloudKit && channel != VTSyncChannel::dropbox)
    return nullptr;
  VTDataManagerSyncerFactory factory;
  {
    orv::LockGuard lock(gMutex);
    factory = gFactory;
  }
  if (!factory) return nullptr;
  QN_log(kModule, "A syncer for channel %d, set up since the start", static_cast<int>(channel));
  return makeSyncer(channel, factory);
}

std::string VTDataManager::localStoragePath() { return application()->localStoragePath(); }

std::optional<VTSyncChannel> VTDataManager::currentChannel() { return VTSyncChannelFromDefaults(); }

// setup() and restoreWithArchive() must get the same folder for a channel, since the recovery at
// the next start works on what an interrupted restore left there.
std::string VTDataManager::stagingPathForChannel(VTSyncChannel channel) {
  // Beside the channel's folder in the local storage, on the same file system and outside every shadow
  // folder, so that no syncer uploads the half-unpacked archive.
  return localStoragePath() + "/.Restoring-" + std::to_string(static_cast<std::int64_t>(channel));
}

// Hands out a shared pointer copied under the lock, so the syncer stays alive for the caller even
// if another one becomes active right afterwards. currentStore() works the same way.
std::shared_ptr<QNCloudSyncerBase> VTDataManager::activeCloudSyncer() const {
  orv::LockGuard lock(mutex_);
  return activeSyncer_;
}

std::shared_ptr<VTStore> VTDataManager::currentStore() const {
  orv::LockGuard lock(mutex_);
  return currentStore_;
}

void VTDataManager::setCurrentStore(std::shared_ptr<VTStore> store) {
  orv::LockGuard lock(mutex_);
  currentStore_ = std::move(store);
}

void VTDataManager::setActiveSyncer(std::shared_ptr<QNCloudSyncerBase> syncer) {
  orv::LockGuard lock(mutex_);
  activeSyncer_ = std::move(syncer);
}

// ---- Vault location and syncers

std::optional<std::string> VTDataManager::dbPathForChannel(VTSyncChannel channel) {
  // A local vault sits directly in the storage folder, a cloud one inside its channel's folder.
  // Without a syncer, Dropbox gives the storage path plus "/Dropbox/" plus the vault folder's
  // name. The path is returned whether or not anything exists there.
  if (channel == VTSyncChannel::local) return localStoragePath() + "/" + kVTDataManagerVaultFolderName;
  const char* folder = channelFolderName(channel);
  if (!folder) return std::nullopt;
  auto syncer = syncerForChannel(channel);
  std::string base = syncer && !syncer->localPath().empty() ? syncer->localPath() : localStoragePath() + "/" + folder;
  return base + "/" + kVTDataManagerVaultFolderName;
}

bool VTDataManager::dbExistsForChannel(VTSyncChannel channel) {
  auto path = dbPathForChannel(channel);
  return path && exists(*path);
}

std::shared_ptr<QNCloudSyncerBase> VTDataManager::syncerForChannel(VTSyncChannel channel) {
  orv::LockGuard lock(mutex_);
  auto it = syncers_.find(channel);
  return it == syncers_.end() ? nullptr : it->second;
}

// Reads the channel from the settings, so a caller that changes it must save it first. An unknown
// stored channel leaves no active syncer and is logged as local.
void VTDataManager::resetupSyncer() {
  const std::optional<VTSyncChannel> channel = currentChannel();
  auto syncer = channel ? syncerForChannel(*channel) : nullptr;
  setActiveSyncer(syncer);
  switch (channel.value_or(VTSyncChannel::local)) {
    case VTSyncChannel::dropbox:
      QN_log(kModule, "Sync channel: Dropbox");
      if (syncer) syncer->settingCompleted();
      break;
    case VTSyncChannel::iCloudDrive: QN_log(kModule, "Sync channel: iCloud Drive"); break;
    case VTSyncChannel::cloudKit: QN_log(kModule, "Sync channel: CloudKit"); break;
    case VTSyncChannel::local: QN_log(kModule, "Sync channel: Local"); break;
  }
  // Comes after setActiveSyncer() because cloudDidUpdate() drops notices from a syncer that is not
  // the active one; updates arriving earlier would not lead to a merge.
  if (syncer) syncer->setAllowsAutoUpdate(true);
}

// Opens the vault the settings point at and leaves it loaded but still locked. The steps build on
// each other: syncer, recovery, existence, integrity, loading, and last the unlocker's handlers.
// It can block for as long as the first sync takes, and a later call replaces the open store.
void VTDataManager::setup() {
  if (!VTUserDefaults::sharedDefaults()->setupCompleted()) {
    QN_log(kModule, "setup: setupCompleted");
    return;
  }
  QN_log(kModule, "Setup");
  resetupSyncer();
  const std::optional<VTSyncChannel> channel = currentChannel();
  auto path = channel ? dbPathForChannel(*channel) : std::nullopt;
  if (!path) return;
  // A restore cut short puts the old vault back first.
  {
    // Must come before the existence check below, as an interrupted restore may have left nothing
    // at the vault's path. The lock keeps backups and restores out of the folder meanwhile.
    orv::LockGuard lock(backupMutex_);
    VTBackup::recoverInterruptedRestore(*path, stagingPathForChannel(*channel));
  }
  auto syncer = activeCloudSyncer();
  if (!exists(*path)) {
    QN_log(kModule, "DB doesn't exist, wait for syncer");
    // On a computer new to the vault the folder appears only once the syncer has fetched it, hence
    // the wait and the second look. Without a syncer the second look simply fails and nothing is
    // opened.
    if (syncer) syncer->waitUntilSyncCompleted();
    if (!exists(*path)) {
      QN_log(kModule, "Still not found, abort");
      return;
    }
  }
  bool valid = VTStore::verifyStoreIntegrityInPath(*path);
  if (!valid) {
    QN_log(kModule, "Vault data integrity verification failed!!");
    QN_log(kModule, "File tree: %s", QNDebuggerDirectoryListing(*path).c_str());
  } else {
    QN_log(kModule, "Vault data integrity verification completed");
  }
  // A failed check does not stop the loading; it only sets the flag that
  // repairWithCompletionHandler() clears again.
  dbNeedRepair_ = !valid;

  // The syncer is null for a local vault, so one driver class serves both kinds.
  auto store = VTStore::initWithPersistentStore(
      VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(*path, syncer));
  auto loaded = store->loadDatabaseWithError();
  QN_log(kModule, "loadDatabase error: %s", loaded ? "(null)" : loaded.error().localizedDescription.c_str());
  if (!loaded) {
    // Clears the store so that a second setup() whose load fails does not leave the previous vault
    // as the current one.
    setCurrentStore(nullptr);
    return;
  }
  setCurrentStore(store);

  auto unlocker = VTUnlocker::sharedInstance();
  // The unlocker is a shared instance, so its handlers below hold the manager weakly and do
  // nothing once it is gone.
  unlocker->setStore(store);
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  unlocker->setStoreDidUnlockedHandler([weak] {
    if (auto self = weak.lock()) self->mainStoreUnlockedOperations();
  });
  unlocker->setStoreDidLockedHandler([weak] {
    if (auto self = weak.lock())
      orv::NotificationCenter::defaultCenter().post(kVTDataManagerMainStoreLockedNotification, self);
  });
  setupCompleted_ = true;
}

// ---- Unlock follow-up, syncer notifications and merging

void VTDataManager::mainStoreUnlockedOperations() {
  // Reached from the unlocker's handler, perhaps on another thread, and directly from
  // useExistingStoreOnChannel(). Everything else happens on the main thread, where the timers and
  // flags belong.
  QN_log(kModule, "Main store unlocked");
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  runOnMain([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto store = self->currentStore();
    VTStoreState state = store ? store->state() : VTStoreStateNotLoaded;
    // The vault may have been locked again before this block got its turn; timers and an
    // "unlocked" notification would then be wrong.
    if (state != VTStoreStateUnlocked) {
      QN_log(kModule, "mainStoreUnlockedOperations called but state is %d", static_cast<int>(state));
      return;
    }
    // What other devices wrote while this one was locked was merged by the unlock itself, before anyone
    // hears of it, so the list is first shown complete; the check catches an "Index" replaced meanwhile, and
    // a syncer still at work has its merge when it is done.
    if (!self->abort_ && !self->migrating_) {
      // The check runs right now, so a merge still waiting for its 500 ms would only repeat it.
      if (self->mergeTimer_) self->mergeTimer_->cancel();
      // Cleared before the check, not after it: the check raises the flag again when the syncer is
      // still at work, and clearing it later would lose that merge.
      self->mergeDelayed_ = false;
      self->runMetadataMergeCheck(true);
      // The check may have found the vault's files gone or its index changed and asked for the
      // process to end. No backup is then planned and no window is told of an unlock.
      if (self->abort_) return;
    }
    // Each unlock replaces both timers. Without the cancelling, every lock and unlock would add
    // another repeating round of backups.
    if (self->backupTimer_) self->backupTimer_->cancel();
    self->backupTimer_ = orv::DispatchTimer::create(orv::DispatchQueue::main(), kBackupInterval, true, [weak] {
      if (auto manager = weak.lock()) manager->backupIfNecessary();
    });
    if (self->firstBackupTimer_) self->firstBackupTimer_->cancel();
    self->firstBackupTimer_ = orv::DispatchTimer::create(orv::DispatchQueue::main(), kFirstBackupDelay, false, [weak] {
      if (auto manager = weak.lock()) manager->backupIfNecessary();
    });
    orv::NotificationCenter::defaultCenter().post(kVTDataManagerMainStoreUnlockedNotification, self);
  });
}

void VTDataManager::cloudDidUpdate(const orv::Notification& notification) {
  auto syncer = activeCloudSyncer();
  if (!syncer || notification.object.get() != static_cast<void*>(syncer.get()) || migrating_) return;
  // Which files changed is not looked at here, so the whole image cache goes.
  VTImageCacheInvalidAllCache();
  if (syncer->state() == QNCloudSyncerStateSynced)
    scheduleMetadataMerge();
  else
    mergeDelayed_ = true;  // the merge follows the syncer's next "synced" (new content is never dropped)
}

// Picks up what had to wait for the syncer: first a merge held back in mergeDelayed_, then a
// backup put off by storeToBackUp().
void VTDataManager::cloudStateDidUpdate(const orv::Notification& notification) {
  auto syncer = activeCloudSyncer();
  if (!syncer || notification.object.get() != static_cast<void*>(syncer.get())) return;
  std::int32_t state = syncer->state();
  QN_log(kModule, "cloudStateDidUpdate: %d", state);
  if (migrating_ || state != QNCloudSyncerStateSynced) return;
  // The flags and the merge timer belong to the main thread; the notification may come from the syncer's
  // queue.
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  runOnMain([weak] {
    auto self = weak.lock();
    // Asked again because a move or a restore may have begun between the notification and this
    // block.
    if (!self || self->migrating_) return;
    if (self->mergeDelayed_) self->scheduleMetadataMerge();
    // exchange() takes the request once, so two "synced" notices in a row start only one backup.
    if (self->shouldTryBackupAfterSyncing_.exchange(false)) self->backupIfNecessary();
  });
}

// A local vault has no syncer and counts as completely synced, so its merges and backups never
// wait.
bool VTDataManager::isStoreSyncCompleted() {
  auto syncer = activeCloudSyncer();
  return !syncer || syncer->state() == QNCloudSyncerStateSynced;
}

// Restarts the 500 ms delay on every call. The flags are tested here, again on the main thread and
// once more by the check itself, since a restore or a move can begin at any point in between.
void VTDataManager::scheduleMetadataMerge() {
  if (abort_ || migrating_) return;
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  runOnMain([weak] {
    auto self = weak.lock();
    if (!self || self->abort_ || self->migrating_) return;
    // From here on the timer stands for the waiting merge, so the next "synced" notice need not
    // schedule it a second time.
    self->mergeDelayed_ = false;
    QN_log(kModule, "scheduleMetadataMerge");
    if (self->mergeTimer_) self->mergeTimer_->cancel();
    self->mergeTimer_ = orv::DispatchTimer::create(orv::DispatchQueue::main(), kMergeDelay, false, [weak] {
      if (auto manager = weak.lock()) manager->runMetadataMergeCheck();
    });
  });
}

// Makes sure the vault on disk is still the one in memory before anything is merged. The first two
// tests also apply to a locked store; only the merge needs it unlocked.
void VTDataManager::runMetadataMergeCheck(bool afterUnlock) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  if (abort_ || migrating_) return;
  auto store = currentStore();
  bool synced = isStoreSyncCompleted();
  if (synced && store) {
    // Asked only when synced, because while the syncer works files may be absent for a moment, and
    // that must not end the application.
    if (!store->isStoreFilesExist()) {
      QN_log(kModule, "Store files doen't exist now");
      terminateWithMessage(kVTDataManagerMessageFilesDeleted);
      return;
    }
    // The store works with the "Index" it loaded. Other bytes on disk mean that the two no longer
    // belong together, so the process ends with a message instead of merging.
    if (store->inMemoryIndexData() != store->indexDataFromDisk()) {
      QN_log(kModule, "Index file did change");
      // The same vault under another master password says so: that password opens it from now on.
      terminateWithMessage(store->indexOnDiskChangedOnlyThePassword() ? kVTDataManagerMessagePasswordChanged
                                                                       : kVTDataManagerMessageIndexChanged);
      return;
    }
  }
  VTStoreState state = store ? store->state() : VTStoreStateNotLoaded;
  if (synced && state == VTStoreStateUnlocked) {
    // The unlock merged every block newer than "Trunk" (the older ones are in it), so a merge of all 64
    // blocks would find nothing; only a vault whose "Index" lacks the all-metadata flag still has its merge,
    // which upgrades it.
    const std::optional<orv::Bytes> index = afterUnlock ? store->inMemoryIndexData() : std::nullopt;
    // A check from the timer always merges. After an unlock the merge is skipped when the index
    // carries the all-metadata flag, and runs when the flag is absent or there is no index data in
    // memory.
    if (!afterUnlock || !index || !VTVaultFormat::parseIndex(*index).allMetadata) store->metadataIsReadyToMerge();
    tellOfEditsOnTwoComputers(store);
    return;
  }
  // Two events bring the merge back: the syncer's next "synced" notice if it was still at work, or
  // the check that follows the next unlock if the store was locked.
  mergeDelayed_ = true;
  QN_log(kModule, "Delay metadata merge: %d %d", synced ? 1 : 0, static_cast<int>(state));
}

void VTDataManager::tellOfEditsOnTwoComputers(const std::shared_ptr<VTStore>& store) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  const std::vector<std::string> titles = store->takeTitlesEditedOnTwoDevices();
  if (titles.empty()) return;
  QN_log(kModule, "%zu records were changed on two computers at once", titles.size());
  std::string message;
  // Titles A and B give “A”, “B” followed by " were " and the constant text; a single title takes
  // " was ".
  for (const auto& title : titles) message += (message.empty() ? "\u201C" : ", \u201C") + title + "\u201D";
  message += std::string(titles.size() == 1 ? " was " : " were ") + kVTDataManagerMessageEditedOnTwoComputers;
  // Queued rather than run here, so the merge check and the rest of the unlock steps finish before
  // a modal alert can hold up the main thread.
  orv::DispatchQueue::main()->async([message] { application()->runModalAlert(message); });
}

// May be called from any thread. abort_ goes up at once, not in the queued block, so no merge
// starts between the decision and the alert.
void VTDataManager::terminateWithMessage(const std::string& message) {
  abort_ = true;
  orv::DispatchQueue::main()->async([message] {
    auto app = application();
    app->showMainWindow();
    app->runModalAlert(message);
    app->terminate();
  });
}

void VTDataManager::damagedVaultFileFound(const std::string& vault, const std::string& name) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  auto store = currentStore();
  // The insert stands last on purpose: a name counts as told only when the vault is the open one
  // and nothing has been aborted. Each file name is told once in the manager's life, however often
  // the notice comes.
  if (abort_ || !store || store->databasePath() != vault || !damagedFilesTold_.insert(name).second) return;
  std::string message = kVTDataManagerMessageDamagedFile;
  // The message constant must contain "%@"; without it find() gives npos and replace() throws.
  message.replace(message.find("%@"), 2, name);
  orv::DispatchQueue::main()->async([message] { application()->runModalAlert(message); });
}

// The completion gets an error when nothing was changed, a warning alone when the password changed
// but the automatic-unlock key was not stored, and neither when all went well. It runs inside the
// store's dispatched block, except with no vault open, when it is called at once.
void VTDataManager::changeMainStoreMasterPassword(const orv::SecretString& password,
                                                  PasswordChangeBlock completionHandler) {
  auto store = currentStore();
  if (!store) {
    if (completionHandler) completionHandler(orv::simpleError(kVTDataManagerErrorNoVaultOpen), std::nullopt);
    return;
  }
  // The store still holds the descriptor from before the restore, which need not open the restored vault.
  const bool restored = vaultRestored_.load();
  // The block may run after the caller's reference has gone, so it takes its own copy of the
  // password.
  orv::SecretString copy = password;
  store->asyncDispatch([store, copy, restored, completionHandler] {
    if (restored) {
      QN_log(kModule, "Master password not changed: the vault was restored under the open store");
      if (completionHandler)
        completionHandler(orv::simpleError(kVTDataManagerErrorRestoredAwaitingRelaunch), std::nullopt);
      return;
    }
    auto key = store->changeMasterPassword(copy.view());
    if (!key) {
      QN_log(kModule, "Failed to change the master password: %s", key.error().localizedDescription.c_str());
      if (completionHandler) completionHandler(key.error(), std::nullopt);
      return;
    }
    // The vault is sealed under the new password already: a key not stored leaves the change standing, and
    // the caller hears that the automatic unlock must be set up again.
    std::optional<std::string> warning;
    if (VTSensitiveSettings::sharedSettings()->autoUnlock())
      if (auto saved = VTUnlocker::sharedInstance()->saveAutoUnlockKey(*key); !saved)
        warning = std::string(kVTDataManagerWarningAutoUnlockNotSaved) + " (" + saved.error().localizedDescription + ")";
    if (completionHandler) completionHandler(std::nullopt, warning);
  });
}

// Without a syncer the completion runs at once, inside this call; with one it comes later on the
// main queue. Callers must cope with both orders and must not hold a lock the completion needs.
// The completion is called unchecked, so it has to be set.
void VTDataManager::_forceSyncWithSyncer(const std::shared_ptr<QNCloudSyncerBase>& syncer,
                                         ErrorBlock completionHandler) {
  if (!syncer) {
    completionHandler(std::nullopt);
    return;
  }
  syncer->forceSyncWithCompletion([completionHandler](const std::optional<orv::Error>& error) {
    orv::DispatchQueue::main()->async([completionHandler, error] { completionHandler(error); });
  });
}

// The counterpart for uploads, with the same two ways of answering, so callers can chain both
// steps without asking whether the channel syncs at all.
void VTDataManager::_waitSyncerUploading(const std::shared_ptr<QNCloudSyncerBase>& syncer,
                                         ErrorBlock completionHandler) {
  if (!syncer) {
    completionHandler(std::nullopt);
    return;
  }
  syncer->waitUntilUploadingCompleted([completionHandler](const std::optional<orv::Error>& error) {
    orv::DispatchQueue::main()->async([completionHandler, error] { completionHandler(error); });
  });
}

void VTDataManager::dropboxAuthErrorAction(const std::string& errorText) {
  auto dropbox = syncerForChannel(VTSyncChannel::dropbox);
  // An authorisation error of a Dropbox syncer that is not in use does not concern the open vault
  // and must not end the process.
  if (!dropbox || dropbox != activeCloudSyncer()) return;
  QN_log(kModule, "Dropbox encounter auth error: %s", errorText.c_str());
  // With the mark cleared, setup() returns early at the next start instead of opening the vault on
  // a channel that has lost its access.
  VTUserDefaults::sharedDefaults()->setSetupCompleted(false);
  terminateWithMessage(
      "The access permission to Dropbox has been revoked. Please relaunch Orvalo and set up the sync again. "
      "(Error: " +
      errorText + ")");
}

// ---- Backups

std::string VTDataManager::backupDirectoryPath() {
  std::string path = QNStorageHelper::applicationSupportDirectoryPath() + "/Backups";
  QNStorageHelper::mkdirIfNecessary(path);
  return path;
}

std::string VTDataManager::filenameWithDate(std::chrono::system_clock::time_point date) {
  return VTBackup::filenameWithDate(date);
}

std::string VTDataManager::backupFileFullnameWithDate(std::chrono::system_clock::time_point date,
                                                      const std::string& label) {
  return backupDirectoryPath() + "/" + filenameWithDate(date) + "-" + label + "." + kVTBackupExtension;
}

// Runs a block in the background and counts it for waitUntilBackupsIdle(). The count rises before
// the block is queued, so a waiter cannot overlook work that has not started. The strong "self"
// keeps the manager alive until the block is done.
void VTDataManager::runOnGlobalQueue(std::function<void()> block) {
  {
    orv::LockGuard lock(pendingMutex_);
    ++pendingBackgroundWork_;
  }
  auto self = shared_from_this();
  orv::DispatchQueue::global()->async([self, block = std::move(block)] {
    block();
    orv::LockGuard lock(self->pendingMutex_);
    --self->pendingBackgroundWork_;
    self->pendingChanged_.notify_all();
  });
}

// Must not be called from a block given to runOnGlobalQueue(): that block is itself counted, so
// the count could never reach zero.
void VTDataManager::waitUntilBackupsIdle() {
  orv::UniqueLock lock(pendingMutex_);
  pendingChanged_.wait(lock.native(), [this]() REQUIRES(pendingMutex_) { return pendingBackgroundWork_ == 0; });
}

orv::Result<void> VTDataManager::zipFolder(const std::string& folder, const std::string& archive) {
  return VTBackup::zipFolder(folder, archive);
}

// One automatic round: removes the archives the retention pass names, then writes today's backup
// if there is none yet. It is called from timers on the main thread, so the file work goes to the
// background.
void VTDataManager::backupIfNecessary() {
  if (!VTUserDefaults::sharedDefaults()->autoBackup()) return;
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  runOnGlobalQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Held from the listing to the end of the writing. Otherwise two rounds could both find no
    // backup for today and both write one.
    orv::LockGuard lock(self->backupMutex_);
    std::string folder = self->backupDirectoryPath();
    auto names = QN_subpathsOfDirectoryAtPathByShallowSearch(folder);
    // A folder that cannot be read is treated as an empty one, so nothing is removed on the
    // strength of a failed listing.
    auto pass = VTBackup::retentionPass(names.ok() ? names.value() : std::vector<std::string>(), wallNow());
    for (const auto& name : pass.toRemove) {
      QN_log(kModule, "Remove backup: %s", name.c_str());
      std::error_code ec;
      // A removal that fails is passed over; the file is still in the folder when the next round
      // lists it.
      fs::remove(fs::path(folder) / name, ec);
    }
    if (pass.backupOfTodayExists) {
      QN_log(kModule, "Backup already created today");
      return;
    }
    // A failed automatic backup is kept for the backup list to show; the next start or day tries again.
    auto store = self->storeToBackUp(false);
    // No store here is not a failure: either the syncer is at work and the round is repeated
    // later, or no vault is open. An error kept from an earlier round stays as it is.
    if (!store) return;
    auto written = self->writeBackup(store, kVTBackupLabelRegular);
    // lastAutomaticBackupError() may read the value from another thread. A successful round clears
    // an older error.
    orv::LockGuard guard(self->mutex_);
    if (written.ok())
      self->automaticBackupError_.reset();
    else
      self->automaticBackupError_ = written.error();
  });
}

std::optional<orv::Error> VTDataManager::lastAutomaticBackupError() const {
  orv::LockGuard lock(mutex_);
  return automaticBackupError_;
}

// Does not wait for the syncer (force is true) and zips on the calling thread, so it returns only
// when the archive is written or has failed. changeSyncChannelTo() depends on this to have its
// copy before it goes on.
orv::Result<std::string> VTDataManager::backupNowWithLabel(const std::string& label) {
  auto store = storeToBackUp(true);
  if (!store) return orv::simpleError("No vault is open");
  orv::LockGuard lock(backupMutex_);
  return writeBackup(store, label);
}

// Drops the reason for a failure. Without force, nullopt can also mean that the syncer is busy;
// what follows later is then an automatic backup, not one with this label.
std::optional<std::string> VTDataManager::createNewBackup(bool force, const std::string& label) {
  auto store = storeToBackUp(force);
  if (!store) return std::nullopt;
  orv::LockGuard lock(backupMutex_);
  auto path = writeBackup(store, label);
  if (!path.ok()) return std::nullopt;
  return std::move(path).value();
}

std::shared_ptr<VTStore> VTDataManager::storeToBackUp(bool force) {
  if (!force && !isStoreSyncCompleted()) {
    QN_log(kModule, "Store is syncing, delay backup");
    std::weak_ptr<VTDataManager> weak = weak_from_this();
    // Set on the main thread, where cloudStateDidUpdate() takes the request once the syncer
    // reports "synced".
    orv::DispatchQueue::main()->async([weak] {
      if (auto self = weak.lock()) self->shouldTryBackupAfterSyncing_ = true;
    });
    return nullptr;
  }
  auto store = currentStore();
  if (!store) QN_log(kModule, "No vault to back up");
  return store;
}

// The caller must hold backupMutex_, as the three callers do. The archive is made from the vault
// folder on disk.
orv::Result<std::string> VTDataManager::writeBackup(const std::shared_ptr<VTStore>& store, const std::string& label) {
  std::string path = backupFileFullnameWithDate(wallNow(), label);
  QN_log(kModule, "Start create new backup: %s", path.c_str());
  auto start = std::chrono::steady_clock::now();
  auto zipped = zipFolder(store->databasePath(), path);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  QN_log(kModule, "Backup completed in %.0f ms", ms);
  if (!zipped.ok()) {
    QN_log(kModule, "Backup failed: %s", zipped.error().localizedDescription.c_str());
    return zipped.error();
  }
  return path;
}

std::vector<VTBackupArchive> VTDataManager::allBackupArchives() {
  std::string folder = backupDirectoryPath();
  std::vector<VTBackupArchive> archives;
  auto names = QN_subpathsOfDirectoryAtPathByShallowSearch(folder);
  if (!names.ok()) return archives;
  for (const auto& name : names.value()) {
    // Files whose names do not make an archive are left out of the list instead of failing it.
    if (auto archive = VTBackupArchive::archiveWithPath(folder + "/" + name)) archives.push_back(*archive);
  }
  // Newest first; archives with equal dates keep the order of the folder listing.
  std::stable_sort(archives.begin(), archives.end(),
                   [](const VTBackupArchive& a, const VTBackupArchive& b) { return a.date() > b.date(); });
  return archives;
}

// Replaces the vault folder under the open store. An error to the completion means that the vault
// is unchanged and work goes on; an upload error alone means that it was replaced but not fully
// uploaded. After success abort_, migrating_ and the store's write pause stay in force, since the
// store still holds the records from before.
void VTDataManager::restoreWithArchive(const VTBackupArchive& archive, RestoreCompletion completionHandler) {
  QN_log(kModule, "Restore backup: %s", archive.fullPath().c_str());
  // exchange() raises the flag at once and keeps its earlier value, which the rollback needs to
  // tell its own change from one that was there before.
  const bool wasAborted = abort_.exchange(true);
  const bool wasMigrating = migrating_.exchange(true);
  // Only the main thread may touch the timer. From another thread it is left to fire, and its
  // check returns at once because abort_ is up.
  if (mergeTimer_ && orv::isMainThread()) mergeTimer_->cancel();
  std::weak_ptr<VTDataManager> weak = weak_from_this();
  std::string archivePath = archive.fullPath();
  runOnGlobalQueue([weak, archivePath, completionHandler, wasAborted, wasMigrating] {
    auto self = weak.lock();
    if (!self) return;
    orv::LockGuard lock(self->backupMutex_);
    auto finish = [completionHandler](const std::optional<orv::Error>& error,
                                      const std::optional<orv::Error>& uploadError = std::nullopt) {
      orv::DispatchQueue::main()->async([completionHandler, error, uploadError] {
        if (completionHandler) completionHandler(error, uploadError);
      });
    };
    std::string path;
    // Every way out before the vault is replaced leaves the manager and the store as they were (the guard
    // puts them back), and only then tells the caller.
    std::optional<orv::Error> failure = [&]() -> std::optional<orv::Error> {
      // Lives in the inner lambda so that its destructor has run before finish() queues the
      // answer; the caller then finds the flags and the store already back in place.
      RestoreRollback rollback(self->abort_, wasAborted, self->migrating_, wasMigrating);
      const std::optional<VTSyncChannel> channel = self->currentChannel();
      auto vaultPath = channel ? self->dbPathForChannel(*channel) : std::nullopt;
      if (!vaultPath) return orv::simpleError("No vault path for the current sync channel");
      path = *vaultPath;
      // The open store stops writing before its folder is replaced: what it holds goes into the
      // "BeforeRestore" backup first, and nothing it holds (a pending trunk save, a late change) may land in
      // the restored vault afterwards.
      auto store = self->currentStore();
      // A store on another folder is not affected by the replacement and keeps writing.
      if (store && store->databasePath() != path) store = nullptr;
      auto driver = store ? std::dynamic_pointer_cast<VTPersistentStoreDriverFilesystem>(store->driver()) : nullptr;
      bool wasReadonly = false, wasPreventing = false, driverWasReadonly = false;
      if (store) {
        // Waits for work already running in the store, so the trunk is saved and the writing
        // stopped in one step. The save must come first, while writing is still allowed.
        store->syncDispatch([&] {
          wasReadonly = store->readonly();
          wasPreventing = store->preventWriting();
          store->saveTrunkIfNecessary();
          store->setReadonly(true);
          store->setPreventWriting(true);
        });
        if (driver) driverWasReadonly = driver->readonly();
        // The driver is closed as well as the store, so a write that gets past the store's own
        // flags still stops before the folder.
        if (driver) driver->setReadonly(true);
        // After a restore that changed nothing, the store writes again as before.
        rollback.setResumeStore([store, driver, wasReadonly, wasPreventing, driverWasReadonly] {
          // The driver opens first, since lifting the store's pause can write the blocks held back
          // meanwhile, and these need a driver that accepts them.
          if (driver) driver->setReadonly(driverWasReadonly);
          store->syncDispatch([&] {
            store->setReadonly(wasReadonly);
            store->setPreventWriting(wasPreventing);
          });
        });
      }
      // Without a copy of the vault it would replace, the restore does not start.
      if (exists(path)) {
        std::string before = self->backupFileFullnameWithDate(wallNow(), kVTBackupLabelBeforeRestore);
        QN_log(kModule, "Start create new backup: %s", before.c_str());
        if (auto zipped = VTBackup::zipFolder(path, before); !zipped.ok()) {
          QN_log(kModule, "Restore stopped, no backup of the vault: %s", zipped.error().localizedDescription.c_str());
          return zipped.error();
        }
      }
      auto result = VTBackup::replaceVaultWithArchive(archivePath, path, self->stagingPathForChannel(*channel));
      if (result.error) {
        // Nothing changed: the manager and the store go on as before.
        QN_log(kModule, "Restore failed, the vault is left as it was: %s", result.error->localizedDescription.c_str());
        return result.error;
      }
      // The new vault is in place from here on, so the old store must not write again; leaving
      // without this call would resume it.
      rollback.dismiss();
      // changeMainStoreMasterPassword() refuses its work while this is set, and
      // changeSyncChannelTo() moves the folder as it stands on disk.
      self->vaultRestored_ = true;
      if (!result.integrityVerified) QN_log(kModule, "Vault verification failed after backup restore!!");
      return std::nullopt;
    }();
    if (failure) {
      finish(failure);
      return;
    }
    auto syncer = self->activeCloudSyncer();
    if (!syncer) {
      QN_log(kModule, "Restore completed");
      finish(std::nullopt);
      return;
    }
    syncer->uploadChangesInFile(path);
    syncer->waitUntilUploadingCompleted([finish](const std::optional<orv::Error>& error) {
      QN_log(kModule, "Restore completed");
      if (error) QN_log(kModule, "Error occurred while uploading: %s", error->localizedDescription.c_str());
      finish(std::nullopt, error);
    });
  });
}

// ---- Moving the vault between channels

void VTDataManager::changeSyncChannelTo(VTSyncChannel channel, ErrorBlock completionHandler) {
  // Copies the vault to the target channel, waits for its upload, checks the copy and only then
  // switches over. Until that point the settings and the store's driver name the old folder, so a
  // failed step leaves the old vault in use. Once writing is paused, every way out goes through
  // "finish", which lifts the pause.
  const std::optional<VTSyncChannel> oldChannel = currentChannel();
  QN_log(kModule, "Change sync channel from %d to %d", oldChannel ? static_cast<int>(*oldChannel) : 0,
         static_cast<int>(channel));
  auto store = currentStore();
  QNAssert(store && store->state() == VTStoreStateUnlocked);
  if (!store) {
    completionHandler(orv::simpleError("No vault is open"));
    return;
  }
  if (channel == oldChannel) {
    // The steps below would zip and remove the vault at the target, which is the vault itself.
    QN_log(kModule, "Migration completed with error: (null)");
    orv::DispatchQueue::main()->async([completionHandler] { completionHandler(std::nullopt); });
    return;
  }
  auto self = shared_from_this();
  // After a restore the open store still holds the records from before it, paused until the relaunch: the
  // move takes the restored folder as it is on disk and the store stays paused, so that nothing it holds
  // reaches the restored vault in its new place.
  const bool storeHeldBack = vaultRestored_.load();
  if (storeHeldBack) QN_log(kModule, "The vault was restored under the open store: moving it as it is on disk");
  // Keeps merges triggered by either syncer out while files are copied. The write pause that
  // follows keeps the source folder still.
  migrating_ = true;
  store->setPreventWriting(true);

  auto finish = [self, store, storeHeldBack, completionHandler](const std::optional<orv::Error>& error) {
    QN_log(kModule, "Migration completed with error: %s", describe(error).c_str());
    // After a restore migrating_ was already up and has to stay up; in the ordinary case this
    // lowers it.
    self->migrating_ = storeHeldBack;
    // Writing resumes: the blocks held back meanwhile are written (through the new driver after a
    // successful move), and the trunk follows.
    if (!storeHeldBack) {
      store->setPreventWriting(false);
      store->syncDispatch([&] { store->saveTrunkIfNecessary(); });
    }
    orv::DispatchQueue::main()->async([completionHandler, error] { completionHandler(error); });
  };

  // Without a copy of the vault it would move, the change does not start.
  if (auto backup = backupNowWithLabel(kVTBackupLabelBeforeChangeSync); !backup.ok()) return finish(backup.error());
  // Taken before the switch, because activeCloudSyncer() names the new syncer by the time the old
  // folder is removed.
  auto oldSyncer = activeCloudSyncer();
  _forceSyncWithSyncer(oldSyncer, [self, store, oldSyncer, channel, storeHeldBack,
                                   finish](const std::optional<orv::Error>& error) {
    if (error) return finish(error);
    // What the force sync brought in is merged now; the pause is lifted for the merge only, since
    // everything written before the copy below moves with the vault.
    if (!storeHeldBack) {
      store->setPreventWriting(false);
      store->metadataIsReadyToMerge();
      store->syncDispatch([&] { store->saveTrunkIfNecessary(); });
      store->setPreventWriting(true);
    }

    std::string oldPath = store->databasePath();
    QN_log(kModule, "File tree before migrating");
    QN_log(kModule, "%s", QNDebuggerDirectoryListing(oldPath).c_str());
    // A vault that fails the check stays where it is, so damage is not carried over to the new
    // channel.
    if (!VTStore::verifyStoreIntegrityInPath(oldPath)) return finish(orv::simpleError(kVTDataManagerErrorVerifyBefore));

    auto newPath = self->dbPathForChannel(channel);
    if (!newPath) return finish(orv::simpleError("No vault path for the sync channel"));
    auto newSyncer = self->syncerForChannel(channel);
    QN_log(kModule, "Syncer %s -> %s", oldSyncer ? oldSyncer->className().c_str() : "(null)",
           newSyncer ? newSyncer->className().c_str() : "(null)");
    // The target is synced first so that a vault already in that channel's cloud is on disk, where
    // the next step can archive it before clearing the place.
    self->_forceSyncWithSyncer(newSyncer, [self, store, oldSyncer, newSyncer, channel, oldPath, newPath = *newPath,
                                           storeHeldBack, finish](const std::optional<orv::Error>& newSyncError) {
      if (newSyncError) return finish(newSyncError);
      std::error_code ec;
      if (exists(newPath)) {
        std::string parent = fs::path(newPath).parent_path().string();
        // The archive lies beside the vault folder, not inside it, so that removing the folder
        // leaves it alone and the new channel's syncer can upload it.
        std::string archive = parent + "/" + filenameWithDateAndTime(wallNow()) + "." + kVTBackupExtension;
        if (!VTBackup::zipFolder(newPath, archive).ok()) return finish(orv::simpleError(kVTDataManagerErrorBackupExisting));
        if (newSyncer) newSyncer->uploadChangesInFile(archive);
        fs::remove_all(newPath, ec);
        if (ec || exists(newPath)) return finish(orv::simpleError(kVTDataManagerErrorDeleteExisting));
      }
      // A failure here is not examined on its own: copying into a folder that does not exist fails
      // too and sets ec again.
      fs::create_directories(fs::path(newPath).parent_path(), ec);
      fs::copy(oldPath, newPath, fs::copy_options::recursive, ec);
      if (ec) return finish(orv::Error("NSCocoaErrorDomain", ec.value(), ec.message()));
      if (newSyncer) newSyncer->uploadChangesInFile(newPath);
      QN_log(kModule, "Wait syncer uploading...");
      // The old folder is given up only after this wait. Removing it sooner could leave the cloud
      // without a complete vault if the upload failed.
      self->_waitSyncerUploading(newSyncer, [self, store, oldSyncer, newSyncer, channel, oldPath, newPath,
                                             storeHeldBack, finish](const std::optional<orv::Error>& uploadError) {
        if (uploadError) return finish(uploadError);
        QN_log(kModule, "File tree after migrating");
        QN_log(kModule, "%s", QNDebuggerDirectoryListing(newPath).c_str());
        if (!VTStore::verifyStoreIntegrityInPath(newPath))
          return finish(orv::simpleError(kVTDataManagerErrorVerifyAfter));
        if (oldSyncer) oldSyncer->removeFile(oldPath);
        self->setActiveSyncer(newSyncer);
        // Saved before resetupSyncer(), which reads the channel back from the settings and would
        // otherwise make the old syncer active again.
        VTSyncChannelSaveToDefaults(channel);
        auto driver = VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(newPath, newSyncer);
        // Part of the pause after a restore sits in the driver, and the new driver starts without
        // it, so it must be closed before the store receives it.
        if (storeHeldBack) driver->setReadonly(true);
        store->setDriver(driver);
        self->resetupSyncer();
        finish(std::nullopt);
      });
    });
  });
}

// ---- Creating, adopting, reading

void VTDataManager::createMainStoreWithPassword(const orv::SecretString& password, VTSyncChannel channel,
                                                CreateCompletion completionHandler) {
  // Makes a new vault in the channel: sync, archive and clear what is there, create, sync again,
  // then open it the way a normal start does. The key is handed over only at the very end; each
  // failed step reports an error without one.
  QN_log(kModule, "createMainStore in channel: %d", static_cast<int>(channel));
  VTSyncChannelSaveToDefaults(channel);
  resetupSyncer();
  auto self = shared_from_this();
  auto syncer = activeCloudSyncer();
  orv::SecretString secret = password;
  _forceSyncWithSyncer(syncer, [self, syncer, channel, secret,
                                completionHandler](const std::optional<orv::Error>& error) {
    if (error) return completionHandler(error, std::nullopt);
    auto path = self->dbPathForChannel(channel);
    if (!path) return completionHandler(orv::simpleError("No vault path for the sync channel"), std::nullopt);
    if (exists(*path)) {
      // Goes to the application's backup folder. If the archive cannot be written, the existing
      // vault is not removed and nothing is created.
      std::string archive = self->backupFileFullnameWithDate(wallNow(), kVTBackupLabelOverwriteSync);
      if (!VTBackup::zipFolder(*path, archive).ok())
        return completionHandler(orv::simpleError(kVTDataManagerErrorBackupExisting), std::nullopt);
      std::error_code ec;
      fs::remove_all(*path, ec);
      if (ec || exists(*path))
        return completionHandler(orv::simpleError(kVTDataManagerErrorDeleteExisting), std::nullopt);
    }
    auto store = VTStore::initWithPersistentStore(
        VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(*path, syncer));
    // Lets the rest of the manager see the new store while it is being made; setup() replaces it
    // further down.
    self->setCurrentStore(store);
    store->asyncDispatch([self, store, syncer, secret, completionHandler] {
      auto key = store->createNewDatabaseWithError(secret.view(), orv::newUUIDString());
      if (!key) return completionHandler(key.error(), std::nullopt);
      orv::SecretBytes passwordKey = *key;
      self->_forceSyncWithSyncer(syncer, [self, passwordKey,
                                          completionHandler](const std::optional<orv::Error>& syncError) {
        if (syncError) return completionHandler(syncError, std::nullopt);
        // Set only after the new vault has been synced, so a failure before this point does not
        // make the next start open it. It must precede setup(), which does nothing without it.
        VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
        self->setup();
        // setup() has loaded a fresh store that is still locked, so the key from the creation
        // opens it, and the store is asked for again below.
        VTUnlocker::sharedInstance()->unlockMainStoreWithKey(passwordKey);
        auto opened = self->currentStore();
        QNAssert(opened && opened->state() == VTStoreStateUnlocked);
        completionHandler(std::nullopt, passwordKey);
      });
    });
  });
}

// Adopts a vault already in the channel, with a key the caller holds. There is no completion:
// after a failure the method just returns, and the caller has to look at the current store's
// state.
void VTDataManager::useExistingStoreOnChannel(VTSyncChannel channel, const orv::SecretBytes& key) {
  VTSyncChannelSaveToDefaults(channel);
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  setup();
  auto store = currentStore();
  if (!store) return;
  bool unlocked = false;
  // Writes to a local variable by reference, so this relies on the unlock answering before it
  // returns.
  store->unlockWithMasterKey(key, [&](bool success, const std::optional<orv::Error>&) { unlocked = success; });
  if (!unlocked) return;
  if (VTSensitiveSettings::sharedSettings()->autoUnlock())
    (void)VTUnlocker::sharedInstance()->saveAutoUnlockKey(key);  // logged by the unlocker; the vault is open
  // The unlock went straight to the store, so the follow-up is started from here.
  mainStoreUnlockedOperations();
}

void VTDataManager::extractDBUUIDForChannel(VTSyncChannel channel, const orv::SecretString& password,
                                            ExtractCompletion completionHandler) {
  auto path = dbPathForChannel(channel);
  // A separate store on a driver without a syncer: trying a password this way touches neither the
  // open vault nor the unlocker.
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path.value_or("")));
  if (!path) {
    completionHandler(std::nullopt, std::nullopt, orv::simpleError("No vault"));
    return;
  }
  if (auto loaded = store->loadDatabaseWithError(); !loaded) {
    completionHandler(std::nullopt, std::nullopt, loaded.error());
    return;
  }
  store->unlockWithMasterPassword(
      password,
      [store, completionHandler](bool success, const std::optional<orv::Error>& unlockError,
                                 const std::optional<orv::SecretBytes>& key) {
        if (unlockError) return completionHandler(std::nullopt, std::nullopt, unlockError);
        // A refused password comes back without an error. The three answers are an error alone, a
        // key value without an identifier when the unlock did not succeed, and the identifier with
        // the key when it did.
        if (!success) return completionHandler(std::nullopt, key, std::nullopt);
        auto descriptor = store->descriptor();
        completionHandler(descriptor ? descriptor->databaseUUID() : std::nullopt, key, std::nullopt);
      });
}

// Syncs first, so that the rebuilding starts from the newest files, then rebuilds the metadata
// blocks from the trunk and waits for their upload. A failed upload leaves dbNeedRepair_ as it
// was, so the need for a repair is still reported.
void VTDataManager::repairWithCompletionHandler(ErrorBlock completionHandler) {
  QN_log(kModule, "Repair vault");
  auto self = shared_from_this();
  auto syncer = activeCloudSyncer();
  _forceSyncWithSyncer(syncer, [self, syncer, completionHandler](const std::optional<orv::Error>& error) {
    if (error) return completionHandler(error);
    if (auto store = self->currentStore()) store->rebuildAllMetadataFromTrunk();
    self->_waitSyncerUploading(syncer, [self, completionHandler](const std::optional<orv::Error>& uploadError) {
      if (!uploadError) self->dbNeedRepair_ = false;
      completionHandler(uploadError);
    });
  });
}

void VTDataManager::reuploadStoreToCloudWithCompletionHandler(ErrorBlock completionHandler) {
  auto syncer = activeCloudSyncer();
  auto store = currentStore();
  // With a local vault nothing is uploaded, and the wait below answers at once without an error.
  if (syncer && store) syncer->uploadChangesInFile(store->databasePath());
  _waitSyncerUploading(syncer, [completionHandler](const std::optional<orv::Error>& error) {
    completionHandler(error);
  });
}
