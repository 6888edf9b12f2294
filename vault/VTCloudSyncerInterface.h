#pragma once
// What the store's cloud-aware driver needs of a cloud syncer. The syncers (sync/) implement it; the vault
// layer knows nothing else of them.
#include <string>

class VTCloudSyncerInterface {
 public:
  virtual ~VTCloudSyncerInterface() = default;
  // A file or folder at this absolute path inside the shadow folder was written; bring the cloud copy up
  // to date.
  virtual void uploadChangesInFile(const std::string& path) = 0;
  // The file or folder at this absolute path inside the shadow folder is to be removed, locally and in the
  // cloud.
  virtual void removeFile(const std::string& path) = 0;
};
