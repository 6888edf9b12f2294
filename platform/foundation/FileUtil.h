#pragma once
// Writing files so that a crash never leaves a torn one: the data goes to a temporary file in the same
// folder, is flushed, renamed over the old file, and the folder is flushed.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

namespace orv {

// Failures of the file operations carry the system's error number as their code in this domain.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// mode applies to the new file (0600 for anything holding user data or settings).
std::optional<Error> writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                                         unsigned mode = 0600);
inline std::optional<Error> writeFileAtomically(const std::string& path, const Bytes& data, unsigned mode = 0600) {
  return writeFileAtomically(path, data.data(), data.size(), mode);
}
std::optional<Bytes> readFile(const std::string& path);
// Creates the folder and its parents; new folders get the mode.
bool createDirectories(const std::string& path, unsigned mode = 0700);
// True when name is one plain path component: not empty, not "." or "..", no "/" and no NUL.
bool isSafePathComponent(std::string_view name);

namespace detail {
// Test seam: when set, writeFileAtomically calls it once all data is in the temporary file and before that
// file is flushed and renamed over the target. Returning false makes the write fail at that point. Tests
// use it to stop a save half-way (a failure, or a process killed there).
using AtomicWriteHook = bool (*)(const std::string& temporaryPath);
void setAtomicWriteHookForTesting(AtomicWriteHook hook);
}  // namespace detail

}  // namespace orv
