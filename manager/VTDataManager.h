#pragma once
// The process-wide owner of the main vault: the main store (currentStore) and the cloud syncer of the
// current sync channel (activeCloudSyncer). It knows where each channel keeps the vault folder, opens the
// vault at start-up, connects the unlock service, does the follow-up work of every unlock and lock, merges
// the metadata blocks after the syncers brought new content, ends the application when the vault was
// deleted or replaced under it, makes and restores backups, moves the vault between channels, creates,
// adopts, repairs and re-uploads it.
//
// Sync channels: 1 local (the local storage folder), 2 Dropbox, 3 iCloud Drive, 4 CloudKit (the folders
// "Dropbox", "iCloud" and "CloudKit" of the local storage). The vault folder is "<folder>/Main.orvalodb".
//
// The syncers are made by a factory the application installs before the first use (setSyncerFactory); the
// manager hands it the local path and the channel's settings and starts each syncer. Without a factory the
// cloud channels have no syncer (their folders still hold their vaults).
//
// Threads: the public operations are called on the main thread unless said otherwise; every notification
// it posts is posted on the main thread; backups and restores run on the global queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manager/VTDataManagerApplication.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "sync/QNCloudSyncerBase.h"
#include "vault/VTBackup.h"

class VTStore;

inline constexpr const char* kVTDataManagerMainStoreUnlockedNotification = "VTDataManagerMainStoreUnlocked";
inline constexpr const char* kVTDataManagerMainStoreLockedNotification = "VTDataManagerMainStoreLocked";

// Where the vault lives and which syncer keeps it. The number is the one the "SyncChannel" setting keeps
// (VTUserDefaults syncChannel) and the one in the restore's staging folder name.
enum class VTSyncChannel : std::int64_t {
  local = 1,
  dropbox = 2,
  iCloudDrive = 3,
  cloudKit = 4,
};

// The channel a stored number names; nothing for any other number (0: none chosen yet).
std::optional<VTSyncChannel> VTSyncChannelFromStored(std::int64_t stored);
// The channel the "SyncChannel" setting names; nothing when it names none.
std::optional<VTSyncChannel> VTSyncChannelFromDefaults();
// Stores the channel in the "SyncChannel" setting.
void VTSyncChannelSaveToDefaults(VTSyncChannel channel);

inline constexpr const char* kVTDataManagerVaultFolderName = "Main.orvalodb";
inline constexpr const char* kVTDataManagerCloudKitZoneName = "MainDB";

// Messages of the manager (English texts; they are the keys of the localised table).
inline constexpr const char* kVTDataManagerMessageFilesDeleted =
    "The main vault files are deleted. Orvalo will now exit. Please confirm the status of iCloud/Dropbox and "
    "relaunch.";
inline constexpr const char* kVTDataManagerMessageIndexChanged =
    "The main vault has been modified by another device. Please relaunch Orvalo.";
// Another device's "Index" seals the same vault under the master password set there.
inline constexpr const char* kVTDataManagerMessagePasswordChanged =
    "The master password was changed on another computer. The vault now opens with the master password set "
    "there, not the one used here. Please relaunch Orvalo.";
// A damaged copy of a vault file (%@: its path in the vault folder) was refused or skipped; once per file.
inline constexpr const char* kVTDataManagerMessageDamagedFile =
    "A damaged copy of the vault file \"%@\" was found. Orvalo kept this computer's copy and sends it to the "
    "other devices.";
// Told once of the records a merge kept only the later change of a field for (the titles precede it).
inline constexpr const char* kVTDataManagerMessageEditedOnTwoComputers =
    "changed on two computers at the same time. Where both changed the same field, the later change was kept.";
inline constexpr const char* kVTDataManagerErrorVerifyBefore =
    "Failed to verify the vault integrity. (Before migrating)";
inline constexpr const char* kVTDataManagerErrorVerifyAfter = "Failed to verify the vault integrity. (After migrating)";
inline constexpr const char* kVTDataManagerErrorBackupExisting = "Failed to backup existing content";
inline constexpr const char* kVTDataManagerErrorDeleteExisting = "Failed to delete existing content";
// A restore replaced the vault under the open store: its master password changes after the relaunch.
inline constexpr const char* kVTDataManagerErrorRestoredAwaitingRelaunch =
    "The vault was restored from a backup. Please relaunch Orvalo first.";

// No vault is open: there is no master password to change.
inline constexpr const char* kVTDataManagerErrorNoVaultOpen = "No vault is open.";
// The master password changed, but the key of the automatic unlock could not be stored with it: the stored
// one opens the vault no more.
inline constexpr const char* kVTDataManagerWarningAutoUnlockNotSaved =
    "Automatic unlock could not be set up with the new master password. Turn \"Unlock automatically on this "
    "computer\" off and on again to set it up again.";

// The Dropbox syncer's path repair: a path relative to the shadow folder that begins with the lower-cased
// vault folder name and "/" gets the canonical capitals back; every other path is returned unchanged.
std::string VTDataManagerDropboxPathRepair(const std::string& path);

// What the syncer factory is given for one channel.
struct VTDataManagerSyncerSetup {
  VTSyncChannel channel = VTSyncChannel::local;
  std::string localPath;       // the shadow folder, <local storage>/<channel folder>
  std::string recordZoneName;  // CloudKit: "MainDB"
  // Dropbox: the path repair above, and the action when Dropbox reports that access was revoked.
  std::function<std::string(const std::string&)> pathRepair;
  std::function<void(const std::string& errorText)> authErrorAction;
};
using VTDataManagerSyncerFactory =
    std::function<std::shared_ptr<QNCloudSyncerBase>(const VTDataManagerSyncerSetup& setup)>;

class VTDataManager : public std::enable_shared_from_this<VTDataManager> {
 public:
  using ErrorBlock = std::function<void(const std::optional<orv::Error>& error)>;
  using CreateCompletion = std::function<void(const std::optional<orv::Error>& error,
                                              const std::optional<orv::SecretBytes>& passwordKey)>;
  using ExtractCompletion = std::function<void(const std::optional<std::string>& dbuuid,
                                               const std::optional<orv::SecretBytes>& passwordKey,
                                               const std::optional<orv::Error>& error)>;
  // error: the vault was left as it was. uploadError: the vault was restored here, but the active syncer
  // could not send it, so the cloud may still hold the vault from before the restore.
  using RestoreCompletion =
      std::function<void(const std::optional<orv::Error>& error, const std::optional<orv::Error>& uploadError)>;

  // The one manager of the process; the first call runs init (thread-safe).
  static std::shared_ptr<VTDataManager> sharedInstance();
  // Drops the shared manager: its timers stop and it stops observing (tests simulating a restart).
  static void resetSharedInstanceForTesting();
  // Installed before the first sharedInstance(); empty restores the defaults.
  static void setSyncerFactory(VTDataManagerSyncerFactory factory);
  static void setApplication(std::shared_ptr<VTDataManagerApplication> application);
  static std::shared_ptr<VTDataManagerApplication> application();

  // ---- Backups ----

  // <application support>/"Backups", created when missing.
  std::string backupDirectoryPath();
  // "<seconds>-<yyyy-MM-dd-HHmmss>".
  std::string filenameWithDate(std::chrono::system_clock::time_point date);
  // The automatic backup with the retention pass; returns at once, the work runs on the global queue.
  void backupIfNecessary();
  // Why the last automatic backup could not be written, until one is written (the next run tries again);
  // nullopt when the last one was written or none failed since the start.
  std::optional<orv::Error> lastAutomaticBackupError() const;
  // A backup now, on the caller's thread, even while the syncer is busy: the archive's path, or why none was
  // written (no vault open, the archive could not be written).
  orv::Result<std::string> backupNowWithLabel(const std::string& label);
  // The backup; without force it is put off while the syncer is busy. Returns the archive's path when one
  // was written (a failure is logged).
  std::optional<std::string> createNewBackup(bool force, const std::string& label);
  std::string backupFileFullnameWithDate(std::chrono::system_clock::time_point date, const std::string& label);
  // Every backup of the backup folder, newest first.
  std::vector<VTBackupArchive> allBackupArchives();
  // Replaces the current channel's vault by the archive (on the global queue, after a "BeforeRestore"
  // backup); the block runs on the main queue with the error when the vault was left as it was, or with the
  // upload's error when the restored vault did not reach the cloud. The manager stops merging until the
  // application is relaunched.
  void restoreWithArchive(const VTBackupArchive& archive, RestoreCompletion completionHandler);
  // Waits until the backup work queued so far has finished (tests, and the application before it quits).
  void waitUntilBackupsIdle();

  // ---- Vault and syncers ----

  std::optional<std::string> dbPathForChannel(VTSyncChannel channel);
  bool dbExistsForChannel(VTSyncChannel channel);
  std::shared_ptr<QNCloudSyncerBase> syncerForChannel(VTSyncChannel channel);
  // The channel's syncer; when there is none yet (its setting was chosen after the start), the factory is
  // asked again. Nothing when the channel cannot sync here.
  std::shared_ptr<QNCloudSyncerBase> loadSyncerForChannel(VTSyncChannel channel);
  void resetupSyncer();
  void setup();
  void cloudDidUpdate(const orv::Notification& notification);
  void cloudStateDidUpdate(const orv::Notification& notification);
  bool isStoreSyncCompleted();
  void scheduleMetadataMerge();
  void terminateWithMessage(const std::string& message);
  // A damaged copy of the vault file at name (in the folder vault) was refused or skipped: said once per
  // file (main thread).
  void damagedVaultFileFound(const std::string& vault, const std::string& name);
  // Seals the vault under the new password; the block runs on the store's queue with the error when "Index"
  // was left as it was (also after a restore, until the relaunch), or at once when no vault is open. With no
  // error the password changed; the warning (a text for people) then tells what did not follow it: the
  // automatic unlock's new key not stored (kVTDataManagerWarningAutoUnlockNotSaved and the reason).
  using PasswordChangeBlock =
      std::function<void(const std::optional<orv::Error>& error, const std::optional<std::string>& warning)>;
  void changeMainStoreMasterPassword(const orv::SecretString& password, PasswordChangeBlock completionHandler);
  void mainStoreUnlockedOperations();
  void _forceSyncWithSyncer(const std::shared_ptr<QNCloudSyncerBase>& syncer, ErrorBlock completionHandler);
  void _waitSyncerUploading(const std::shared_ptr<QNCloudSyncerBase>& syncer, ErrorBlock completionHandler);
  // The Dropbox syncer's auth-error action.
  void dropboxAuthErrorAction(const std::string& errorText);

  // ---- Moving, creating, adopting, repairing ----

  void changeSyncChannelTo(VTSyncChannel channel, ErrorBlock completionHandler);
  void createMainStoreWithPassword(const orv::SecretString& password, VTSyncChannel channel,
                                   CreateCompletion completionHandler);
  void useExistingStoreOnChannel(VTSyncChannel channel, const orv::SecretBytes& key);
  void extractDBUUIDForChannel(VTSyncChannel channel, const orv::SecretString& password,
                               ExtractCompletion completionHandler);
  void repairWithCompletionHandler(ErrorBlock completionHandler);
  void reuploadStoreToCloudWithCompletionHandler(ErrorBlock completionHandler);

  std::shared_ptr<QNCloudSyncerBase> activeCloudSyncer() const;
  std::shared_ptr<VTStore> currentStore() const;
  bool setupCompleted() const { return setupCompleted_.load(); }
  bool dbNeedRepair() const { return dbNeedRepair_.load(); }

  bool shouldTryBackupAfterSyncing() const { return shouldTryBackupAfterSyncing_.load(); }
  bool abort() const { return abort_.load(); }
  bool mergeDelayed() const { return mergeDelayed_.load(); }
  bool migrating() const { return migrating_.load(); }

  // The wall clock that names backups and decides their days (tests fix it).
  static void setWallClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

  VTDataManager();
  ~VTDataManager();
  VTDataManager(const VTDataManager&) = delete;
  VTDataManager& operator=(const VTDataManager&) = delete;

 private:
  void init();
  std::string localStoragePath();
  std::string stagingPathForChannel(VTSyncChannel channel);
  std::optional<VTSyncChannel> currentChannel();
  void setCurrentStore(std::shared_ptr<VTStore> store);
  void setActiveSyncer(std::shared_ptr<QNCloudSyncerBase> syncer);
  // Makes, starts and keeps the channel's syncer through the factory; nothing when it offers none.
  std::shared_ptr<QNCloudSyncerBase> makeSyncer(VTSyncChannel channel, const VTDataManagerSyncerFactory& factory);
  // The merge check the merge timer runs (main thread). Returns false when the application is ending. Right
  // after an unlock (afterUnlock) the checks run without the merge, which the unlock did.
  void runMetadataMergeCheck(bool afterUnlock = false);
  // Tells the user once of each record the store's merges kept only the later change of a field for.
  void tellOfEditsOnTwoComputers(const std::shared_ptr<VTStore>& store);
  void runOnGlobalQueue(std::function<void()> block);
  // Zips the vault folder at path into the archive; the error when that failed.
  orv::Result<void> zipFolder(const std::string& folder, const std::string& archive);
  // The store createNewBackup would back up now; null (and the reason logged) when there is none yet.
  std::shared_ptr<VTStore> storeToBackUp(bool force);
  // Zips the store's folder into a new backup with the label; its path, or the error (logged) when that failed.
  orv::Result<std::string> writeBackup(const std::shared_ptr<VTStore>& store, const std::string& label)
      REQUIRES(backupMutex_);

  mutable orv::Mutex mutex_;  // guards the fields below
  std::shared_ptr<VTStore> currentStore_ GUARDED_BY(mutex_);
  std::shared_ptr<QNCloudSyncerBase> activeSyncer_ GUARDED_BY(mutex_);
  std::map<VTSyncChannel, std::shared_ptr<QNCloudSyncerBase>> syncers_ GUARDED_BY(mutex_);
  std::optional<orv::Error> automaticBackupError_ GUARDED_BY(mutex_);

  std::atomic<bool> shouldTryBackupAfterSyncing_{false};
  std::atomic<bool> abort_{false};
  std::atomic<bool> mergeDelayed_{false};
  std::atomic<bool> migrating_{false};
  std::atomic<bool> setupCompleted_{false};
  std::atomic<bool> dbNeedRepair_{false};
  // A restore replaced the vault under the open store (until the relaunch).
  std::atomic<bool> vaultRestored_{false};

  // Main thread only.
  std::set<std::string> damagedFilesTold_;
  std::shared_ptr<orv::DispatchTimer> mergeTimer_;
  std::shared_ptr<orv::DispatchTimer> backupTimer_;
  std::shared_ptr<orv::DispatchTimer> firstBackupTimer_;

  // One backup operation at a time: overlapping passes never write the same file or remove a backup twice.
  orv::Mutex backupMutex_;
  orv::Mutex pendingMutex_;
  std::condition_variable pendingChanged_;
  int pendingBackgroundWork_ GUARDED_BY(pendingMutex_) = 0;

  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
};
