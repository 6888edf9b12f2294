#include "platform/foundation/FileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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

std::optional<Error> writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                         unsigned mode) {
  std::string folder, name;
  splitPath(path, folder, name);
  if (!isSafePathComponent(name)) return Error(kPOSIXErrorDomain, EINVAL, "Invalid file path: " + path);

  // A hidden name beside the target; long names are cut so the temporary name stays within NAME_MAX.
  std::string base = name.size() > 200 ? name.substr(0, 200) : name;
  std::string temp = (folder == "/" ? std::string() : folder) + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return posixError(errno, "Could not create a temporary file for", path);

  auto fail = [&](int err, const char* what) -> std::optional<Error> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return posixError(err, what, path);
  };

  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail(errno, "Could not set the mode of");
  if (!writeAll(fd, static_cast<const std::uint8_t*>(data), size)) return fail(errno, "Could not write");
  if (auto hook = atomicWriteHook().load(); hook && !hook(temp)) return fail(EIO, "Could not write");
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail(errno, "Could not flush");
  int closeResult = ::close(fd);
  fd = -1;
  if (closeResult != 0 && errno != EINTR) return fail(errno, "Could not write");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, "Could not replace");
  syncFolder(folder);
  return std::nullopt;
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

}  // namespace orv
