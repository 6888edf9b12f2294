#pragma once
// The Dropbox syncer: keeps its shadow folder equal to the application's folder in the user's Dropbox.
// Every sync lists the whole remote folder and compares each file with the version this device was last in
// step with (its base, QNSyncBases, by the server's rev, then by content hash); another version is
// downloaded beside the shadow folder and applied under the shadow lock: taken where the shadow file holds
// no change of its own, else kept for the store's record merge. A shadow file the listing lacks goes only
// when it is as this device last had it in step; no listing sweeps a vault's "Index", "Trunk" or all of its
// blocks (an empty folder gets the vault). Between syncs a long poll waits for remote changes. Changed
// files are queued (the queue survives restarts, and a file that differs from its base is queued again by
// the next sync), debounced by 0.1 s and sent as one batch from copies taken at the start of the run, each
// as an update of the rev it was in step with: another version on the server is a conflict, taken and
// merged first. Removals are deleted remotely, a file only while the server holds the rev it was in step
// with (a newer version of another device stays and comes back).
//
// All bookkeeping runs on the syncer's serial queue; every client response is delivered there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dropbox/DropboxClient.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/QNCloudSyncerBase.h"
#include "sync/QNShadowInStep.h"

class QNCloudSyncerDropbox : public QNCloudSyncerBase {
 public:
  // The authorised client of the signed-in account, or null when nobody signed in.
  using ClientProvider = std::function<std::shared_ptr<orv::dropbox::Client>()>;
  // The error actions the application installs; each gets a message for people.
  using MessageAction = std::function<void(const std::string& message)>;
  // Maps a relative path from the listing to the one to use locally.
  using PathRepair = std::function<std::string(const std::string& relativePath)>;

  struct Options {
    ClientProvider clientProvider;
    std::shared_ptr<orv::UserDefaults> defaults;  // where the upload queue is kept
    std::string cacheDirectory;                   // the upload copies go below it
    std::string debounceIdentifier = "QNCloudSyncerDropbox::processUploadQueue";
  };

  // A syncer of its own (tests make one per device).
  static std::shared_ptr<QNCloudSyncerDropbox> create(Options options);
  ~QNCloudSyncerDropbox() override;

  void settingCompleted() override;
  // After the sign-in flow returned: the first start, or a new client for a started syncer.
  void reloadClient();
  void syncJob() override;
  void waitUntilSyncCompleted() override;
  void _allowsAutoUpdateDidChanged() override;

  // Queues a changed file (or every file below a folder) and returns once it is queued and saved.
  void uploadChangesInFile(const std::string& path) override;
  // Removes the file locally, drops it from the queue and deletes it remotely; returns at once. A delete
  // the server did not answer stays queued (also across restarts) and is sent again by the next sync,
  // which meanwhile does not fetch that version back; another device's later version is taken instead.
  void removeFile(const std::string& path) override;
  void waitUntilUploadingCompleted(ErrorBlock completion) override;
  bool _uploading() override;

  void setNetworkErrorAction(MessageAction action);
  void setUploadErrorAction(MessageAction action);
  void setAuthErrorAction(MessageAction action);
  void setPathRepair(PathRepair repair);
  void setMute(bool mute);

  // For tests and diagnostics (each waits for the queue).
  std::set<std::string> uploadQueue();
  // The removals not yet taken by the server: relative path → the rev removed.
  std::map<std::string, std::string> pendingDeletions();
  std::optional<std::string> cursor();
  bool longpollPending();
  double laterSyncDelay();
  const std::string& uploadCachePath() const { return uploadCachePath_; }
  // Where downloads wait before they are applied to the shadow folder.
  std::string downloadCachePath() const { return uploadCachePath_ + "-downloads"; }

 private:
  explicit QNCloudSyncerDropbox(Options options);

  // All on the syncer's queue.
  void setupWatcher();
  void cancelWatcherWithCompletionHandler(orv::Block completion);
  void finishCancel(std::uint64_t generation);
  void startListing();
  void _hasMore(const std::string& cursor, std::shared_ptr<std::vector<orv::dropbox::Metadata>> entries);
  // The client went away during a sync (signed out): the sync ends, its waiters told so.
  void endSignedOut();
  void listingFailed(const std::optional<orv::dropbox::RouteError>& routeError,
                     const std::optional<orv::dropbox::RequestError>& requestError);
  struct SyncRun;
  // What a listing says of this device's pending removals: the ones to send again (relative path → rev)
  // and those whose path the server still holds.
  struct ListedRemovals {
    std::map<std::string, std::string> redelete;
    std::set<std::string> stillListed;
  };
  // A complete listing: each entry taken (read, compared with its base, downloaded when it differs), then
  // the shadow files it lacks swept and the pending removals settled.
  void _processList(const std::vector<orv::dropbox::Metadata>& entries);
  void takeListedEntry(const orv::dropbox::Metadata& entry, const std::string& shadow,
                       const std::shared_ptr<SyncRun>& run, ListedRemovals& removals);
  void downloadListedFile(const orv::dropbox::Metadata& entry, const std::string& relative,
                          const std::shared_ptr<SyncRun>& run);
  void sweepUnlisted(const std::string& shadow, SyncRun& run);
  void settlePendingDeletions(const ListedRemovals& removals);
  // Applies a downloaded server version (at rev) to the shadow file.
  void applyDownloaded(const std::string& relative, const orv::Bytes& data, const std::string& rev,
                       std::chrono::system_clock::time_point clientModified, SyncRun& run);
  // Queues the file when it holds a change not yet sent (also one written before a restart).
  void noteWaitingUpload(const std::string& relative);
  void syncCompleted(const std::shared_ptr<SyncRun>& run);
  void processUploadQueue();
  // One file of a batch: its shadow path, its relative path and the bytes of the copy sent.
  struct SentCopy {
    std::string path;
    std::string relative;
    orv::Bytes data;
  };
  // The queued files that go in the next batch, each as a copy and its commit (compare and swap against its
  // base); mergeDue when a queued file waits for the store's merge instead.
  struct UploadBatch {
    std::map<std::string, orv::dropbox::CommitInfo> files;
    std::shared_ptr<std::map<std::string, SentCopy>> sentOfCopy = std::make_shared<std::map<std::string, SentCopy>>();
    bool mergeDue = false;
  };
  UploadBatch collectUploadBatch();
  void sendUploadBatch(const UploadBatch& batch);
  void handleBatchResponse(const orv::dropbox::UploadBatchResponse& response,
                           const std::map<std::string, SentCopy>& sentOfCopy);
  void removePathFromUploadQueue(const std::string& path);
  void saveUploadQueue();
  // Sends the removal of the path (conditional on parentRev when there is one); a retry that fails
  // waits for the next sync.
  void sendDeletion(const std::string& relative, const std::string& parentRev, bool retry);
  void savePendingDeletions();
  void encounterRouteError(const std::optional<orv::dropbox::RouteError>& routeError,
                           const std::optional<orv::dropbox::RequestError>& requestError, bool uploading);
  void scheduleOnQueue(double seconds, std::function<void(QNCloudSyncerDropbox&)> work);
  std::weak_ptr<QNCloudSyncerDropbox> weakSelf();

  const Options options_;

  // Touched on the queue only: clang refuses a use from code that has not asserted the queue.
  bool syncing_ GUARDED_BY(*dispatchQueue()) = false;
  std::optional<std::string> cursor_ GUARDED_BY(*dispatchQueue());
  std::shared_ptr<orv::dropbox::Task> longpullTask_ GUARDED_BY(*dispatchQueue());
  std::uint64_t longpollGeneration_ GUARDED_BY(*dispatchQueue()) = 0;
  std::map<std::uint64_t, orv::Block> cancelContinuations_ GUARDED_BY(*dispatchQueue());
  std::shared_ptr<orv::dropbox::Client> client_ GUARDED_BY(*dispatchQueue());
  std::int32_t longpullBackoffSecond_ GUARDED_BY(*dispatchQueue()) = 0;
  std::int32_t deletingOperationCount_ GUARDED_BY(*dispatchQueue()) = 0;
  std::shared_ptr<orv::DispatchTimer> laterSyncTimer_ GUARDED_BY(*dispatchQueue());
  double laterSyncDelay_ GUARDED_BY(*dispatchQueue()) = 2.0;
  std::set<std::string> uploadPathsQueue_ GUARDED_BY(*dispatchQueue());
  std::map<std::string, std::string> pendingDeletions_ GUARDED_BY(*dispatchQueue());  // see pendingDeletions()
  // Paths queued again while a batch carrying an earlier copy was in flight: they stay queued.
  std::set<std::string> requeuedDuringUpload_ GUARDED_BY(*dispatchQueue());
  std::string uploadCachePath_;
  std::shared_ptr<orv::dropbox::Task> uploadTask_ GUARDED_BY(*dispatchQueue());
  std::shared_ptr<orv::DispatchTimer> uploadRetryTimer_ GUARDED_BY(*dispatchQueue());

  MessageAction networkErrorAction_ GUARDED_BY(*dispatchQueue());
  MessageAction uploadErrorAction_ GUARDED_BY(*dispatchQueue());
  MessageAction authErrorAction_ GUARDED_BY(*dispatchQueue());
  PathRepair pathRepair_ GUARDED_BY(*dispatchQueue());
  bool mute_ = false;
};
