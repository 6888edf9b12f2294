/*
 * Carries out the driver's file operations on a local folder with POSIX calls and std::filesystem.
 * Each operation that takes a name first turns it into a full path through fullPathWithPath, and a
 * refused name ends the operation before the disk is touched. Lookups and reads report a refusal
 * as an absent value, while listing, removal and writing return an EINVAL error. The base path is
 * set once in the constructor and only read afterwards.
 */
#include "vault/VTPersistentStoreDriverFilesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kModule = "VTPersistentStoreDriverFilesystem";

// Builds the text with strerror, so the code must be an errno value; error_code values from
// std::filesystem are passed in here as such.
orv::Error posixError(int err, const std::string& text) {
  return orv::Error(orv::kPOSIXErrorDomain, err, text + ": " + std::strerror(err));
}
}  // namespace

// Trailing slashes go because paths are joined with "/": "/data/vault//" becomes "/data/vault".
// The size test keeps a lone "/" from shrinking to an empty path.
VTPersistentStoreDriverFilesystem::VTPersistentStoreDriverFilesystem(std::string basePath)
    : basePath_(std::move(basePath)) {
  while (basePath_.size() > 1 && basePath_.back() == '/') basePath_.pop_back();
}

// Checks each component on its own before appending it, so a sub-folder must be a single name and
// not a nested path. With base "/v", directory "Icons" and path "a" the result is "/v/Icons/a".
std::optional<std::string> VTPersistentStoreDriverFilesystem::fullPathWithPath(
    const std::optional<std::string>& path, const VTDriverDirectory& directory) const {
  std::string full = basePath_;
  if (directory) {
    if (!orv::isSafePathComponent(*directory)) return std::nullopt;
    full += "/" + *directory;
  }
  if (path) {
    if (!orv::isSafePathComponent(*path)) return std::nullopt;
    full += "/" + *path;
  }
  return full;
}

orv::Error VTPersistentStoreDriverFilesystem::readonlyError(const std::optional<std::string>& path,
                                                            const VTDriverDirectory& directory) {
  // Shows only the part relative to the vault folder, such as "Icons/a"; with both parts absent
  // the message ends after the colon.
  std::string shown = (directory ? *directory + "/" : std::string()) + path.value_or("");
  return orv::Error(orv::kPOSIXErrorDomain, EROFS, "The vault is read-only: " + shown);
}

orv::Error VTPersistentStoreDriverFilesystem::unsafePathError(const std::optional<std::string>& path,
                                                              const VTDriverDirectory& directory) {
  std::string shown = (directory ? *directory + "/" : std::string()) + path.value_or("");
  return orv::Error(orv::kPOSIXErrorDomain, EINVAL, "Refused a path outside the vault folder: " + shown);
}

orv::Result<void> VTPersistentStoreDriverFilesystem::createDirectory(const VTDriverDirectory& directory) {
  return orv::Error(orv::kPOSIXErrorDomain, ENOTSUP,
                    "The folder driver does not create folders: " + directory.value_or(std::string()));
}

bool VTPersistentStoreDriverFilesystem::fileExistsAtPath(const std::optional<std::string>& path,
                                                         const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return false;
  struct stat st {};
  // lstat looks at the entry itself, so a folder or a link whose target is gone also counts as
  // existing. Every failure of the call gives false, not just a missing entry.
  return ::lstat(full->c_str(), &st) == 0;
}

std::optional<orv::Date> VTPersistentStoreDriverFilesystem::fileCreateDateAtPath(
    const std::optional<std::string>& path, const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return std::nullopt;
  struct statx stx {};
  // The flags are 0, so a link is followed and the date is that of its target. stx_mask then tells
  // which of the requested times the file system really filled in.
  if (::statx(AT_FDCWD, full->c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  // File systems without a birth time give the last modification; vault files are always replaced whole,
  // so that is when the current file came into being.
  const auto& ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return orv::Date{static_cast<std::int64_t>(ts.tv_sec), ts.tv_nsec};
}

orv::Result<void> VTPersistentStoreDriverFilesystem::removeItemAtPath(const std::string& path,
                                                                      const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link can still be removed. The check is
  // needed because remove_all treats a missing path as success, whereas this method reports
  // ENOENT.
  auto status = fs::symlink_status(*full, ec);
  if (ec || !fs::exists(status)) return posixError(ENOENT, "Could not remove " + *full);
  // Removes a folder with everything in it; a link is removed itself and its target stays.
  fs::remove_all(*full, ec);
  if (ec) return posixError(ec.value(), "Could not remove " + *full);
  return {};
}

orv::Result<std::vector<std::string>> VTPersistentStoreDriverFilesystem::contentsOfDirectory(
    const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(std::nullopt, directory);
  if (!full) return unsafePathError(std::nullopt, directory);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(*full, ec);
  if (ec) return posixError(ec.value(), "Could not list " + *full);
  // Names come in no particular order and include sub-folders as well as files; the iterator skips
  // "." and "..".
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop like a
  // finished listing. This test keeps a partial list from being returned as a complete one.
  if (ec) return posixError(ec.value(), "Could not list " + *full);
  return names;
}

std::optional<orv::Bytes> VTPersistentStoreDriverFilesystem::readDataAtPath(const std::string& path,
                                                                            const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return std::nullopt;
  return orv::readFile(*full);
}

// Replaces the default so that the file is read straight into the arena, with no intermediate
// Bytes copy to wipe here.
std::optional<std::span<std::uint8_t>> VTPersistentStoreDriverFilesystem::readDataIntoArena(
    const std::string& path, const VTDriverDirectory& directory, orv::SecretArena& arena) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return std::nullopt;
  return orv::readFile(*full, arena);
}

std::optional<std::string> VTPersistentStoreDriverFilesystem::fileVersionAtPath(const std::string& path,
                                                                              const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return std::nullopt;
  struct stat st {};
  // Only a regular file gets a version; a link or a folder gives nullopt, so it is never read
  // ahead. Nanoseconds are not padded: device 5, inode 77, size 512 and a change time of 100 s and
  // 9 ns give "5:77:512:100.9". The text is meant for equality tests, not for ordering.
  if (::lstat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A write replaces the file by renaming a new one over it (another inode); a change in place moves its
  // change time.
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

orv::Result<void> VTPersistentStoreDriverFilesystem::writeData(const orv::Bytes& data, const std::string& path,
                                                               const VTDriverDirectory& directory) {
  auto full = fullPathWithPath(path, directory);
  if (!full) return unsafePathError(path, directory);
  std::string parent = fs::path(*full).parent_path().string();
  struct stat st {};
  // stat follows links, so a parent that is a link to a folder is accepted. Without a directory
  // the parent is the vault folder itself, which is therefore created by the first write if
  // missing.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!orv::createDirectories(parent, 0700)) {
      // EIO stands in when errno is 0, so the error never carries a code that means success.
      orv::Error failure = posixError(errno ? errno : EIO, "Could not create " + parent);
      QN_log(kModule, "Error occurred while creating directory: %s", failure.localizedDescription.c_str());
      return failure;
    }
  }
  return orv::writeFileAtomically(*full, data, 0600);
}

std::size_t VTPersistentStoreDriverFilesystem::removeStaleTemporaryFiles() {
  // The orv:: prefix is needed, as the unqualified name would find this member function instead.
  // The counts add up: 2 in the vault folder and 1 in a sub-folder return 3.
  std::size_t removed = orv::removeStaleTemporaryFiles(basePath_);
  for (const char* folder : {VTVaultFormat::kMetadataFolderName, VTVaultFormat::kAttachmentsFolderName,
                             VTVaultFormat::kIconsFolderName})
    removed += orv::removeStaleTemporaryFiles(basePath_ + "/" + folder);
  return removed;
}
