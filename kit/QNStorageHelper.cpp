/*
 * Stores data objects as files in one folder below the application support folder, and provides
 * folder locations, folder creation, listings and free file names. Store calls that take an
 * identifier check it first, then build the path from it; write, delete and date-setting failures
 * are logged, not returned. Several location methods create their folder as they answer, through
 * mkdirIfNecessary. The listing functions return either a sorted list or the first error, never a
 * partial list.
 */
#include "kit/QNStorageHelper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kit/QNLogger.h"
#include "kit/QNUtilities.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "QNStorageHelper";

// An empty folder gives the bare name, which stays relative instead of becoming "/name".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The path comes back even when the folder could not be made, as mkdirIfNecessary only logs that;
// callers find out when they use the path.
std::string createdFolder(const std::string& path) {
  QNStorageHelper::mkdirIfNecessary(path);
  return path;
}

// Identifiers name files directly inside the store's folder.
bool checkIdentifier(const std::string& identifier) {
  // This must run before a path is built, because pathForIdentifier joins whatever it is given.
  if (orv::isSafePathComponent(identifier)) return true;
  QN_log(kModule, "Refused data object identifier that is not a plain file name: %s", identifier.c_str());
  return false;
}

orv::Error errorFromCode(const std::error_code& ec, const std::string& path) {
  return orv::Error(orv::kPOSIXErrorDomain, ec.value(), ec.message() + ": " + path);
}

// Folder iteration has no defined order, so sorting makes listings repeatable. The order is by
// byte value: "B" comes before "a".
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The direct entries of a folder, or the listing error.
orv::Result<std::vector<std::string>> listFolder(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return errorFromCode(ec, folder);
  std::vector<std::string> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return errorFromCode(ec, folder);
    out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; the error
  // is then caught here.
  if (ec) return errorFromCode(ec, folder);
  return out;
}

// The status is that of the entry itself, so a link to a folder answers false. collectSubpaths
// thus lists such links without entering them and can't run in circles.
bool isFolderNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Adds the folder's own entries first, then goes down into its subfolders while depth is below
// maxDepth: 0 gives the direct entries only, 1 also those of each subfolder. The prefix carries
// the path from the starting folder, so names come out like "a/b". The first error stops the walk
// and leaves out partly filled, which the caller discards.
std::optional<orv::Error> collectSubpaths(const std::string& folder, const std::string& prefix, int depth, int maxDepth,
                                          std::vector<std::string>& out) {
  auto entries = listFolder(folder);
  if (!entries) return entries.error();
  for (const auto& e : *entries) out.push_back(prefix.empty() ? e : prefix + "/" + e);
  if (depth >= maxDepth) return std::nullopt;
  for (const auto& e : *entries) {
    const std::string path = joinPath(folder, e);
    if (!isFolderNoFollow(path)) continue;
    if (auto err = collectSubpaths(path, prefix.empty() ? e : prefix + "/" + e, depth + 1, maxDepth, out)) return err;
  }
  return std::nullopt;
}

}  // namespace

// ---- Locations ----

std::string QNStorageHelper::documentDirectoryPath() { return joinPath(orv::paths::home(), "Documents"); }

std::string QNStorageHelper::libraryDirectoryPath() { return orv::paths::dataHome(); }

std::string QNStorageHelper::cacheDirectoryPath() { return createdFolder(orv::paths::caches()); }

std::string QNStorageHelper::applicationSupportDirectoryPath() {
  return applicationSupportDirectoryPathWithName(kApplicationFolderName);
}

std::string QNStorageHelper::applicationSupportDirectoryPathWithName(const std::string& name) {
  return createdFolder(joinPath(orv::paths::dataHome(), name));
}

std::string QNStorageHelper::temporaryDirectoryPath() { return orv::paths::temporary(); }

// Asking for this path creates the application support folder above it but not the storage folder
// itself; writeDataToLibrary does that.
std::string QNStorageHelper::libraryDataStorageDirectoryPath() {
  return joinPath(applicationSupportDirectoryPath(), kDataStorageFolderName);
}

std::string QNStorageHelper::pathForIdentifier(const std::string& identifier) {
  return joinPath(libraryDataStorageDirectoryPath(), identifier);
}

// ---- Blob store ----

void QNStorageHelper::writeDataToLibrary(const orv::Bytes& data, const std::string& identifier) {
  if (!checkIdentifier(identifier)) return;
  // Needed on each write, since the folder may never have been made or deleteAllData may have
  // removed it.
  mkdirIfNecessary(libraryDataStorageDirectoryPath());
  if (auto written = orv::writeFileAtomically(pathForIdentifier(identifier), data, 0600); !written) {
    QN_log(kModule, "Error occurred when write data object: %s", written.error().localizedDescription.c_str());
    return;
  }
  QN_log(kModule, "Write data object: %s, bytes: %lu", identifier.c_str(), static_cast<unsigned long>(data.size()));
}

// A refused identifier and a file that can't be read both give nullopt.
std::optional<orv::Bytes> QNStorageHelper::dataFromLibraryWithIdentifier(const std::string& identifier) {
  if (!checkIdentifier(identifier)) return std::nullopt;
  return orv::readFile(pathForIdentifier(identifier));
}

void QNStorageHelper::deleteDataFromLibraryWithIdentifier(const std::string& identifier) {
  if (!checkIdentifier(identifier)) return;
  std::error_code ec;
  fs::remove(pathForIdentifier(identifier), ec);  // a file that did not exist counts as removed
  if (ec) {
    QN_log(kModule, "Error occurred when delete item: %s", ec.message().c_str());
    return;
  }
  QN_log(kModule, "Deleted data object: %s", identifier.c_str());
}

void QNStorageHelper::deleteAllData() {
  std::error_code ec;
  // The storage folder goes together with its files, and a folder that is not there is no error.
  fs::remove_all(libraryDataStorageDirectoryPath(), ec);
  if (ec) QN_log(kModule, "Error occurred when delete all data: %s", ec.message().c_str());
}

std::optional<std::chrono::system_clock::time_point> QNStorageHelper::dataModificationDateWithIdentifier(
    const std::string& identifier) {
  if (!checkIdentifier(identifier)) return std::nullopt;
  struct stat st {};
  if (::stat(pathForIdentifier(identifier).c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                        nanoseconds(st.st_mtim.tv_nsec)));
}

void QNStorageHelper::setDataModificationDate(std::chrono::system_clock::time_point date,
                                              const std::string& identifier) {
  if (!checkIdentifier(identifier)) return;
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the file's access time as it is; only the second entry, the modification time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, but the system call wants nanoseconds from 0 to 999999999. For
  // 1.5 seconds before 1970 the parts are -1 s and -500000000 ns, which become -2 s and 500000000
  // ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (::utimensat(AT_FDCWD, pathForIdentifier(identifier).c_str(), times, 0) != 0) {
    QN_log(kModule, "Error occurred when set modification date: %s", std::strerror(errno));
  }
}

// ---- Folders ----

void QNStorageHelper::mkdirIfNecessary(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);  // follows a link to a folder
  if (fs::is_directory(st)) return;
  // Looks at the entry itself, so a link whose target is gone is found and removed too; it would
  // otherwise block the new folder. For a link to a file only the link is deleted.
  if (fs::exists(fs::symlink_status(path, ec))) {
    QN_log(kModule, "Path is not a directory, delete it and mkdir: %s", path.c_str());
    fs::remove(path, ec);
    if (ec) QN_log(kModule, "Error occurred while delete file: %s", ec.message().c_str());
  }
  // Cleared so that the log can't show an error left by an earlier call; if errno is still 0 after
  // a failure, the text for EEXIST is logged.
  errno = 0;
  if (!orv::createDirectories(path, 0700)) {
    QN_log(kModule, "Error occurred while creating directory: %s (%s)", path.c_str(),
           std::strerror(errno ? errno : EEXIST));
  }
}

// ---- File-manager helpers ----

orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPath(const std::string& folder, int maxDepth) {
  std::vector<std::string> out;
  if (auto err = collectSubpaths(folder, "", 0, maxDepth, out)) return *err;
  return sorted(std::move(out));
}

// Goes down without a depth limit. The iterator's default options list links to folders but don't
// follow them. With the folder "/a", the entry "/a/b/c" is returned as "b/c".
orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPathByDeepSearch(const std::string& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return errorFromCode(ec, folder);
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return errorFromCode(ec, folder);
    out.push_back(it->path().lexically_relative(folder).string());
  }
  if (ec) return errorFromCode(ec, folder);
  return sorted(std::move(out));
}

orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPathByShallowSearch(const std::string& folder) {
  auto entries = listFolder(folder);
  if (!entries) return entries.error();
  return sorted(std::move(*entries));
}

// Returns the path itself if nothing is there, else the first free numbered name. "photo.png"
// becomes "photo 1.png", and "Report 2.pdf" becomes "Report 3.pdf". Links with a missing target
// count as taken. Nothing is created, so the name is only known to be free at the moment of the
// check.
std::string QN_nonexistentFilenameWithPath(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return path;

  const fs::path p(path);
  const fs::path folder = p.parent_path();
  const std::string name = p.filename().string();
  // The extension as the platform we came from splits it: after the last ".", unless the name starts there.
  std::string base = name, extension;
  // A dot at the very end starts no extension either, so "name." becomes "name. 1". With several
  // dots only the last part counts: "archive.tar.gz" becomes "archive.tar 1.gz".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    auto space = base.find(' ', start);
    // Double spaces produce empty words, so joining the words again restores the original spacing.
    words.push_back(base.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  long long counter = 1;
  // A number counts as a counter only after another word: "2.txt" becomes "2 1.txt", not "3.txt".
  // A last word with a value below 1 stays part of the name.
  if (words.size() >= 2) {
    const auto last = QNStringIntegerValue(words.back());
    if (last >= 1) {
      counter = last + 1;
      words.pop_back();
      base.clear();
      for (std::size_t i = 0; i < words.size(); ++i) base += (i ? " " : "") + words[i];
    }
  }
  while (true) {
    std::string candidate = base + " " + std::to_string(counter);
    if (!extension.empty()) candidate += "." + extension;
    const fs::path full = folder / candidate;
    if (!fs::exists(fs::symlink_status(full, ec))) return full.string();
    ++counter;
  }
}

// Looks for the two separator characters only, so an empty name passes.
bool isFilenameValid(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find(':') == std::string_view::npos;
}
