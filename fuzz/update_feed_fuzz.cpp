// The update feed's reader on arbitrary bytes: it answers one entry or nothing, and an entry it answers
// always has a version that compares with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/tasks/ShellUpdateFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto info = shell_update_feed::parseFeed(body)) {
    const auto order = shell_update_feed::compareVersions(info->version, info->version);
    if (!order || *order != 0) std::abort();
    if (info->displayVersion.empty()) std::abort();
  }
  return 0;
}
