// The Dropbox client's parsers of outside input: a listing page and a file's metadata from the server, the sign-in redirect
// URL that comes back through the URL scheme, and the API's timestamps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dropbox/DropboxClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto page = orv::dropbox::detail::parseListFolderBody(input)) {
    for (const auto& entry : page->entries) (void)orv::dropbox::formatTimestamp(entry.clientModified);
  }
  (void)orv::dropbox::detail::parseFileMetadata(input);
  (void)orv::dropbox::detail::redirectQueryValue(input, "code");
  (void)orv::dropbox::detail::redirectQueryValue(input, "state");
  (void)orv::dropbox::parseTimestamp(input);
  return 0;
}
