#pragma once
// A cloud syncer for tests whose "cloud" is another local folder. Uploads copy a file (or a folder with
// everything in it) from the shadow folder into the cloud folder; removals delete both copies; a sync
// copies every cloud file that differs into the shadow folder and every local file the cloud lacks into the cloud. It records
// every path it is handed, so tests can check what a driver reported.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/QNCloudSyncerBase.h"

class FolderCloudSyncer : public QNCloudSyncerBase {
 public:
  static std::shared_ptr<FolderCloudSyncer> create(const std::string& localPath, const std::string& cloudPath);

  void settingCompleted() override;
  void uploadChangesInFile(const std::string& path) override;
  void removeFile(const std::string& path) override;
  void waitUntilSyncCompleted() override;
  void waitUntilUploadingCompleted(ErrorBlock completion) override;
  void syncJob() override;

  // The next sync fails with this error (once).
  void failNextSyncWith(const orv::Error& error);
  // The next wait for the uploads answers this error (once).
  void failNextUploadWaitWith(const orv::Error& error);
  // Number of syncs started.
  int syncCount() const;
  std::vector<std::string> uploadedPaths() const;
  std::vector<std::string> removedPaths() const;
  void clearRecordedPaths();
  const std::string& cloudPath() const { return cloudPath_; }
  // The versions in step with the cloud, for tests that stand in for another device's write.
  using QNCloudSyncerBase::bases;

  explicit FolderCloudSyncer(std::string cloudPath);

 private:
  // The path relative to the shadow folder; nullopt when it is not inside it.
  std::optional<std::string> relativePath(const std::string& path) const;

  std::string cloudPath_;
  mutable std::mutex recordMutex_;
  std::vector<std::string> uploaded_;
  std::vector<std::string> removed_;
  int syncCount_ = 0;
  std::optional<orv::Error> nextUploadWaitError_;  // under recordMutex_
  std::optional<orv::Error> nextSyncError_;  // on the queue only
};
