#pragma once
// Writing files so that a crash never leaves a torn one: the data goes to an unnamed temporary file in the
// same folder (O_TMPFILE; a hidden temporary name where the file system has no unnamed files), is flushed,
// linked under a fresh hidden name, renamed over the old file, and the folder is flushed. A process killed
// before the link leaves nothing; one killed in the short moment between link and rename (or during a
// write without unnamed files) leaves a hidden ".<name>.tmp-XXXXXX", which removeStaleTemporaryFiles clears.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

namespace orv {

// Failures of the file operations carry the system's error number as their code in this domain.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// mode applies to the new file (0600 for anything holding user data or settings).
Result<void> writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode = 0600);
inline Result<void> writeFileAtomically(const std::string& path, const Bytes& data, unsigned mode = 0600) {
  return writeFileAtomically(path, data.data(), data.size(), mode);
}
std::optional<Bytes> readFile(const std::string& path);
// The file, refused with EFBIG when it holds more than maximumSize bytes (before anything is read).
Result<Bytes> readFile(const std::string& path, std::uint64_t maximumSize);
class SecretArena;
// The file read into memory of the arena, which keeps it (and wipes it) until the arena goes: a large file
// read into a short-lived arena of its own takes a few huge pages instead of thousands of fresh small ones.
std::optional<std::span<std::uint8_t>> readFile(const std::string& path, SecretArena& arena);
// Removes the temporary files that interrupted writes of writeFileAtomically left in the folder (not in its
// sub-folders); returns how many. Only call it on a folder no other process writes at the same moment:
// a write of this process whose name is removed in its last moment links the file again.
std::size_t removeStaleTemporaryFiles(const std::string& folder);
// True for the names writeFileAtomically gives its temporary files.
bool isTemporaryFileName(std::string_view name);
// Creates the folder and its parents; new folders get the mode.
bool createDirectories(const std::string& path, unsigned mode = 0700);
// True when name is one plain path component: not empty, not "." or "..", no "/" and no NUL.
bool isSafePathComponent(std::string_view name);
// True when every component of a relative path is a plain name (no "", ".", ".." or absolute start).
bool isSafeRelativePath(std::string_view relative);

// Files below a folder that someone else fills (a sync folder, a cloud account's folder): each path is
// relative to the folder and plain (isSafeRelativePath), and no component of it is followed if it is a
// link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else one component at a time with O_NOFOLLOW),
// so a link placed in the folder never takes a read, a write or a removal outside it. The folder itself is
// the user's choice and is resolved as usual. A link fails with ELOOP, a path that is not plain with EINVAL.
//
// Opens the entry with the flags (O_NOFOLLOW is implied); the descriptor is the caller's.
Result<int> openBeneath(const std::string& root, std::string_view relative, int flags, unsigned mode = 0);
// The entry's own attributes (a link's, never its target's).
Result<struct stat> statBeneath(const std::string& root, std::string_view relative);
// A plain file's content; anything else (a link, a folder, a pipe) is refused, and so is a file of more
// than maximumSize bytes (EFBIG), before it is read.
Result<Bytes> readFileBeneath(const std::string& root, std::string_view relative, std::uint64_t maximumSize);
// writeFileAtomically below the folder; the folders on the way must exist (createDirectoriesBeneath).
Result<void> writeFileAtomicallyBeneath(const std::string& root, std::string_view relative, const Bytes& data,
                                        unsigned mode = 0600);
// Creates the folders of the path below root where missing (new ones get the mode); a link on the way fails.
Result<void> createDirectoriesBeneath(const std::string& root, std::string_view relative, unsigned mode = 0700);
// Removes the entry, a folder with everything in it; links are removed, never followed. A missing entry
// counts as removed.
Result<void> removeBeneath(const std::string& root, std::string_view relative);
// Sets the entry's modification time (a link's own, were it one).
Result<void> setModificationTimeBeneath(const std::string& root, std::string_view relative,
                                        const struct timespec& time);

namespace detail {
// Test seam: makes the files below a folder opened one component at a time, as on kernels without openat2.
void setOpenat2UnusedForTesting(bool unused);
// Test seam: when set, writeFileAtomically calls it once all data is in the temporary file and before that
// file is flushed and renamed over the target (the path is the file's /proc/self/fd entry while it has no
// name). Returning false makes the write fail at that point. Tests
// use it to stop a save half-way (a failure, or a process killed there).
using AtomicWriteHook = bool (*)(const std::string& temporaryPath);
void setAtomicWriteHookForTesting(AtomicWriteHook hook);
}  // namespace detail

}  // namespace orv
