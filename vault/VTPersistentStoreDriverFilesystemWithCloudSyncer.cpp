/*
 * Routes the changes of a local folder driver through a cloud syncer. A change is first tested
 * against the read-only flag and then against the name check. Writes are done locally inside the
 * syncer's performShadowWrite and then reported by full path, while removals and merged versions
 * are handed to the syncer to carry out. Without a syncer the calls fall back to the plain folder
 * behaviour. Reads are not overridden, so they come straight from the folder and also work while
 * read-only.
 */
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

orv::Result<void> VTPersistentStoreDriverFilesystemWithCloudSyncer::createDirectory(
    const VTDriverDirectory& directory) {
  if (readonly()) return readonlyError(std::nullopt, directory);
  auto full = fullPathWithPath(std::nullopt, directory);
  if (!full) return unsafePathError(std::nullopt, directory);
  struct stat st {};
  // lstat does not follow links, so a link standing here counts as "not a directory" even when it
  // points to one, and is replaced by a real folder. An existing folder returns at once and is not
  // reported to the syncer.
  if (::lstat(full->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    QN_log(kModule, "Path is not a directory, delete it and mkdir: %s", full->c_str());
    std::error_code ec;
    // Removes a single entry, not a tree; for a link that is the link itself. It has to go first,
    // since a folder cannot be made under a name already taken.
    fs::remove(*full, ec);
    if (ec) {
      orv::Error failure(orv::kPOSIXErrorDomain, ec.value(), "Could not remove " + *full + ": " + ec.message());
      QN_log(kModule, "Error occurred while delete file: %s", failure.localizedDescription.c_str());
      return failure;
    }
  }
  if (!orv::createDirectories(*full, 0700)) {
    int err = errno ? errno : EIO;
    orv::Error failure(orv::kPOSIXErrorDomain, err, "Could not create " + *full + ": " + std::strerror(err));
    QN_log(kModule, "Error occurred while creating directory: %s", failure.localizedDescription.c_str());
    return failure;
  }
  // Reached only when the folder was really created, so repeated calls do not report it again.
  if (cloudSyncer_) cloudSyncer_->uploadChangesInFile(*full);
  return {};
}

orv::Result<void> VTPersistentStoreDriverFilesystemWithCloudSyncer::removeItemAtPath(
    const std::string& path, const VTDriverDirectory& directory) {
  if (readonly()) return readonlyError(path, directory);
  if (!cloudSyncer_) return VTPersistentStoreDriverFilesystem::removeItemAtPath(path, directory);
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  // No result is taken from the syncer, so success here means that the removal was handed over.
  cloudSyncer_->removeFile(*full);
  return {};
}

orv::Result<void> VTPersistentStoreDriverFilesystemWithCloudSyncer::writeData(const orv::Bytes& data,
                                                                              const std::string& path,
                                                                              const VTDriverDirectory& directory) {
  if (readonly()) return readonlyError(path, directory);
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  // Filled in by the lambda through a reference, so the lambda has to run before
  // performShadowWrite returns.
  orv::Result<void> written;
  if (cloudSyncer_)
    cloudSyncer_->performShadowWrite([&] { written = VTPersistentStoreDriverFilesystem::writeData(data, path, directory); });
  else
    written = VTPersistentStoreDriverFilesystem::writeData(data, path, directory);
  // Comes after the shadow write has ended, so the report is made outside it.
  if (cloudSyncer_) cloudSyncer_->uploadChangesInFile(*full);
  return written;
}

orv::Result<bool> VTPersistentStoreDriverFilesystemWithCloudSyncer::writeDataOver(const orv::Bytes& data,
                                                                                  const orv::Bytes& expected,
                                                                                  const std::string& path,
                                                                                  const VTDriverDirectory& directory) {
  if (readonly()) return readonlyError(path, directory);
  // The base version ends in this class's virtual writeData, which then does the plain write as
  // there is no syncer.
  if (!cloudSyncer_) return VTPersistentStoreDriver::writeDataOver(data, expected, path, directory);
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  // Starts as false, the answer when the comparison fails and the lambda returns early; only a
  // write that was tried changes it to true or to an error.
  orv::Result<bool> outcome = false;
  cloudSyncer_->performShadowWrite([&] {
    // Both calls name the folder driver explicitly. A virtual writeData here would enter
    // performShadowWrite a second time from inside it and report the file before the comparison's
    // outcome is known. A missing file reads as nullopt and never equals the expected bytes.
    if (VTPersistentStoreDriverFilesystem::readDataAtPath(path, directory) != expected) return;
    auto written = VTPersistentStoreDriverFilesystem::writeData(data, path, directory);
    outcome = written ? orv::Result<bool>(true) : orv::Result<bool>(written.error());
  });
  // As after a plain write, a write tried is reported whatever its outcome.
  if (!outcome || *outcome) cloudSyncer_->uploadChangesInFile(*full);
  return outcome;
}

// Not tied to the read-only flag, since asking about a conflict changes nothing; a refused name
// simply has no conflict.
std::optional<VTSyncConflict> VTPersistentStoreDriverFilesystemWithCloudSyncer::conflictAtPath(
    const std::string& path, const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!cloudSyncer_ || !full) return std::nullopt;
  return cloudSyncer_->conflictInFile(*full);
}

orv::Result<void> VTPersistentStoreDriverFilesystemWithCloudSyncer::writeMergedData(const orv::Bytes& data,
                                                                                    const orv::Bytes& mergedRemote,
                                                                                    const std::string& path,
                                                                                    const VTDriverDirectory& directory) {
  if (readonly()) return readonlyError(path, directory);
  // With no syncer there is no cloud version to be in step with, so mergedRemote is dropped and
  // the merge is written as an ordinary file.
  if (!cloudSyncer_) return writeData(data, path, directory);
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  // The syncer gets both versions in one call: the data to store and the cloud version it was
  // merged from. The upload report follows even when this fails, as in writeData.
  auto written = cloudSyncer_->writeMergedFile(*full, data, mergedRemote);
  cloudSyncer_->uploadChangesInFile(*full);
  return written;
}

bool VTPersistentStoreDriverFilesystemWithCloudSyncer::needsMergeAtPath(const std::string& path,
                                                                        const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  return cloudSyncer_ && full && cloudSyncer_->needsMergeInFile(*full);
}

void VTPersistentStoreDriverFilesystemWithCloudSyncer::didMergeAtPath(const std::string& path,
                                                                      const VTDriverDirectory& directory,
                                                                      const orv::Bytes& version) {
  auto full = fullPathWithPath(path, directory);
  // While read-only the call is dropped silently, as there is no result to carry an error; the
  // syncer is then not told of the merge.
  if (cloudSyncer_ && full && !readonly()) cloudSyncer_->didMergeFile(*full, version);
}
