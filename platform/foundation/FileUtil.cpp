#include "platform/foundation/FileUtil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/CrashPoint.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"

namespace orv {

namespace {

std::atomic<detail::AtomicWriteHook>& atomicWriteHook() {
  static std::atomic<detail::AtomicWriteHook> hook{nullptr};
  return hook;
}

Error posixError(int err, const std::string& what, const std::string& path) {
  return Error(kPOSIXErrorDomain, err, what + " " + path + ": " + std::strerror(err));
}

// The folder part of a path ("." for a bare name) and the last component.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes a folder so that a rename inside it is on disk. Some file systems cannot flush folders; the
// rename has happened by then, so this is done as well as the file system allows.
void syncFolder(int folderFd) {
  while (::fsync(folderFd) != 0 && errno == EINTR) {
  }
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncFolder(fd);
  ::close(fd);
}

// The file a write is about to replace, held open across the rename. When the last reference to a replaced
// file goes, the file system frees its blocks (a truncate through its journal, a few tenths of a
// millisecond for a file of a megabyte): holding it moves that work from the rename, on the writer's path,
// to a close on the global pool once the write is done. The new file and the rename are durable before
// the write returns either way.
struct ReplacedFile {
  int fd = -1;
  ~ReplacedFile() {
    if (fd < 0) return;
    const int held = fd;
    DispatchQueue::global()->async([held] { ::close(held); });
  }
};

// Closes the descriptor when it goes.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace detail {
void setAtomicWriteHookForTesting(AtomicWriteHook hook) { atomicWriteHook().store(hook); }
}  // namespace detail

namespace {

constexpr const char kTemporaryInfix[] = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr const char kTemporaryAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The hidden name a temporary file of the target gets while it is being put in place: "." + the name (cut
// to 200 bytes so that the whole stays within NAME_MAX) + ".tmp-" + six letters or digits.
std::string temporaryName(const std::string& name) {
  std::string base = name.size() > 200 ? name.substr(0, 200) : name;
  std::string out = "." + base + kTemporaryInfix;
  std::uint8_t random[kTemporarySuffixLength];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // getrandom does not fail for so few bytes once the pool is ready; a clash is retried anyway.
    static std::atomic<unsigned> counter{0};
    unsigned n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
    for (auto& r : random) r = static_cast<std::uint8_t>(n >>= 3);
  }
  for (auto r : random) out += kTemporaryAlphabet[r % (sizeof kTemporaryAlphabet - 1)];
  return out;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return (folder == "/" ? std::string() : folder) + "/" + name;
}

bool flushFile(int fd) {
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// An open temporary file and, once it has one, its name in the folder.
struct TemporaryFile {
  int folderFd = -1;
  int fd = -1;
  bool unnamed = false;  // opened with O_TMPFILE: no name until it is linked
  std::string name;      // the name it has in the folder (empty while it has none)

  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlinkat(folderFd, name.c_str(), 0);
  }
};

// Gives the unnamed file a fresh hidden name in the folder. linkat cannot replace a name, so the file is
// linked under a new unique name and renamed over the target afterwards. The file's descriptor is linked
// through /proc (linking with AT_EMPTY_PATH needs a privilege).
int linkUnnamed(TemporaryFile& file, const std::string& name) {
  std::string fdPath = "/proc/self/fd/" + std::to_string(file.fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName(name);
    if (::linkat(AT_FDCWD, fdPath.c_str(), file.folderFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      file.name = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Writes name in the open folder as writeFileAtomically describes; path names the target in errors.
Result<void> writeFileAtomicallyAt(int folderFd, const std::string& folder, const std::string& name,
                                   const std::string& path, const void* data, std::size_t size, unsigned mode) {
  if (!isSafePathComponent(name)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid file path: " + path);

  // Written through an unnamed file where the file system allows it, so that a process killed before the
  // file is in place leaves nothing behind; else through a hidden name beside the target, which
  // removeStaleTemporaryFiles clears later.
  TemporaryFile file;
  file.folderFd = folderFd;
  file.fd = ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  file.unnamed = file.fd >= 0;
  if (!file.unnamed) {
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
      std::string temp = temporaryName(name);
      file.fd = ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (file.fd >= 0) file.name = temp;
      else if (errno != EEXIST) break;
    }
    if (file.fd < 0) return posixError(errno, "Could not create a temporary file for", path);
  }

  if (::fchmod(file.fd, static_cast<mode_t>(mode & 07777)) != 0)
    return posixError(errno, "Could not set the mode of", path);
  if (!writeAll(file.fd, static_cast<const std::uint8_t*>(data), size))
    return posixError(errno, "Could not write", path);
  if (auto hook = atomicWriteHook().load();
      hook && !hook(file.unnamed ? "/proc/self/fd/" + std::to_string(file.fd) : joinPath(folder, file.name)))
    return posixError(EIO, "Could not write", path);
  if (!flushFile(file.fd)) return posixError(errno, "Could not flush", path);
  crashPoint("write", path);

  // A path-only descriptor: it reads nothing and takes no lock, and a link is held as the link itself.
  ReplacedFile replaced{::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  // A name that something else removed meanwhile (a clean-up of stale temporary names) is linked again.
  for (int attempt = 0;; ++attempt) {
    if (file.unnamed && file.name.empty()) {
      if (int err = linkUnnamed(file, name)) return posixError(err, "Could not write", path);
    }
    if (::renameat(folderFd, file.name.c_str(), folderFd, name.c_str()) == 0) break;
    int err = errno;
    if (err == ENOENT && file.unnamed && attempt < 3) {
      file.name.clear();
      continue;
    }
    return posixError(err, "Could not replace", path);
  }
  file.name.clear();  // it is the target now
  crashPoint("rename", path);
  int closeResult = ::close(file.fd);
  file.fd = -1;
  if (closeResult != 0 && errno != EINTR) return posixError(errno, "Could not write", path);
  syncFolder(folderFd);
  return {};
}

}  // namespace

Result<void> writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                         unsigned mode) {
  std::string folder, name;
  splitPath(path, folder, name);
  if (!isSafePathComponent(name)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid file path: " + path);
  FdCloser folderFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folderFd.fd < 0) return posixError(errno, "Could not create a temporary file for", path);
  return writeFileAtomicallyAt(folderFd.fd, folder, name, path, data, size, mode);
}

std::size_t removeStaleTemporaryFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (!isTemporaryFileName(entry->d_name)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0) syncFolder(folder);
  return removed;
}

bool isTemporaryFileName(std::string_view name) {
  // "." + at least one byte of the target's name + ".tmp-" + six letters or digits.
  constexpr std::size_t infix = sizeof kTemporaryInfix - 1;
  if (name.size() < 1 + 1 + infix + kTemporarySuffixLength || name[0] != '.') return false;
  std::size_t at = name.size() - kTemporarySuffixLength - infix;
  if (name.substr(at, infix) != kTemporaryInfix) return false;
  for (char c : name.substr(name.size() - kTemporarySuffixLength)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

namespace {

// Reads the open file to its end; more than maximumSize bytes fail with EFBIG (the size is checked before
// anything is read, and again while reading, for a file that grows).
Result<Bytes> readOpenFile(int fd, const std::string& path, std::uint64_t maximumSize) {
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > maximumSize) return posixError(EFBIG, "Refused to read", path);
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "Could not read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > maximumSize) return posixError(EFBIG, "Refused to read", path);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Opens the last component of relative in the open folder without following a link; the folders on the way
// are opened one by one, each without following a link.
int openComponentwise(int rootFd, std::string_view relative, int flags, mode_t mode) {
  int folder = rootFd;
  FdCloser owned;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string component(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    const bool last = slash == std::string_view::npos;
    int fd = last ? ::openat(folder, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                  : ::openat(folder, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A link met with O_DIRECTORY reports ENOTDIR: it is named as the link it is.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(folder, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      errno = err;
      return -1;
    }
    if (last) return fd;
    if (owned.fd >= 0) ::close(owned.fd);
    owned.fd = fd;
    folder = fd;
    start = slash + 1;
  }
}

std::atomic<bool>& openat2Unused() {
  static std::atomic<bool> unused{false};
  return unused;
}

int openBeneathFd(int rootFd, std::string_view relative, int flags, mode_t mode) {
  if (!isSafeRelativePath(relative)) {
    errno = EINVAL;
    return -1;
  }
  const std::string text(relative);
  if (!openat2Unused().load()) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 4; ++attempt) {
      long fd = ::syscall(SYS_openat2, rootFd, text.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere in the file system raced the lookup.
      if (errno == EAGAIN) continue;
      // A kernel (or a sandbox) without openat2: the same walk, one component at a time.
      if (errno == ENOSYS || errno == EPERM || errno == E2BIG) break;
      return -1;
    }
  }
  return openComponentwise(rootFd, relative, flags, mode);
}

// The folder part of a relative path ("" for a bare name) and its last component.
void splitRelative(std::string_view relative, std::string& folder, std::string& name) {
  const std::size_t slash = relative.rfind('/');
  folder = slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
  name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// The folder holding relative's last component, opened below root without links; the descriptor is the
// caller's.
Result<int> openParentBeneath(const std::string& root, std::string_view relative, std::string& name) {
  if (!isSafeRelativePath(relative)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid path below " + root);
  std::string folder;
  splitRelative(relative, folder, name);
  FdCloser rootFd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (rootFd.fd < 0) return posixError(errno, "Could not open", root);
  if (folder.empty()) {
    int fd = rootFd.fd;
    rootFd.fd = -1;
    return fd;
  }
  int fd = openBeneathFd(rootFd.fd, folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return posixError(errno, "Could not open", root + "/" + folder);
  return fd;
}

Result<void> removeInFolder(int folderFd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return posixError(errno, "Could not remove", path);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return posixError(errno, "Could not remove", path);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return posixError(errno, "Could not remove", path);
    }
    std::vector<std::string> entries;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string_view entryName(entry->d_name);
      if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
    }
    Result<void> result;
    for (const auto& entry : entries) {
      if (auto removed = removeInFolder(::dirfd(dir), entry, path + "/" + entry); !removed && result) result = removed;
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return posixError(errno, "Could not remove", path);
    return {};
  }
  if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) return posixError(errno, "Could not remove", path);
  return {};
}

}  // namespace

std::optional<Bytes> readFile(const std::string& path) {
  auto read = readFile(path, std::numeric_limits<std::uint64_t>::max());
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<Bytes> readFile(const std::string& path, std::uint64_t maximumSize) {
  FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return posixError(errno, "Could not open", path);
  return readOpenFile(fd.fd, path, maximumSize);
}

namespace detail {
void setOpenat2UnusedForTesting(bool unused) { openat2Unused().store(unused); }
}  // namespace detail

Result<int> openBeneath(const std::string& root, std::string_view relative, int flags, unsigned mode) {
  FdCloser rootFd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (rootFd.fd < 0) return posixError(errno, "Could not open", root);
  int fd = openBeneathFd(rootFd.fd, relative, flags, static_cast<mode_t>(mode));
  if (fd < 0) return posixError(errno, "Could not open", root + "/" + std::string(relative));
  return fd;
}

Result<struct stat> statBeneath(const std::string& root, std::string_view relative) {
  std::string name;
  auto folder = openParentBeneath(root, relative, name);
  if (!folder) return folder.error();
  FdCloser folderFd{*folder};
  struct stat st {};
  if (::fstatat(folderFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return posixError(errno, "Could not read the attributes of", root + "/" + std::string(relative));
  return st;
}

Result<Bytes> readFileBeneath(const std::string& root, std::string_view relative, std::uint64_t maximumSize) {
  const std::string path = root + "/" + std::string(relative);
  // Not blocking on a pipe placed in the folder; anything but a plain file is refused.
  auto opened = openBeneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return opened.error();
  FdCloser fd{*opened};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return posixError(errno, "Could not read", path);
  if (!S_ISREG(st.st_mode)) return posixError(EINVAL, "Refused to read a file that is not a plain file:", path);
  return readOpenFile(fd.fd, path, maximumSize);
}

Result<void> writeFileAtomicallyBeneath(const std::string& root, std::string_view relative, const Bytes& data,
                                        unsigned mode) {
  std::string name;
  auto folder = openParentBeneath(root, relative, name);
  if (!folder) return folder.error();
  FdCloser folderFd{*folder};
  const std::string path = root + "/" + std::string(relative);
  return writeFileAtomicallyAt(folderFd.fd, path.substr(0, path.size() - name.size() - 1), name, path, data.data(),
                               data.size(), mode);
}

Result<void> createDirectoriesBeneath(const std::string& root, std::string_view relative, unsigned mode) {
  if (!isSafeRelativePath(relative)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid path below " + root);
  FdCloser folder{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return posixError(errno, "Could not open", root);
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string component(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    const std::string path = root + "/" + std::string(relative.substr(0, slash));
    const bool made = ::mkdirat(folder.fd, component.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
    if (!made && errno != EEXIST) return posixError(errno, "Could not create the folder", path);
    int fd = ::openat(folder.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      struct stat st {};
      int err = errno;
      if (::fstatat(folder.fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      return posixError(err, "Could not open the folder", path);
    }
    // mkdir applies the umask; new folders get exactly the mode asked for.
    if (made) ::fchmod(fd, static_cast<mode_t>(mode & 07777));
    ::close(folder.fd);
    folder.fd = fd;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<void> removeBeneath(const std::string& root, std::string_view relative) {
  std::string name;
  auto folder = openParentBeneath(root, relative, name);
  if (!folder) {
    if (folder.error().code == ENOENT) return {};  // its folder is gone, and with it the entry
    return folder.error();
  }
  FdCloser folderFd{*folder};
  return removeInFolder(folderFd.fd, name, root + "/" + std::string(relative));
}

Result<void> setModificationTimeBeneath(const std::string& root, std::string_view relative,
                                        const struct timespec& time) {
  std::string name;
  auto folder = openParentBeneath(root, relative, name);
  if (!folder) return folder.error();
  FdCloser folderFd{*folder};
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = time;
  if (::utimensat(folderFd.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return posixError(errno, "Could not set the modification date of", root + "/" + std::string(relative));
  return {};
}

std::optional<std::span<std::uint8_t>> readFile(const std::string& path, SecretArena& arena) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::size_t capacity = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size);
  // One byte more than the file's size, so that the end of a file that has not grown is seen without a second
  // buffer; a file that grew meanwhile moves to a buffer twice as large (the arena wipes the first with the rest).
  capacity = std::max<std::size_t>(capacity + 1, 4096);
  auto* buffer = static_cast<std::uint8_t*>(arena.allocate(capacity, 1));
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      auto* larger = static_cast<std::uint8_t*>(arena.allocate(capacity * 2, 1));
      std::memcpy(larger, buffer, size);
      wipeBytes(buffer, size);
      buffer = larger;
      capacity *= 2;
    }
    ssize_t n = ::read(fd, buffer + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      wipeBytes(buffer, size);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::span<std::uint8_t>(buffer, size);
}

bool createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Walk the components from the root down, creating the missing ones.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      if (errno != EEXIST) return false;
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      continue;  // made by someone else meanwhile
    }
    // mkdir applies the umask; new folders get exactly the mode asked for.
    ::chmod(part.c_str(), static_cast<mode_t>(mode & 07777));
  }
  return true;
}

bool isSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isSafeRelativePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    if (!isSafePathComponent(relative.substr(start, (slash == std::string_view::npos ? relative.size() : slash) - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace orv
