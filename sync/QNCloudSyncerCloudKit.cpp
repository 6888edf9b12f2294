/*
 * Keeps the shadow folder equal to a CloudKit record zone in which a file is a "Data" record named
 * by its relative path. Local writes wait in uploadPathsQueue_ and go out in batches that first
 * compare the server's version tags; removals wait in pendingDeletions_ until the zone has
 * answered. Cloud changes come through a hard sync (all records, then a sweep) or a soft one
 * (changes since a stored token), and both end in _completeSync. Container callbacks hand their
 * work back to the serial queue, which owns the lists, flags and timers. Before settingCompleted
 * there is no container, and uploads and syncs return early.
 */
#include "sync/QNCloudSyncerCloudKit.h"

#include "sync/QNContainerFileLimits.h"
#include "sync/QNShadowInStep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"

namespace fs = std::filesystem;
using orv::CKRecord;

namespace {

constexpr const char* kModule = "QNCloudSyncerCloudKit";
constexpr const char* kDataType = "Data";
constexpr const char* kAssetType = "Asset";
// Content of up to 999,999 bytes goes into the record's "binary" field; from 1,000,000 bytes on it
// goes into an "Asset" record of its own.
constexpr std::int64_t kInlineLimit = 1000000;
constexpr std::size_t kBatchSize = 10;
// In seconds. Each new write restarts the wait, so a burst of writes is sent together 0.7 seconds
// after the last one.
constexpr double kUploadDelay = 0.7;
constexpr double kRetryDelay = 5.0;
// A query may not list a record yet that was saved a moment ago. For this long after a batch
// started, a hard sync does not take the absence of its records as a removal.
constexpr auto kJustUploadedProtection = std::chrono::seconds(30);

void logError(const std::string& text) { QN_LOG_ERROR(kModule, text.c_str()); }

double secondsSince(orv::Clock::time_point start) {
  return std::chrono::duration<double>(orv::DispatchClock::now() - start).count();
}

orv::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<orv::Clock::duration>(std::chrono::duration<double>(s));
}

using orv::isSafeRelativePath;

bool isNetworkError(const std::optional<orv::Error>& error) {
  return error && error->domain == orv::kCKErrorDomain &&
         (error->code == orv::CKErrorNetworkUnavailable || error->code == orv::CKErrorNetworkFailure);
}

// The domain is compared too, because the same number can stand for another error in another
// domain.
bool hasCode(const std::optional<orv::Error>& error, long code) {
  return error && error->domain == orv::kCKErrorDomain && error->code == code;
}

// Size and whole-second modification time; a file that cannot be read counts as (0, 0).
std::pair<std::int64_t, std::int64_t> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Gives a downloaded file the time its record carries. Only whole seconds are set and the access
// time is left alone, so fileStamp later reads back the same timestamp if the file is uploaded
// again.
void setModificationTime(const std::string& path, std::int64_t timestamp) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(timestamp);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    logError("Failed to set the modification date of " + path + ": " + std::strerror(errno));
}

// "a/b/c" gives "a/b", then "a", then the empty string, which ends the loop in hardSyncQueried
// that climbs from a record to the top folder.
std::string parentOf(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out = "(";
  for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + item;
  return out + ")";
}

}  // namespace

std::shared_ptr<QNCloudSyncerCloudKit> QNCloudSyncerCloudKit::create(ContainerProvider provider,
                                                                     std::shared_ptr<orv::UserDefaults> defaults) {
  return std::shared_ptr<QNCloudSyncerCloudKit>(new QNCloudSyncerCloudKit(std::move(provider), std::move(defaults)));
}

QNCloudSyncerCloudKit::QNCloudSyncerCloudKit(ContainerProvider provider, std::shared_ptr<orv::UserDefaults> defaults)
    : QNCloudSyncerBase("QNCloudSyncerCloudKit"), provider_(std::move(provider)), defaults_(std::move(defaults)), batchLimit_(kBatchSize) {}

QNCloudSyncerCloudKit::~QNCloudSyncerCloudKit() {
  // The timers hold the syncer weakly and do not keep it alive; they are cancelled here so that
  // none stays armed for a syncer that is gone.
  if (refreshTimer_) refreshTimer_->cancel();
  if (uploadDelayTimer_) uploadDelayTimer_->cancel();
  if (deleteRetryTimer_) deleteRetryTimer_->cancel();
}

std::string QNCloudSyncerCloudKit::zoneName() const {
  orv::LockGuard lock(fieldsMutex_);
  return zoneName_;
}

void QNCloudSyncerCloudKit::setZoneName(const std::string& zoneName) {
  orv::LockGuard lock(fieldsMutex_);
  zoneName_ = zoneName;
}

std::shared_ptr<orv::CKContainer> QNCloudSyncerCloudKit::container() {
  // The lock is needed because callers come from other threads than the queue. The returned
  // pointer keeps the container alive after the lock is released; it is null until
  // settingCompleted has stored one, and callers test for that.
  orv::LockGuard lock(fieldsMutex_);
  return container_;
}

// ---- Start-up ----

void QNCloudSyncerCloudKit::settingCompleted() {
  if (ready()) return;
  setSettingCompleted(true);
  const std::string shadow = localPath();
  QN_log(kModule, "Shadow path: %s", shadow.c_str());
  if (auto listing = QN_subpathsOfDirectoryAtPathByDeepSearch(shadow))
    QN_log(kModule, "Subpaths in shadow: %s", joined(*listing).c_str());
  QNStorageHelper::mkdirIfNecessary(shadow);
  auto container = provider_(kQNCloudKitContainerIdentifier);
  {
    orv::LockGuard lock(fieldsMutex_);
    container_ = container;
  }
  // The account's pushes reach the syncer as the application's remote notifications would.
  std::weak_ptr<QNCloudSyncerCloudKit> weak = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container->setPushHandler([weak](const std::string&) {
    // Held weakly, because the syncer owns the container and a strong pointer in the container's
    // handler would keep both alive for good.
    if (auto self = weak.lock()) self->receiveAPNSNotification();
  });
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self] {
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    // Removals left over from an earlier run are restored before a sync starts; otherwise the sync
    // would download the files again whose records are still in the zone. The paths are checked
    // since they are later joined to the shadow folder.
    orv::Value deletions = self->defaults_->objectForKey(kQNCloudSyncerCloudKitDeleteSubpathsKey);
    if (deletions.isMap())
      for (const auto& [path, tag] : deletions.map())
        if (isSafeRelativePath(path) && tag.isString()) self->pendingDeletions_[path] = tag.string();
    self->_processDeletions();
    if (self->allowsAutoUpdate()) self->syncIfNecessary();
    // syncIfNecessary above has only queued its work behind this block. If uploads are restored
    // here, that soft sync finds the upload queue filled and postpones itself, so the saved
    // changes go first.
    orv::Value saved = self->defaults_->objectForKey(kQNCloudSyncerCloudKitUploadSubpathsKey);
    if (!saved.isArray() || saved.array().empty()) return;
    std::vector<std::string> paths;
    for (const auto& entry : saved.array())
      if (auto text = entry.stringValue()) paths.push_back(*text);
    QN_log(kModule, "Saved upload paths found: %s", joined(paths).c_str());
    for (const auto& path : paths)
      if (isSafeRelativePath(path)) self->enqueue(path);
    self->_setupUploadTimerWithDelay(kUploadDelay);
  });
}

// ---- Uploads ----

void QNCloudSyncerCloudKit::enqueue(const std::string& relative) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Each path is queued once and keeps its first place when it is written again. Nothing is lost
  // by that, because the content is read when the batch is built, not when the path is queued.
  if (std::find(uploadPathsQueue_.begin(), uploadPathsQueue_.end(), relative) == uploadPathsQueue_.end())
    uploadPathsQueue_.push_back(relative);
}

void QNCloudSyncerCloudKit::removeFromQueue(const std::vector<std::string>& batch) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  uploadPathsQueue_.erase(std::remove_if(uploadPathsQueue_.begin(), uploadPathsQueue_.end(),
                                         [&](const std::string& p) {
                                           return std::find(batch.begin(), batch.end(), p) != batch.end();
                                         }),
                          uploadPathsQueue_.end());
}

void QNCloudSyncerCloudKit::requeueBatch(const std::vector<std::string>& batch) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A failed batch goes back to the front, in its order, ahead of later changes.
  std::vector<std::string> queue = batch;
  // A batch is only copied from the queue, so its entries are still in it and are skipped here to
  // avoid duplicates. With the queue (a, b, c), a failed batch (a, b) gives (a, b, c) again, and a
  // batch (b) gives (b, a, c).
  for (const auto& path : uploadPathsQueue_)
    if (std::find(batch.begin(), batch.end(), path) == batch.end()) queue.push_back(path);
  uploadPathsQueue_ = std::move(queue);
}

void QNCloudSyncerCloudKit::uploadChangesInFile(const std::string& path) {
  // The call waits for the queue, so on return the paths are queued and saved in the defaults. If
  // the process ends before the upload, settingCompleted of the next run picks them up.
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    if (!relativeShadowPath(path)) {
      QN_log(kModule, "WARNING: uploadChangesInFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
             localPath().c_str());
      return;
    }
    for (const auto& relative : _subpathsInFullPaths({path})) {
      // Written again while its batch is on the way: the batch may carry the older content, so the
      // entry stays queued when the batch ends.
      if (inFlight_.count(relative)) changedInFlight_.insert(relative);
      enqueue(relative);
    }
    _saveUploadPathsQueue();
    _setupUploadTimerWithDelay(kUploadDelay);
  });
}

// Turns full paths into the relative paths of the files they stand for: a file gives itself, a
// folder the files below it. The set removes duplicates when paths overlap. A path that does not
// exist or lies outside the shadow folder gives nothing, so removeFile has to call this before it
// deletes.
std::set<std::string> QNCloudSyncerCloudKit::_subpathsInFullPaths(const std::vector<std::string>& paths) const {
  std::set<std::string> out;
  for (const auto& path : paths) {
    auto relative = relativeShadowPath(path);
    if (!relative) continue;
    std::error_code ec;
    // A symbolic link is looked at itself and not followed. A link given as the path therefore
    // counts as one entry even when it points to a folder, and batchRecords later leaves it out
    // because it sends only regular files.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (!fs::is_directory(status)) {
      out.insert(*relative);
      continue;
    }
    auto below = QN_subpathsOfDirectoryAtPathByDeepSearch(path);
    if (!below) continue;
    for (const auto& entry : *below) {
      if (entry == ".DS_Store") continue;
      std::error_code typeError;
      if (fs::is_directory(fs::symlink_status(path + "/" + entry, typeError))) continue;
      if (isSafeRelativePath(*relative + "/" + entry)) out.insert(*relative + "/" + entry);
    }
  }
  return out;
}

void QNCloudSyncerCloudKit::_setupUploadTimerWithDelay(double delay) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // One timer serves both the short wait after a write and the longer one after a failure, and the
  // latest request wins. A write made during the 5-second wait for a retry thus starts the next
  // batch 0.7 seconds later, with the failed entries at its front.
  if (uploadDelayTimer_) uploadDelayTimer_->cancel();
  std::weak_ptr<QNCloudSyncerCloudKit> weak = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  uploadDelayTimer_ = orv::DispatchTimer::create(dispatchQueue(), seconds(delay), false, [weak] {
    if (auto self = weak.lock()) self->_processUploadQueue();
  });
}

void QNCloudSyncerCloudKit::_saveUploadPathsQueue() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // An empty queue removes the key, so the next start finds nothing to restore.
  if (uploadPathsQueue_.empty()) {
    defaults_->removeObject(kQNCloudSyncerCloudKitUploadSubpathsKey);
    return;
  }
  orv::Array entries;
  for (const auto& path : uploadPathsQueue_) entries.push_back(orv::Value(path));
  defaults_->setObject(kQNCloudSyncerCloudKitUploadSubpathsKey, orv::Value(std::move(entries)));
}

void QNCloudSyncerCloudKit::_processUploadQueue() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (uploadDelayTimer_) uploadDelayTimer_->cancel();
  uploadDelayTimer_.reset();
  // The batch is a copy of the first entries; they stay in the queue until batchSent removes them.
  // So the saved list still names them if the process ends on the way, and a filled queue tells
  // syncJob that an upload is pending. With 23 entries and a limit of 10, the batches hold 10, 10
  // and 3.
  std::vector<std::string> batch(uploadPathsQueue_.begin(),
                                 uploadPathsQueue_.begin() + std::min(batchLimit_, uploadPathsQueue_.size()));
  QN_log(kModule, "_processUploadQueue: %ld, %ld left", static_cast<long>(batch.size()),
         static_cast<long>(uploadPathsQueue_.size() - batch.size()));
  if (batch.empty()) return;
  auto container = this->container();
  if (!container) return;
  QN_log(kModule, "Upload file/files in path: %s", joined(batch).c_str());
  // Both sets start with the batch but live differently. inFlight_ is cleared when the batch has
  // gone through, while subpathJustUploaded_ stays until a hard sync finds the last batch at least
  // 30 seconds old, and keeps its files from being swept away until then.
  subpathJustUploaded_ = std::set<std::string>(batch.begin(), batch.end());
  inFlight_ = subpathJustUploaded_;
  changedInFlight_.clear();
  lastUpdateOperationDate_ = orv::DispatchClock::now();
  const std::string zone = zoneName();
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  // The server's records are needed before anything is sent: their change tags show whether
  // another device wrote in the meantime, and CloudKit accepts a change to an existing record only
  // with its current tag.
  container->fetchRecords(batch, zone, [self, batch, zone](std::map<std::string, CKRecord> fetched,
                                                            std::optional<orv::Error> fetchError) {
    self->dispatchQueue()->async([self, batch, zone, fetched = std::move(fetched), fetchError] {
      // A new file has no record yet, which a fetch reports as a partial failure. The records that
      // were found are used, and batchRecords makes a new one for an entry that is not among them.
      if (hasCode(fetchError, orv::CKErrorPartialFailure)) {
        QN_log(kModule, "Ignore CKErrorPartialFailure");
      } else if (fetchError) {
        self->batchFetchFailed(batch, *fetchError);
        return;
      }
      self->fetchServerAssetsThenSend(batch, zone, fetched);
    });
  });
}

// Ends a batch when one of the fetches before the send fails. Nothing has been written to the zone
// by then, so the whole batch goes back to the front and is tried again after 5 seconds.
void QNCloudSyncerCloudKit::batchFetchFailed(const std::vector<std::string>& batch, const orv::Error& error) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QN_log(kModule, "CKFetchRecordsOperation error: %s", error.localizedDescription.c_str());
  setLastSyncError(error);
  setState(QNCloudSyncerStateFailed);
  requeueBatch(batch);
  _saveUploadPathsQueue();
  _setupUploadTimerWithDelay(kRetryDelay);
}

void QNCloudSyncerCloudKit::fetchServerAssetsThenSend(const std::vector<std::string>& batch, const std::string& zone,
                                                      const std::map<std::string, CKRecord>& fetched) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A large file's server version lives in its "Asset" record: one this device is not in step with is
  // fetched first, so that it is compared and merged as an inline one is.
  std::map<std::string, std::string> entryOfAsset;
  for (const auto& entry : batch)
    if (auto it = fetched.find(entry); it != fetched.end() && it->second.recordChangeTag != bases().baseTag(entry) &&
                                         !it->second.bytes("binary"))
      if (const auto* ref = it->second.reference("assetRef")) entryOfAsset[ref->recordName] = entry;
  // Without such an entry the second request is spared and the batch is sent at once, with no
  // server assets.
  if (entryOfAsset.empty()) {
    sendBatch(batch, zone, fetched, {});
    return;
  }
  std::vector<std::string> names;
  // The map is keyed by the asset's record name because the answer comes under that name, and each
  // content has to find its way back to its batch entry.
  for (const auto& [name, entry] : entryOfAsset) names.push_back(name);
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container()->fetchRecords(names, zone, [self, batch, zone, fetched, entryOfAsset](std::map<std::string, CKRecord> found,
                                                                                   std::optional<orv::Error> error) {
    // The asset files are read here, while the platform keeps them.
    std::map<std::string, orv::Bytes> contents;  // batch entry → the server's content
    // An asset that was not found, cannot be read or exceeds the limit for its file simply has no
    // entry in contents. overServerVersion then finds no server content to compare with and marks
    // the entry for a retry.
    for (const auto& [name, record] : found)
      if (const auto* asset = record.asset("asset"))
        if (auto data = orv::readAsset(*asset, QNMaximumContainerFileSize(entryOfAsset.at(name))))
          contents[entryOfAsset.at(name)] = std::move(*data);
    self->dispatchQueue()->async([self, batch, zone, fetched, contents = std::move(contents), error] {
      if (error && !hasCode(error, orv::CKErrorPartialFailure)) {
        self->batchFetchFailed(batch, *error);
        return;
      }
      self->sendBatch(batch, zone, fetched, contents);
    });
  });
}

// Builds the records on the syncer's queue and hands them to the container in one request. Taking
// over a server version on the way may have changed shadow files; the store is told of that before
// the request, so that it can start merging without waiting for the upload.
void QNCloudSyncerCloudKit::sendBatch(const std::vector<std::string>& batch, const std::string& zone,
                                      const std::map<std::string, CKRecord>& fetched,
                                      const std::map<std::string, orv::Bytes>& serverAssets) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  BatchRecords records = batchRecords(batch, zone, fetched, serverAssets);
  if (records.mergeDue)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              self->shared_from_this());
  QN_log(kModule, "Batch operation record count: %ld", static_cast<long>(records.toSave.size()));
  // Per-record results come before the completion, on the container's queue.
  auto tooLarge = std::make_shared<bool>(false);
  // Shared pointers, because the container's callbacks outlive this method: the per-record one
  // fills tooLarge and retry, and the completion passes them to batchSent.
  auto retry = records.retry;
  auto sentBytes = records.sentBytes;
  auto modifyingContainer = self->container();
  // The request is made even when every entry was left out, since batchSent, reached through its
  // completion, is what takes the batch off the queue.
  modifyingContainer->modifyRecords(
      std::move(records.toSave), std::move(records.toDelete), zone,
      [tooLarge, retry, entryOfRecord = std::move(records.entryOfRecord)](const std::string& name,
                                                                           const std::optional<orv::Error>& error) {
        QN_log(kModule, "Batch operation per record completed: %s error: %s", name.c_str(),
               error ? error->localizedDescription.c_str() : "(null)");
        // The limit applies to the request as a whole, so one record reporting it is enough for
        // batchSent to split the batch.
        if (hasCode(error, orv::CKErrorLimitExceeded)) *tooLarge = true;
        // A record changed on the server since the batch fetched it, or refused for a full account:
        // the local file is newer than what the server holds, so its entry stays for the next batch
        // (which fetches the server's record again and overwrites it).
        if (hasCode(error, orv::CKErrorServerRecordChanged) || hasCode(error, orv::CKErrorQuotaExceeded))
          if (auto it = entryOfRecord.find(name); it != entryOfRecord.end()) retry->insert(it->second);
      },
      [self, batch, tooLarge, retry, sentBytes](std::vector<CKRecord> saved, std::vector<std::string>,
                                                std::optional<orv::Error> error) {
        self->dispatchQueue()->async([self, batch, tooLarge, retry, sentBytes, saved = std::move(saved), error] {
          self->batchSent(batch, *tooLarge, *retry, *sentBytes, saved, error);
        });
      });
}

QNCloudSyncerCloudKit::BatchRecords QNCloudSyncerCloudKit::batchRecords(
    const std::vector<std::string>& batch, const std::string& zone, const std::map<std::string, CKRecord>& fetched,
    const std::map<std::string, orv::Bytes>& serverAssets) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  const std::string shadow = localPath();
  BatchRecords records;
  for (const auto& entry : batch) {
    const std::string file = shadow + "/" + entry;
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // A file removed since it was queued, or anything but a regular file, is left out without a
    // retry, so its entry can leave the queue with the rest of the batch.
    if (ec || !fs::is_regular_file(status)) continue;
    auto data = orv::readFile(file);
    if (!data) {
      logError("Failed to read " + file);
      continue;
    }
    CKRecord record;
    if (auto it = fetched.find(entry); it != fetched.end()) {
      if (!overServerVersion(entry, file, it->second, serverAssets, records, data)) continue;
      QN_log(kModule, "Use existing record");
      // The fetched record is changed rather than made anew, because it carries the tag the server
      // checks on saving. If another device saves in between, the server refuses with
      // CKErrorServerRecordChanged and the entry is kept for the next batch.
      record = it->second;
    } else {
      QN_log(kModule, "Create new record for: %s", entry.c_str());
      record = CKRecord::make(kDataType, entry, zone);
    }
    (*records.sentBytes)[entry] = *data;
    // The bytes were copied into sentBytes just before, as they are moved away here. batchSent
    // needs exactly what was sent, and the file may hold something newer by then.
    setRecordContent(record, entry, file, std::move(*data), zone, records);
    records.entryOfRecord[record.recordName] = entry;
    records.toSave.push_back(std::move(record));
  }
  return records;
}

// Tells whether the local file may replace the server's record, and leaves in data what is to be
// sent. An equal tag allows it at once. Otherwise, say with base tag "5" here and "7" on the
// server, the server's content is applied first, and the upload goes on only if the base then
// stands at "7" and the file still has something to send.
bool QNCloudSyncerCloudKit::overServerVersion(const std::string& entry, const std::string& file,
                                              const CKRecord& server,
                                              const std::map<std::string, orv::Bytes>& serverAssets,
                                              BatchRecords& records, std::optional<orv::Bytes>& data) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Compare and swap: the server's version is replaced only when it is the one this device is in
  // step with; another one is taken (and merged by the store) first.
  const std::string serverTag = server.recordChangeTag;
  if (serverTag == bases().baseTag(entry)) return true;
  const orv::Bytes* serverContent = server.bytes("binary");
  if (auto asset = serverAssets.find(entry); !serverContent && asset != serverAssets.end())
    serverContent = &asset->second;
  // Without the server's content nothing can be compared, and sending anyway might overwrite
  // another device's change. The entry is tried again with the next batch, which fetches the
  // record anew.
  if (!serverContent) {
    QN_log(kModule, "The server's version of %s cannot be read, tried again later", entry.c_str());
    records.retry->insert(entry);
    return false;
  }
  bool changedHere = false;
  applyContent(entry, *serverContent, serverTag, server.integer("timestamp").value_or(0), changedHere);
  records.mergeDue = records.mergeDue || changedHere;
  // Both conditions are needed. If the base has not reached the server's tag, sending would
  // replace a version that was not taken over; if nothing waits for upload, the file has nothing
  // the server lacks.
  if (bases().baseTag(entry) != serverTag || !bases().waitsForUpload(entry)) {
    QN_log(kModule, "The server holds another version of %s, taken first", entry.c_str());
    return false;
  }
  // Applying the server's version may have rewritten the file, so the bytes read before the
  // comparison are no longer certain to be its content.
  data = orv::readFile(file);
  return data.has_value();
}

void QNCloudSyncerCloudKit::setRecordContent(CKRecord& record, const std::string& entry, const std::string& file,
                                             orv::Bytes data, const std::string& zone, BatchRecords& records) {
  const auto [size, timestamp] = fileStamp(file);
  record.set("timestamp", timestamp);
  record.set("size", static_cast<std::int64_t>(data.size()));
  if (static_cast<std::int64_t>(data.size()) < kInlineLimit) {
    QN_log(kModule, "Inline mode");
    record.set("binary", std::move(data));
    record.remove("asset");
  } else {
    QN_log(kModule, "Asset mode");
    // An asset record is not changed in place: the new content gets a record of its own, and the
    // one it replaces is deleted in the same request.
    if (auto* old = record.reference("assetRef")) {
      records.toDelete.push_back(old->recordName);
      QN_log(kModule, "Asset record existed, delete: %s", old->recordName.c_str());
    }
    CKRecord asset = CKRecord::make(kAssetType, "", zone);
    asset.set("asset", orv::CKAsset{file, {}});
    // With DeleteSelf, CloudKit removes the asset record together with its data record. The
    // reference in the other direction uses None, so that deleting a replaced asset does not take
    // the data record with it.
    asset.set("dataRecordRef", orv::CKReference{entry, orv::CKReferenceAction::DeleteSelf});
    asset.set("path", entry);
    record.set("assetRef", orv::CKReference{asset.recordName, orv::CKReferenceAction::None});
    // applyRecord looks at "binary" first, so older inline content left in the record would hide
    // the asset from other devices.
    record.remove("binary");
    // The asset's record name is mapped to the entry as well, so a refusal of the asset alone also
    // brings the file back for another try.
    records.entryOfRecord[asset.recordName] = entry;
    records.toSave.push_back(std::move(asset));
  }
  (void)size;
}

// Decides what becomes of a batch, and the order of the tests matters: a network error brings back
// everything, a request too large is split, single refused records are retried, and otherwise the
// entries leave the queue. The saved records are noted before all this, because some may have been
// stored even though the request ended with an error.
void QNCloudSyncerCloudKit::batchSent(const std::vector<std::string>& batch, bool tooLarge,
                                      const std::set<std::string>& retry,
                                      const std::map<std::string, orv::Bytes>& sentBytes,
                                      const std::vector<CKRecord>& saved, const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // What the server now holds under its new version tags is what this device is in step with.
  for (const auto& record : saved) {
    if (record.recordType != kDataType) continue;
    if (auto it = sentBytes.find(record.recordName); it != sentBytes.end())
      bases().sent(record.recordName, it->second, record.recordChangeTag);
  }
  QN_log(kModule, "Batch operation completed, error: %s", error ? error->localizedDescription.c_str() : "(null)");
  if (isNetworkError(error)) {
    QN_log(kModule, "CKModifyRecordsOperation network error: %s", error->localizedDescription.c_str());
    setLastSyncError(error);
    setState(QNCloudSyncerStateFailed);
    requeueBatch(batch);
    _saveUploadPathsQueue();
    _setupUploadTimerWithDelay(kRetryDelay);
    return;
  }
  if (tooLarge && batch.size() >= 2) {
    QN_log(kModule, "errorLimitExceeded, break directory to files");
    // Smaller batches until one passes; a single file too large for a request is given up.
    batchLimit_ = std::max<std::size_t>(1, batch.size() / 2);
    // Removing and adding again moves the entries behind the others: the batch (a, b) of the queue
    // (a, b, c) leaves (c, a, b). A full batch that keeps failing brings the limit from 10 to 5,
    // then 2, then 1. The next batch starts without a delay, since waiting would not make the
    // request smaller.
    removeFromQueue(batch);
    for (const auto& entry : batch) enqueue(entry);
    QN_log(kModule, "_uploadPathsQueue: %s", joined(uploadPathsQueue_).c_str());
    _saveUploadPathsQueue();
    _processUploadQueue();
    return;
  }
  if (!retry.empty()) {
    std::vector<std::string> kept(retry.begin(), retry.end());
    std::vector<std::string> done;
    for (const auto& entry : batch)
      if (!retry.count(entry)) done.push_back(entry);
    removeFromQueue(done);
    // Put in front of changes queued later, in path order because retry is a sorted set.
    requeueBatch(kept);
    setLastSyncError(error);
    setState(QNCloudSyncerStateFailed);
    _saveUploadPathsQueue();
    _setupUploadTimerWithDelay(kRetryDelay);
    return;
  }
  // One batch without an error restores the full size, so a single large group of files does not
  // slow down all later uploads.
  if (!error) batchLimit_ = kBatchSize;
  // An entry written again while the batch was out is not counted as sent and stays queued, so the
  // next batch carries its newer content.
  std::vector<std::string> sent;
  for (const auto& entry : batch)
    if (!changedInFlight_.count(entry)) sent.push_back(entry);
  inFlight_.clear();
  changedInFlight_.clear();
  removeFromQueue(sent);
  _saveUploadPathsQueue();
  // This only queues the postponed hard sync. If the upload queue still holds entries when that
  // sync runs, syncJob sets the flag again and waits for the next batch to end.
  checkSyncAfterUploading();
  // Blocks waiting for the uploads are called only when the queue has drained, with the outcome of
  // the last batch; until then the next batch follows at once.
  if (uploadPathsQueue_.empty())
    uploadCallbackPool().invokeAllCallbacksWithOneObject(error);
  else
    _processUploadQueue();
}

// ---- Deletions ----

void QNCloudSyncerCloudKit::removeFile(const std::string& path) {
  if (!relativeShadowPath(path)) {
    QN_log(kModule, "WARNING: removeFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
           localPath().c_str());
    return;
  }
  // Collected before the removal, because afterwards the files below a folder could no longer be
  // listed and their records would stay in the zone.
  const std::set<std::string> relatives = _subpathsInFullPaths({path});
  std::error_code ec;
  fs::remove_all(path, ec);
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    QN_log(kModule, "Remove file/files in path: %s",
           joined(std::vector<std::string>(relatives.begin(), relatives.end())).c_str());
    if (relatives.empty()) return;
    // The tag of the version this device was in step with is kept with the path, so that
    // awaitsDeletion can tell the removed version from a newer one written by another device.
    for (const auto& relative : relatives) pendingDeletions_[relative] = bases().baseTag(relative);
    _savePendingDeletions();
    _processDeletions();
  });
}

void QNCloudSyncerCloudKit::_savePendingDeletions() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (pendingDeletions_.empty()) {
    defaults_->removeObject(kQNCloudSyncerCloudKitDeleteSubpathsKey);
    return;
  }
  orv::Map entries;
  for (const auto& [relative, tag] : pendingDeletions_) entries.set(relative, orv::Value(tag));
  defaults_->setObject(kQNCloudSyncerCloudKitDeleteSubpathsKey, orv::Value(std::move(entries)));
}

void QNCloudSyncerCloudKit::_processDeletions() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (deleteRetryTimer_) deleteRetryTimer_->cancel();
  deleteRetryTimer_.reset();
  // Only one deletion request is on the way at a time. A removal made meanwhile waits in
  // pendingDeletions_, and the completion below sends it.
  if (pendingDeletions_.empty() || deleting_) return;
  auto container = this->container();
  if (!container) return;
  std::vector<std::string> names;
  for (const auto& [relative, tag] : pendingDeletions_) {
    names.push_back(relative);
    // Two names are asked for per path: its own and one with the prefix. Asset records made by
    // setRecordContent go with their data record through its DeleteSelf reference.
    names.push_back("ASSET||" + relative);
  }
  deleting_ = true;
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container->modifyRecords(
      {}, std::move(names), zoneName(), nullptr,
      [self, sent = pendingDeletions_](std::vector<CKRecord>, std::vector<std::string>, std::optional<orv::Error> error) {
        self->dispatchQueue()->async([self, sent, error] {
          ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
          self->deleting_ = false;
          if (error && !hasCode(error, orv::CKErrorPartialFailure)) {
            // Still in the zone: sent again later, and not fetched back meanwhile.
            self->setLastSyncError(error);
            self->setState(QNCloudSyncerStateFailed);
            QN_log(kModule, "CKModifyRecordsOperation error: %s, the removal is tried again",
                   error->localizedDescription.c_str());
            std::weak_ptr<QNCloudSyncerCloudKit> weak = self;
            self->deleteRetryTimer_ = orv::DispatchTimer::create(self->dispatchQueue(), seconds(kRetryDelay), false, [weak] {
              if (auto syncer = weak.lock()) syncer->_processDeletions();
            });
            return;
          }
          if (error) QN_log(kModule, "Ignore CKErrorPartialFailure");
          QN_log(kModule, "Delete operation completed");
          // sent is a copy taken when the request was made. An entry is crossed off only if it
          // still carries the same tag: awaitsDeletion may have dropped it, or the path may have
          // been removed again. If "a" was sent with tag "3" and now waits with tag "4", it stays
          // and goes into the next request.
          for (const auto& [relative, tag] : sent) {
            auto it = self->pendingDeletions_.find(relative);
            if (it == self->pendingDeletions_.end() || it->second != tag) continue;
            self->pendingDeletions_.erase(it);
            // Gone here and in the zone.
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(self->localPath() + "/" + relative, ec))) self->bases().forget(relative);
          }
          self->_savePendingDeletions();
          // Removed again while this request was on the way.
          if (!self->pendingDeletions_.empty()) self->_processDeletions();
          self->checkSyncAfterUploading();
        });
      });
}

// Keeps a sync from bringing back a file that was removed here. For a file removed at tag "4", a
// record still at "4" is skipped; one at "6" was written by another device since, so the removal
// is given up and the record is taken. An empty tag matches whatever version the zone holds.
bool QNCloudSyncerCloudKit::awaitsDeletion(const CKRecord& record) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto it = pendingDeletions_.find(record.recordName);
  if (it == pendingDeletions_.end()) return false;
  if (it->second.empty() || it->second == record.recordChangeTag) {
    QN_log(kModule, "Path %s waits for its removal from the zone", record.recordName.c_str());
    return true;
  }
  QN_log(kModule, "Path %s was changed on another device since its removal here: taken", record.recordName.c_str());
  pendingDeletions_.erase(it);
  _savePendingDeletions();
  // With the base forgotten, the record no longer matches a version this device knows, and
  // applyRecord goes on to take its content.
  bases().forget(record.recordName);
  return false;
}

void QNCloudSyncerCloudKit::checkSyncAfterUploading() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (!tryHardSyncDuringUploading_) return;
  // Cleared before the sync is queued, because syncJob sets it again if it has to wait once more.
  // The sync is queued rather than called, so the caller can finish its own bookkeeping first.
  tryHardSyncDuringUploading_ = false;
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self] { self->syncJob(); });
}

// Waits for the blocks already queued, as the queue is serial. A sync that is waiting for the
// container's answer is not waited for, since its next block is queued only when the answer comes.
void QNCloudSyncerCloudKit::waitUntilSyncCompleted() { dispatchQueue()->sync([] {}); }

void QNCloudSyncerCloudKit::waitUntilUploadingCompleted(ErrorBlock completion) {
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self, completion = std::move(completion)]() mutable {
    // Asked on the queue, so no batch can end between the question and the adding of the block,
    // which could leave the block waiting with no upload to call it.
    if (!self->_uploading())
      completion(std::nullopt);
    else
      self->uploadCallbackPool().addCallback(std::move(completion));
  });
}

// ---- Syncs ----

void QNCloudSyncerCloudKit::applyRecord(const CKRecord& record, bool& changed, std::vector<AssetJob>& assets) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // The record's name is the path below the shadow folder. It comes from the cloud, so callers
  // must check it with isSafeRelativePath before they get here, where it is joined to the folder.
  const std::string& path = record.recordName;
  const std::string file = localPath() + "/" + path;
  if (awaitsDeletion(record)) return;
  if (path.find('/') != std::string::npos) QNStorageHelper::mkdirIfNecessary(localPath() + "/" + parentOf(path));
  // The version this device is in step with: nothing new (compared by the server's version tag, not by size
  // and time, so that no change of the same size within a second is missed).
  if (!record.recordChangeTag.empty() && bases().baseTag(path) == record.recordChangeTag && bases().base(path)) {
    // The server has nothing new, but the shadow file may: a change that has not been sent and is
    // not in the queue is picked up here.
    noteWaitingUpload(path);
    return;
  }
  const std::int64_t timestamp = record.integer("timestamp").value_or(0);
  if (const auto* binary = record.bytes("binary")) {
    applyContent(path, *binary, record.recordChangeTag, timestamp, changed);
  } else if (const auto* ref = record.reference("assetRef")) {
    // Only noted here, so that the assets of all records are fetched in one request once the
    // records have been gone through.
    assets.push_back(AssetJob{path, ref->recordName, timestamp, record.recordChangeTag});
  } else {
    QN_log(kModule, "Record doesn't have data field: %s", path.c_str());
  }
}

void QNCloudSyncerCloudKit::applyContent(const std::string& path, const orv::Bytes& content, const std::string& tag,
                                         std::int64_t timestamp, bool& changed) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Compared with the shadow file at the moment of writing: a change the store made meanwhile is never
  // overwritten; it is merged with the server's version instead.
  const QNSyncBases::Applied applied = bases().applyRemote(path, content, tag);
  if (applied == QNSyncBases::Applied::Written) {
    QN_log(kModule, "Write local: %s", path.c_str());
    // Done only when the server's content was written; a file that keeps local content keeps its
    // own time as well.
    setModificationTime(localPath() + "/" + path, timestamp);
  }
  const QNSyncBases::FollowUp next = QNSyncBases::followUp(applied);
  // The flag is set but not cleared here, so one variable can gather the outcome for many files.
  if (next.storeHears) changed = true;
  if (next.requeue) noteWaitingUpload(path);
}

void QNCloudSyncerCloudKit::noteWaitingUpload(const std::string& path) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A file with an incoming version still held is not queued: the two have to be merged first, and
  // didMergeFile or writeMergedFile settles that.
  if (!bases().waitsForUpload(path) || bases().hasIncoming(path)) return;
  // enqueue would skip a duplicate by itself, but returning here also leaves the timer alone;
  // otherwise a sync that meets many waiting files would keep pushing the upload back.
  if (std::find(uploadPathsQueue_.begin(), uploadPathsQueue_.end(), path) != uploadPathsQueue_.end()) return;
  QN_log(kModule, "Path %s waits for its upload", path.c_str());
  enqueue(path);
  _saveUploadPathsQueue();
  _setupUploadTimerWithDelay(kUploadDelay);
}

void QNCloudSyncerCloudKit::syncJob() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // One sync runs at a time, hard or soft. syncing_ is cleared in _completeSync, so each way a
  // started sync can end has to lead there, or no further sync would start. A forced sync asked
  // for meanwhile is answered by _completeSync or by the sync it starts.
  if (syncing_) return;
  auto container = this->container();
  if (!container) return;
  // A query made now would show a zone without the waiting changes. The flag makes
  // checkSyncAfterUploading run the sync when a batch has gone through.
  if (!uploadPathsQueue_.empty()) {
    tryHardSyncDuringUploading_ = true;
    QN_log(kModule, "syncJob while updaing, delay");
    return;
  }
  _processDeletions();
  const auto start = orv::DispatchClock::now();
  QN_log(kModule, "Start hard sync");
  syncing_ = true;
  setState(QNCloudSyncerStateSyncing);
  // Files of a batch started 12 seconds ago stay protected from the sweep; from 30 seconds on, a
  // record that is still absent counts as removed.
  if (orv::DispatchClock::now() - lastUpdateOperationDate_ >= kJustUploadedProtection) subpathJustUploaded_.clear();
  // The query is asked for after every forced sync waiting now: this sync answers them. One asked for from
  // here on may meet an answer the zone gave before its request, and waits for the next sync.
  takeForcedSyncWaiters();
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  _queryAllRecordsWithCompletion([self, start](std::vector<CKRecord> records, std::optional<orv::Error> error) {
    QN_log(kModule, "The query took %.2fs", secondsSince(start));
    self->hardSyncQueried(records, error);
  });
}

void QNCloudSyncerCloudKit::hardSyncQueried(const std::vector<CKRecord>& records,
                                            const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A failed query ends the sync before the sweep, because files would look removed from the cloud
  // just for being absent from an incomplete list.
  if (error) {
    _completeSync(false, error);
    QN_log(kModule, "performQuery error: %s", error->localizedDescription.c_str());
    return;
  }
  QN_log(kModule, "Record count: %ld", static_cast<long>(records.size()));
  bool changed = false;
  std::set<std::string> remote;
  std::set<std::string> folders;
  std::vector<AssetJob> assets;
  for (const auto& record : records) {
    if (record.recordName.empty() || !isSafeRelativePath(record.recordName)) {
      QN_log(kModule, "Invalid record: %s", record.recordName.c_str());
      continue;
    }
    // Noted before the record is applied, so a record that applyRecord skips, for instance one
    // without a data field, still counts as present and its file is not swept away.
    remote.insert(record.recordName);
    QN_log(kModule, "Path: %s, size: %ld", record.recordName.c_str(),
           static_cast<long>(record.integer("size").value_or(0)));
    // Every folder above a record stays (also one that holds only subfolders).
    for (std::string parent = parentOf(record.recordName); !parent.empty(); parent = parentOf(parent))
      folders.insert(parent);
    applyRecord(record, changed, assets);
  }
  sweepUnrecorded(remote, folders, changed);
  if (assets.empty()) {
    _completeSync(changed, std::nullopt);
    return;
  }
  QN_log(kModule, "Asset need update");
  fetchAssets(std::move(assets), changed, false);
}

// A shadow file without a record is deleted only when it is as this device last saw it in step (another
// device removed it); one written since, or never in step, is sent instead. An empty zone is a new one: the
// vault is sent into it, never swept away.
void QNCloudSyncerCloudKit::sweepUnrecorded(const std::set<std::string>& remote, const std::set<std::string>& folders,
                                            bool& changed) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  const std::string shadow = localPath();
  auto listing = QN_subpathsOfDirectoryAtPath(shadow, 2);
  if (!listing) return;
  // Only files are given to planSweep; a folder is judged in the loop below by what it still has
  // to hold.
  std::vector<std::string> files;
  for (const auto& entry : *listing) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(shadow + "/" + entry, ec))) files.push_back(entry);
  }
  const QNSyncBases::SweepPlan plan = bases().planSweep(
      files, [&](const std::string& entry) { return remote.count(entry) > 0; },
      [&](const std::string& entry) { return bases().waitsForUpload(entry); }, "zone", true);
  const std::set<std::string>& deletions = plan.deletions;
  const std::vector<std::string>& kept = plan.kept;
  for (const auto& entry : *listing) {
    if (QNSyncBases::isFinderViewFile(entry)) continue;
    const std::string full = shadow + "/" + entry;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(full, ec))) {
      // A folder stays when a record lies somewhere below it or when a file in it is being kept,
      // since removing it would take that file along.
      if (folders.count(entry) || QNShadowInStep::holdsKept(kept, entry)) continue;
      bool holdsJustUploaded = false;
      // The separator is part of the comparison: for the folder "ab" the uploaded path "ab/x"
      // matches, while "abc/x" does not.
      for (const auto& uploaded : subpathJustUploaded_)
        if (uploaded.compare(0, entry.size() + 1, entry + "/") == 0) holdsJustUploaded = true;
      if (holdsJustUploaded) continue;
      QN_log(kModule, "Directory %s doesn't exist on iCloud. Delete it in shadow", entry.c_str());
      if (bases().removeDeleted(entry)) changed = true;
      continue;
    }
    if (remote.count(entry)) continue;
    // No record, yet not to be deleted: the file has content the zone lacks, so it is queued for
    // upload instead.
    if (!deletions.count(entry)) {
      noteWaitingUpload(entry);
      continue;
    }
    // The record may be absent only because the query does not show it yet, so the file is left
    // for a later hard sync to judge.
    if (subpathJustUploaded_.count(entry)) {
      QN_log(kModule, "_subpathJustUploaded contain path, skip deleting: %s", entry.c_str());
      continue;
    }
    if (!fs::exists(fs::symlink_status(full, ec))) continue;  // went with a folder removed before
    QN_log(kModule, "Path %s doesn't exist on iCloud. Delete it in shadow", entry.c_str());
    if (bases().removeDeleted(entry)) changed = true;
  }
}

void QNCloudSyncerCloudKit::fetchAssets(std::vector<AssetJob> assets, bool changed, bool soft) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  std::vector<std::string> names;
  for (const auto& job : assets) names.push_back(job.assetRecordName);
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container()->fetchRecords(names, zoneName(), [self, assets, changed, soft](std::map<std::string, CKRecord> found,
                                                                             std::optional<orv::Error> error) {
    // The asset files are read here, while the platform keeps them, each only up to its file's limit.
    std::map<std::string, std::uint64_t> limits;
    // The limit depends on the file's path, while the answer is keyed by the asset's record name;
    // this map joins the two.
    for (const auto& job : assets) limits[job.assetRecordName] = QNMaximumContainerFileSize(job.path);
    auto contents = std::make_shared<std::map<std::string, orv::Bytes>>();
    for (const auto& [name, record] : found)
      if (const auto* asset = record.asset("asset")) {
        const auto limit = limits.find(name);
        if (auto data = orv::readAsset(*asset, limit == limits.end() ? kQNMaximumContainerFileSize : limit->second))
          (*contents)[name] = std::move(*data);
      }
    self->dispatchQueue()->async([self, assets, changed, soft, found = std::move(found), contents, error] {
      // A missing "Asset" record is a partial failure: the others are still copied.
      if (error && !hasCode(error, orv::CKErrorPartialFailure)) {
        self->_completeSync(soft ? changed : true, error);
        return;
      }
      const std::string shadow = self->localPath();
      for (const auto& job : assets) {
        auto it = found.find(job.assetRecordName);
        if (it == found.end()) {
          QN_log(kModule, "Failed to find the asset record for %s", job.path.c_str());
          continue;
        }
        const std::string file = shadow + "/" + job.path;
        if (soft) QN_log(kModule, "Copy large file: %s", file.c_str());
        // A job without content is skipped and the others go on. Its base tag stays as it was, so
        // a later hard sync still sees a difference and asks for the asset again.
        auto content = contents->find(job.assetRecordName);
        if (content == contents->end()) {
          logError("Failed to read the asset of " + job.path);
          continue;
        }
        bool applied = false;
        self->applyContent(job.path, content->second, job.tag, job.timestamp, applied);
      }
      self->_completeSync(soft ? changed : true, std::nullopt);
    });
  });
}

void QNCloudSyncerCloudKit::_queryAllRecordsWithCompletion(
    std::function<void(std::vector<CKRecord>, std::optional<orv::Error>)> completion) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  queryPage(std::nullopt, std::make_shared<std::vector<CKRecord>>(), std::move(completion));
}

// Fetches the records page by page: as long as the container returns a cursor and no error, it
// asks for the next page and adds to the same vector, so the completion gets all pages at once. If
// a later page fails, the completion receives the earlier records together with the error, and
// hardSyncQueried then ignores them.
void QNCloudSyncerCloudKit::queryPage(std::optional<orv::CKQueryCursor> cursor,
                                      std::shared_ptr<std::vector<CKRecord>> records,
                                      std::function<void(std::vector<CKRecord>, std::optional<orv::Error>)> completion) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container()->query(
      kDataType, zoneName(), cursor, [records](const CKRecord& record) { records->push_back(record); },
      [self, records, completion](std::optional<orv::CKQueryCursor> next, std::optional<orv::Error> error) {
        self->dispatchQueue()->async([self, records, completion, next, error] {
          if (next && !error) {
            QN_log(kModule, "CKQueryCursor exist, continue: %s", next->afterRecordName.c_str());
            self->queryPage(next, records, completion);
            return;
          }
          // The records are moved out of the shared vector, which is possible because no further
          // page is requested after this point.
          self->dispatchQueue()->async([records, completion, error] { completion(std::move(*records), error); });
        });
      });
}

std::optional<orv::CKServerChangeToken> QNCloudSyncerCloudKit::fetchToken() const {
  orv::Value stored = defaults_->objectForKey(kQNCloudSyncerCloudKitFetchTokenKey);
  // Nullopt, also for a stored value of another type, makes the next soft sync ask for the zone's
  // changes from the beginning.
  if (!stored.isData()) return std::nullopt;
  return stored.data();
}

// Without a token the key is removed, so the next soft sync starts over. That is how a fetch that
// ends without a token gets rid of one that is no longer usable.
void QNCloudSyncerCloudKit::storeFetchToken(const std::optional<orv::CKServerChangeToken>& token) {
  if (token)
    defaults_->setObject(kQNCloudSyncerCloudKitFetchTokenKey, orv::Value(*token));
  else
    defaults_->removeObject(kQNCloudSyncerCloudKitFetchTokenKey);
}

// The cheaper sync: it asks only for what changed since the stored token and needs no sweep,
// because the zone reports deletions one by one. Its work is queued, so it may be called from any
// thread, and nothing has happened yet when it returns.
void QNCloudSyncerCloudKit::syncIfNecessary() {
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self] {
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    if (self->syncing_) return;
    if (self->refreshTimer_) self->refreshTimer_->cancel();
    self->refreshTimer_.reset();
    auto container = self->container();
    if (!container) return;
    // A hard sync waits for the batch to end, while a soft one just tries again after 5 seconds,
    // and only with automatic updates switched on.
    if (!self->uploadPathsQueue_.empty()) {
      QN_log(kModule, "soft sync while updaing, delay");
      self->resetupSoftRefreshTimerWithDelay(kRetryDelay);
      return;
    }
    self->_processDeletions();
    const auto start = orv::DispatchClock::now();
    QN_log(kModule, "Start soft sync");
    self->syncing_ = true;
    self->setState(QNCloudSyncerStateSyncing);
    auto token = self->fetchToken();
    QN_log(kModule, token ? "Soft sync with previous token" : "Soft sync without previous token");
    // Each callback continues on the syncer's queue in the order the fetch delivers them, so every change
    // is in the shadow folder before the token that covers it is stored.
    struct Progress {
      bool changed = false;
      std::vector<AssetJob> assets;
    };
    // Filled by the two record callbacks and read by fetchCompletion. It needs no lock because all
    // of them touch it in blocks on the syncer's queue.
    auto progress = std::make_shared<Progress>();
    orv::CKContainer::ZoneChangesCallbacks callbacks;
    callbacks.recordChanged = [self, progress](const CKRecord& record) {
      self->dispatchQueue()->async([self, progress, record] {
        // The zone reports changed "Asset" records too. They are passed over here, since their
        // content is fetched through the reference in their data record.
        if (record.recordType != kDataType) return;
        if (record.recordName.empty() || !isSafeRelativePath(record.recordName)) {
          QN_log(kModule, "Invalid record: %s", record.recordName.c_str());
          return;
        }
        QN_log(kModule, "Record changed, path: %s, size: %ld", record.recordName.c_str(),
               static_cast<long>(record.integer("size").value_or(0)));
        self->applyRecord(record, progress->changed, progress->assets);
      });
    };
    callbacks.recordWithIDWasDeleted = [self, progress](const std::string& name, const std::string& type) {
      self->dispatchQueue()->async([self, progress, name, type] {
        if (type != kDataType) return;
        if (name.empty() || !isSafeRelativePath(name)) {
          QN_log(kModule, "Invalid recordID: %s", name.c_str());
          return;
        }
        self->applyRecordDeletion(name, progress->changed);
      });
    };
    callbacks.tokensUpdated = [self](const orv::CKServerChangeToken& newToken) {
      self->dispatchQueue()->async([self, newToken] {
        QN_log(kModule, "setRecordZoneChangeTokensUpdatedBlock");
        self->storeFetchToken(newToken);
      });
    };
    callbacks.zoneFetchCompletion = [self](std::optional<orv::CKServerChangeToken> newToken, bool,
                                           std::optional<orv::Error> error) {
      self->dispatchQueue()->async([self, newToken, error] {
        QN_log(kModule, "setRecordZoneFetchCompletionBlock error: %s",
               error ? error->localizedDescription.c_str() : "(null)");
        self->storeFetchToken(newToken);
        if (hasCode(error, orv::CKErrorChangeTokenExpired))
          QN_log(kModule, "CKErrorChangeTokenExpired");
        else if (error)
          QN_log(kModule, "CKFetchRecordZoneChangesOperation error: %s", error->localizedDescription.c_str());
      });
    };
    callbacks.fetchCompletion = [self, progress, start](std::optional<orv::Error> error) {
      self->dispatchQueue()->async([self, progress, start, error] {
        QN_log(kModule, "setFetchRecordZoneChangesCompletionBlock error: %s",
               error ? error->localizedDescription.c_str() : "(null)");
        QN_log(kModule, "CKFetchRecordZoneChangesOperation took %.2fs", secondsSince(start));
        const bool changed = progress->changed;
        std::vector<AssetJob> assets = std::move(progress->assets);
        if (assets.empty()) {
          self->_completeSync(changed, error);
          return;
        }
        QN_log(kModule, "Asset need update (soft)");
        self->fetchAssets(std::move(assets), changed, true);
      });
    };
    self->takeForcedSyncWaiters();
    container->fetchZoneChanges(self->zoneName(), token, std::move(callbacks));
  });
}

void QNCloudSyncerCloudKit::applyRecordDeletion(const std::string& name, bool& changed) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QN_log(kModule, "Record deleted: %s", name.c_str());
  const std::string file = localPath() + "/" + name;
  std::error_code ec;
  // A file changed here since the version that was deleted stays and is sent again (a delete loses
  // to a newer change).
  if (fs::exists(fs::symlink_status(file, ec)) && bases().waitsForUpload(name)) {
    // The base of the deleted record goes first, so the file is no longer tied to a version the
    // zone has dropped; then it is queued like a new file.
    bases().forget(name);
    noteWaitingUpload(name);
    return;
  }
  bases().forget(name);
  if (fs::exists(fs::symlink_status(file, ec))) {
    changed = true;
    if (!fs::remove(file, ec) || ec) logError("Failed to remove " + file + ": " + ec.message());
  } else {
    QN_log(kModule, "File doesn't exist locally");
  }
}

// The common end of hard and soft syncs: it frees the syncer for the next sync, publishes the
// outcome, answers the forced syncs and sets the timer for the next soft sync. That timer waits
// 300 seconds after a success, 10 after a failure and 3 after an expired token, when the next
// attempt can start without it.
void QNCloudSyncerCloudKit::_completeSync(bool changed, const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  syncing_ = false;
  QN_log(kModule, "Sync completed, updated: %d", changed ? 1 : 0);
  double delay = 300.0;
  if (error) {
    setLastSyncError(error);
    setState(QNCloudSyncerStateFailed);
    // A failure answers both the blocks this sync had taken and those added since, so nobody is
    // left waiting for a sync that may not come soon.
    callForceSyncCallbackWithError(error);
    delay = 10.0;
    if (hasCode(error, orv::CKErrorChangeTokenExpired)) {
      QN_log(kModule, "CKErrorChangeTokenExpired");
      delay = 3.0;
    }
  } else {
    // The date and the error are stored before the state, because setState posts its notification
    // synchronously and an observer may read them from there.
    setLastSyncDate(orv::Date::now());
    setLastSyncError(std::nullopt);
    setState(QNCloudSyncerStateSynced);
    // What the sync found waiting for its upload (this device's copy over a damaged one, a file the zone
    // lacks) goes first: the hard sync that follows the uploads answers the forced syncs, and whoever waited
    // then finds those records in the zone (with none waiting, no hard sync is added). Forced syncs asked
    // for after this sync's query are answered by one more.
    if (!uploadPathsQueue_.empty() && container()) {
      if (forcedSyncsWaiting()) tryHardSyncDuringUploading_ = true;
    } else if (answerTakenForcedSyncs()) {
      auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
      dispatchQueue()->async([self] { self->syncJob(); });
    }
    if (changed)
      orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                                shared_from_this());
  }
  resetupSoftRefreshTimerWithDelay(delay);
}

// Keeps a single timer for the next soft sync; a new call replaces the one before, whether it was
// due sooner or later. It fires once, so _completeSync has to set it again after each sync. With
// automatic updates off nothing is set.
void QNCloudSyncerCloudKit::resetupSoftRefreshTimerWithDelay(double delay) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (!allowsAutoUpdate()) return;
  if (refreshTimer_) refreshTimer_->cancel();
  std::weak_ptr<QNCloudSyncerCloudKit> weak = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  refreshTimer_ = orv::DispatchTimer::create(dispatchQueue(), seconds(delay), false, [weak] {
    if (auto self = weak.lock()) self->syncIfNecessary();
  });
}

void QNCloudSyncerCloudKit::_allowsAutoUpdateDidChanged() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (allowsAutoUpdate()) resetupSoftRefreshTimerWithDelay(1.0);
}

void QNCloudSyncerCloudKit::receiveAPNSNotification() {
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  // A push is only a hint that something changed, so its text is not used. Each one restarts the
  // one-second wait, and several in quick succession lead to a single soft sync.
  dispatchQueue()->async([self] { self->resetupSoftRefreshTimerWithDelay(1.0); });
}

void QNCloudSyncerCloudKit::forceSyncWithCompletion(ErrorBlock completion) {
  // Both steps only queue their work, so the caller does not wait. The subscription is what lets
  // later changes in the zone arrive as pushes.
  QNCloudSyncerBase::forceSyncWithCompletion(std::move(completion));
  setupSubscription();
}

void QNCloudSyncerCloudKit::setupSubscription() {
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self] {
    auto container = self->container();
    if (!container) return;
    container->saveSubscription(self->zoneName(), [](std::optional<orv::Error> error) {
      QN_log(kModule, "saveSubscription completed, error: %s", error ? error->localizedDescription.c_str() : "(null)");
    });
  });
}

// ---- The record zone ----

void QNCloudSyncerCloudKit::createZoneWithCompletion(std::function<void(std::optional<orv::Error>)> completion) {
  auto container = this->container();
  // Without a container the completion runs at once on the caller's thread; otherwise it runs
  // wherever the container calls back, which need not be the syncer's queue.
  if (!container) return completion(orv::simpleError("iCloud is unavailable."));
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  container->accountStatus([self, container, completion](orv::CKAccountStatus status, std::optional<orv::Error> error) {
    if (error) return completion(error);
    // The account is asked before the zone is saved, so a user who is not signed in gets this
    // plain message instead of an error from the save.
    if (status != orv::CKAccountStatus::Available) return completion(orv::simpleError("iCloud is unavailable."));
    container->saveZone(self->zoneName(), [self, completion](std::optional<orv::Error> saveError) {
      QN_log(kModule, "CKModifyRecordZonesOperation completed, operationError: %s",
             saveError ? saveError->localizedDescription.c_str() : "(null)");
      self->setupSubscription();
      completion(saveError);
    });
  });
}

// Reports an error and whether the zone exists. A zone that is not there is a valid answer:
// CKErrorZoneNotFound and a partial failure both give no error and false. With other errors the
// flag is false as well, so the caller has to look at the error first.
void QNCloudSyncerCloudKit::checkIfZoneExistedCompletion(
    std::function<void(std::optional<orv::Error>, bool)> completion) {
  auto self = std::static_pointer_cast<QNCloudSyncerCloudKit>(shared_from_this());
  dispatchQueue()->async([self, completion] {
    auto container = self->container();
    if (!container) return completion(orv::simpleError("iCloud is unavailable."), false);
    container->fetchZone(self->zoneName(), [completion](std::vector<std::string> zones, std::optional<orv::Error> error) {
      QN_log(kModule, "Zone result: %s %s ", joined(zones).c_str(),
             error ? error->localizedDescription.c_str() : "(null)");
      if (hasCode(error, orv::CKErrorZoneNotFound) || hasCode(error, orv::CKErrorPartialFailure))
        return completion(std::nullopt, false);
      if (error) return completion(error, false);
      completion(std::nullopt, !zones.empty());
    });
  });
}

// ---- Diagnostics ----

std::vector<std::string> QNCloudSyncerCloudKit::pendingUploads() {
  // Copied on the syncer's queue, so the list is consistent. Entries of a batch still on the way
  // are included, since they leave the queue only when it ends.
  return dispatchQueue()->syncReturn([this] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return uploadPathsQueue_;
  });
}

std::vector<std::string> QNCloudSyncerCloudKit::pendingDeletions() {
  return dispatchQueue()->syncReturn([this] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    std::vector<std::string> paths;
    // Removals already sent but not yet answered are still listed.
    for (const auto& [relative, tag] : pendingDeletions_) paths.push_back(relative);
    return paths;
  });
}

bool QNCloudSyncerCloudKit::softSyncArmed() {
  return dispatchQueue()->syncReturn([this] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    // False from the moment syncIfNecessary drops the timer until a new one is set, normally at
    // the end of that sync.
    return refreshTimer_ && refreshTimer_->isValid();
  });
}
