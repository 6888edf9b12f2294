/*
 * Keeps a shadow folder and a Dropbox folder in step. A sync run lists the whole remote folder,
 * downloads what differs, sweeps away shadow files the listing lacks, then leaves a long poll
 * waiting for the next change. Changes made here wait in a saved queue of absolute paths and leave
 * as one batch, while removals wait in a saved map from relative path to rev. QNSyncBases holds
 * the version each file was last in step with and settles whether content is written or merged.
 * Syncs, batches and removals hold each other off through syncing_, uploadTask_ and
 * deletingOperationCount_, so those flags must change on the dispatch queue and before the
 * follow-up step is called.
 */
#include "sync/QNCloudSyncerDropbox.h"

#include "sync/QNContainerFileLimits.h"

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
#include "platform/foundation/ThreadAnnotations.h"

namespace fs = std::filesystem;
namespace dbx = orv::dropbox;

namespace {

constexpr const char* kModule = "QNCloudSyncerDropbox";
// Holds an array of absolute shadow paths, written by saveUploadQueue and read back by the
// constructor, so that unsent changes survive a restart.
constexpr const char* kUploadQueueKey = "QNCloudSyncerDropboxUploadQueue";
// Holds a map from relative path to the rev that was removed, so that a removal which did not get
// through can be sent again after a restart.
constexpr const char* kDeleteQueueKey = "QNCloudSyncerDropboxDeleteQueue";
// In seconds, the unit of Dropbox's long poll. A poll that runs out without changes is opened
// again by setupWatcher.
constexpr int kLongpollTimeout = 180;

using orv::isSafeRelativePath;

// Text for the log, one path per line between brackets. An empty set gives the two brackets alone.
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

// Returned by value: callers pass c_str() of the result straight into QN_log, where the temporary
// lives until the call has ended.
std::string describe(const std::optional<dbx::RouteError>& error) {
  return error ? error->description() : std::string("(null)");
}
std::string describe(const std::optional<dbx::RequestError>& error) {
  return error ? error->description() : std::string("(null)");
}

// Sets the modification time alone, cut to whole seconds. UTIME_OMIT leaves the access time as it
// is.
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
  // For "a/b/c.md" the set gains "a/b/c.md", "a" and "a/b". A path without a slash adds itself
  // only.
  listed.insert(relative);
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    listed.insert(relative.substr(0, slash));
}

// rfind with position 0 can match at the start of the name only, so this is a prefix test that
// does not search the rest.
bool startsWithTemporaryPrefix(const fs::path& path) {
  return path.filename().string().rfind(dbx::kDownloadTemporaryPrefix, 0) == 0;
}

}  // namespace

// The shared state of one sync run's listing processing and downloads.
struct QNCloudSyncerDropbox::SyncRun {
  // Relative paths after the path repair, together with their parent folders. The sweep spares
  // what is in here.
  std::set<std::string> listed;
  // Set when the shadow folder changed or the store has something to merge. syncCompleted then
  // posts the notification.
  bool changed = false;
  // Raised before each request and lowered after its answer was applied. The run ends when it is
  // back at 0 and the sweep is done.
  int pendingDownloads = 0;
  // Keeps a download's answer from ending the run before the listing has been worked through and
  // swept.
  bool sweepDone = false;
  // One failed download fails the whole run, though files that did come down stay applied.
  bool failed = false;
  // The system error of the download that failed last. It may be empty although failed is set, and
  // syncCompleted then reports a general error.
  std::optional<orv::Error> failureError;
  // Lets syncCompleted act once per run, however often it is reached.
  bool completed = false;
};

// The object must belong to a shared_ptr before anything is scheduled, because weakSelf relies on
// shared_from_this. For the same reason the constructor schedules nothing.
std::shared_ptr<QNCloudSyncerDropbox> QNCloudSyncerDropbox::create(Options options) {
  return std::shared_ptr<QNCloudSyncerDropbox>(new QNCloudSyncerDropbox(std::move(options)));
}

// Restores both queues from the user defaults but sends nothing: there is no client until
// settingCompleted has obtained one.
QNCloudSyncerDropbox::QNCloudSyncerDropbox(Options options)
    : QNCloudSyncerBase("QNCloudSyncerDropbox"), options_(std::move(options)) {
  const orv::Value saved = options_.defaults->objectForKey(kUploadQueueKey);
  for (const auto& value : saved.array())
    if (auto path = value.stringValue()) uploadPathsQueue_.insert(*path);
  if (!uploadPathsQueue_.empty())
    QN_log(kModule, "Upload paths queue: %s", setDescription(uploadPathsQueue_).c_str());
  const orv::Value deletions = options_.defaults->objectForKey(kDeleteQueueKey);
  // Entries with an unsafe path or a rev that is not a string are dropped here, since each
  // restored path later becomes part of a delete request.
  if (deletions.isMap())
    for (const auto& [relative, rev] : deletions.map())
      if (isSafeRelativePath(relative) && rev.isString()) pendingDeletions_[relative] = rev.string();
  if (!pendingDeletions_.empty()) QN_log(kModule, "Removals waiting: %zu", pendingDeletions_.size());
  uploadCachePath_ = (fs::path(options_.cacheDirectory) / "QNCloudSyncerDropbox").string();
  // Placeholders that do nothing, so that encounterRouteError can call an action without testing
  // it. Calling an empty std::function would throw.
  networkErrorAction_ = [](const std::string&) {};
  uploadErrorAction_ = [](const std::string&) {};
  authErrorAction_ = [](const std::string&) {};
}

// Timers and requests hold the syncer weakly. An answer that still arrives after this finds no
// object and returns.
QNCloudSyncerDropbox::~QNCloudSyncerDropbox() {
  if (laterSyncTimer_) laterSyncTimer_->cancel();
  if (uploadRetryTimer_) uploadRetryTimer_->cancel();
  if (longpullTask_) longpullTask_->cancel();
  if (uploadTask_) uploadTask_->cancel();
}

// Blocks capture this rather than a shared pointer, so that a long poll or a timer does not keep
// the syncer alive.
std::weak_ptr<QNCloudSyncerDropbox> QNCloudSyncerDropbox::weakSelf() {
  return std::static_pointer_cast<QNCloudSyncerDropbox>(shared_from_this());
}

// Fractions survive the conversion: 1.5 stays one and a half seconds. The work cannot be cancelled
// once scheduled, so it has to check for itself whether it is still wanted, as setupWatcher does.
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
  // A second call does nothing. Without a client the syncer stays not ready, so a later call, also
  // through reloadClient, tries again from the start.
  if (ready()) return;
  auto client = options_.clientProvider ? options_.clientProvider() : nullptr;
  if (!client) {
    QN_log(kModule, "no authorizedClient");
    return;
  }
  setSettingCompleted(true);
  QNStorageHelper::mkdirIfNecessary(localPath());
  auto weak = weakSelf();
  // client_ belongs to the queue, so it is set there, and the first sync starts in the same block
  // to be sure of seeing it.
  dispatchQueue()->async([weak, client] {
    auto self = weak.lock();
    if (!self) return;
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    self->client_ = client;
    self->syncJob();
  });
}

void QNCloudSyncerDropbox::reloadClient() {
  // Once ready, only the client is exchanged and no sync is started from here. If the provider now
  // answers null, client_ becomes null and syncJob returns until there is a client again.
  if (!ready()) {
    settingCompleted();
    return;
  }
  auto weak = weakSelf();
  dispatchQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    self->client_ = self->options_.clientProvider ? self->options_.clientProvider() : nullptr;
  });
}

// Returns when the blocks queued before it have run. Answers to requests still on the way arrive
// as later blocks and are not waited for. Calling it from the queue itself would deadlock.
void QNCloudSyncerDropbox::waitUntilSyncCompleted() { dispatchQueue()->sync([] {}); }

void QNCloudSyncerDropbox::_allowsAutoUpdateDidChanged() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Switching updates off leaves an open poll to end by itself. setupWatcher checks the setting
  // and does not open another.
  if (allowsAutoUpdate()) setupWatcher();
}

// Set synchronously on the queue, so the new action is in place on return and is not exchanged
// while encounterRouteError is using it. The same holds for the setters below, and none of them
// may be called from the queue.
void QNCloudSyncerDropbox::setNetworkErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    networkErrorAction_ = std::move(action); });
}
void QNCloudSyncerDropbox::setUploadErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    uploadErrorAction_ = std::move(action); });
}
void QNCloudSyncerDropbox::setAuthErrorAction(MessageAction action) {
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    authErrorAction_ = std::move(action); });
}
// An empty repair is allowed. takeListedEntry then uses the listed names as they are.
void QNCloudSyncerDropbox::setPathRepair(PathRepair repair) {
  dispatchQueue()->sync([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    pathRepair_ = std::move(repair); });
}
// Takes effect with the next batch that is collected. Files already being sent keep the old value.
void QNCloudSyncerDropbox::setMute(bool mute) {
  dispatchQueue()->sync([&] { mute_ = mute; });
}

// This and the following readers return a copy taken on the queue, which may be out of date as
// soon as they return.
std::set<std::string> QNCloudSyncerDropbox::uploadQueue() {
  return dispatchQueue()->syncReturn([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return uploadPathsQueue_;
  });
}
std::map<std::string, std::string> QNCloudSyncerDropbox::pendingDeletions() {
  return dispatchQueue()->syncReturn([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return pendingDeletions_;
  });
}
// Empty before the first complete listing, and again from an upload or a removal until the next
// listing has ended.
std::optional<std::string> QNCloudSyncerDropbox::cursor() {
  return dispatchQueue()->syncReturn([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return cursor_;
  });
}
bool QNCloudSyncerDropbox::longpollPending() {
  return dispatchQueue()->syncReturn([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return longpullTask_ != nullptr;
  });
}
double QNCloudSyncerDropbox::laterSyncDelay() {
  return dispatchQueue()->syncReturn([&] {
    ORV_ASSERT_ON_QUEUE(dispatchQueue());
    return laterSyncDelay_;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Sync run

void QNCloudSyncerDropbox::syncJob() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A sync refused here is not remembered. Other steps start it again: the answer to a first
  // removal, an upload queue that has run empty, and the end of a sync that forced requests are
  // still waiting on.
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
  // Changes made here leave before the listing is asked for, so that the listing already shows
  // them. The upload calls syncJob again once its queue is empty.
  if (!uploadPathsQueue_.empty()) {
    QN_log(kModule, "Delay sync for _uploadPathsQueue: %s", setDescription(uploadPathsQueue_).c_str());
    processUploadQueue();
    return;
  }
  QN_log(kModule, "Start sync");
  // This run takes the place of the retry that was waiting after a failed one.
  if (laterSyncTimer_) {
    laterSyncTimer_->cancel();
    laterSyncTimer_.reset();
  }
  // Set before the poll is cancelled, because the cancellation may finish later. Until then
  // syncJob, processUploadQueue and setupWatcher must already see a sync under way.
  syncing_ = true;
  setState(QNCloudSyncerStateSyncing);
  auto weak = weakSelf();
  cancelWatcherWithCompletionHandler([weak] {
    if (auto self = weak.lock()) self->startListing();
  });
}

void QNCloudSyncerDropbox::startListing() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Cancelling the poll can take a while, and reloadClient may have taken the client away in the
  // meantime.
  if (!client_) {
    endSignedOut();
    return;
  }
  // The listing is asked for after every forced sync waiting now: this sync answers them. One asked for
  // from here on may find a listing the server made before its request, and waits for the next sync.
  takeForcedSyncWaiters();
  auto weak = weakSelf();
  dbx::Client::ListOptions options;  // recursive, 2000 a page, mounted folders, nothing else
  client_->listFolder("", options, dispatchQueue(), [weak](auto result, auto routeError, auto requestError) {
    auto self = weak.lock();
    if (!self) return;
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    QN_log(kModule, "listFolder completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
           describe(requestError).c_str());
    if (routeError || requestError || !result) {
      self->listingFailed(routeError, requestError);
      return;
    }
    if (!result->hasMore) {
      // Kept only from the last page: it marks the state the whole listing describes, and the long
      // poll reports what changes after it.
      self->cursor_ = result->cursor;
      self->_processList(result->entries);
      return;
    }
    // Pages are gathered and handled together. Working on a part of the listing would make the
    // sweep take files on later pages for removed ones.
    auto entries = std::make_shared<std::vector<dbx::Metadata>>(std::move(result->entries));
    self->_hasMore(result->cursor, entries);
  });
}

// Asks for one page and calls itself for the next. With 4500 entries at 2000 a page, startListing
// brings the first 2000 and two rounds here bring 2000 and 500. The shared vector lives on in the
// callbacks.
void QNCloudSyncerDropbox::_hasMore(const std::string& cursor, std::shared_ptr<std::vector<dbx::Metadata>> entries) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QN_log(kModule, "Has more files, continue…");
  if (!client_) {
    endSignedOut();
    return;
  }
  auto weak = weakSelf();
  client_->listFolderContinue(cursor, dispatchQueue(), [weak, entries](auto result, auto routeError, auto requestError) {
    auto self = weak.lock();
    if (!self) return;
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    QN_log(kModule, "listFolderContinue completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
           describe(requestError).c_str());
    // A failure on a later page discards the pages gathered so far. Nothing has been applied or
    // swept yet, so the shadow folder is as before.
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

void QNCloudSyncerDropbox::endSignedOut() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Must be cleared on this way out too, or syncJob would turn away every later sync as already
  // running.
  syncing_ = false;
  callForceSyncCallbackWithError(orv::simpleError("Not signed in to Dropbox"));
}

// Ends a run whose listing did not come through. Forced syncs get the system error if there is
// one, otherwise the route error's text, then the request error's text, then "No description".
void QNCloudSyncerDropbox::listingFailed(const std::optional<dbx::RouteError>& routeError,
                                         const std::optional<dbx::RequestError>& requestError) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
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
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto run = std::make_shared<SyncRun>();
  const std::string shadow = localPath();
  ListedRemovals removals;
  // The order matters. The entries fill the listed paths and the removals still listed, the sweep
  // needs the complete set of listed paths, and the removals are settled after that.
  for (const auto& entry : entries) takeListedEntry(entry, shadow, run, removals);
  sweepUnlisted(shadow, *run);
  settlePendingDeletions(removals);
  run->sweepDone = true;
  // With no download under way nothing else would end the run. Otherwise the last download's
  // answer does it.
  if (run->pendingDownloads == 0) syncCompleted(run);
}

// Decides about one entry, cheapest test first: a pending removal, a folder, a known rev, equal
// content, and a download only when none of these settles it.
void QNCloudSyncerDropbox::takeListedEntry(const dbx::Metadata& entry, const std::string& shadow,
                                           const std::shared_ptr<SyncRun>& run, ListedRemovals& removals) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QNSyncBases& bases = this->bases();
  if (entry.kind != dbx::Metadata::Kind::File && entry.kind != dbx::Metadata::Kind::Folder) {
    QN_log(kModule, "Unexpected metadata class: %s", entry.pathDisplay.c_str());
    return;
  }
  // Dropbox paths begin with a slash: "/Notes/a.md" becomes "Notes/a.md". The test for an empty
  // path is needed because substr(1) throws on an empty string.
  std::string relative = entry.pathDisplay.empty() ? std::string() : entry.pathDisplay.substr(1);
  // Repaired before the check below, so that the check sees the name that will really be written.
  if (pathRepair_) relative = pathRepair_(relative);
  // A listing names paths inside the application's folder only; anything else is never written.
  if (!isSafeRelativePath(relative)) {
    QN_log(kModule, "Unsafe path in listing, skip: %s", entry.pathDisplay.c_str());
    return;
  }
  const std::string local = shadow + "/" + relative;
  if (auto pending = pendingDeletions_.find(relative); pending != pendingDeletions_.end()) {
    // This device removed the version the server holds: the removal is sent again, the file is not
    // fetched back. A later version another device wrote is taken, and the removal dropped.
    if (entry.kind == dbx::Metadata::Kind::File && pending->second == entry.rev) {
      // Marked as still listed, or settlePendingDeletions would take the removal for done. The
      // request itself is sent only after all entries were seen.
      removals.stillListed.insert(pending->first);
      removals.redelete.insert(*pending);
      return;
    }
    QN_log(kModule, "%s was written again on another device after its removal here, taken", relative.c_str());
    // A folder listed under the same name ends up here as well, since only a file with the removed
    // rev counts as the removed version.
    pendingDeletions_.erase(pending);
    savePendingDeletions();
  }
  // Noted before anything is downloaded, so a file whose download fails still counts as listed and
  // is not swept away.
  addListed(run->listed, relative);
  if (entry.kind == dbx::Metadata::Kind::Folder) {
    QNStorageHelper::mkdirIfNecessary(local);
    return;
  }
  // Compared by the server's version (rev), then by content: the server holds the version this device
  // is in step with, or content this device holds already, and nothing needs to come down.
  if (!entry.rev.empty() && bases.baseTag(relative) == entry.rev && bases.base(relative)) {
    // In step with the server does not mean unchanged here: the shadow file may hold a write that
    // was never sent, and this queues it.
    noteWaitingUpload(relative);
    return;
  }
  if (!entry.contentHash.empty()) {
    // The shadow file is tried first, then the base, and the first with the listed hash is taken.
    // If only the base matches, the server has the old content under a new rev while the shadow
    // file holds a later change. The new rev is recorded without a download and that change is
    // queued.
    std::optional<orv::Bytes> same;
    for (auto candidate : {orv::readFile(local), bases.base(relative)})
      if (!same && candidate && dbx::contentHash(*candidate) == entry.contentHash) same = std::move(candidate);
    if (same) {
      bases.applyRemote(relative, *same, entry.rev);
      noteWaitingUpload(relative);
      return;
    }
  }
  downloadListedFile(entry, relative, run);
}

void QNCloudSyncerDropbox::downloadListedFile(const dbx::Metadata& entry, const std::string& relative,
                                              const std::shared_ptr<SyncRun>& run) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QN_log(kModule, "Download %s", relative.c_str());
  // Downloaded beside the shadow folder, then applied under the shadow lock: a change the store made
  // meanwhile is never overwritten; both are merged instead.
  const std::string staging = downloadCachePath() + "/" + QN_MD5(std::string_view(relative));
  orv::createDirectories(downloadCachePath(), 0700);
  // Counted before the request leaves, so that no answer can find the count too low.
  ++run->pendingDownloads;
  // Copied because the entry belongs to the listing, which may be gone when the answer arrives.
  const auto clientModified = entry.clientModified;
  const std::string listedRev = entry.rev;
  auto weak = weakSelf();
  client_->download(
      entry.pathLower, staging, dispatchQueue(),
      [weak, run, relative, staging, clientModified, listedRev](auto metadata, auto routeError, auto requestError) {
        auto self = weak.lock();
        if (!self) return;
        QN_log(kModule, "downloadUrl completed: %s, routeError: %s, networkError: %s", relative.c_str(),
               describe(routeError).c_str(), describe(requestError).c_str());
        self->encounterRouteError(routeError, requestError, false);
        auto data = routeError || requestError ? std::nullopt : orv::readFile(staging);
        ::unlink(staging.c_str());
        if (!data) {
          // The shadow file and its base stay untouched. The failed run makes syncCompleted arm a
          // retry, and that listing offers the file again.
          run->failed = true;
          run->failureError = requestError ? requestError->systemError : std::nullopt;
        } else {
          // The version that came down may be newer than the one listed.
          const std::string rev = metadata && !metadata->rev.empty() ? metadata->rev : listedRev;
          self->applyDownloaded(relative, *data, rev, metadata ? metadata->clientModified : clientModified, *run);
        }
        // Lowered only after the content was applied, because syncCompleted reads what
        // applyDownloaded set in the run.
        --run->pendingDownloads;
        if (run->sweepDone && run->pendingDownloads == 0) self->syncCompleted(run);
      },
      QNMaximumContainerFileSize(relative));
}

// The sweep: a shadow file the listing lacks goes only when it is as this device last saw it in step
// (another device removed it); one written since, or never in step, is sent instead. An empty or
// vault-less folder is a new one: the vault is sent into it, never swept away.
void QNCloudSyncerDropbox::sweepUnlisted(const std::string& shadow, SyncRun& run) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  QNSyncBases& bases = this->bases();
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::set<std::string> queued;
  std::error_code ec;
  // An error ends the walk early. Paths not reached are not handed to the plan, so the sweep does
  // not delete them as files.
  for (auto it = fs::recursive_directory_iterator(shadow, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    // Unfinished downloads are no content of the folder and are neither sent nor swept.
    if (startsWithTemporaryPrefix(path)) continue;
    const std::string relative = path.lexically_relative(shadow).string();
    std::error_code typeError;
    // A symbolic link to a folder is treated like a file, and the walk does not go through it.
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
      if (!run.listed.count(relative)) folders.push_back(relative);
      continue;
    }
    files.push_back(relative);
    // The upload queue holds absolute paths while the plan works with relative ones, so the match
    // is made here.
    if (uploadPathsQueue_.count(path.string())) queued.insert(relative);
  }
  const QNSyncBases::SweepPlan plan = bases.planSweep(
      files, [&](const std::string& relative) { return run.listed.count(relative) > 0; },
      [&](const std::string& relative) { return queued.count(relative) > 0 || bases.waitsForUpload(relative); },
      "Dropbox folder", true);
  const std::set<std::string>& deletions = plan.deletions;
  const std::vector<std::string>& kept = plan.kept;
  // Kept files are put into the upload queue now. They leave when the run has ended.
  for (const auto& file : kept) noteWaitingUpload(file);
  for (const auto& relative : deletions) {
    QN_log(kModule, "Path %s doesn't exist on Cloud. Delete it in shadow", relative.c_str());
    if (bases.removeDeleted(relative)) run.changed = true;
  }
  // A folder goes with the files removed from it, unless it holds a kept one; an empty folder stays (the
  // store makes a folder before its first file).
  const std::vector<std::string> deleted(deletions.begin(), deletions.end());
  // Say the listing lacks "Old". If "Old/a.md" was deleted and "Old/b.md" kept, the folder stays;
  // if "Old/a.md" was all it held, the folder goes. One that is already gone is passed over.
  for (const auto& folder : folders) {
    std::error_code folderError;
    if (!fs::exists(shadow + "/" + folder, folderError) || QNShadowInStep::holdsKept(kept, folder) ||
        !QNShadowInStep::holdsKept(deleted, folder))
      continue;
    QN_log(kModule, "Path %s doesn't exist on Cloud. Delete it in shadow", folder.c_str());
    bases.removeDeleted(folder);
  }
}

void QNCloudSyncerDropbox::settlePendingDeletions(const ListedRemovals& removals) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A pending removal the server no longer lists is done.
  bool settled = false;
  // erase returns the next element, so the loop steps forward itself only for entries it keeps.
  // With "a" and "b" pending and only "a" still listed under its removed rev, "b" is dropped as
  // done and "a" is sent again below.
  for (auto it = pendingDeletions_.begin(); it != pendingDeletions_.end();)
    if (removals.stillListed.count(it->first)) {
      ++it;
    } else {
      it = pendingDeletions_.erase(it);
      settled = true;
    }
  if (settled) savePendingDeletions();
  // Walks the collected copy rather than pendingDeletions_, because an answer may take entries out
  // of that map. The last argument marks a retry, so a failure does not start another sync at
  // once.
  for (const auto& [relative, rev] : removals.redelete) {
    QN_log(kModule, "Removal of %s sent again", relative.c_str());
    sendDeletion(relative, rev, true);
  }
}

void QNCloudSyncerDropbox::applyDownloaded(const std::string& relative, const orv::Bytes& data, const std::string& rev,
                                           std::chrono::system_clock::time_point clientModified, SyncRun& run) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  const QNSyncBases::Applied applied = bases().applyRemote(relative, data, rev);
  // Only a file that was written gets the server's time. In the other cases the shadow file is not
  // the downloaded version and keeps its own.
  if (applied == QNSyncBases::Applied::Written) setModificationTime(localPath() + "/" + relative, clientModified);
  // Splits the result into two questions: whether the store has to be told, and whether the file
  // has to be sent.
  const QNSyncBases::FollowUp next = QNSyncBases::followUp(applied);
  if (next.storeHears) run.changed = true;
  if (next.requeue) noteWaitingUpload(relative);
}

void QNCloudSyncerDropbox::noteWaitingUpload(const std::string& relative) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // A file with a server version waiting to be merged is not queued: sending it now would send the
  // unmerged text. The store's write after the merge queues it.
  if (!bases().waitsForUpload(relative) || bases().hasIncoming(relative)) return;
  const std::string path = localPath() + "/" + relative;
  if (uploadPathsQueue_.count(path)) return;
  QN_log(kModule, "Path %s waits for its upload", relative.c_str());
  // Only queues and saves. The callers are steps of a sync run, during which no upload may start;
  // syncCompleted or the next syncJob starts it.
  uploadPathsQueue_.insert(path);
  saveUploadQueue();
}


void QNCloudSyncerDropbox::syncCompleted(const std::shared_ptr<SyncRun>& run) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (run->completed) return;
  run->completed = true;
  QN_log(kModule, "Sync completed");
  // Cleared before anything below, because setupWatcher, processUploadQueue and syncJob each
  // return while it is set.
  syncing_ = false;
  // setupWatcher checks everything again when the second is over. If an upload or removal has
  // started by then the cursor is gone, and no poll is opened.
  scheduleOnQueue(1.0, [](QNCloudSyncerDropbox& self) { self.setupWatcher(); });
  setLastSyncDate(orv::Date::now());
  if (run->failed) {
    // Each failure in a row waits one second longer, and a success sets the value back to 2. After
    // a success the retries therefore come after 3, 4, 5 seconds and so on.
    laterSyncDelay_ += 1.0;
    setState(QNCloudSyncerStateFailed);
    auto weak = weakSelf();
    // Kept in a member so that a sync starting earlier for another reason can cancel it.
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
    // What the sync found waiting for its upload (this device's copy over a damaged one, a file the server
    // lacks) goes first: the sync that follows the uploads answers the forced syncs, and whoever waited then
    // finds those files on the server. Forced syncs asked for after this sync listed are answered by one more.
    const bool uploadsFirst = !uploadPathsQueue_.empty() && client_;
    if (!uploadsFirst && answerTakenForcedSyncs()) {
      auto weak = weakSelf();
      // Queued as a block of its own, so that this run finishes, its notification included, before
      // the next one starts.
      dispatchQueue()->async([weak] {
        if (auto self = weak.lock()) self->syncJob();
      });
    }
    if (!uploadPathsQueue_.empty()) {
      QN_log(kModule, "_uploadPathsQueue has items after syncing");
      processUploadQueue();
    }
  }
  // Posted for failed runs too, since some files may have come down before the failure.
  if (run->changed)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
}

// ---------------------------------------------------------------------------------------------------------
// Long poll

void QNCloudSyncerDropbox::setupWatcher() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // May be called more often than needed: several paths schedule it, and the test for an open poll
  // makes the extra calls harmless. Without a cursor there is no state to wait from.
  if (!cursor_ || syncing_ || !allowsAutoUpdate() || longpullTask_ || !client_) return;
  QN_log(kModule, "setupWatcher");
  // Each poll gets its own number, so that a late answer can be told from the answer of the poll
  // that is open now.
  const std::uint64_t generation = ++longpollGeneration_;
  auto weak = weakSelf();
  longpullTask_ = client_->listFolderLongpoll(
      *cursor_, kLongpollTimeout, dispatchQueue(), [weak, generation](auto result, auto routeError, auto requestError) {
        auto self = weak.lock();
        if (!self) return;
        ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
        // Returns without touching longpullTask_, which may already hold a newer poll.
        if (self->cancelContinuations_.count(generation)) {
          // Answered just as it was cancelled: the cancellation's continuation runs instead.
          self->finishCancel(generation);
          return;
        }
        QN_log(kModule, "listFolderLongpoll completed, routeError: %s, networkError: %s",
               describe(routeError).c_str(), describe(requestError).c_str());
        self->longpullTask_.reset();
        if (routeError || requestError || !result) {
          // Failed polls wait one second longer each time, up to 20. After a good answer has set
          // the value to 1, the waits are 2, 3, 4 seconds and so on.
          self->longpullBackoffSecond_ = std::min(self->longpullBackoffSecond_ + 1, 20);
          self->scheduleOnQueue(self->longpullBackoffSecond_, [](QNCloudSyncerDropbox& s) { s.setupWatcher(); });
          return;
        }
        self->longpullBackoffSecond_ = 1;
        if (result->changes) {
          QN_log(kModule, "Longpull return with changes");
          // The sync lists the folder afresh rather than going on from the cursor, and its end
          // opens the next poll.
          self->syncJob();
          return;
        }
        const int backoff = result->backoff.value_or(0);
        QN_log(kModule, "Longpull return without changes, backoff: %s",
               result->backoff ? std::to_string(*result->backoff).c_str() : "(null)");
        // The server may ask for a pause, which is kept. With no pause or 0 the next poll follows
        // after one second.
        self->scheduleOnQueue(backoff > 0 ? backoff : 1, [](QNCloudSyncerDropbox& s) { s.setupWatcher(); });
      });
}

void QNCloudSyncerDropbox::cancelWatcherWithCompletionHandler(orv::Block completion) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // The completion may run before this returns, when no poll is open, or later on the queue.
  // Callers must have their state set before they call.
  if (!longpullTask_) {
    completion();
    return;
  }
  QN_log(kModule, "Cancel current longpull request");
  // Still the number of the open poll: only setupWatcher raises it, and it returns while a poll is
  // open.
  const std::uint64_t generation = longpollGeneration_;
  cancelContinuations_[generation] = std::move(completion);
  auto weak = weakSelf();
  // Set before cancel is called, so that the cancellation cannot slip by unnoticed.
  longpullTask_->setCancelledHandler([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    QN_log(kModule, "longpull request cancelled");
    self->finishCancel(generation);
  });
  longpullTask_->cancel();
  // Cleared without waiting for the cancellation, so a new poll can be opened meanwhile. A second
  // cancel finds no task and completes at once instead of replacing the stored continuation.
  longpullTask_.reset();
}

void QNCloudSyncerDropbox::finishCancel(std::uint64_t generation) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto it = cancelContinuations_.find(generation);
  // The cancelled handler and a late answer can both get here. The first takes the continuation,
  // the second finds nothing, and so it runs once.
  if (it == cancelContinuations_.end()) return;
  orv::Block continuation = std::move(it->second);
  // Taken out of the map before it runs, because the continuation may start steps that change the
  // map.
  cancelContinuations_.erase(it);
  continuation();
}

// ---------------------------------------------------------------------------------------------------------
// Upload queue

void QNCloudSyncerDropbox::uploadChangesInFile(const std::string& path) {
  // Synchronous, so the change is queued and saved when the call returns. It must not be called
  // from the queue.
  dispatchQueue()->sync([&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      QN_log(kModule, "Upload file %s doesn't exist!", path.c_str());
      return;
    }
    auto add = [&](const std::string& file) {
      ORV_ASSERT_ON_QUEUE(dispatchQueue());
      QN_log(kModule, "Add path to upload queue: %s", file.c_str());
      uploadPathsQueue_.insert(file);
      // The batch on its way carries the older content. This mark keeps the path queued when that
      // batch succeeds.
      if (uploadTask_) requeuedDuringUpload_.insert(file);
    };
    if (S_ISDIR(st.st_mode)) {
      QN_log(kModule, "Upload all files in path: %s", path.c_str());
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        // A folder is taken apart into its files, because the queue holds files only and an entry
        // for a folder would be dropped later.
        std::error_code typeError;
        if (!it->is_directory(typeError)) add(it->path().string());
      }
    } else {
      add(path);
    }
    saveUploadQueue();
    auto weak = weakSelf();
    // Calls within 0.1 seconds are combined, so a burst of writes leaves as one batch. The queue
    // was saved before, so a restart in between loses nothing.
    QNGCDTimer::delayAndCombineActionWithDelay(0.1, dispatchQueue(), options_.debounceIdentifier, [weak] {
      if (auto self = weak.lock()) self->processUploadQueue();
    });
  });
}

void QNCloudSyncerDropbox::processUploadQueue() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Being turned away here loses nothing: the answer to the running batch arms a retry if paths
  // are left, and the end of a sync starts the queue again.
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
  UploadBatch batch = collectUploadBatch();
  // Asks the store to merge the server versions already taken. Those files have left the queue
  // until the merged text is written.
  if (batch.mergeDue)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
  if (!batch.files.empty() && client_) {
    sendUploadBatch(batch);
    return;
  }
  if (!batch.files.empty()) {
    // Signed out meanwhile: the files stay queued for the next client.
    saveUploadQueue();
    return;
  }
  QN_log(kModule, "Nothing to upload");
  saveUploadQueue();
  // An empty error tells the callers waiting for uploads that they are done.
  uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
  syncJob();
}

QNCloudSyncerDropbox::UploadBatch QNCloudSyncerDropbox::collectUploadBatch() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  UploadBatch batch;
  QNStorageHelper::mkdirIfNecessary(uploadCachePath_);
  QN_log(kModule, "_uploadPathsQueue: %s", setDescription(uploadPathsQueue_).c_str());
  // The loop takes paths out of the queue, so it runs over a copy.
  const std::set<std::string> snapshot = uploadPathsQueue_;
  for (const auto& path : snapshot) {
    auto relative = relativeShadowPath(path);
    if (!relative) {
      QN_log(kModule, "WARNING: path %s is not in the shadow folder %s", path.c_str(), localPath().c_str());
      // Such a path could not be turned into a remote one on a later try either, so it leaves the
      // queue.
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
    if (bases().hasIncoming(*relative)) {
      // The server's version waits for the store's merge, whose write queues the file again.
      QN_log(kModule, "Path %s waits for its merge", relative->c_str());
      uploadPathsQueue_.erase(path);
      batch.mergeDue = true;
      continue;
    }
    // The hash of the full path gives one flat file name per queued file, so files of the same
    // name in different folders do not meet in the cache.
    const std::string copy = uploadCachePath_ + "/" + QN_MD5(std::string_view(path));
    // The copy is what gets sent, so a write to the shadow file during the batch cannot tear it. A copy
    // that fails leaves no file, the upload reports it missing and the path stays queued.
    ::unlink(copy.c_str());
    auto data = orv::readFile(path);
    if (!data || !orv::writeFileAtomically(copy, *data, 0600)) continue;
    dbx::CommitInfo commit;
    commit.path = "/" + *relative;
    // Compare and swap: the server's file is replaced only while it is the version this device is in step
    // with; a file this device never had in step never replaces other content. Anything else is a conflict:
    // the server's version is taken and merged first.
    const std::string rev = bases().baseTag(*relative);
    // With no rev the mode is Add, which creates a file; with a known rev it is Update with that
    // rev as the condition.
    commit.mode = rev.empty() ? dbx::WriteMode::Add : dbx::WriteMode::Update;
    commit.rev = rev;
    // A conflict has to come back as a conflict. Renaming would leave a second file on the server
    // and report success.
    commit.autorename = false;
    commit.clientModified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    commit.mute = mute_;
    commit.strictConflict = false;
    // The response names files by the path of the copy, and sentOfCopy leads from there back to
    // the shadow path and the exact bytes sent.
    batch.files[copy] = commit;
    (*batch.sentOfCopy)[copy] = SentCopy{path, *relative, std::move(*data)};
  }
  return batch;
}

void QNCloudSyncerDropbox::sendUploadBatch(const UploadBatch& batch) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  setState(QNCloudSyncerStateUploading);
  // The batch changes the folder, so a poll from the old cursor would report this device's own
  // uploads. The next listing brings a new cursor.
  cursor_.reset();
  cancelWatcherWithCompletionHandler([] {});
  // Cleared as the batch leaves, so that it collects only files written again while this batch is
  // on its way.
  requeuedDuringUpload_.clear();
  auto weak = weakSelf();
  uploadTask_ = client_->uploadBatch(
      batch.files, dispatchQueue(),
      [](std::int64_t step, std::int64_t total, std::int64_t expected) {
        QN_log(kModule, "Uploaded: %" PRId64 "  UploadedTotal: %" PRId64 "  ExpectedToUploadTotal: %" PRId64, step,
               total, expected);
      },
      [weak, sentOfCopy = batch.sentOfCopy](dbx::UploadBatchResponse response) {
        if (auto self = weak.lock()) self->handleBatchResponse(response, *sentOfCopy);
      });
}

void QNCloudSyncerDropbox::handleBatchResponse(const dbx::UploadBatchResponse& response,
                                               const std::map<std::string, SentCopy>& sentOfCopy) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (response.fileResults) {
    QN_log(kModule, "Call to `/upload_session/finish_batch/check` succeeded");
    for (const auto& [copy, result] : *response.fileResults) {
      auto found = sentOfCopy.find(copy);
      if (found == sentOfCopy.end()) continue;
      const SentCopy& sent = found->second;
      if (result.success) {
        QN_log(kModule, "%s upload success", sent.path.c_str());
        // What the server now holds under its new rev is what this device is in step with; a write since
        // differs from it and waits for its own upload.
        bases().sent(sent.relative, sent.data, result.metadata ? result.metadata->rev : std::string());
        // A file written again during the batch stays queued and leaves with the next one.
        if (!requeuedDuringUpload_.count(sent.path)) uploadPathsQueue_.erase(sent.path);
      } else if (result.conflict) {
        // Another device's version stands there: the next sync takes it and the store merges, then the
        // merge is sent.
        QN_log(kModule, "The server holds another version of %s, taking it first", sent.relative.c_str());
        uploadPathsQueue_.erase(sent.path);
      } else {
        auto error = response.fileRequestErrors.find(copy);
        // The path stays in the queue and is tried again with the retry below.
        QN_log(kModule, "%s upload failed: %s %s", sent.path.c_str(),
               error == response.fileRequestErrors.end() ? "(null)" : error->second.description().c_str(),
               result.failure.c_str());
      }
    }
  }
  // One second unless the server names a pause of its own, which then replaces it.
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
  // Cleared before the steps below, because syncJob and processUploadQueue hold back while a batch
  // is under way.
  uploadTask_.reset();
  if (uploadPathsQueue_.empty()) {
    QN_log(kModule, "All upload taks completed");
    std::error_code ec;
    fs::remove_all(uploadCachePath_, ec);
    uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
    // After a conflict this sync takes the server's version for the store's merge.
    syncJob();
    return;
  }
  QN_log(kModule, "Upload not finish, retry in %d", delay);
  auto weak = weakSelf();
  // A negative pause counts as none. Callers waiting for uploads stay registered until the queue
  // has run empty.
  uploadRetryTimer_ = orv::DispatchTimer::create(dispatchQueue(), std::chrono::seconds(std::max(delay, 0)), false,
                                                 [weak] {
                                                   if (auto self = weak.lock()) self->processUploadQueue();
                                                 });
}

void QNCloudSyncerDropbox::removePathFromUploadQueue(const std::string& path) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Takes out this exact path only. After a folder was removed, its files' entries are dropped by
  // collectUploadBatch, which no longer finds them.
  uploadPathsQueue_.erase(path);
  saveUploadQueue();
  if (uploadPathsQueue_.empty()) {
    std::error_code ec;
    fs::remove_all(uploadCachePath_, ec);
  }
}

void QNCloudSyncerDropbox::saveUploadQueue() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  orv::Array paths;
  // The whole queue is written each time, so this has to follow every change that should survive a
  // restart.
  for (const auto& path : uploadPathsQueue_) paths.emplace_back(path);
  options_.defaults->setObject(kUploadQueueKey, orv::Value(std::move(paths)));
  options_.defaults->synchronize();
}

// ---------------------------------------------------------------------------------------------------------
// Deletion

void QNCloudSyncerDropbox::removeFile(const std::string& path) {
  auto weak = weakSelf();
  // Runs later on the queue, so the local file may still exist when the call returns.
  dispatchQueue()->async([weak, path] {
    auto self = weak.lock();
    if (!self) return;
    ORV_ASSERT_ON_QUEUE(self->dispatchQueue());
    auto relative = self->relativeShadowPath(path);
    if (!relative) {
      QN_log(kModule, "WARNING: removeFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
             self->localPath().c_str());
      return;
    }
    QN_log(kModule, "removeFile: %s", relative->c_str());
    // A file goes remotely only while the server still holds the version this device was in step with:
    // another device's newer version survives the delete and comes back with the next sync (its base is
    // forgotten here, so it is taken as new and merged by the store). A file never in step has no rev to
    // compare and a folder cannot be compared: those go whole.
    std::error_code ec;
    const bool isFile = fs::is_regular_file(fs::symlink_status(path, ec));
    // Read before forget, which drops the rev along with the rest of the base.
    const std::string parentRev = isFile ? self->bases().baseTag(*relative) : std::string();
    fs::remove_all(path, ec);
    self->bases().forget(*relative);
    self->removePathFromUploadQueue(path);
    // Only a removal of a known version is sent again later: a path removed whole could by then hold
    // another device's file.
    if (!parentRev.empty()) {
      // Saved before the request is made, so a removal cut short by a restart is found again and
      // settled by the next listing.
      self->pendingDeletions_[*relative] = parentRev;
      self->savePendingDeletions();
    }
    self->sendDeletion(*relative, parentRev, false);
  });
}

void QNCloudSyncerDropbox::sendDeletion(const std::string& relative, const std::string& parentRev, bool retry) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  auto weak = weakSelf();
  // Raised before the poll is cancelled, so that syncJob waits and _uploading counts this removal
  // from here on.
  ++deletingOperationCount_;
  const std::string remote = "/" + relative;
  cancelWatcherWithCompletionHandler([weak, relative, remote, parentRev, retry] {
    auto syncer = weak.lock();
    if (!syncer) return;
    ORV_ASSERT_ON_QUEUE(syncer->dispatchQueue());
    // The removal changes the folder, so the old cursor would only report it back to this device.
    syncer->cursor_.reset();
    auto answered = [weak, relative, remote, parentRev, retry](auto routeError, auto requestError) {
      auto answeredSyncer = weak.lock();
      if (!answeredSyncer) return;
      ORV_ASSERT_ON_QUEUE(answeredSyncer->dispatchQueue());
      // Lowered first, because _uploading and syncJob below both look at the count.
      --answeredSyncer->deletingOperationCount_;
      QN_log(kModule, "delete_V2 completed, routeError: %s, networkError: %s", describe(routeError).c_str(),
             describe(requestError).c_str());
      if (routeError && routeError->summary.rfind("path_write/conflict", 0) == 0)
        QN_log(kModule, "Another version of %s is on the server: it stays and the next sync takes it", remote.c_str());
      else
        answeredSyncer->encounterRouteError(routeError, requestError, false);
      // Answered by the server (removed, already gone, or another version there): settled. A request that
      // did not get through stays queued.
      const bool settled = routeError || !requestError;
      if (settled) {
        auto it = answeredSyncer->pendingDeletions_.find(relative);
        // The rev is compared because the path may have been written and removed again meanwhile.
        // That later removal waits under another rev and must not be dropped with this one.
        if (it != answeredSyncer->pendingDeletions_.end() && it->second == parentRev) {
          answeredSyncer->pendingDeletions_.erase(it);
          answeredSyncer->savePendingDeletions();
        }
      }
      if (!answeredSyncer->_uploading())
        answeredSyncer->uploadCallbackPool().invokeAllCallbacksWithOneObject(std::optional<orv::Error>());
      // A retry that failed waits for the next sync rather than starting one at once.
      if (settled || !retry) answeredSyncer->syncJob();
    };
    if (!syncer->client_) {
      // Being signed out is handled like a failed request: the same steps run, the removal stays
      // queued and the authentication action is told.
      dbx::RequestError error;
      error.kind = dbx::RequestErrorKind::Auth;
      error.errorText = std::string("Not signed in to Dropbox");
      answered(std::optional<dbx::RouteError>(), std::optional<dbx::RequestError>(error));
      return;
    }
    syncer->client_->deleteV2(remote, syncer->dispatchQueue(), answered, parentRev);
  });
}

void QNCloudSyncerDropbox::savePendingDeletions() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  orv::Map map;
  for (const auto& [relative, rev] : pendingDeletions_) map.set(relative, rev);
  options_.defaults->setObject(kDeleteQueueKey, orv::Value(std::move(map)));
  options_.defaults->synchronize();
}

void QNCloudSyncerDropbox::waitUntilUploadingCompleted(ErrorBlock completion) {
  auto weak = weakSelf();
  dispatchQueue()->async([weak, completion] {
    auto self = weak.lock();
    if (!self) return;
    // The test and the registration share one block on the queue, so the uploads cannot end
    // between them and leave the caller waiting.
    if (!self->_uploading()) {
      completion(std::nullopt);
      return;
    }
    self->uploadCallbackPool().addCallback(completion);
  });
}

bool QNCloudSyncerDropbox::_uploading() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  // Files still waiting in the queue count too: a caller told "done" must find them on the server.
  return deletingOperationCount_ > 0 || uploadTask_ != nullptr || !uploadPathsQueue_.empty();
}

// ---------------------------------------------------------------------------------------------------------
// Error routing

void QNCloudSyncerDropbox::encounterRouteError(const std::optional<dbx::RouteError>& routeError,
                                               const std::optional<dbx::RequestError>& requestError,
                                               bool uploading) {
  // Passes a failure to at most one action. Actions run on the syncer's queue and so must not call
  // its synchronous methods.
  ORV_ASSERT_ON_QUEUE(dispatchQueue());
  if (!routeError && !requestError) return;
  // Client errors go to the log only; no action hears of them.
  if (requestError && requestError->kind == dbx::RequestErrorKind::Client) {
    QN_log(kModule, "Client error: %s", requestError->description().c_str());
    return;
  }
  // Kinds that point to the account or its access go to the authentication action, whether an
  // upload or a sync met them.
  if (requestError && (requestError->kind == dbx::RequestErrorKind::Auth ||
                       requestError->kind == dbx::RequestErrorKind::PathRoot ||
                       requestError->kind == dbx::RequestErrorKind::Access)) {
    QN_log(kModule, "Auth error: %s", requestError->description().c_str());
    authErrorAction_(requestError->errorText ? *requestError->errorText : std::string("Invalid authentication"));
    return;
  }
  const MessageAction& action = uploading ? uploadErrorAction_ : networkErrorAction_;
  std::string message;
  // The request error's own text comes first, then its system error, then the route error. A
  // request error with neither, and no route error beside it, gives an empty message.
  if (requestError && requestError->errorText)
    message = *requestError->errorText;
  else if (requestError && requestError->systemError)
    message = requestError->systemError->localizedDescription;
  else if (routeError)
    message = routeError->description();
  action(message);
}
