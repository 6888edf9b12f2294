/*
 * Packs a vault folder into a zip archive, unpacks archives under limits, picks old backups to
 * delete and puts a restored vault in the place of the current one. A backup's date travels in its
 * file name: leadingSeconds reads it for both the archive list and the retention pass. Verifying
 * and restoring share unzipArchive, which checks the declared sizes first and then the bytes as
 * they come out. Writes go to a side path and reach their final name by a rename, with syncs
 * around it, so that a crash leaves a state that can be told apart. A restore and its recovery
 * must get the same vault and staging paths, as the files on disk are all that links them.
 */
#include "vault/VTBackup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "kit/QNDate.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "vault/VTStore.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kErrorDomain = "VTBackupErrorDomain";
constexpr std::size_t kBufferSize = 1 << 16;

orv::Error backupError(const std::string& text) { return orv::Error(kErrorDomain, 0, text); }

// Describes errno as it stands when this runs, so a call placed between the failing one and this
// one can change the reason shown.
orv::Error errnoError(const std::string& what, const std::string& path) {
  return backupError(what + " " + path + ": " + std::strerror(errno));
}

// The DOS date of the zip entry from the file's modification time (local time, as zip tools expect).
void setZipTime(zip_fileinfo& info, const fs::path& file) {
  struct stat st {};
  // Zeroing leaves dosDate at 0, which makes minizip take the date from tmz_date. When the file
  // cannot be examined, the zeroed date stays and the entry is still added.
  std::memset(&info, 0, sizeof(info));
  if (::stat(file.c_str(), &st) != 0) return;
  std::tm tm {};
  time_t t = st.st_mtime;
  if (!localtime_r(&t, &tm)) return;
  info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
  // minizip wants the full year, while struct tm counts from 1900: 124 becomes 2024. The month
  // needs no such change, as both count it from 0.
  info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
}

// Syncing a folder is what makes a file created or renamed in it survive a crash; syncing the file
// covers its contents but not its name. A read-only descriptor is enough for fsync, and
// O_DIRECTORY makes the open fail on anything but a folder.
bool fsyncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every folder of the tree synced (files are synced as they are written).
void fsyncFolders(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fsyncPath(it->path().string(), true);
  }
  // The iterator yields what lies below the root but not the root itself.
  fsyncPath(root, true);
}

// The entry name split into safe components; nullopt when it would leave the target folder.
std::optional<std::vector<std::string>> safeComponents(const std::string& name) {
  // A leading slash would make the path absolute, and a NUL would cut it short once it is passed
  // to the system as a C string, so that the name checked and the name opened would differ.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  // One trailing slash marks a folder entry; it is dropped so that it does not add an empty last
  // part. "a/b/" gives "a" and "b", while "a//b" gives "a", "" and "b", and isSafePathComponent
  // judges each of them.
  std::string body = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = body.find('/', start);
    std::string part = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!orv::isSafePathComponent(part)) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Makes each missing folder of the path below root (not following links).
bool makeFolders(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  // The root must exist already, since mkdir creates one level at a time. A file entry passes a
  // count that leaves out its own name.
  fs::path current = root;
  for (std::size_t i = 0; i < count; ++i) {
    current /= parts[i];
    struct stat st {};
    // lstat looks at the name itself, so a link standing where a folder should be is refused even
    // if it points to a folder.
    if (::lstat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(current.c_str(), 0700) != 0) return false;
  }
  return true;
}

std::int64_t mktimeLocal(std::tm tm) {
  // -1 lets mktime work out whether daylight saving applies to the new date; the flag left by
  // localTm could belong to another date and shift the result by an hour. mktime also carries days
  // past the end of the month into the next one, which weekKey needs.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::tm localTm(std::int64_t seconds) {
  std::tm tm {};
  time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

// ---- VTBackupArchive

std::optional<VTBackupArchive> VTBackupArchive::archiveWithPath(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string stem = name;
  // Cuts the extension at the last dot, but a dot in first position belongs to the name.
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem = stem.substr(0, dot);
  std::int64_t seconds = VTBackup::leadingSeconds(stem);
  // 0 is also what leadingSeconds gives for a name without a number, so such files are not taken
  // for backups.
  if (seconds == 0) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = stem.find('-', start);
    parts.push_back(stem.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  VTBackupArchive archive;
  archive.setDate(orv::Date{seconds, 0});
  archive.setFullPath(path);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A size that cannot be read becomes 0 and the archive is still returned.
  archive.setSize(ec ? 0 : static_cast<std::int64_t>(size));
  // The label is the sixth part between dashes: "1700000000-a-b-c-d-home.zip" gives "home". With
  // five parts or seven, no label is set.
  if (parts.size() == 6) archive.setLabel(parts[5]);
  return archive;
}

// Unpacks into a fresh folder with a unique name, so that two checks at the same time do not meet,
// and lets VTStore judge the result. An archive that does not unpack counts as not valid.
bool VTBackupArchive::verify() const {
  fs::path folder = fs::path(orv::paths::temporary()) / orv::newUUIDString();
  bool valid = false;
  // A throw-away copy: no need to sync it to disk.
  if (VTBackup::unzipArchive(fullPath_, folder.string(), false).ok())
    valid = VTStore::verifyStoreIntegrityInPath(folder.string());
  std::error_code ec;
  // Runs after a failed unpacking too, as unzipArchive leaves behind what it had written by then.
  fs::remove_all(folder, ec);
  return valid;
}

namespace VTBackup {

// Reads blanks, a sign and digits, and stops at the first other character: "1700000000-x" gives
// 1700000000. Without digits the result is 0, which the callers take as "no date".
std::int64_t leadingSeconds(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t' || name[i] == '\n')) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  std::int64_t value = 0;
  bool digits = false;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    digits = true;
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 still fits and gives exactly INT64_MAX; an 8 does not, and the
    // result stays at the limit of its sign.
    if (value > (INT64_MAX - (name[i] - '0')) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + (name[i] - '0');
  }
  if (!digits) return 0;
  return negative ? -value : value;
}

std::string filenameWithDate(std::chrono::system_clock::time_point date) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  // The seconds come first so that leadingSeconds can read them back, and so that a text sort puts
  // names with equally many digits in time order.
  return std::to_string(static_cast<unsigned long>(seconds)) + "-" + filenameWithDateAndTime(date);
}

// minizip's own writer creates the archive 0666 less the umask (0644 under the usual one), readable by every
// user: the archive is created 0600 instead, and never through a link. The stream is the stdio one the rest of
// minizip's file functions work on.
voidpf openPrivateArchive(voidpf, const void* filename, int) {
  int fd = ::open(static_cast<const char*>(filename), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // The mode given to open counts for a new file only; fchmod sets 0600 on one that was already
  // there as well.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* stream = ::fdopen(fd, "wb");
  // On success the stream owns the descriptor and closes it; on failure it is still ours to close.
  if (!stream) ::close(fd);
  return stream;
}

// Writes the archive under a hidden partial name and renames it when it is complete and synced, so
// a failure leaves an earlier archive at archivePath untouched. The first error is kept, and the
// later steps still close what is open.
orv::Result<void> zipFolder(const std::string& folder, const std::string& archivePath) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return backupError("No folder to back up: " + folder);
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() || it->is_regular_file()) entries.push_back(it->path());
  }
  if (ec) return backupError("Failed to list " + folder + ": " + ec.message());
  // Puts a folder before its contents and gives the same tree the same entry order, whatever order
  // the file system lists it in.
  std::sort(entries.begin(), entries.end());

  fs::path target(archivePath);
  // The partial file sits beside the target because a rename replaces the target in one step only
  // within one file system.
  fs::path partial = target.parent_path() / ("." + target.filename().string() + ".partial");
  fs::remove(partial, ec);
  zlib_filefunc64_def files;
  fill_fopen64_filefunc(&files);
  files.zopen64_file = openPrivateArchive;
  zipFile zip = zipOpen2_64(partial.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
  if (!zip) return errnoError("Failed to create", partial.string());
  std::optional<orv::Error> error;
  std::vector<char> buffer(kBufferSize);
  for (const auto& entry : entries) {
    bool directory = fs::is_directory(entry, ec);
    std::string name = fs::relative(entry, folder, ec).generic_string();
    if (ec || name.empty()) {
      error = backupError("Failed to name " + entry.string());
      break;
    }
    // The trailing slash is how unzipArchive tells a folder entry from a file.
    if (directory) name += "/";
    zip_fileinfo info;
    setZipTime(info, entry);
    std::uint64_t size = directory ? 0 : fs::file_size(entry, ec);
    // This has to be decided before the data is written, as it shapes the entry's header: plain
    // zip size fields have 32 bits, and 0xffffffff in them means that the size is held in the
    // zip64 field.
    int zip64 = size >= 0xffffffffULL ? 1 : 0;
    // Method 0 stores the bytes without compressing them.
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              0, 0, zip64) != ZIP_OK) {
      error = backupError("Failed to add " + name);
      break;
    }
    if (!directory) {
      // A link to a regular file passes the listing above; O_NOFOLLOW makes it end the backup with
      // an error instead of packing the file it points to.
      int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        error = errnoError("Failed to read", entry.string());
        // The break skips the common close below, so the entry is closed here.
        zipCloseFileInZip(zip);
        break;
      }
      while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Leaves just the read loop: the descriptor and the zip entry are still closed before
          // the outer loop stops.
          error = errnoError("Failed to read", entry.string());
          break;
        }
        if (n == 0) break;
        if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
          error = backupError("Failed to write " + partial.string());
          break;
        }
      }
      ::close(fd);
    }
    if (zipCloseFileInZip(zip) != ZIP_OK && !error) error = backupError("Failed to write " + partial.string());
    if (error) break;
  }
  // Runs after an error too, since it releases the zip handle. It also writes the central
  // directory, without which the archive cannot be read, so its result counts.
  if (zipClose(zip, nullptr) != ZIP_OK && !error) error = backupError("Failed to finish " + partial.string());
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete archive.
  if (!error && !fsyncPath(partial.string(), false)) error = errnoError("Failed to sync", partial.string());
  if (!error && ::rename(partial.c_str(), target.c_str()) != 0)
    error = errnoError("Failed to rename", partial.string());
  if (error) {
    fs::remove(partial, ec);
    return *error;
  }
  fsyncPath(target.parent_path().string(), true);
  return {};
}

UnzipLimits UnzipLimits::forArchive(std::uint64_t archiveSize) {
  // The comparison divides instead of multiplying, so a huge archive size cannot overflow the
  // product: beyond that point the maximum applies directly. A size of 0 leaves just the fixed
  // allowance.
  UnzipLimits limits;
  // Sealed files do not compress: a backup unpacks to about its own size. The fixed allowance covers the
  // headers of a tiny archive.
  const std::uint64_t relative = archiveSize > (kMaximumUnpackedSize - kSmallArchiveAllowance) / kMaximumExpansion
                                     ? kMaximumUnpackedSize
                                     : archiveSize * kMaximumExpansion + kSmallArchiveAllowance;
  limits.maximumTotalSize = std::min(relative, kMaximumUnpackedSize);
  return limits;
}

namespace {

// Checks the sizes the archive's central directory declares against the limits, before anything is written.
std::optional<orv::Error> checkDeclaredSizes(unzFile unz, const std::string& archivePath, const UnzipLimits& limits) {
  unz_global_info64 global {};
  if (unzGetGlobalInfo64(unz, &global) != UNZ_OK) return backupError("Damaged archive " + archivePath);
  if (global.number_entry > limits.maximumEntries)
    return backupError("Refused archive " + archivePath + ": it holds too many entries");
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (int status = unzGoToFirstFile(unz); status == UNZ_OK; status = unzGoToNextFile(unz)) {
    unz_file_info64 info {};
    if (unzGetCurrentFileInfo64(unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return backupError("Unreadable entry in " + archivePath);
    // Holds the limit on the entries actually walked, not just on the total the archive states.
    if (++entries > limits.maximumEntries)
      return backupError("Refused archive " + archivePath + ": it holds too many entries");
    // Compares with the room left, because adding first could wrap around 64 bits. With a limit of
    // 100 and a total of 70, an entry of 30 passes and one of 31 is refused; the min keeps the
    // subtraction from going below zero.
    if (info.uncompressed_size > limits.maximumTotalSize - std::min(total, limits.maximumTotalSize))
      return backupError("Refused archive " + archivePath + ": it unpacks to more than " +
                         std::to_string(limits.maximumTotalSize) + " bytes");
    total += info.uncompressed_size;
  }
  return std::nullopt;
}

// Unpacks the current entry of the archive into a new file at target (never over one, never through a
// link), counting its bytes against its declared size and the archive's limit.
std::optional<orv::Error> unpackFileEntry(unzFile unz, const fs::path& target, const std::string& name,
                                          const unz_file_info64& info, std::vector<char>& buffer,
                                          std::uint64_t& unpacked, const UnzipLimits& limits,
                                          const std::string& archivePath, bool durable) {
  // The archive must be positioned on the entry and the target's folders must exist. On an error
  // the partly written file stays, and removing it is left to whoever owns the folder.
  std::optional<orv::Error> error;
  if (unzOpenCurrentFile(unz) != UNZ_OK) return backupError("Failed to open entry " + name);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    unzCloseCurrentFile(unz);
    return errnoError("Failed to create", target.string());
  }
  std::uint64_t written = 0;
  while (!error) {
    int n = unzReadCurrentFile(unz, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      error = backupError("Damaged entry " + name);
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    unpacked += static_cast<std::uint64_t>(n);
    // The declared sizes were checked, but a stream can inflate past what its header says: the bytes
    // themselves are counted too, and the entry stops at its declared size.
    if (written > info.uncompressed_size || unpacked > limits.maximumTotalSize) {
      error = backupError("Refused archive " + archivePath + ": an entry unpacks to more than it declares");
      break;
    }
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
    // a failure, which keeps the loop from spinning.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = errnoError("Failed to write", target.string());
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // A damaged stream can end early, before the CRC check would run: the size must match as well.
  if (!error && written != info.uncompressed_size) error = backupError("Damaged entry " + name);
  if (!error && durable && ::fsync(fd) != 0) error = errnoError("Failed to sync", target.string());
  ::close(fd);
  // The CRC of the entry is checked when it is closed after reading it whole.
  if (unzCloseCurrentFile(unz) != UNZ_OK && !error) error = backupError("CRC error in entry " + name);
  return error;
}

}  // namespace

orv::Result<void> unzipArchive(const std::string& archivePath, const std::string& folder, bool durable) {
  std::error_code sizeError;
  const auto archiveSize = fs::file_size(archivePath, sizeError);
  // An unreadable size gives the smallest limits; a missing archive is then reported by the open
  // in the other overload.
  return unzipArchive(archivePath, folder, UnzipLimits::forArchive(sizeError ? 0 : archiveSize), durable);
}

orv::Result<void> unzipArchive(const std::string& archivePath, const std::string& folder, const UnzipLimits& limits,
                               bool durable) {
  unzFile unz = unzOpen64(archivePath.c_str());
  if (!unz) return backupError("Not a zip archive: " + archivePath);
  // Comes before the folder is created, so an archive refused for its declared sizes leaves
  // nothing on disk.
  if (auto refused = checkDeclaredSizes(unz, archivePath, limits)) {
    unzClose(unz);
    return *refused;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    unzClose(unz);
    return backupError("Failed to create " + folder + ": " + ec.message());
  }
  fs::path root(folder);
  std::optional<orv::Error> error;
  std::set<std::string> seen;
  // A zip name length has 16 bits, so the longest name, 65535 bytes, fits with its terminator.
  std::vector<char> nameBuffer(65536);
  std::vector<char> buffer(kBufferSize);
  std::uint64_t unpacked = 0;
  int status = unzGoToFirstFile(unz);
  while (status == UNZ_OK) {
    unz_file_info64 info {};
    if (unzGetCurrentFileInfo64(unz, &info, nameBuffer.data(), nameBuffer.size() - 1, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      error = backupError("Unreadable entry in " + archivePath);
      break;
    }
    // Built from the stored length rather than up to the first NUL, so that a NUL inside the name
    // is kept and safeComponents can refuse it.
    std::string name(nameBuffer.data(), std::min<std::size_t>(info.size_filename, nameBuffer.size() - 1));
    auto parts = safeComponents(name);
    // A link entry (made on a Unix system) would let later entries write outside the folder.
    unsigned hostSystem = static_cast<unsigned>(info.version >> 8);
    // For Unix archives the upper 16 bits of the external attributes hold the file mode, whose
    // type bits tell a link.
    bool link = hostSystem == 3 && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
    if (!parts || link) {
      error = backupError("Refused archive entry: " + name);
      break;
    }
    bool directory = name.back() == '/';
    std::string key = fs::path(name).lexically_normal().generic_string();
    // Folder entries may repeat, as makeFolders accepts a folder that is already there; a second
    // file of the same normalised name ends the unpacking.
    if (!directory && !seen.insert(key).second) {
      error = backupError("Duplicate archive entry: " + name);
      break;
    }
    // An archive need not list its folders: for "a/b/c" this makes "a" and "a/b" before the file
    // is opened.
    if (!makeFolders(root, *parts, directory ? parts->size() : parts->size() - 1)) {
      error = backupError("Failed to create the folders of " + name);
      break;
    }
    if (!directory) {
      fs::path target = root;
      for (const auto& part : *parts) target /= part;
      error = unpackFileEntry(unz, target, name, info, buffer, unpacked, limits, archivePath, durable);
      if (error) break;
    }
    status = unzGoToNextFile(unz);
  }
  // The loop should end at the end of the list; any other status means that the next entry could
  // not be reached.
  if (!error && status != UNZ_END_OF_LIST_OF_FILE) error = backupError("Damaged archive " + archivePath);
  unzClose(unz);
  // Comes last, when every name the folders will hold has been created.
  if (!error && durable) fsyncFolders(folder);
  if (error) return *error;
  return {};
}

// Goes through the calendar fields instead of rounding to 86400 seconds, because local midnight
// depends on the time zone and on daylight saving.
std::int64_t startOfLocalDay(std::int64_t seconds) {
  std::tm tm = localTm(seconds);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return mktimeLocal(tm);
}

// Weeks run from Sunday to Saturday. Sunday 29 December 2024 has weekday 0, so day 29 + 6 = 35
// becomes Saturday 4 January 2025; its day of the year is 3, and 3 / 7 + 1 gives "2025-1".
// Wednesday 1 January 2025 reaches the same Saturday and the same key.
std::string weekKey(std::int64_t seconds) {
  std::tm tm = localTm(seconds);
  // The Saturday ending the week decides the week's year and number: the first week of a year is the one
  // holding 1 January, so its Saturday falls on one of the year's first seven days.
  tm.tm_mday += 6 - tm.tm_wday;
  // Noon keeps the date steady when daylight saving changes around midnight.
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  std::tm saturday = localTm(mktimeLocal(tm));
  return std::to_string(saturday.tm_year + 1900) + "-" + std::to_string(saturday.tm_yday / 7 + 1);
}

// Works on names alone and deletes nothing itself: the caller gets the names to remove. Names
// without leading seconds are never proposed for removal, yet they count in the total.
RetentionResult retentionPass(std::vector<std::string> names, std::chrono::system_clock::time_point now) {
  RetentionResult result;
  std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t today = startOfLocalDay(nowSeconds);
  std::set<std::int64_t> keepDays;
  for (int k = 0; k <= 7; ++k) keepDays.insert(today - k * 86400);

  std::sort(names.begin(), names.end());
  const std::size_t count = names.size();
  std::vector<std::string> weekKeepers;
  std::set<std::string> weeksMet;
  std::vector<std::string> deleteList;
  // Goes from the last name to the first, so the newest backup of a week is met first and kept,
  // and the older ones of that week become candidates for deletion.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    std::int64_t seconds = leadingSeconds(name.substr(0, name.find('-')));
    if (seconds == 0) continue;
    std::int64_t day = startOfLocalDay(seconds);
    if (day == today) result.backupOfTodayExists = true;
    if (keepDays.count(day)) continue;
    std::string key = weekKey(day);
    if (weeksMet.insert(key).second) {
      weekKeepers.push_back(name);
    } else {
      deleteList.push_back(name);
    }
  }
  // Keeps at most 24 weekly backups. The back of the list is the oldest: with 26 keepers, the two
  // oldest move to the candidates.
  while (weekKeepers.size() >= 25) {
    deleteList.push_back(weekKeepers.back());
    weekKeepers.pop_back();
  }
  if (count >= 11) {
    // Removes no more than what exceeds ten names: with 13 names and 5 candidates, 3 go and 10
    // stay. Taking from the back, week keepers moved over above go first, then the other
    // candidates from the oldest on. The test for 11 also keeps count - 10 from wrapping.
    for (std::size_t i = 0; i < count - 10 && !deleteList.empty(); ++i) {
      result.toRemove.push_back(deleteList.back());
      deleteList.pop_back();
    }
  }
  return result;
}

RestoreResult replaceVaultWithArchive(const std::string& archivePath, const std::string& vaultPath,
                                      const std::string& stagingPath, const RestoreStepHook& hook) {
  RestoreResult result;
  auto step = [&](RestoreStep s) {
    if (hook) hook(s);
  };
  // recoverInterruptedRestore builds the same name, so the two must change together. Run it before
  // a new restore: both folders are cleared here, and after a stop between the two renames this
  // one holds the previous vault.
  const std::string oldPath = stagingPath + ".old";
  std::error_code ec;
  fs::remove_all(stagingPath, ec);
  fs::remove_all(oldPath, ec);
  step(RestoreStep::ClearedStaging);

  if (auto unpacked = unzipArchive(archivePath, stagingPath); !unpacked.ok()) {
    fs::remove_all(stagingPath, ec);
    result.error = unpacked.error();
    return result;
  }
  // Reported to the caller; a false value does not stop the swap.
  result.integrityVerified = VTStore::verifyStoreIntegrityInPath(stagingPath);
  fsyncPath(fs::path(stagingPath).parent_path().string(), true);
  step(RestoreStep::Unpacked);

  fs::create_directories(fs::path(vaultPath).parent_path(), ec);
  // symlink_status looks at the name itself, so a link whose target is gone still counts as a
  // vault and takes the exchange path.
  bool vaultExists = fs::exists(fs::symlink_status(vaultPath, ec));
  // Without a vault a plain rename is enough. Otherwise the exchange swaps both names in one step,
  // so there is no moment without a vault; staging and vault must be on the same file system for
  // either.
  if (!vaultExists) {
    if (::rename(stagingPath.c_str(), vaultPath.c_str()) != 0) {
      result.error = errnoError("Failed to move the restored vault to", vaultPath);
      fs::remove_all(stagingPath, ec);
      return result;
    }
  } else if (::renameat2(AT_FDCWD, stagingPath.c_str(), AT_FDCWD, vaultPath.c_str(), RENAME_EXCHANGE) != 0) {
    // File systems without the exchange: two renames; recoverInterruptedRestore puts the old vault back
    // when the process dies between them.
    if (::rename(vaultPath.c_str(), oldPath.c_str()) != 0) {
      result.error = errnoError("Failed to move aside", vaultPath);
      fs::remove_all(stagingPath, ec);
      return result;
    }
    // Puts the move aside on disk before the second rename, so that recovery finds the old vault
    // under its .old name.
    fsyncPath(fs::path(vaultPath).parent_path().string(), true);
    if (::rename(stagingPath.c_str(), vaultPath.c_str()) != 0) {
      // The error is built before the old vault is renamed back, as that call can change errno.
      result.error = errnoError("Failed to move the restored vault to", vaultPath);
      ::rename(oldPath.c_str(), vaultPath.c_str());
      fs::remove_all(stagingPath, ec);
      return result;
    }
  }
  // The swap can touch two folders, the vault's parent and the staging's parent, and both are
  // synced before the old vault is deleted.
  fsyncPath(fs::path(vaultPath).parent_path().string(), true);
  fsyncPath(fs::path(stagingPath).parent_path().string(), true);
  step(RestoreStep::Swapped);

  // The staging folder now holds the old vault (after the exchange).
  fs::remove_all(stagingPath, ec);
  // Filled only when the swap took two renames.
  fs::remove_all(oldPath, ec);
  step(RestoreStep::Finished);
  return result;
}

void recoverInterruptedRestore(const std::string& vaultPath, const std::string& stagingPath) {
  const std::string oldPath = stagingPath + ".old";
  std::error_code ec;
  // No vault but an .old folder means the process stopped between the two renames. When a vault is
  // present, the swap had either not begun or was complete, and what lies beside it is left over.
  if (!fs::exists(fs::symlink_status(vaultPath, ec)) && fs::is_directory(oldPath, ec)) {
    fs::create_directories(fs::path(vaultPath).parent_path(), ec);
    if (::rename(oldPath.c_str(), vaultPath.c_str()) == 0) fsyncPath(fs::path(vaultPath).parent_path().string(), true);
  }
  // May hold a half-unpacked archive, a new vault not yet moved in, or the old vault after an
  // exchange. An interrupted restore is not resumed from here; it has to be started again.
  fs::remove_all(stagingPath, ec);
  fs::remove_all(oldPath, ec);
}

}  // namespace VTBackup
