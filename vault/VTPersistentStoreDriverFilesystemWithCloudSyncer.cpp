#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kModule = "VTPersistentStoreDriverFilesystemWithCloudSyncer";
}  // namespace

VTPersistentStoreDriverFilesystemWithCloudSyncer::VTPersistentStoreDriverFilesystemWithCloudSyncer(
    std::string basePath, std::shared_ptr<VTCloudSyncerInterface> cloudSyncer)
    : VTPersistentStoreDriverFilesystem(std::move(basePath)), cloudSyncer_(std::move(cloudSyncer)) {}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::createDirectory(const VTDriverDirectory& directory,
                                                                       std::optional<orv::Error>* error) {
  if (readonly()) return false;
  auto full = fullPathWithPath(std::nullopt, directory);
  if (!full) {
    if (error) *error = unsafePathError(std::nullopt, directory);
    return false;
  }
  struct stat st {};
  if (::lstat(full->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    QN_log(kModule, "Path is not a directory, delete it and mkdir: %s", full->c_str());
    std::error_code ec;
    fs::remove(*full, ec);
    if (ec) {
      orv::Error failure(orv::kPOSIXErrorDomain, ec.value(), "Could not remove " + *full + ": " + ec.message());
      QN_log(kModule, "Error occurred while delete file: %s", failure.localizedDescription.c_str());
      if (error) *error = failure;
      return false;
    }
  }
  if (!orv::createDirectories(*full, 0700)) {
    int err = errno ? errno : EIO;
    orv::Error failure(orv::kPOSIXErrorDomain, err, "Could not create " + *full + ": " + std::strerror(err));
    QN_log(kModule, "Error occurred while creating directory: %s", failure.localizedDescription.c_str());
    if (error) *error = failure;
    return false;
  }
  if (cloudSyncer_) cloudSyncer_->uploadChangesInFile(*full);
  return true;
}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::removeItemAtPath(const std::string& path,
                                                                        const VTDriverDirectory& directory,
                                                                        std::optional<orv::Error>* error) {
  if (readonly()) return false;
  if (!cloudSyncer_) return VTPersistentStoreDriverFilesystem::removeItemAtPath(path, directory, error);
  auto full = fullPathWithPath(path, directory);
  if (!full) {
    if (error) *error = unsafePathError(path, directory);
    return false;
  }
  cloudSyncer_->removeFile(*full);
  return true;
}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::writeData(const orv::Bytes& data, const std::string& path,
                                                                 const VTDriverDirectory& directory,
                                                                 std::optional<orv::Error>* error) {
  if (readonly()) return false;
  auto full = fullPathWithPath(path, directory);
  if (!full) {
    if (error) *error = unsafePathError(path, directory);
    return false;
  }
  bool ok = false;
  if (cloudSyncer_)
    cloudSyncer_->performShadowWrite([&] { ok = VTPersistentStoreDriverFilesystem::writeData(data, path, directory, error); });
  else
    ok = VTPersistentStoreDriverFilesystem::writeData(data, path, directory, error);
  if (cloudSyncer_) cloudSyncer_->uploadChangesInFile(*full);
  return ok;
}

std::optional<VTSyncConflict> VTPersistentStoreDriverFilesystemWithCloudSyncer::conflictAtPath(
    const std::string& path, const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!cloudSyncer_ || !full) return std::nullopt;
  return cloudSyncer_->conflictInFile(*full);
}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::writeMergedData(const orv::Bytes& data,
                                                                       const orv::Bytes& mergedRemote,
                                                                       const std::string& path,
                                                                       const VTDriverDirectory& directory,
                                                                       std::optional<orv::Error>* error) {
  if (readonly()) return false;
  if (!cloudSyncer_) return writeData(data, path, directory, error);
  auto full = fullPathWithPath(path, directory);
  if (!full) {
    if (error) *error = unsafePathError(path, directory);
    return false;
  }
  auto failure = cloudSyncer_->writeMergedFile(*full, data, mergedRemote);
  if (failure && error) *error = failure;
  cloudSyncer_->uploadChangesInFile(*full);
  return !failure;
}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::needsMergeAtPath(const std::string& path,
                                                                        const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  return cloudSyncer_ && full && cloudSyncer_->needsMergeInFile(*full);
}

void VTPersistentStoreDriverFilesystemWithCloudSyncer::didMergeAtPath(const std::string& path,
                                                                      const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (cloudSyncer_ && full && !readonly()) cloudSyncer_->didMergeFile(*full);
}
