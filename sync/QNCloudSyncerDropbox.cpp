#include "sync/QNCloudSyncerDropbox.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kit/QNData.h"
#include "kit/QNGCDTimer.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"

namespace fs = std::filesystem;
namespace dbx = orv::dropbox;

namespace {

constexpr const char* kModule = "QNCloudSyncerDropbox";
constexpr const char* kUploadQueueKey = "QNCloudSyncerDropboxUploadQueue";
constexpr int kLongpollTimeout = 180;

using orv::isSafeRelativePath;

std::string setDescription(const std::set<std::string>& paths) {
  std::string text = "{(";
  bool first = true;
  for (const auto& path : paths) {
    text += first ? "\n    " : ",\n    ";
    text += path;
    first = false;
  }
  return text + "\n)}";
}

std::string describe(const std::optional<dbx::RouteError>& error) {
  return error ? error->description() : std::string("(null)");
}
std::string describe(const std::optional<dbx::RequestError>& error) {
  return error ? error->description() : std::string("(null)");
}

void setModificationTime(const std::string& path, std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A listed path with every folder above it: a listed file keeps the folders that lead to it, also when
// their own entries are named differently (a repaired case) or come on no page.
void addListed(std::set<std::string>& listed, const std::string& relative) {
  listed.insert(relative);
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    listed.insert(relative.substr(0, slash));
}

bool startsWithTemporaryPrefix(const fs::path& path) {
  return path.filename().string().rfind(dbx::kDownloadTemporaryPrefix, 0) == 0;
}

}  // namespace

// The shared state of one sync run's listing processing and downloads.
struct QNCloudSyncerDropbox::SyncRun {
  std::set<std::string> listed;
  bool changed = false;
  int pendingDownloads = 0;
  bool sweepDone = false;
  bool failed = false;
  std::optional<orv::Error> failureError;
  bool completed = false;
};

std::shared_ptr<QNCloudSyncerDropbox> QNCloudSyncerDropbox::create(Options options) {
  return std::shared_ptr<QNCloudSyncerDropbox>(new QNCloudSyncerDropbox(std::move(options)));
}

QNCloudSyncerDropbox::QNCloudSyncerDropbox(Options options)
    : QNCloudSyncerBase("QNCloudSyncerDropbox"), options_(std::move(options)) {
  const orv::Value saved = options_.defaults->objectForKey(kUploadQueueKey);
  for (const auto& value : saved.array())
    if (auto path = value.stringValue()) uploadPathsQueue_.insert(*path);
  if (!uploadPathsQueue_.empty())
    QN_log(kModule, "Upload paths queue: %s", setDescription(uploadPathsQueue_).c_str());
  uploadCachePath_ = (fs::path(options_.cacheDirectory) / "QNCloudSyncerDropbox").string();
  networkErrorAction_ = [](const std::string&) {};
  uploadErrorAction_ = [](const std::string&) {};
  authErrorAction_ = [](const std::string&) {};
}

QNCloudSyncerDropbox::~QNCloudSyncerDropbox() {
  if (laterSyncTimer_) laterSyncTimer_->cancel();
  if (uploadRetryTimer_) uploadRetryTimer_->cancel();
  if (longpullTask_) longpullTask_->cancel();
  if (uploadTask_) uploadTask_->cancel();
}

std::weak_ptr<QNCloudSyncerDropbox> QNCloudSyncerDropbox::weakSelf() {
  return std::static_pointer_cast<QNCloudSyncerDropbox>(shared_from_this());
}

void QNCloudSyncerDropbox::scheduleOnQueue(double seconds, std::function<void(QNCloudSyncerDropbox&)> work) {
  auto weak = weakSelf();
  dispatchQueue()->asyncAfter(
      std::chrono::duration_cast<orv::Clock::duration>(std::chrono::duration<double>(seconds)), [weak, work] {
        if (auto self = weak.lock()) work(*self);
      });
}

// ---------------------------------------------------------------------------------------------------------
// Set-up

void QNCloudSyncerDropbox::settingCompleted() {
  if (ready()) return;
  auto client = options_.clientProvider ? options_.clientProvider() : nullptr;
  if (!client) {
    QN_log(kModule, "no authorizedClient");
    return;
  }
  setSettingCompleted(true);
  QNStorageHelper::mkdirIfNecessary(localPath());
  auto weak = weakSelf();
  dispatchQueue()->async([weak, client] {
    auto self = weak.lock();
    if (!self) return;
    self->client_ = client;
    self->syncJob();
  });
}

void QNCloudSyncerDropbox::reloadClient() {
  if (!ready()) {
    settingCompleted();
    return;
  }
  auto weak = weakSelf();
  dispatchQueue()->async([weak] {
    if (auto self = weak.lock())
      self->client_ = self->options_.clientProvider ? self->options_.clientProvider() : nullptr;
  });
}

void QNCloudSyncerDropbox::waitUntilSyncCompleted() { dispatchQueue()->sync([] {}); }

void QNCloudSyncerDropbox::_allowsAutoUpdateDidChanged() {
  if (allowsAutoUpdate()) setupWatcher();
}

void QNCloudSyncerDropbox::setNetworkErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] { networkErrorAction_ = std::move(action); });
}
void QNCloudSyncerDropbox::setUploadErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] { uploadErrorAction_ = std::move(action); });
}
void QNCloudSyncerDropbox::setAuthErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] { authErrorAction_ = std::move(action); });
}
void QNCloudSyncerDropbox::setPathRepair(PathRepair repair) {
  dispatchQueue()->sync([&] { pathRepair_ = std::move(repair); });
}
void QNCloudSyncerDropbox::setMute(bool mute) {
  dispatchQueue()->sync([&] { mute_ = mute; });
}

std::set<std::string> QNCloudSyncerDropbox::uploadQueue() {
  return dispatchQueue()->syncReturn([&] { return uploadPathsQueue_; });
}
std::optional<std::string> QNCloudSyncerDropbox::cursor() {
  return dispatchQueue()->syncReturn([&] { return cursor_; });
}
bool QNCloudSyncerDropbox::longpollPending() {
  return dispatchQueue()->syncReturn([&] { return longpullTask_ != nullptr; });
}
double QNCloudSyncerDropbox::laterSyncDelay() {
  return dispatchQueue()->syncReturn([&] { return laterSyncDelay_; });
}

// ---------------------------------------------------------------------------------------------------------
// Sync run

void QNCloudSyncerDropbox::syncJob() {
  if (!client_) return;
  if (syncing_) {
    QN_log(kModule, "Already in syncing…");
    return;
  }
  if (deletingOperationCount_ != 0) {
    QN_log(kModule, "Delay sync for _writingOperationCount = %d", deletingOperationCount_);
    return;
  }
  if (uploadTask_) {
    QN_log(kModule, "Delay sync for _uploadTask");
    return;
  }
  if (!uploadPathsQueue_.empty()) {
    QN_log(kModule, "Delay sync for _uploadPathsQueue: %s", setDescription(uploadPathsQueue_).c_str());
    processUploadQueue();
    return;
  }
  QN_log(kModule, "Start sync");
  if (laterSyncTimer_) {
    laterSyncTimer_->cancel();
    laterSyncTimer_.reset();
  }
  syncing_ = true;
  setState(QNCloudSyncerStateSyncing);
  auto weak = weakSelf();
  cancelWatcherWithCompletionHandler([weak] {
    if (auto self = weak.lock()) self->startListing();
  });
}

void QNCloudSyncerDropbox::startListing() {
  if (!client_) {
    syncing_ = false;
    return;
  }
  auto weak = weakSelf();
  dbx::Client::ListOptions options;  // recursive, 2000 a page, mounted folders, nothing else
  client_->listFolder("", options, dispatchQueue(), [weak](auto result, auto routeError, auto requestError) {
    auto self = weak.lock();
    if (!self) return;
    QN_log(kModule, "listFolder completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
           describe(requestError).c_str());
    if (routeError || requestError || !result) {
      self->listingFailed(routeError, requestError);
      return;
    }
    if (!result->hasMore) {
      self->cursor_ = result->cursor;
      self->_processList(result->entries);
      return;
    }
    auto entries = std::make_shared<std::vector<dbx::Metadata>>(std::move(result->entries));
    self->_hasMore(result->cursor, entries);
  });
}

void QNCloudSyncerDropbox::_hasMore(const std::string& cursor, std::shared_ptr<std::vector<dbx::Metadata>> entries) {
  QN_log(kModule, "Has more files, continue…");
  if (!client_) {
    syncing_ = false;
    return;
  }
  auto weak = weakSelf();
  client_->listFolderContinue(cursor, dispatchQueue(), [weak, entries](auto result, auto routeError, auto requestError) {
    auto self = weak.lock();
    if (!self) return;
    QN_log(kModule, "listFolderContinue completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
           describe(requestError).c_str());
    if (routeError || requestError || !result) {
      self->listingFailed(routeError, requestError);
      return;
    }
    entries->insert(entries->end(), result->entries.begin(), result->entries.end());
    if (result->hasMore) {
      self->_hasMore(result->cursor, entries);
      return;
    }
    self->cursor_ = result->cursor;
    self->_processList(*entries);
  });
}

void QNCloudSyncerDropbox::listingFailed(const std::optional<dbx::RouteError>& routeError,
                                         const std::optional<dbx::RequestError>& requestError) {
  syncing_ = false;
  encounterRouteError(routeError, requestError, false);
  std::optional<orv::Error> error;
  if (requestError && requestError->systemError) {
    error = requestError->systemError;
  } else {
    std::string text = routeError                                    ? routeError->description()
                       : requestError && requestError->errorText ? *requestError->errorText
                                                                     : std::string("No description");
    error = orv::simpleError(text);
  }
  callForceSyncCallbackWithError(error);
}

void QNCloudSyncerDropbox::_processList(const std::vector<dbx::Metadata>& entries) {
  auto run = std::make_shared<SyncRun>();
  const std::string shadow = localPath();
  auto weak = weakSelf();
  QNShadowInStep::Entries inStep;
  for (const auto& entry : entries) {
    if (entry.kind != dbx::Metadata::Kind::File && entry.kind != dbx::Metadata::Kind::Folder) {
      QN_log(kModule, "Unexpected metadata class: %s", entry.pathDisplay.c_str());
      continue;
    }
    std::string relative = entry.pathDisplay.empty() ? std::string() : entry.pathDisplay.substr(1);
    if (pathRepair_) relative = pathRepair_(relative);
    // A listing names paths inside the application's folder only; anything else is never written.
    if (!isSafeRelativePath(relative)) {
      QN_log(kModule, "Unsafe path in listing, skip: %s", entry.pathDisplay.c_str());
      continue;
    }
    const std::string local = shadow + "/" + relative;
    if (entry.kind == dbx::Metadata::Kind::Folder) {
      QNStorageHelper::mkdirIfNecessary(local);
      addListed(run->listed, relative);
      QNShadowInStep::addFolder(inStep, relative);
      continue;
    }
    addListed(run->listed, relative);
    const auto remoteSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(entry.clientModified.time_since_epoch()).count();
    struct stat st {};
    const bool exists = ::lstat(local.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_mtim.tv_sec) == remoteSeconds &&
        static_cast<std::uint64_t>(st.st_size) == entry.size) {
      QNShadowInStep::addFile(inStep, shadow, relative);
      continue;
    }
    run->changed = true;
    if (uploadPathsQueue_.count(local)) {
      QN_log(kModule, "Path in upload queue, skip");
      continue;
    }
    if (inStep_.waitsForUpload(shadow, relative)) {
      // Written by the store since this syncer last saw it in step: its upload follows and wins.
      QN_log(kModule, "Path %s waits for its upload, skip downloading", relative.c_str());
      continue;
    }
    QN_log(kModule, "Download %s", relative.c_str());
    // The file as it is stays in step until the download replaces it: a failed download is tried again by
    // the next run instead of the old file looking like a change of this side.
    if (exists) QNShadowInStep::addFile(inStep, shadow, relative);
    orv::createDirectories(fs::path(local).parent_path().string());
    ++run->pendingDownloads;
    const auto clientModified = entry.clientModified;
    client_->download(entry.pathLower, local, dispatchQueue(),
                      [weak, run, relative, local, clientModified](auto routeError, auto requestError) {
                        auto self = weak.lock();
                        if (!self) return;
                        QN_log(kModule, "downloadUrl completed: %s, routeError: %s, networkError: %s",
                               relative.c_str(), describe(routeError).c_str(), describe(requestError).c_str());
                        self->encounterRouteError(routeError, requestError, false);
                        if (routeError || requestError) {
                          run->failed = true;
                          run->failureError = requestError ? requestError->systemError : std::nullopt;
                        } else {
                          // Only a complete download takes the server's time: a file left as it was must
                          // not look up to date to the next run.
                          setModificationTime(local, clientModified);
                          self->inStep_.markInStep(self->localPath(), relative);
                        }
                        --run->pendingDownloads;
                        if (run->sweepDone && run->pendingDownloads == 0) self->syncCompleted(run);
                      });
  }

  // The sweep: what the listing no longer has goes, except what waits for upload: a queued file, a file the
  // store wrote since this syncer last saw it in step, a folder the store has just made, and the folders
  // above them.
  std::vector<std::string> present;
  std::vector<std::string> kept;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(shadow, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (startsWithTemporaryPrefix(path)) continue;
    const std::string relative = path.lexically_relative(shadow).string();
    present.push_back(relative);
    if (run->listed.count(relative)) continue;
    std::error_code typeError;
    const bool isFolder = it->is_directory(typeError) && !it->is_symlink(typeError);
    if (uploadPathsQueue_.count(path.string()) || (isFolder ? inStep_.isNewFolder(relative)
                                                            : inStep_.waitsForUpload(shadow, relative)))
      kept.push_back(relative);
  }
  std::vector<std::string> doomed;
  for (const auto& relative : present) {
    if (run->listed.count(relative) || QNShadowInStep::holdsKept(kept, relative)) continue;
    // Inside a folder that goes anyway.
    if (!doomed.empty() && relative.compare(0, doomed.back().size() + 1, doomed.back() + "/") == 0) continue;
    doomed.push_back(relative);
  }
  for (const auto& relative : doomed) {
    QN_log(kModule, "Path %s doesn't exist on Cloud. Delete it in shadow", relative.c_str());
    std::error_code removeError;
    fs::remove_all(shadow + "/" + relative, removeError);
    if (removeError) QN_log(kModule, "removeItemAtPath error: %s", removeError.message().c_str());
    run->changed = true;
  }
  // What the listing holds as it is here is in step; downloads join as they complete.
  inStep_.replace(std::move(inStep));
  run->sweepDone = true;
  if (run->pendingDownloads == 0) syncCompleted(run);
}

void QNCloudSyncerDropbox::syncCompleted(const std::shared_ptr<SyncRun>& run) {
  if (run->completed) return;
  run->completed = true;
  QN_log(kModule, "Sync completed");
  syncing_ = false;
  scheduleOnQueue(1.0, [](QNCloudSyncerDropbox& self) { self.setupWatcher(); });
  setLastSyncDate(orv::Date::now());
  if (run->failed) {
    laterSyncDelay_ += 1.0;
    setState(QNCloudSyncerStateFailed);
    auto weak = weakSelf();
    laterSyncTimer_ = orv::DispatchTimer::create(
        dispatchQueue(),
        std::chrono::duration_cast<orv::Clock::duration>(std::chrono::duration<double>(laterSyncDelay_)), false,
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          QN_log(kModule, "Retry syncing…");
          self->syncJob();
        });
    const orv::Error error = run->failureError ? *run->failureError : orv::simpleError("Dropbox API Error");
    setLastSyncError(error);
    callForceSyncCallbackWithError(error);
  } else {
    laterSyncDelay_ = 2.0;
    setState(QNCloudSyncerStateSynced);
    callForceSyncCallbackWithError(std::nullopt);
    if (!uploadPathsQueue_.empty()) {
      QN_log(kModule, "_uploadPathsQueue has items after syncing");
      processUploadQueue();
    }
  }
  if (run->changed)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
}

// ---------------------------------------------------------------------------------------------------------
// Long poll

void QNCloudSyncerDropbox::setupWatcher() {
  if (!cursor_ || syncing_ || !allowsAutoUpdate() || longpullTask_ || !client_) return;
  QN_log(kModule, "setupWatcher");
  const std::uint64_t generation = ++longpollGeneration_;
  auto weak = weakSelf();
  longpullTask_ = client_->listFolderLongpoll(
      *cursor_, kLongpollTimeout, dispatchQueue(), [weak, generation](auto result, auto routeError, auto requestError) {
        auto self = weak.lock();
        if (!self) return;
        if (self->cancelContinuations_.count(generation)) {
          // Answered just as it was cancelled: the cancellation's continuation runs instead.
          self->finishCancel(generation);
          return;
        }
        QN_log(kModule, "listFolderLongpoll completed, routeError: %s, networkError: %s",
               describe(routeError).c_str(), describe(requestError).c_str());
        self->longpullTask_.reset();
        if (routeError || requestError || !result) {
          self->longpullBackoffSecond_ = std::min(self->longpullBackoffSecond_ + 1, 20);
          self->scheduleOnQueue(self->longpullBackoffSecond_, [](QNCloudSyncerDropbox& s) { s.setupWatcher(); });
          return;
        }
        self->longpullBackoffSecond_ = 1;
        if (result->changes) {
          QN_log(kModule, "Longpull return with changes");
          self->syncJob();
          return;
        }
        const int backoff = result->backoff.value_or(0);
        QN_log(kModule, "Longpull return without changes, backoff: %s",
               result->backoff ? std::to_string(*result->backoff).c_str() : "(null)");
        self->scheduleOnQueue(backoff > 0 ? backoff : 1, [](QNCloudSyncerDropbox& s) { s.setupWatcher(); });
      });
}

void QNCloudSyncerDropbox::cancelWatcherWithCompletionHandler(orv::Block completion) {
  if (!longpullTask_) {
    completion();
    return;
  }
  QN_log(kModule, "Cancel current longpull request");
  const std::uint64_t generation = longpollGeneration_;
  cancelContinuations_[generation] = std::move(completion);
  auto weak = weakSelf();
  longpullTask_->setCancelledHandler([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    QN_log(kModule, "longpull request cancelled");
    self->finishCancel(generation);
  });
  longpullTask_->cancel();
  longpullTask_.reset();
}

void QNCloudSyncerDropbox::finishCancel(std::uint64_t generation) {
  auto it = cancelContinuations_.find(generation);
  if (it == cancelContinuations_.end()) return;
  orv::Block continuation = std::move(it->second);
  cancelContinuations_.erase(it);
  continuation();
}

// ---------------------------------------------------------------------------------------------------------
// Upload queue

void QNCloudSyncerDropbox::uploadChangesInFile(const std::string& path) {
  dispatchQueue()->sync([&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      QN_log(kModule, "Upload file %s doesn't exist!", path.c_str());
      return;
    }
    auto add = [&](const std::string& file) {
      QN_log(kModule, "Add path to upload queue: %s", file.c_str());
      uploadPathsQueue_.insert(file);
      if (uploadTask_) requeuedDuringUpload_.insert(file);
    };
    if (S_ISDIR(st.st_mode)) {
      QN_log(kModule, "Upload all files in path: %s", path.c_str());
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) add(it->path().string());
      }
    } else {
      add(path);
    }
    saveUploadQueue();
    auto weak = weakSelf();
    QNGCDTimer::delayAndCombineActionWithDelay(0.1, dispatchQueue(), options_.debounceIdentifier, [weak] {
      if (auto self = weak.lock()) self->processUploadQueue();
    });
  });
}

void QNCloudSyncerDropbox::processUploadQueue() {
  if (uploadTask_) {
    QN_log(kModule, "_uploadTask exists, delay");
    return;
  }
  if (syncing_) {
    QN_log(kModule, "syncing, delay");
    return;
  }
  if (uploadRetryTimer_) {
    uploadRetryTimer_->cancel();
    uploadRetryTimer_.reset();
  }
  std::map<std::string, dbx::CommitInfo> files;
  std::map<std::string, std::string> absoluteOfCopy;
  std::map<std::string, QNShadowInStep::Stamp> stampOfCopy;
  QNStorageHelper::mkdirIfNecessary(uploadCachePath_);
  QN_log(kModule, "_uploadPathsQueue: %s", setDescription(uploadPathsQueue_).c_str());
  const std::set<std::string> snapshot = uploadPathsQueue_;
  for (const auto& path : snapshot) {
    auto relative = relativeShadowPath(path);
    if (!relative) {
      QN_log(kModule, "WARNING: path %s is not in the shadow folder %s", path.c_str(), localPath().c_str());
      uploadPathsQueue_.erase(path);
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      QN_log(kModule, "File doesn't exist: %s", path.c_str());
      uploadPathsQueue_.erase(path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      QN_log(kModule, "File is a directory: %s", path.c_str());
      uploadPathsQueue_.erase(path);
      continue;
    }
    const std::string copy = uploadCachePath_ + "/" + QN_MD5(std::string_view(path));
    // The copy is what gets sent, so a write to the shadow file during the batch cannot tear it. A copy
    // that fails leaves no file, the upload reports it missing and the path stays queued.
    ::unlink(copy.c_str());
    stampOfCopy[copy] = QNShadowInStep::fileStamp(path);
    if (auto data = orv::readFile(path)) (void)orv::writeFileAtomically(copy, *data, 0600);
    dbx::CommitInfo commit;
    commit.path = "/" + *relative;
    commit.mode = dbx::WriteMode::Overwrite;
    commit.autorename = false;
    commit.clientModified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    commit.mute = mute_;
    commit.strictConflict = false;
    files[copy] = commit;
    absoluteOfCopy[copy] = path;
  }
  if (!files.empty() && client_) {
    setState(QNCloudSyncerStateUploading);
    cursor_.reset();
    cancelWatcherWithCompletionHandler([] {});
    requeuedDuringUpload_.clear();
    auto weak = weakSelf();
    uploadTask_ = client_->uploadBatch(
        files, dispatchQueue(),
        [](std::int64_t step, std::int64_t total, std::int64_t expected) {
          QN_log(kModule, "Uploaded: %" PRId64 "  UploadedTotal: %" PRId64 "  ExpectedToUploadTotal: %" PRId64, step,
                 total, expected);
        },
        [weak, absoluteOfCopy, stampOfCopy](dbx::UploadBatchResponse response) {
          if (auto self = weak.lock()) self->handleBatchResponse(response, absoluteOfCopy, stampOfCopy);
        });
    return;
  }
  if (!files.empty()) {
    // Signed out meanwhile: the files stay queued for the next client.
    saveUploadQueue();
    return;
  }
  QN_log(kModule, "Nothing to upload");
  saveUploadQueue();
  uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
  syncJob();
}

void QNCloudSyncerDropbox::handleBatchResponse(const dbx::UploadBatchResponse& response,
                                               const std::map<std::string, std::string>& absoluteOfCopy,
                                               const std::map<std::string, QNShadowInStep::Stamp>& stampOfCopy) {
  if (response.fileResults) {
    QN_log(kModule, "Call to `/upload_session/finish_batch/check` succeeded");
    for (const auto& [copy, result] : *response.fileResults) {
      auto found = absoluteOfCopy.find(copy);
      if (found == absoluteOfCopy.end()) continue;
      const std::string& path = found->second;
      if (result.success) {
        QN_log(kModule, "%s upload success", path.c_str());
        // Written again after its copy was taken: the newer content still has to go.
        if (!requeuedDuringUpload_.count(path)) {
          uploadPathsQueue_.erase(path);
          // In step as sent; a write since (not yet handed over) keeps it waiting for its own upload.
          auto sent = stampOfCopy.find(copy);
          auto relative = relativeShadowPath(path);
          if (relative && sent != stampOfCopy.end() && QNShadowInStep::fileStamp(path) == sent->second)
            inStep_.markInStep(localPath(), *relative);
        }
      } else {
        auto error = response.fileRequestErrors.find(copy);
        QN_log(kModule, "%s upload failed: %s %s", path.c_str(),
               error == response.fileRequestErrors.end() ? "(null)" : error->second.description().c_str(),
               result.failure.c_str());
      }
    }
  }
  int delay = 1;
  if (response.finishError) {
    QN_log(kModule, "Either bug in SDK code, or transient error on Dropbox server");
    QN_log(kModule, "%s", response.finishError->description().c_str());
  } else if (response.finishRequestError) {
    QN_log(kModule, "Request error from calling `/upload_session/finish_batch/check`");
    QN_log(kModule, "%s", response.finishRequestError->description().c_str());
    if (response.finishRequestError->backoffSeconds) delay = *response.finishRequestError->backoffSeconds;
  } else if (!response.fileRequestErrors.empty()) {
    QN_log(kModule, "Other additional errors (e.g. file doesn't exist client-side, etc.).");
    std::string text;
    for (const auto& [copy, error] : response.fileRequestErrors) text += copy + ": " + error.description() + "\n";
    QN_log(kModule, "%s", text.c_str());
  }
  encounterRouteError(response.finishError, response.finishRequestError, true);
  requeuedDuringUpload_.clear();
  saveUploadQueue();
  uploadTask_.reset();
  if (uploadPathsQueue_.empty()) {
    QN_log(kModule, "All upload taks completed");
    std::error_code ec;
    fs::remove_all(uploadCachePath_, ec);
    uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
    syncJob();
    return;
  }
  QN_log(kModule, "Upload not finish, retry in %d", delay);
  auto weak = weakSelf();
  uploadRetryTimer_ = orv::DispatchTimer::create(dispatchQueue(), std::chrono::seconds(std::max(delay, 0)), false,
                                                 [weak] {
                                                   if (auto self = weak.lock()) self->processUploadQueue();
                                                 });
}

void QNCloudSyncerDropbox::removePathFromUploadQueue(const std::string& path) {
  uploadPathsQueue_.erase(path);
  saveUploadQueue();
  if (uploadPathsQueue_.empty()) {
    std::error_code ec;
    fs::remove_all(uploadCachePath_, ec);
  }
}

void QNCloudSyncerDropbox::saveUploadQueue() {
  orv::Array paths;
  for (const auto& path : uploadPathsQueue_) paths.emplace_back(path);
  options_.defaults->setObject(kUploadQueueKey, orv::Value(std::move(paths)));
  options_.defaults->synchronize();
}

// ---------------------------------------------------------------------------------------------------------
// Deletion

void QNCloudSyncerDropbox::removeFile(const std::string& path) {
  auto weak = weakSelf();
  dispatchQueue()->async([weak, path] {
    auto self = weak.lock();
    if (!self) return;
    auto relative = self->relativeShadowPath(path);
    if (!relative) {
      QN_log(kModule, "WARNING: removeFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
             self->localPath().c_str());
      return;
    }
    QN_log(kModule, "removeFile: %s", relative->c_str());
    std::error_code ec;
    fs::remove_all(path, ec);
    self->removePathFromUploadQueue(path);
    ++self->deletingOperationCount_;
    const std::string remote = "/" + *relative;
    self->cancelWatcherWithCompletionHandler([weak, remote] {
      auto syncer = weak.lock();
      if (!syncer) return;
      syncer->cursor_.reset();
      auto answered = [weak](auto routeError, auto requestError) {
        auto answeredSyncer = weak.lock();
        if (!answeredSyncer) return;
        --answeredSyncer->deletingOperationCount_;
        QN_log(kModule, "delete_V2 completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
               describe(requestError).c_str());
        answeredSyncer->encounterRouteError(routeError, requestError, false);
        if (!answeredSyncer->_uploading())
          answeredSyncer->uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
        answeredSyncer->syncJob();
      };
      if (!syncer->client_) {
        dbx::RequestError error;
        error.kind = dbx::RequestErrorKind::Auth;
        error.errorText = std::string("Not signed in to Dropbox");
        answered(std::optional<dbx::RouteError>(), std::optional<dbx::RequestError>(error));
        return;
      }
      syncer->client_->deleteV2(remote, syncer->dispatchQueue(), answered);
    });
  });
}

void QNCloudSyncerDropbox::waitUntilUploadingCompleted(ErrorBlock completion) {
  auto weak = weakSelf();
  dispatchQueue()->async([weak, completion] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->_uploading()) {
      completion(std::nullopt);
      return;
    }
    self->uploadCallbackPool().addCallback(completion);
  });
}

bool QNCloudSyncerDropbox::_uploading() {
  // Files still waiting in the queue count too: a caller told "done" must find them on the server.
  return deletingOperationCount_ > 0 || uploadTask_ != nullptr || !uploadPathsQueue_.empty();
}

// ---------------------------------------------------------------------------------------------------------
// Error routing

void QNCloudSyncerDropbox::encounterRouteError(const std::optional<dbx::RouteError>& routeError,
                                               const std::optional<dbx::RequestError>& requestError,
                                               bool uploading) {
  if (!routeError && !requestError) return;
  if (requestError && requestError->kind == dbx::RequestErrorKind::Client) {
    QN_log(kModule, "Client error: %s", requestError->description().c_str());
    return;
  }
  if (requestError && (requestError->kind == dbx::RequestErrorKind::Auth ||
                       requestError->kind == dbx::RequestErrorKind::PathRoot ||
                       requestError->kind == dbx::RequestErrorKind::Access)) {
    QN_log(kModule, "Auth error: %s", requestError->description().c_str());
    authErrorAction_(requestError->errorText ? *requestError->errorText : std::string("Invalid authentication"));
    return;
  }
  const MessageAction& action = uploading ? uploadErrorAction_ : networkErrorAction_;
  std::string message;
  if (requestError && requestError->errorText)
    message = *requestError->errorText;
  else if (requestError && requestError->systemError)
    message = requestError->systemError->localizedDescription;
  else if (routeError)
    message = routeError->description();
  action(message);
}
