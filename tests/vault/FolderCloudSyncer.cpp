/*
 * Mirrors files between a shadow folder and a second folder by mapping a path in one to the same
 * relative path in the other. The file work runs on the syncer's queue, and uploads and removals
 * wait for it, so their effect is on disk when the call returns. The recorded paths, the sync
 * count and the upload-wait error are shared under recordMutex_, while the error for the next sync
 * is touched on the queue only. Files that cannot be read are skipped without an error. The object
 * must be owned by a shared_ptr, because syncJob calls shared_from_this().
 */
#include "vault/FolderCloudSyncer.h"

#include <filesystem>
#include <system_error>

#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"

namespace fs = std::filesystem;

std::shared_ptr<FolderCloudSyncer> FolderCloudSyncer::create(const std::string& localPath,
                                                             const std::string& cloudPath) {
  auto syncer = std::make_shared<FolderCloudSyncer>(cloudPath);
  syncer->setLocalPath(localPath);
  return syncer;
}

FolderCloudSyncer::FolderCloudSyncer(std::string cloudPath)
    : QNCloudSyncerBase("FolderCloudSyncer"), cloudPath_(std::move(cloudPath)) {}

void FolderCloudSyncer::settingCompleted() {
  // This overload throws on failure, so the syncer is not marked as set up without its cloud
  // folder.
  fs::create_directories(cloudPath_);
  setSettingCompleted(true);
}

std::optional<std::string> FolderCloudSyncer::relativePath(const std::string& path) const {
  std::string base = localPath();
  // With base "/s/v", "/s/v/Metadata/5" gives "Metadata/5". "/s/v2/5" fails the slash check, and
  // "/s/v/" is too short to name anything inside.
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/')
    return std::nullopt;
  std::string rel = path.substr(base.size() + 1);
  // The prefix alone proves little: "/s/v/../x" starts with the base but points outside it.
  for (const auto& part : fs::path(rel)) {
    if (!orv::isSafePathComponent(part.string())) return std::nullopt;
  }
  return rel;
}

void FolderCloudSyncer::uploadChangesInFile(const std::string& path) {
  {
    // Recorded before any check, so ignored paths are listed too. The lock must be released before
    // waiting for the queue: syncJob takes it there, and the two would block each other.
    std::lock_guard<std::mutex> lock(recordMutex_);
    uploaded_.push_back(path);
  }
  dispatchQueue()->sync([&] {
    auto rel = relativePath(path);
    if (!rel) return;
    fs::path target = fs::path(cloudPath_) / *rel;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      // A folder is uploaded with everything in it.
      fs::create_directories(target, ec);
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        fs::path inner = target / it->path().lexically_relative(path);
        // A separate error code, so that a failed type query does not end the loop, which stops on
        // ec.
        if (std::error_code kind; it->is_directory(kind)) {
          fs::create_directories(inner, ec);
        } else if (auto data = orv::readFile(it->path().string())) {
          fs::create_directories(inner.parent_path(), ec);
          (void)orv::writeFileAtomically(inner.string(), *data);
        }
      }
      return;
    }
    auto data = orv::readFile(path);
    if (!data) return;
    fs::create_directories(target.parent_path(), ec);
    (void)orv::writeFileAtomically(target.string(), *data);
  });
}

void FolderCloudSyncer::removeFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    removed_.push_back(path);
  }
  dispatchQueue()->sync([&] {
    auto rel = relativePath(path);
    if (!rel) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove_all(fs::path(cloudPath_) / *rel, ec);
  });
}

void FolderCloudSyncer::waitUntilSyncCompleted() {
  dispatchQueue()->sync([] {});
}

void FolderCloudSyncer::waitUntilUploadingCompleted(ErrorBlock completion) {
  std::optional<orv::Error> error;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Swapping empties the member, so the error is answered once. The completion runs after the
    // lock is released and may call back into the syncer.
    error.swap(nextUploadWaitError_);
  }
  completion(error);
}

void FolderCloudSyncer::failNextUploadWaitWith(const orv::Error& error) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  nextUploadWaitError_ = error;
}

void FolderCloudSyncer::failNextSyncWith(const orv::Error& error) {
  // Set on the queue because syncJob reads it there without a lock.
  dispatchQueue()->sync([&] { nextSyncError_ = error; });
}

void FolderCloudSyncer::syncJob() {
  // Runs on the syncer's queue.
  {
    // Counted before the error check, so failed syncs are included.
    std::lock_guard<std::mutex> lock(recordMutex_);
    ++syncCount_;
  }
  setState(QNCloudSyncerStateSyncing);
  if (nextSyncError_) {
    auto error = *nextSyncError_;
    nextSyncError_.reset();
    setLastSyncError(error);
    setState(QNCloudSyncerStateFailed);
    callForceSyncCallbackWithError(error);
    return;
  }
  bool changed = false;
  std::error_code ec;
  std::string local = localPath();
  fs::create_directories(local, ec);
  fs::create_directories(cloudPath_, ec);
  for (auto it = fs::recursive_directory_iterator(cloudPath_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::error_code kind; !it->is_regular_file(kind)) continue;
    fs::path rel = it->path().lexically_relative(cloudPath_);
    fs::path target = fs::path(local) / rel;
    auto cloudData = orv::readFile(it->path().string());
    auto localData = orv::readFile(target.string());
    // The cloud wins: with {1} here and {2} there, the local file becomes {2}. A missing local
    // file also counts as different.
    if (cloudData && cloudData != localData) {
      fs::create_directories(target.parent_path(), ec);
      (void)orv::writeFileAtomically(target.string(), *cloudData);
      changed = true;
    }
  }
  for (auto it = fs::recursive_directory_iterator(local, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::error_code kind; !it->is_regular_file(kind)) continue;
    fs::path target = fs::path(cloudPath_) / it->path().lexically_relative(local);
    // This pass only fills gaps and does not overwrite a cloud file.
    if (fs::exists(target)) continue;
    if (auto data = orv::readFile(it->path().string())) {
      fs::create_directories(target.parent_path(), ec);
      (void)orv::writeFileAtomically(target.string(), *data);
    }
  }
  setLastSyncError(std::nullopt);
  setLastSyncDate(orv::Date::now());
  setState(QNCloudSyncerStateSynced);
  callForceSyncCallbackWithError(std::nullopt);
  // Only changes to local files are announced; copies made into the cloud are not.
  if (changed)
    orv::NotificationCenter::defaultCenter().postOnMainThread(kQNCloudSyncerDidUpdateContentNotification,
                                                              shared_from_this());
}

int FolderCloudSyncer::syncCount() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return syncCount_;
}

std::vector<std::string> FolderCloudSyncer::uploadedPaths() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return uploaded_;
}

std::vector<std::string> FolderCloudSyncer::removedPaths() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return removed_;
}

void FolderCloudSyncer::clearRecordedPaths() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  uploaded_.clear();
  removed_.clear();
}
