#pragma once
// The driver of the main vault: a folder driver that reports every file it writes or removes to the active
// cloud syncer, and that writes nothing while marked read-only (each change is refused with EROFS).
#include <memory>
#include <string>

#include "vault/VTCloudSyncerInterface.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"

class VTPersistentStoreDriverFilesystemWithCloudSyncer : public VTPersistentStoreDriverFilesystem {
 public:
  // syncer may be empty (the local-only channel).
  VTPersistentStoreDriverFilesystemWithCloudSyncer(std::string basePath,
                                                   std::shared_ptr<VTCloudSyncerInterface> cloudSyncer);
  static std::shared_ptr<VTPersistentStoreDriverFilesystemWithCloudSyncer> initWithBasePath(
      std::string basePath, std::shared_ptr<VTCloudSyncerInterface> cloudSyncer) {
    return std::make_shared<VTPersistentStoreDriverFilesystemWithCloudSyncer>(std::move(basePath),
                                                                              std::move(cloudSyncer));
  }

  // Makes basePath/directory (basePath when absent); a file in its place is removed first. A new folder is
  // reported to the syncer.
  orv::Result<void> createDirectory(const VTDriverDirectory& directory) override;
  // With a syncer the removal is the syncer's (locally and in the cloud); without one, the plain removal.
  orv::Result<void> removeItemAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  // The plain write (under the syncer's shadow lock), then the path is reported to the syncer whatever the
  // outcome.
  orv::Result<void> writeData(const orv::Bytes& data, const std::string& path,
                              const VTDriverDirectory& directory) override;
  // The comparison and the write under the syncer's shadow lock; a file written is reported to the syncer.
  orv::Result<bool> writeDataOver(const orv::Bytes& data, const orv::Bytes& expected, const std::string& path,
                                  const VTDriverDirectory& directory) override;
  bool needsMergeAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  void didMergeAtPath(const std::string& path, const VTDriverDirectory& directory, const orv::Bytes& version) override;
  // The syncer's conflicts and the writing of their merges.
  std::optional<VTSyncConflict> conflictAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  orv::Result<void> writeMergedData(const orv::Bytes& data, const orv::Bytes& mergedRemote, const std::string& path,
                                    const VTDriverDirectory& directory) override;

  void setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> validator) override {
    if (cloudSyncer_) cloudSyncer_->setIncomingFileValidator(std::move(validator));
  }
  void storeDidUnlock() override {
    if (cloudSyncer_) cloudSyncer_->storeDidUnlock();
  }

  const std::shared_ptr<VTCloudSyncerInterface>& cloudSyncer() const { return cloudSyncer_; }

 private:
  std::shared_ptr<VTCloudSyncerInterface> cloudSyncer_;
};
