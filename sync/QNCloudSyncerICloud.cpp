#include "sync/QNCloudSyncerICloud.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "sync/QNContainerFileLimits.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "QNCloudSyncerICloud";
constexpr auto kResyncDelay = std::chrono::milliseconds(500);
// The container's identity is a UUID text.
constexpr std::uint64_t kMaximumIdentitySize = 4096;

double millisecondsSince(orv::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(orv::Clock::now() - start).count();
}

void logError(const std::string& text) { QN_LOG_ERROR(kModule, text.c_str()); }

using orv::isSafeRelativePath;

// The cloud-list name of a listed container path: a placeholder ".<name>.icloud" stands for <name>; any
// other path with a hidden component is dropped.
std::optional<std::string> cloudListEntry(const std::string& listed) {
  const std::size_t slash = listed.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : listed.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? listed : listed.substr(slash + 1);
  static const std::string kSuffix = ".icloud";
  if (last.size() > kSuffix.size() + 1 && last.front() == '.' &&
      last.compare(last.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return parent + last.substr(1, last.size() - 1 - kSuffix.size());
  if (listed.front() == '.' || listed.find("/.") != std::string::npos) return std::nullopt;
  return listed;
}

bool statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

void setModificationTime(const std::string& path, const struct stat& source) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = source.st_mtim;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    logError("Failed to set the modification date of " + path + ": " + std::strerror(errno));
}

// A path in the container as the container folder and the path below it. Everything below the container
// folder ("Documents" too) is filled by the tool that keeps it in step, so it is only ever opened without
// following a link (the orv::...Beneath operations): a link placed there never takes a read or a write
// outside the container.
struct ContainerPath {
  std::string root;
  std::string relative;
  std::string full() const { return root + "/" + relative; }
};

// The container path of a path at or below the documents folder; nothing for any other path.
std::optional<ContainerPath> containerPathOf(const std::string& documents, const std::string& path) {
  const std::size_t slash = documents.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  if (path.compare(0, documents.size(), documents) != 0 || (path.size() > documents.size() && path[documents.size()] != '/'))
    return std::nullopt;
  ContainerPath out{documents.substr(0, slash), documents.substr(slash + 1) + path.substr(documents.size())};
  if (!isSafeRelativePath(out.relative)) return std::nullopt;
  return out;
}

void setModificationTime(const ContainerPath& path, const struct stat& source) {
  if (auto set = orv::setModificationTimeBeneath(path.root, path.relative, source.st_mtim); !set)
    logError(set.error().localizedDescription);
}

// The folder's parent folders inside the container, made where missing; the container folder itself is never
// made: a container that went away (an unmounted drive, a folder a sync tool moved) is not made again, empty,
// at its path.
bool makeParentFolders(const ContainerPath& path) {
  const std::size_t slash = path.relative.rfind('/');
  if (slash == std::string::npos) return true;
  if (auto made = orv::createDirectoriesBeneath(path.root, path.relative.substr(0, slash), 0700); !made) {
    logError(made.error().localizedDescription);
    return false;
  }
  return true;
}

// Copies a shadow folder with its files and subfolders (links are not followed) into the container; files are
// written atomically.
void copyFolder(const fs::path& source, const ContainerPath& destination) {
  if (auto made = orv::createDirectoriesBeneath(destination.root, destination.relative, 0700); !made) {
    logError("Failed to create folder " + destination.full() + ": " + made.error().localizedDescription);
    return;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!orv::isSafePathComponent(name)) continue;
    const ContainerPath target{destination.root, destination.relative + "/" + name};
    std::error_code typeError;
    if (it->is_symlink(typeError)) continue;
    if (it->is_directory(typeError)) {
      copyFolder(it->path(), target);
      continue;
    }
    auto data = orv::readFile(it->path().string());
    if (!data) {
      logError("Failed to read " + it->path().string());
      continue;
    }
    if (auto written = orv::writeFileAtomicallyBeneath(target.root, target.relative, *data, 0600); !written) {
      logError("Failed to write " + target.full() + ": " + written.error().localizedDescription);
      continue;
    }
    struct stat st {};
    if (statPath(it->path().string(), st)) setModificationTime(target, st);
  }
  if (ec) logError("Failed to list " + source.string() + ": " + ec.message());
}

// True when path is the refused entry or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& entry) {
  return path.compare(0, entry.size(), entry) == 0 && (path.size() == entry.size() || path[entry.size()] == '/');
}

bool isAtOrBelowAny(const std::string& path, const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return isAtOrBelow(path, entry); });
}

}  // namespace

std::shared_ptr<QNCloudSyncerICloud> QNCloudSyncerICloud::create(std::shared_ptr<orv::Ubiquity> ubiquity) {
  return std::shared_ptr<QNCloudSyncerICloud>(new QNCloudSyncerICloud(std::move(ubiquity)));
}

QNCloudSyncerICloud::QNCloudSyncerICloud(std::shared_ptr<orv::Ubiquity> ubiquity)
    : QNCloudSyncerBase("QNCloudSyncerICloud"), ubiquity_(std::move(ubiquity)) {}

QNCloudSyncerICloud::~QNCloudSyncerICloud() {
  if (identityToken_) identityToken_->remove();
  if (metadataQuery_) metadataQuery_->stopQuery();
  if (resyncDelayTimer_) resyncDelayTimer_->cancel();
  for (const auto& timer : forgottenTimers_) timer->cancel();
}

void QNCloudSyncerICloud::settingCompleted() {
  if (ready()) return;
  setSettingCompleted(true);
  const std::string shadow = localPath();
  QN_log(kModule, "Shadow path: %s", shadow.c_str());
  QNStorageHelper::mkdirIfNecessary(shadow);
  asyncFetchContainerPath();
  // One registration for the whole life of the syncer: every identity change makes it look the container
  // up again, also after the container was found.
  std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
  identityToken_ = orv::NotificationCenter::defaultCenter().addObserver(
      orv::kNSUbiquityIdentityDidChangeNotification, ubiquity_, [weak](const orv::Notification&) {
        if (auto self = weak.lock()) self->icloudStatusDidChange();
      });
  auto self = shared_from_this();
  dispatchQueue()->async([self] { self->syncJob(); });
}

void QNCloudSyncerICloud::asyncFetchContainerPath() {
  const auto askedAt = orv::Clock::now();
  auto self = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
  dispatchQueue()->async([self, askedAt] {
    if (self->icloudPath_) return;
    self->lookUpContainer(askedAt);
  });
}

void QNCloudSyncerICloud::icloudStatusDidChange() {
  // The notification may come on any thread; the fields belong to the queue.
  const auto askedAt = orv::Clock::now();
  auto self = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
  dispatchQueue()->async([self, askedAt] {
    self->icloudPath_.reset();
    // The folder found at the same path may be another one (an empty folder made in the place of one moved
    // away, a drive mounted again): the query then watches the folder that went, so the lookup starts a new one.
    self->queryPath_.clear();
    // Until the container is found again, the store's requests wait instead of being dropped: a change
    // the store made meanwhile must reach the container, or the next sync would overwrite it with the
    // older container copy.
    if (!self->actionsAfterReady_) self->actionsAfterReady_.emplace();
    self->lookUpContainer(askedAt);
  });
}

void QNCloudSyncerICloud::lookUpContainer(orv::Clock::time_point askedAt) {
  auto container = ubiquity_->containerPath();
  if (container) icloudPath_ = *container + "/Documents";
  QN_log(kModule, "URLForUbiquityContainerIdentifier in %.0fms", millisecondsSince(askedAt));
  QN_log(kModule, "Path: %s", icloudPath_ ? icloudPath_->c_str() : "(null)");
  if (!icloudPath_) {
    QN_log(kModule, "iCloud container doesn't exist, add observer.");
    return;
  }
  if (auto made = orv::createDirectoriesBeneath(*container, "Documents", 0700); !made)
    logError("Failed to make the container's Documents in " + *container + ": " + made.error().localizedDescription);
  // The bases hold while the same container is in use (also one that was away and came back); another
  // folder (a new one, an empty mount point) may hold other versions than this device was in step with.
  bases().useContainerIdentity(containerIdentity(*container));
  if (actionsAfterReady_) {
    auto actions = std::move(*actionsAfterReady_);
    actionsAfterReady_.reset();
    for (auto& action : actions) action();
  }
  setupWatcher();
  if (startDownloading()) syncJob();
}

void QNCloudSyncerICloud::setupWatcher() {
  // A query watches one documents folder; another folder chosen as the container gets a new query.
  if (metadataQuery_ && queryPath_ == *icloudPath_) return;
  if (metadataQuery_) metadataQuery_->stopQuery();
  std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
  orv::UbiquityMetadataQuery::Observers observers;
  observers.didStartGathering = [] {};
  observers.gatheringProgress = [] {};
  observers.didFinishGathering = [weak] {
    if (auto self = weak.lock()) self->setupResyncTimer();
  };
  observers.didUpdate = [weak] {
    if (auto self = weak.lock()) self->cloudDidUpdate();
  };
  orv::Ubiquity::Predicate predicate;
  if (auto watching = watchingPredicate()) predicate = watching;
  metadataQuery_ = ubiquity_->makeMetadataQuery(std::move(predicate), dispatchQueue(), std::move(observers));
  queryPath_ = *icloudPath_;
  const bool started = metadataQuery_->startQuery();
  QN_log(kModule, "startQuery: %d", started ? 1 : 0);
  metadataQuery_->enableUpdates();
}

void QNCloudSyncerICloud::cloudDidUpdate() {
  if (!allowsAutoUpdate()) return;
  QN_log(kModule, "cloudDidUpdate");
  setupResyncTimer();
}

void QNCloudSyncerICloud::setupResyncTimer() {
  if (resyncDelayTimer_) resyncDelayTimer_->cancel();
  std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
  resyncDelayTimer_ = orv::DispatchTimer::create(dispatchQueue(), kResyncDelay, false, [weak] {
    auto self = weak.lock();
    if (self && self->startDownloading()) self->syncJob();
  });
}

bool QNCloudSyncerICloud::startDownloading() {
  if (!icloudPath_) return false;
  if (auto started = ubiquity_->startDownloadingUbiquitousItem(*icloudPath_); !started) {
    QN_log(kModule, "Error occurred when start iCloud downloading: %s", started.error().localizedDescription.c_str());
    return false;
  }
  QN_log(kModule, "Start iCloud downloading");
  if (metadataQuery_) {
    for (const auto& item : metadataQuery_->results()) {
      if (item.downloadingStatus == orv::UbiquitousItemDownloadingStatus::Current) continue;
      QN_log(kModule, "%s not ready, start downloading...", item.path.c_str());
      if (auto started = ubiquity_->startDownloadingUbiquitousItem(item.path); !started)
        QN_log(kModule, "startDownloadingUbiquitousItemAtURL failed: %s", started.error().localizedDescription.c_str());
    }
  }
  return true;
}

void QNCloudSyncerICloud::syncJob() {
  // Forget the resync timer. One still pending is not cancelled: it is kept until it has fired.
  forgottenTimers_.erase(std::remove_if(forgottenTimers_.begin(), forgottenTimers_.end(),
                                        [](const auto& timer) { return !timer->isValid(); }),
                         forgottenTimers_.end());
  if (resyncDelayTimer_ && resyncDelayTimer_->isValid()) forgottenTimers_.push_back(resyncDelayTimer_);
  resyncDelayTimer_.reset();
  if (syncing_) return;
  if (!icloudPath_) {
    QN_log(kModule, "Try to sync without _icloudPath");
    // A forced sync is answered: the container folder is missing.
    callForceSyncCallbackWithError(orv::Error(kQNCloudSyncerICloudErrorDomain, 1, "The iCloud Drive folder is not available."));
    return;
  }
  const auto start = orv::Clock::now();
  syncing_ = true;
  setState(QNCloudSyncerStateSyncing);
  bool finished = false;
  auto coordinated = ubiquity_->coordinateReading(*icloudPath_, [&](const std::string& path) {
    try {
      finished = compare(path);
    } catch (const std::exception& e) {
      QN_log(kModule, "Expection catched while syncing: %s", e.what());
    }
  });
  if (!coordinated) logError(coordinated.error().localizedDescription);
  // Sent once the container is no longer held for reading.
  auto uploads = std::move(pendingUploads_);
  pendingUploads_.clear();
  for (const auto& relative : uploads) upload(localPath() + "/" + relative);
  syncing_ = false;
  // A forced sync is answered once the sync has sent what the compare found waiting (this device's copy
  // over a damaged one, a file the container lacks): whoever waited for it then finds them in the container.
  if (finished) callForceSyncCallbackWithError(std::nullopt);
  QN_log(kModule, "Complete sync in %.2fms", millisecondsSince(start));
}

bool QNCloudSyncerICloud::compare(const std::string& coordinatedPath) {
  const std::string icloud = *icloudPath_;
  const std::string shadow = localPath();
  if (coordinatedPath != icloud) QN_log(kModule, "Diff path: %s %s", coordinatedPath.c_str(), icloud.c_str());

  auto listing = QN_subpathsOfDirectoryAtPath(icloud, 2);
  if (!listing) {
    // An unreadable container says nothing about what it holds: sweeping the shadow folder now would
    // delete the vault. The sync ends unfinished; the next one compares again.
    logError("Failed to list " + icloud + ": " + listing.error().localizedDescription);
    callForceSyncCallbackWithError(listing.error());
    return false;
  }

  std::vector<std::string> cloudList;
  for (const auto& listed : *listing) {
    auto entry = cloudListEntry(listed);
    if (!entry) continue;
    if (!isSafeRelativePath(*entry)) {
      logError("Refused a container path that leaves its folder: " + listed);
      continue;
    }
    cloudList.push_back(*entry);
  }
  const std::set<std::string> cloudSet(cloudList.begin(), cloudList.end());

  CompareRun run;
  for (const auto& entry : cloudList) takeCloudEntry(icloud, shadow, entry, run);
  sweepShadow(shadow, cloudSet, run);
  finishCompare(run);
  return run.finished;
}

// An entry refused (a link, a file over its size limit): nothing below it is taken or swept.
void QNCloudSyncerICloud::refuse(CompareRun& run, const std::string& entry, const std::string& why) {
  logError("Refused " + entry + " in the container: " + why);
  run.refused.push_back(entry);
}

void QNCloudSyncerICloud::takeCloudEntry(const std::string& icloud, const std::string& shadow,
                                         const std::string& entry, CompareRun& run) {
  QNSyncBases& bases = this->bases();
  const std::string cloudPath = icloud + "/" + entry;
  const std::string localFile = shadow + "/" + entry;
  auto at = containerPathOf(icloud, cloudPath);
  if (!at) return;
  auto attributes = orv::statBeneath(at->root, at->relative);
  if (!attributes && attributes.error().code == ELOOP) {
    refuse(run, entry, "it lies below a link");
    return;
  }
  if (attributes && S_ISLNK(attributes->st_mode)) {
    refuse(run, entry, "it is a link");
    return;
  }
  if (attributes && S_ISDIR(attributes->st_mode)) {
    if (!orv::createDirectories(localFile, 0700)) logError("Failed to create folder " + localFile);
    return;
  }
  std::optional<orv::UbiquitousItemDownloadingStatus> status;
  auto got = ubiquity_->downloadingStatus(cloudPath);
  if (got)
    status = *got;
  else
    logError(got.error().localizedDescription);
  if (status == orv::UbiquitousItemDownloadingStatus::NotDownloaded ||
      status == orv::UbiquitousItemDownloadingStatus::Downloaded) {
    QN_log(kModule, "%s not ready, start downloading...", entry.c_str());
    if (auto started = ubiquity_->startDownloadingUbiquitousItem(cloudPath); !started)
      logError(started.error().localizedDescription);
    run.finished = false;
    return;
  }
  auto downloaded = orv::statBeneath(at->root, at->relative);
  if (!downloaded || S_ISLNK(downloaded->st_mode)) {
    QN_log(kModule, "Failed to obtain iCloud file attributes: %s %s", cloudPath.c_str(),
           downloaded ? "a link" : downloaded.error().localizedDescription.c_str());
    return;
  }
  const struct stat cloudStat = *downloaded;
  // Compared by content with the version last in step, so that a change of the same size within one
  // second is not missed. A file over its limit is never read.
  auto cloudBytes = orv::readFileBeneath(at->root, at->relative, QNMaximumContainerFileSize(entry));
  if (!cloudBytes) {
    if (cloudBytes.error().code == EFBIG || cloudBytes.error().code == ELOOP || cloudBytes.error().code == EINVAL)
      refuse(run, entry, cloudBytes.error().localizedDescription);
    else
      QN_log(kModule, "Failed to obtain iCloud file attributes: %s %s", cloudPath.c_str(),
             cloudBytes.error().localizedDescription.c_str());
    return;
  }
  auto base = bases.base(entry);
  if (!base || *base != *cloudBytes) {
    const QNSyncBases::Applied applied = bases.applyRemote(entry, *cloudBytes);
    if (applied == QNSyncBases::Applied::Written) {
      QN_log(kModule, "Copy %s to %s", cloudPath.c_str(), localFile.c_str());
      setModificationTime(localFile, cloudStat);
    }
    if (QNSyncBases::followUp(applied).storeHears) run.changed = true;
  }
  // Every entry whose shadow file waits for its upload is sent after the compare (a "Trunk" kept too, and
  // this device's copy over a damaged one).
  if (bases.waitsForUpload(entry) && !bases.hasIncoming(entry)) {
    QN_log(kModule, "Path %s waits for its upload", entry.c_str());
    pendingUploads_.insert(entry);
  }
  run.sum += static_cast<std::uint64_t>(cloudStat.st_mtim.tv_sec) + static_cast<std::uint64_t>(cloudStat.st_size);
}

void QNCloudSyncerICloud::sweepShadow(const std::string& shadow, const std::set<std::string>& cloudSet,
                                      CompareRun& run) {
  auto local = QN_subpathsOfDirectoryAtPath(shadow, 2);
  if (!local) return;
  QNSyncBases& bases = this->bases();
  std::vector<std::string> files;
  for (const auto& path : *local) {
    std::error_code ec;
    if (!QNSyncBases::isFinderViewFile(path) && !fs::is_directory(shadow + "/" + path, ec)) files.push_back(path);
  }
  // Below a refused entry the container's content is unknown, not gone. A hidden shadow file is none of the
  // store's: swept, never sent.
  const auto inContainer = [&](const std::string& path) {
    return cloudSet.count(path) > 0 || isAtOrBelowAny(path, run.refused);
  };
  const QNSyncBases::SweepPlan plan = bases.planSweep(
      files, inContainer,
      [&](const std::string& path) {
        const bool hidden = path.front() == '.' || path.find("/.") != std::string::npos;
        return !hidden && bases.waitsForUpload(path);
      },
      "container", false);
  std::vector<std::string> kept = plan.kept;
  for (const auto& path : plan.kept) pendingUploads_.insert(path);
  // A vault sent whole goes with every file of it, those the container holds too.
  for (const auto& file : files)
    for (const auto& vault : plan.vaultsSent)
      if (isAtOrBelow(file, vault)) {
        kept.push_back(file);
        pendingUploads_.insert(file);
      }
  for (const auto& path : *local) {
    if (QNSyncBases::isFinderViewFile(path) || inContainer(path)) continue;
    std::error_code ec;
    const bool folder = fs::is_directory(shadow + "/" + path, ec);
    // A folder holding a kept file stays, and so does an empty one (the store makes a folder before its
    // first file).
    if (folder ? QNShadowInStep::holdsKept(kept, path) || fs::is_empty(shadow + "/" + path, ec)
               : !plan.deletions.count(path)) {
      if (!folder) QN_log(kModule, "Path %s waits for its upload, skip deleting", path.c_str());
      continue;
    }
    if (!fs::exists(shadow + "/" + path, ec)) continue;  // went with a folder removed before
    QN_log(kModule, "Path %s doesn't exist on iCloud. Delete it in shadow", path.c_str());
    if (bases.removeDeleted(path)) run.changed = true;
  }
}

void QNCloudSyncerICloud::finishCompare(const CompareRun& run) {
  bool contentChanged = run.changed;
  if (run.sum != lastCheckHash_) {
    QN_log(kModule, run.changed ? "In-memory contentAttributesMap changed with shadow update"
                            : "In-memory contentAttributesMap changed without shadow update");
    contentChanged = true;
  }
  lastCheckHash_ = run.sum;

  if (!run.finished) {
    setState(QNCloudSyncerStateSyncing);
  } else {
    setState(QNCloudSyncerStateSynced);
    setLastSyncDate(orv::Date::now());
  }
  if (contentChanged)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
}

std::string QNCloudSyncerICloud::containerIdentity(const std::string& container) {
  // Kept in the container (beside "Documents", so no listing sees it); the first device to find none
  // makes it, and a second one racing it reads the winner's (the link fails on an existing name).
  const std::string path = container + "/" + kContainerIdentityFileName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto stored = orv::readFileBeneath(container, kContainerIdentityFileName, kMaximumIdentitySize);
        stored && !stored->empty())
      return std::string(stored->begin(), stored->end());
    const std::string identity = orv::newUUIDString();
    const std::string temporary = path + "." + identity;
    if (!orv::writeFileAtomically(temporary, orv::Bytes(identity.begin(), identity.end()), 0600)) break;
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (linked) return identity;
  }
  logError("Failed to read or make the container's identity in " + container);
  return {};
}

bool QNCloudSyncerICloud::copyItemAtPath(const std::string& source, const std::string& destination) {
  QN_log(kModule, "Copy %s to %s", source.c_str(), destination.c_str());
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    QN_log(kModule, "File doesn't exist!");
    return false;
  }
  // Only ever into the container, from the shadow folder.
  auto target = icloudPath_ ? containerPathOf(*icloudPath_, destination) : std::nullopt;
  if (!target) {
    logError("Refused to copy to " + destination + ": not in the container");
    return false;
  }
  if (!makeParentFolders(*target)) {
    logError("Failed to create folder " + fs::path(destination).parent_path().string());
    return false;
  }
  bool copied = false;
  auto reading = ubiquity_->coordinateReading(source, [&](const std::string& from) {
    if (from != source) QN_log(kModule, "Diff path: %s %s", from.c_str(), source.c_str());
    auto writing = ubiquity_->coordinateWriting(
        destination, orv::Ubiquity::WritingOptions::None, [&](const std::string& to) {
          if (to != destination) QN_log(kModule, "Diff path: %s %s", to.c_str(), destination.c_str());
          std::error_code error;
          if (fs::is_directory(from, error)) {
            QN_log(kModule, "Directory mode");
            if (auto existing = orv::statBeneath(target->root, target->relative);
                existing && !S_ISDIR(existing->st_mode)) {
              QN_log(kModule, "Remove file in %s first", to.c_str());
              if (auto removed = orv::removeBeneath(target->root, target->relative); !removed)
                logError(removed.error().localizedDescription);
            }
            copyFolder(from, *target);
            auto made = orv::statBeneath(target->root, target->relative);
            if (!made || !S_ISDIR(made->st_mode)) {
              logError("Failed to copy the folder " + from);
              return;
            }
          } else {
            auto data = orv::readFile(from);
            if (!data) {
              logError("Failed to read " + from);
              return;
            }
            if (auto written = orv::writeFileAtomicallyBeneath(target->root, target->relative, *data, 0600); !written) {
              logError("Failed to write " + to + ": " + written.error().localizedDescription);
              return;
            }
          }
          struct stat st {};
          if (statPath(from, st))
            setModificationTime(*target, st);
          else
            QN_log(kModule, "No attributes was found");
          QN_log(kModule, "Copy completed");
          copied = true;
        });
    if (!writing) logError(writing.error().localizedDescription);
  });
  if (!reading) logError(reading.error().localizedDescription);
  return copied && reading.ok();
}

void QNCloudSyncerICloud::uploadChangesInFile(const std::string& path) {
  dispatchQueue()->sync([&] { upload(path); });
}

void QNCloudSyncerICloud::upload(const std::string& path) {
  auto relative = relativeShadowPath(path);
  if (!relative) {
    QN_log(kModule, "WARNING: uploadChangesInFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
           localPath().c_str());
    return;
  }
  if (actionsAfterReady_) {
    std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
    actionsAfterReady_->push_back([weak, path] {
      if (auto self = weak.lock()) self->upload(path);
    });
    return;
  }
  if (!icloudPath_) return;
  QN_log(kModule, "uploadChangesInFile: %s", relative->c_str());
  std::error_code ec;
  const bool sent = fs::is_directory(path, ec) ? uploadFolder(path, *relative) : uploadFile(*relative);
  if (!sent) {
    // Not in the container: the file stays out of step (it differs from its base), so no sync removes or
    // overwrites it, and the upload is tried again.
    std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
    dispatchQueue()->asyncAfter(kUploadRetryDelay, [weak, path] {
      if (auto self = weak.lock(); self && fs::exists(path)) self->upload(path);
    });
  }
}

bool QNCloudSyncerICloud::uploadFolder(const std::string& path, const std::string& relative) {
  bool sent = copyItemAtPath(path, *icloudPath_ + "/" + relative);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    if (auto inner = relativeShadowPath(it->path().string())) {
      if (bases().waitsForUpload(*inner) || !bases().base(*inner)) sent = uploadFile(*inner) && sent;
    }
  }
  return sent;
}

bool QNCloudSyncerICloud::uploadFile(const std::string& relative) {
  const std::string source = localPath() + "/" + relative;
  const std::string destination = *icloudPath_ + "/" + relative;
  auto target = containerPathOf(*icloudPath_, destination);
  if (!target || !makeParentFolders(*target)) {
    logError("Failed to create folder " + fs::path(destination).parent_path().string());
    return false;
  }
  bool sent = false;
  bool merge = false;
  // Compare and swap under the container's lock: the container's version is replaced only when it is the
  // one this device last saw in step (or this device's own); another version is taken and merged first.
  auto coordinated = ubiquity_->coordinateWriting(destination, orv::Ubiquity::WritingOptions::None, [&](const std::string& to) {
    for (int attempt = 0; attempt < 2 && !sent && !merge; ++attempt) {
      // The base before the shadow file: the store's merge may write both meanwhile (the merge, then the
      // cloud version it holds as the base). A shadow file read before that merge against the base after
      // it would send the copy the merge replaced over the cloud version it has not merged.
      auto base = bases().base(relative);
      auto local = orv::readFile(source);
      if (!local) {
        sent = true;  // gone meanwhile: nothing to send
        return;
      }
      // The container's version as far as it can be merged: a link, or a file over its limit, is replaced.
      std::optional<orv::Bytes> cloud;
      if (auto read = orv::readFileBeneath(target->root, target->relative, QNMaximumContainerFileSize(relative)))
        cloud = std::move(*read);
      if (cloud && *cloud != *local && (!base || *cloud != *base)) {
        switch (bases().applyRemote(relative, *cloud)) {
          case QNSyncBases::Applied::Kept:
          case QNSyncBases::Applied::Refused:
            continue;  // this device's copy replaces the cloud's, now its base
          case QNSyncBases::Applied::Conflict:
          case QNSyncBases::Applied::Held:  // the sync after the unlock brings it again
            merge = true;
            return;
          case QNSyncBases::Applied::Written:
          case QNSyncBases::Applied::InStep:
            sent = true;  // the shadow file holds the container's version now
            merge = true;
            return;
        }
      }
      if (auto written = orv::writeFileAtomicallyBeneath(target->root, target->relative, *local, 0600); !written) {
        logError("Failed to write " + to + ": " + written.error().localizedDescription);
        return;
      }
      struct stat st {};
      if (statPath(source, st)) setModificationTime(*target, st);
      bases().sent(relative, *local);
      sent = true;
    }
  });
  if (!coordinated) logError(coordinated.error().localizedDescription);
  if (merge) {
    QN_log(kModule, "The container holds another version of %s, merging it first", relative.c_str());
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
    return true;  // the merge sends it again
  }
  return sent && coordinated.ok();
}

void QNCloudSyncerICloud::removeFile(const std::string& path) {
  dispatchQueue()->sync([&] { remove(path); });
}

void QNCloudSyncerICloud::remove(const std::string& path) {
  auto relative = relativeShadowPath(path);
  if (!relative) {
    QN_log(kModule, "WARNING: removeFile with a file not in shadow: %s, shadow path: %s", path.c_str(),
           localPath().c_str());
    return;
  }
  if (actionsAfterReady_) {
    std::weak_ptr<QNCloudSyncerICloud> weak = std::static_pointer_cast<QNCloudSyncerICloud>(shared_from_this());
    actionsAfterReady_->push_back([weak, path] {
      if (auto self = weak.lock()) self->remove(path);
    });
    return;
  }
  if (!icloudPath_) return;
  QN_log(kModule, "removeFile: %s", relative->c_str());
  const std::string target = *icloudPath_ + "/" + *relative;
  auto at = containerPathOf(*icloudPath_, target);
  if (!at) return;
  auto coordinated = ubiquity_->coordinateWriting(target, orv::Ubiquity::WritingOptions::ForDeleting,
                                                  [&](const std::string&) {
                                                    // A link is removed itself; nothing below one is reached.
                                                    if (auto removed = orv::removeBeneath(at->root, at->relative);
                                                        !removed)
                                                      logError(removed.error().localizedDescription);
                                                  });
  if (!coordinated) logError(coordinated.error().localizedDescription);
}

void QNCloudSyncerICloud::waitUntilSyncCompleted() {
  dispatchQueue()->sync([] {});
}

void QNCloudSyncerICloud::waitUntilUploadingCompleted(ErrorBlock completion) {
  // Every upload runs on the queue: the store's at once, a sync's when its compare has ended. Once the queue
  // has run what was queued before this call, none of them is still to come.
  dispatchQueue()->async([completion = std::move(completion)] { completion(std::nullopt); });
}

void QNCloudSyncerICloud::_allowsAutoUpdateDidChanged() {
  if (ready() && allowsAutoUpdate()) setupResyncTimer();
}

std::optional<std::string> QNCloudSyncerICloud::icloudPath() {
  return dispatchQueue()->syncReturn([this] { return icloudPath_; });
}

bool QNCloudSyncerICloud::resyncPending() {
  return dispatchQueue()->syncReturn([this] { return resyncDelayTimer_ && resyncDelayTimer_->isValid(); });
}
