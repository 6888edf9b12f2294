#pragma once
// What the store's cloud-aware driver needs of a cloud syncer. The syncers (sync/) implement it; the vault
// layer knows nothing else of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Value.h"

// A file both this device and the cloud changed since they were last in step: the version both started
// from (absent when none is known) and the cloud's version. The store merges them with its own copy.
struct VTSyncConflict {
  std::optional<orv::Bytes> base;
  orv::Bytes remote;
};

// What the store tells a syncer of a cloud version of one of its files ("Index", "Trunk" or a block) before
// that version may take the place of the shadow copy.
enum class VTIncomingFileVerdict {
  Acceptable,  // it reads (or is none of the store's files, or belongs to a vault replacing this one)
  Damaged,     // it does not unpack, or does not open with the key of the vault in memory: no device wrote it
  Unknown,     // a sealed file while no key is in memory (locked): it cannot be told now
};

// Installed by the store in its syncer (through the driver). Safe from any thread, and never waits for the
// store's queue: the syncer asks it from its own queue, which the store's writes wait for.
class VTIncomingFileValidator {
 public:
  virtual ~VTIncomingFileValidator() = default;
  // path: the absolute path of the shadow file the bytes would replace.
  virtual VTIncomingFileVerdict judgeIncomingFile(const std::string& path, orv::ByteView bytes) = 0;
  // The syncer refused a damaged cloud version of the file at this path and sends this device's copy over
  // it; once for each version.
  virtual void incomingFileRefused(const std::string& /*path*/) {}
};

class VTCloudSyncerInterface {
 public:
  virtual ~VTCloudSyncerInterface() = default;
  // A file or folder at this absolute path inside the shadow folder was written; bring the cloud copy up
  // to date.
  virtual void uploadChangesInFile(const std::string& path) = 0;
  // The file or folder at this absolute path inside the shadow folder is to be removed, locally and in the
  // cloud.
  virtual void removeFile(const std::string& path) = 0;

  // Runs the store's write of a file in the shadow folder so that no cloud version is put in its place at
  // the same moment. The plain form just writes.
  virtual void performShadowWrite(const std::function<void()>& write) { write(); }
  // Whether the file ("Trunk" or a block) holds a cloud version the store has not merged yet (also across
  // restarts); the store tells when it has.
  virtual bool needsMergeInFile(const std::string& /*path*/) { return false; }
  // The store's records hold this version of the file now (what its merge read, or "Trunk" as it wrote
  // it); a newer one the syncer put there after the store read it still needs a merge.
  virtual void didMergeFile(const std::string& /*path*/, const orv::Bytes& /*version*/) {}
  // The store that judges the sealed files arriving from the cloud (held weakly; a later store replaces an
  // earlier one), and the store's unlock (also one whose key opened the descriptor but not "Trunk"): what
  // could not be judged while it was locked is fetched again.
  virtual void setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> /*validator*/) {}
  virtual void storeDidUnlock() {}
  // The conflict waiting for the store's merge in the file at this absolute path, if any.
  virtual std::optional<VTSyncConflict> conflictInFile(const std::string& /*path*/) { return std::nullopt; }
  // Writes the store's merge of the conflict's cloud version (mergedRemote) into the file and hands it on
  // for upload; the cloud version becomes the one this device is in step with.
  virtual orv::Result<void> writeMergedFile(const std::string& path, const orv::Bytes& merged,
                                            const orv::Bytes& mergedRemote) {
    (void)path, (void)merged, (void)mergedRemote;
    return orv::Error(orv::kPOSIXErrorDomain, 95, "This syncer keeps no conflicts");
  }
};
