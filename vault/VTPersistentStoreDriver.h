#pragma once
// The store's only way into its vault folder. Every file is addressed by a name relative to the vault folder
// and an optional sub-folder ("Metadata", "Attachments", "Icons").
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "vault/VTCloudSyncerInterface.h"

namespace orv {
class SecretArena;
}

// An optional sub-folder of the vault folder; nullopt addresses the vault folder itself.
using VTDriverDirectory = std::optional<std::string>;

// The abstract driver: a subclass provides each file operation.
class VTPersistentStoreDriver {
 public:
  virtual ~VTPersistentStoreDriver() = default;

  virtual bool fileExistsAtPath(const std::optional<std::string>& path, const VTDriverDirectory& directory) = 0;
  virtual orv::Result<void> createDirectory(const VTDriverDirectory& directory) = 0;
  virtual std::optional<orv::Date> fileCreateDateAtPath(const std::optional<std::string>& path,
                                                        const VTDriverDirectory& directory) = 0;
  virtual orv::Result<void> removeItemAtPath(const std::string& path, const VTDriverDirectory& directory) = 0;
  virtual orv::Result<std::vector<std::string>> contentsOfDirectory(const VTDriverDirectory& directory) = 0;
  virtual std::optional<orv::Bytes> readDataAtPath(const std::string& path, const VTDriverDirectory& directory) = 0;
  // The same, read into memory of the arena (which wipes it when it goes), for a large file read once. The
  // default copies what readDataAtPath reads there and wipes its own copy.
  virtual std::optional<std::span<std::uint8_t>> readDataIntoArena(const std::string& path,
                                                                const VTDriverDirectory& directory,
                                                                orv::SecretArena& arena);
  virtual orv::Result<void> writeData(const orv::Bytes& data, const std::string& path,
                                      const VTDriverDirectory& directory) = 0;
  // Writes the file only while it still holds `expected`: true when written, false when it holds anything
  // else (or is gone), and then nothing is written. The plain form compares what readDataAtPath reads and
  // writes through writeData; a driver over a syncer's shadow folder compares and writes with no cloud
  // version put in the file's place in between.
  virtual orv::Result<bool> writeDataOver(const orv::Bytes& data, const orv::Bytes& expected, const std::string& path,
                                          const VTDriverDirectory& directory);
  // What tells this version of a file from any later one (for a local file its device, inode, size and
  // change time), so that bytes read ahead are used only while the file is still the one read; nullopt
  // when the file is not there or the driver cannot tell (the default): nothing is read ahead.
  virtual std::optional<std::string> fileVersionAtPath(const std::string& /*path*/,
                                                       const VTDriverDirectory& /*directory*/) {
    return std::nullopt;
  }

  // Removes the temporary files that interrupted atomic writes left in the vault folder and its sub-folders
  // ("Metadata", "Attachments", "Icons"); returns how many. The store calls it when it opens the vault,
  // before anything writes. A driver without local files has none: the default removes nothing.
  virtual std::size_t removeStaleTemporaryFiles() { return 0; }

  // A file that both this device and the cloud changed since they were last in step: the version both
  // started from and the cloud's. Only a driver over a syncer's shadow folder has such files.
  virtual std::optional<VTSyncConflict> conflictAtPath(const std::string& /*path*/, const VTDriverDirectory& /*directory*/) {
    return std::nullopt;
  }
  // Writes the store's merge of such a conflict; the merged cloud version becomes the one this device is
  // in step with. The plain form writes the file.
  virtual orv::Result<void> writeMergedData(const orv::Bytes& data, const orv::Bytes& mergedRemote,
                                            const std::string& path, const VTDriverDirectory& directory) {
    (void)mergedRemote;
    return writeData(data, path, directory);
  }

  // Whether the file holds another device's version that the store has not merged yet; the store tells
  // when it has merged it (or, for "Trunk", written its own), with the version it merged (or wrote).
  virtual bool needsMergeAtPath(const std::string& /*path*/, const VTDriverDirectory& /*directory*/) { return false; }
  virtual void didMergeAtPath(const std::string& /*path*/, const VTDriverDirectory& /*directory*/,
                              const orv::Bytes& /*version*/) {}

  // The store's judge of the sealed files a syncer brings from the cloud, and its unlock; only a driver
  // over a syncer's shadow folder hands them on.
  virtual void setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> /*validator*/) {}
  virtual void storeDidUnlock() {}

  // The absolute path of the vault folder; empty for a driver without one.
  virtual std::string basePath() const { return {}; }
};
