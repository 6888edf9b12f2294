// Backup archives ("orvalobackup" files the user opens or restores): unpacking never crashes, and whatever
// the archive holds, only plain files and folders appear, all inside the target folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTBackup.h"

namespace fs = std::filesystem;

// Aborting makes libFuzzer keep the input, and unlike assert this stays on under NDEBUG. The
// do/while form is one statement, so it can be a loop's unbraced body.
#define BACKUP_FUZZ_CHECK(condition)                                                          \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QNLoggerSetEnabled(false);
  // mkdtemp replaces the six X's in place, hence the mutable string; a fresh folder per run keeps
  // one input's files out of the next run's checks.
  std::string pattern = (fs::temp_directory_path() / "orvalo-backup-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 0;
  const fs::path root(pattern);
  const fs::path archive = root / "in.orvalobackup";
  const fs::path out = root / "out";
  (void)orv::writeFileAtomically(archive.string(), data, size);

  (void)VTBackup::unzipArchive(archive.string(), out.string());

  std::error_code ec;
  // An entry named "../x" would land here beside "out", so any third name means the unpacking left
  // its target.
  for (const auto& entry : fs::directory_iterator(root, ec))
    BACKUP_FUZZ_CHECK(entry.path() == archive || entry.path() == out);
  // If nothing was unpacked and "out" is missing, ec is set and the loop is skipped; increment(ec)
  // likewise reports errors without throwing.
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Does not follow links: status() would report a symlink to a plain file as a regular file.
    const auto status = it->symlink_status();
    BACKUP_FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
  }
  fs::remove_all(root, ec);
  return 0;
}
