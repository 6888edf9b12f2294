#pragma once
// The CloudKit syncer: mirrors its shadow folder into one custom record zone of the account's private
// database, one "Data" record per file (named by the file's path below the shadow folder) with
// "timestamp", "size" and the content inline in "binary" below 1,000,000 bytes, or in an "Asset" record
// named by "assetRef" from that size on.
//
// Uploads wait in a queue kept in the user defaults and leave in batches of up to 10, 0.7 s after the last
// change. A hard sync (forced) queries every record; a soft sync (timer, pushes) fetches the zone's changes
// since the saved change token. Each file keeps its base (QNSyncBases): a server version this device is not
// in step with never overwrites a change of its own (the store merges both), and an upload replaces only the
// record version it was in step with, inline or in an asset alike (another one is taken and merged first).
// The files of the last batch are kept for 30 s. A removal waits in a second queue, also kept in the user
// defaults, until the zone has taken it: one that failed (offline, say) is sent again 5 s later and before
// every sync, and the record version it removes is not fetched back meanwhile (another device's newer
// version is, and the removal of that file is dropped).
//
// All bookkeeping runs on the syncer's serial queue; uploadChangesInFile, removeFile and
// waitUntilSyncCompleted run synchronously on it and must not be called from it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloudkit/CloudKit.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/QNCloudSyncerBase.h"

inline constexpr const char* kQNCloudSyncerCloudKitUploadSubpathsKey = "QNCloudSyncerCloudKitUploadSubpaths";
inline constexpr const char* kQNCloudSyncerCloudKitFetchTokenKey = "QNCloudSyncerCloudKitFetchToken";
// The removals not yet done in the zone (relative path → the record version removed), kept across restarts.
inline constexpr const char* kQNCloudSyncerCloudKitDeleteSubpathsKey = "QNCloudSyncerCloudKitDeleteSubpaths";
// The application's container identifier (a build setting on the platform CloudKit comes from).
inline constexpr const char* kQNCloudKitContainerIdentifier = "iCloud.app.orvalo.Orvalo";

class QNCloudSyncerCloudKit : public QNCloudSyncerBase {
 public:
  // How the syncer obtains the container for an identifier: the application answers with the container
  // over the folder that stands for the account; tests hand in one container per device.
  using ContainerProvider = std::function<std::shared_ptr<orv::CKContainer>(const std::string& identifier)>;

  static std::shared_ptr<QNCloudSyncerCloudKit> create(ContainerProvider provider,
                                                       std::shared_ptr<orv::UserDefaults> defaults);
  ~QNCloudSyncerCloudKit() override;

  void settingCompleted() override;
  void syncJob() override;
  std::string shadowPath() const { return localPath(); }
  void uploadChangesInFile(const std::string& path) override;
  void removeFile(const std::string& path) override;
  void checkSyncAfterUploading();
  void waitUntilSyncCompleted() override;
  // The block gets nil on success; it is called on a CloudKit callback thread.
  void createZoneWithCompletion(std::function<void(std::optional<orv::Error>)> completion);
  void syncIfNecessary();
  // The block gets (error, exists); it is called on a CloudKit callback thread.
  void checkIfZoneExistedCompletion(std::function<void(std::optional<orv::Error>, bool)> completion);
  void setupSubscription();
  // A push of the account's database arrived (main thread): a soft sync in 1.0 s.
  void receiveAPNSNotification();
  void resetupSoftRefreshTimerWithDelay(double seconds);
  void forceSyncWithCompletion(ErrorBlock completion) override;
  bool _uploading() override {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return !uploadPathsQueue_.empty();
  }
  void _allowsAutoUpdateDidChanged() override;
  void waitUntilUploadingCompleted(ErrorBlock completion) override;

  std::string zoneName() const;
  void setZoneName(const std::string& zoneName);

  // For tests and diagnostics (each waits for the queue): the upload queue, the removals not yet done and
  // whether a soft sync is armed.
  std::vector<std::string> pendingUploads();
  std::vector<std::string> pendingDeletions();
  bool softSyncArmed();
  std::shared_ptr<orv::CKContainer> container();

 private:
  QNCloudSyncerCloudKit(ContainerProvider provider, std::shared_ptr<orv::UserDefaults> defaults);
  // The relative paths of the files at or below the absolute paths (any thread: it reads the shadow folder).
  std::set<std::string> _subpathsInFullPaths(const std::vector<std::string>& paths) const;

  struct AssetJob {
    std::string path;  // relative
    std::string assetRecordName;
    std::int64_t timestamp = 0;
    std::string tag;  // the "Data" record's version
  };

  // All on the syncer's queue.
  void _queryAllRecordsWithCompletion(
      std::function<void(std::vector<orv::CKRecord>, std::optional<orv::Error>)> completion);
  void queryPage(std::optional<orv::CKQueryCursor> cursor, std::shared_ptr<std::vector<orv::CKRecord>> records,
                 std::function<void(std::vector<orv::CKRecord>, std::optional<orv::Error>)> completion);
  void _setupUploadTimerWithDelay(double seconds);
  void _processUploadQueue();
  // The batch's records could not be fetched: it stays queued and is tried again later.
  void batchFetchFailed(const std::vector<std::string>& batch, const orv::Error& error);
  // Fetches the "Asset" records of the batch's large files whose server version this device is not in step
  // with, then sends the batch.
  void fetchServerAssetsThenSend(const std::vector<std::string>& batch, const std::string& zone,
                                 const std::map<std::string, orv::CKRecord>& fetched);
  // Sends the batch over the fetched records (compare and swap): a server version this device is not in step
  // with (inline, or a large file's in serverAssets by batch entry) is taken and merged first.
  void sendBatch(const std::vector<std::string>& batch, const std::string& zone,
                 const std::map<std::string, orv::CKRecord>& fetched,
                 const std::map<std::string, orv::Bytes>& serverAssets);
  // The records of a batch: what is saved and deleted, which batch entry each record stands for, the content
  // sent of each entry, the entries to try again later, and whether a server version taken awaits a merge.
  struct BatchRecords {
    std::vector<orv::CKRecord> toSave;
    std::vector<std::string> toDelete;
    std::map<std::string, std::string> entryOfRecord;
    std::shared_ptr<std::map<std::string, orv::Bytes>> sentBytes =
        std::make_shared<std::map<std::string, orv::Bytes>>();
    std::shared_ptr<std::set<std::string>> retry = std::make_shared<std::set<std::string>>();
    bool mergeDue = false;
  };
  BatchRecords batchRecords(const std::vector<std::string>& batch, const std::string& zone,
                            const std::map<std::string, orv::CKRecord>& fetched,
                            const std::map<std::string, orv::Bytes>& serverAssets);
  // Whether the entry's file goes over the server's record: when the server holds another version, it is
  // taken first (data is read again after it); false when it cannot be read or stands.
  bool overServerVersion(const std::string& entry, const std::string& file, const orv::CKRecord& server,
                         const std::map<std::string, orv::Bytes>& serverAssets, BatchRecords& records,
                         std::optional<orv::Bytes>& data);
  // Puts the content into the record, inline or in a new "Asset" record (the old one deleted).
  void setRecordContent(orv::CKRecord& record, const std::string& entry, const std::string& file, orv::Bytes data,
                        const std::string& zone, BatchRecords& records);
  // The zone answered the batch: the bases of what it took, then the queue (retry, smaller batches, done).
  void batchSent(const std::vector<std::string>& batch, bool tooLarge, const std::set<std::string>& retry,
                 const std::map<std::string, orv::Bytes>& sentBytes, const std::vector<orv::CKRecord>& saved,
                 const std::optional<orv::Error>& error);
  // A hard sync's query answered: every record applied, then the shadow files without one swept.
  void hardSyncQueried(const std::vector<orv::CKRecord>& records, const std::optional<orv::Error>& error);
  void sweepUnrecorded(const std::set<std::string>& remote, const std::set<std::string>& folders, bool& changed);
  void _completeSync(bool changed, const std::optional<orv::Error>& error);
  void _saveUploadPathsQueue();
  void _savePendingDeletions();
  // Sends the removals not yet done; a failure tries again after a delay.
  void _processDeletions();
  // Whether a record of the zone is the version a pending removal removes (then it is not fetched back); a
  // newer version drops the removal.
  bool awaitsDeletion(const orv::CKRecord& record);
  void enqueue(const std::string& relative);
  void requeueBatch(const std::vector<std::string>& batch);
  void removeFromQueue(const std::vector<std::string>& batch);
  // Applies a "Data" record to the shadow folder: writes inline content or puts it on the asset list.
  void applyRecord(const orv::CKRecord& record, bool& changed, std::vector<AssetJob>& assets);
  void fetchAssets(std::vector<AssetJob> assets, bool changed, bool soft);
  // A soft sync learnt that the zone removed a "Data" record: the shadow file goes unless it was changed here.
  void applyRecordDeletion(const std::string& name, bool& changed);
  // Puts a server version of a file into the shadow folder unless the store changed the file meanwhile
  // (then both are merged); sets changed when the shadow folder changed or a merge is due.
  void applyContent(const std::string& path, const orv::Bytes& content, const std::string& tag,
                    std::int64_t timestamp, bool& changed);
  // Queues the file when it holds a change not yet sent (also one written before a restart).
  void noteWaitingUpload(const std::string& path);
  std::optional<orv::CKServerChangeToken> fetchToken() const;
  void storeFetchToken(const std::optional<orv::CKServerChangeToken>& token);

  const ContainerProvider provider_;
  const std::shared_ptr<orv::UserDefaults> defaults_;
  mutable orv::Mutex fieldsMutex_;                                    // guards container_ and zoneName_
  std::shared_ptr<orv::CKContainer> container_ GUARDED_BY(fieldsMutex_);  // set once by settingCompleted
  std::string zoneName_ GUARDED_BY(fieldsMutex_);

  // Touched on the queue only: clang refuses a use from code that has not asserted the queue.
  bool syncing_ GUARDED_BY(*dispatchQueue()) = false;
  bool tryHardSyncDuringUploading_ GUARDED_BY(*dispatchQueue()) = false;
  std::set<std::string> subpathJustUploaded_ GUARDED_BY(*dispatchQueue());
  orv::Clock::time_point lastUpdateOperationDate_ GUARDED_BY(*dispatchQueue()) {};
  std::shared_ptr<orv::DispatchTimer> refreshTimer_ GUARDED_BY(*dispatchQueue());
  std::shared_ptr<orv::DispatchTimer> uploadDelayTimer_ GUARDED_BY(*dispatchQueue());
  std::vector<std::string> uploadPathsQueue_ GUARDED_BY(*dispatchQueue());  // insertion order, no duplicates
  // relative → the record's change tag when removed
  std::map<std::string, std::string> pendingDeletions_ GUARDED_BY(*dispatchQueue());
  bool deleting_ GUARDED_BY(*dispatchQueue()) = false;  // a removal request is on the way
  std::shared_ptr<orv::DispatchTimer> deleteRetryTimer_ GUARDED_BY(*dispatchQueue());
  std::set<std::string> inFlight_ GUARDED_BY(*dispatchQueue());         // the entries of the batch being sent
  std::set<std::string> changedInFlight_ GUARDED_BY(*dispatchQueue());  // of those, the ones written again meanwhile
  // 10; halved after a batch the server found too large, back to 10 on success
  std::size_t batchLimit_ GUARDED_BY(*dispatchQueue());
};
