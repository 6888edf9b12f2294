#pragma once
// The contract every cloud syncer keeps: one serial queue for its bookkeeping, the sync state with its
// change notification, the date of the last successful sync (kept in the standard user defaults), the
// blocks waiting for a forced sync or for the uploads to drain, and the auto-update switch. Each syncer
// keeps one local shadow folder (localPath) equal to its cloud location; the store's cloud-aware driver
// reports every file it writes or removes there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/QNCallbackPool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "sync/QNSyncBases.h"
#include "vault/VTCloudSyncerInterface.h"
#include "platform/foundation/ThreadAnnotations.h"

// Posted by setState: when the state changes, synchronously on the thread that changed it (the syncer's
// queue). Object: the syncer (as a std::shared_ptr<QNCloudSyncerBase>); no user info.
inline constexpr const char* kQNCloudSyncerDidUpdateStateNotification = "QNCloudSyncerDidUpdateState";
// Posted by a syncer after a sync changed, added or removed files in the shadow folder; always on the main
// queue. Object: the syncer (as a std::shared_ptr<QNCloudSyncerBase>); no user info.
inline constexpr const char* kQNCloudSyncerDidUpdateContentNotification = "QNCloudSyncerDidUpdateContent";

enum QNCloudSyncerState : std::int32_t {
  QNCloudSyncerStateInitial = 0,
  QNCloudSyncerStateSyncing = 1,
  QNCloudSyncerStateSynced = 2,
  QNCloudSyncerStateFailed = 3,
  QNCloudSyncerStateUploading = 4,
};

// Syncers are owned through std::shared_ptr (each concrete syncer is one shared instance).
class QNCloudSyncerBase : public VTCloudSyncerInterface, public std::enable_shared_from_this<QNCloudSyncerBase> {
 public:
  using ErrorBlock = std::function<void(const std::optional<orv::Error>& error)>;

  ~QNCloudSyncerBase() override;

  // The concrete class's name: the label of the queue and the prefix of the last-sync defaults key.
  const std::string& className() const { return className_; }

  // A full sync; the base does nothing.
  virtual void syncJob();
  // Abstract: a file or folder in the shadow folder was written / is to be removed.
  void uploadChangesInFile(const std::string& path) override = 0;
  void removeFile(const std::string& path) override = 0;
  // The shadow lock and the conflicts kept for the store's merge (QNSyncBases).
  void performShadowWrite(const std::function<void()>& write) override;
  std::optional<VTSyncConflict> conflictInFile(const std::string& path) override;
  bool needsMergeInFile(const std::string& path) override;
  void didMergeFile(const std::string& path, const orv::Bytes& version) override;
  orv::Result<void> writeMergedFile(const std::string& path, const orv::Bytes& merged,
                                    const orv::Bytes& mergedRemote) override;
  // The store's judge of the sealed files from the cloud (QNSyncBases::setValidator), and its unlock: a
  // full sync follows when a cloud version was held while the vault was locked.
  void setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> validator) override;
  void storeDidUnlock() override;
  // Abstract: the one-time start after localPath is set (main thread).
  virtual void settingCompleted() = 0;
  // Stores the state, logs and posts "QNCloudSyncerDidUpdateState" when it changed; an equal value does
  // nothing.
  void setState(std::int32_t state);
  // Abstract: returns when the syncer's queue has run everything queued before the call.
  virtual void waitUntilSyncCompleted() = 0;
  // On the syncer's queue: adds the block to the waiting ones and starts a sync unless one is waited for
  // already; every waiting block gets the result of the next sync that ends. Virtual so that a syncer can
  // add its own step after the base's (the CloudKit syncer saves its zone subscription). An empty block asks
  // for the sync without an answer.
  virtual void forceSyncWithCompletion(ErrorBlock completion);
  // Calls every block waiting for a forced sync once with the error (in the order added: those a running
  // sync took first) and empties the pool. Called on the syncer's queue at the end of each sync (asserted in
  // development builds and tests).
  void callForceSyncCallbackWithError(const std::optional<orv::Error>& error);
  // "<class name>LastSyncDate".
  std::string _defaultKeyForLastSyncDate() const;
  void setLastSyncDate(const orv::Date& date);
  // The date of the last successful sync of this run, else the one stored in the defaults.
  std::optional<orv::Date> lastSyncDate() const;
  // Abstract: calls the block once no upload is pending.
  virtual void waitUntilUploadingCompleted(ErrorBlock completion) = 0;
  // Whether uploads are pending; the base answers false.
  virtual bool _uploading();
  // On the syncer's queue: stores the switch, then calls _allowsAutoUpdateDidChanged.
  void setAllowsAutoUpdate(bool allowsAutoUpdate);
  // Called after the switch changed; the base does nothing.
  virtual void _allowsAutoUpdateDidChanged();

  bool ready() const { return settingCompleted_.load(); }
  std::string localPath() const;
  void setLocalPath(const std::string& path);
  // The path below the shadow folder, without the leading separator; nullopt when the path is not inside
  // the shadow folder in plain components (paths handed to a syncer never leave its folder).
  std::optional<std::string> relativeShadowPath(const std::string& path) const;
  std::int32_t state() const { return state_.load(); }
  std::optional<orv::Error> lastSyncError() const;
  // A filter for the iCloud Drive syncer's file list; nothing sets it, so the default applies.
  using WatchingPredicate = std::function<bool(const std::string& path)>;
  WatchingPredicate watchingPredicate() const;
  void setWatchingPredicate(WatchingPredicate predicate);

  const std::shared_ptr<orv::DispatchQueue>& dispatchQueue() const { return dispatchQueue_; }
  bool allowsAutoUpdate() const { return allowsAutoUpdate_.load(); }

 protected:
  explicit QNCloudSyncerBase(std::string className);

  // For subclasses: set once the syncer has started; the error of the last failed sync or upload.
  void setSettingCompleted(bool completed) { settingCompleted_.store(completed); }
  void setLastSyncError(const std::optional<orv::Error>& error);
  // What this syncer keeps of each shadow file beside the shadow folder: bases and incoming versions.
  QNSyncBases& bases() { return bases_; }
  // Pools of blocks waiting for the uploads to drain / for a forced sync; touched only on the queue
  // (asserted in development builds and tests, and checked by clang's thread-safety analysis).
  QNCallbackPool<const std::optional<orv::Error>&>& uploadCallbackPool() {
    ORV_ASSERT_ON_QUEUE(dispatchQueue_);
    return uploadCallbackPool_;
  }
  QNCallbackPool<const std::optional<orv::Error>&>& callbackPool() {
    ORV_ASSERT_ON_QUEUE(dispatchQueue_);
    return callbackPool_;
  }
  // For a syncer whose sync can be joined while it runs: a forced sync is answered by a sync that looked at
  // the cloud after the request. takeForcedSyncWaiters is called as the sync asks the cloud for its state;
  // the blocks waiting then are the ones its success answers (answerTakenForcedSyncs, which returns whether
  // blocks added since are left for one more sync). A sync that fails answers them all alike.
  void takeForcedSyncWaiters();
  bool answerTakenForcedSyncs();
  // Whether any forced sync waits for its answer (taken by a sync or not).
  bool forcedSyncsWaiting();

 private:
  std::string className_;
  mutable orv::Mutex mutex_;  // guards the plain fields read from other threads
  std::string shadowPath_ GUARDED_BY(mutex_);
  std::atomic<bool> settingCompleted_{false};
  std::optional<orv::Error> lastSyncError_ GUARDED_BY(mutex_);
  std::shared_ptr<orv::DispatchQueue> dispatchQueue_;
  QNCallbackPool<const std::optional<orv::Error>&> uploadCallbackPool_ GUARDED_BY(*dispatchQueue_);
  std::atomic<bool> allowsAutoUpdate_{false};
  QNCallbackPool<const std::optional<orv::Error>&> callbackPool_ GUARDED_BY(*dispatchQueue_);
  std::vector<ErrorBlock> takenForcedSyncWaiters_ GUARDED_BY(*dispatchQueue_);
  std::optional<orv::Date> lastSyncDate_ GUARDED_BY(mutex_);
  std::atomic<std::int32_t> state_{0};
  WatchingPredicate watchingPredicate_ GUARDED_BY(mutex_);
  QNSyncBases bases_;
};
