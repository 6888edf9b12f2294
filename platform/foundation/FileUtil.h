#pragma once
// Writing files so that a crash never leaves a torn one: the data goes to a temporary file in the same
// folder, is flushed, renamed over the old file, and the folder is flushed.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

namespace orv {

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

}  // namespace orv
