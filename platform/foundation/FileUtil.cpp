#include "platform/foundation/FileUtil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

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
  int fd = -1;
  bool unnamed = false;  // opened with O_TMPFILE: no name until it is linked
  std::string path;      // the name it has in the folder (empty while it has none)

  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Gives the unnamed file a fresh hidden name in the folder. linkat cannot replace a name, so the file is
// linked under a new unique name and renamed over the target afterwards. The file's descriptor is linked
// through /proc (linking with AT_EMPTY_PATH needs a privilege).
int linkUnnamed(TemporaryFile& file, const std::string& folder, const std::string& name) {
  std::string fdPath = "/proc/self/fd/" + std::to_string(file.fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = joinPath(folder, temporaryName(name));
    if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      file.path = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

Result<void> writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                         unsigned mode) {
  std::string folder, name;
  splitPath(path, folder, name);
  if (!isSafePathComponent(name)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid file path: " + path);

  // Written through an unnamed file where the file system allows it, so that a process killed before the
  // file is in place leaves nothing behind; else through a hidden name beside the target, which
  // removeStaleTemporaryFiles clears later.
  TemporaryFile file;
  file.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  file.unnamed = file.fd >= 0;
  if (!file.unnamed) {
    std::string temp = joinPath(folder, temporaryName(name));
    temp.replace(temp.size() - kTemporarySuffixLength, kTemporarySuffixLength, "XXXXXX");
    file.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (file.fd < 0) return posixError(errno, "Could not create a temporary file for", path);
    file.path = temp;
  }

  if (::fchmod(file.fd, static_cast<mode_t>(mode & 07777)) != 0)
    return posixError(errno, "Could not set the mode of", path);
  if (!writeAll(file.fd, static_cast<const std::uint8_t*>(data), size))
    return posixError(errno, "Could not write", path);
  if (auto hook = atomicWriteHook().load();
      hook && !hook(file.unnamed ? "/proc/self/fd/" + std::to_string(file.fd) : file.path))
    return posixError(EIO, "Could not write", path);
  if (!flushFile(file.fd)) return posixError(errno, "Could not flush", path);
  crashPoint("write", path);

  // A name that something else removed meanwhile (a clean-up of stale temporary names) is linked again.
  for (int attempt = 0;; ++attempt) {
    if (file.unnamed && file.path.empty()) {
      if (int err = linkUnnamed(file, folder, name)) return posixError(err, "Could not write", path);
    }
    if (::rename(file.path.c_str(), path.c_str()) == 0) break;
    int err = errno;
    if (err == ENOENT && file.unnamed && attempt < 3) {
      file.path.clear();
      continue;
    }
    return posixError(err, "Could not replace", path);
  }
  file.path.clear();  // it is the target now
  crashPoint("rename", path);
  int closeResult = ::close(file.fd);
  file.fd = -1;
  if (closeResult != 0 && errno != EINTR) return posixError(errno, "Could not write", path);
  syncFolder(folder);
  return {};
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

std::optional<Bytes> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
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
