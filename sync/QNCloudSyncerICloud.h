#pragma once
// The iCloud Drive syncer: keeps its shadow folder equal to the "Documents" folder of the ubiquity
// container. A sync copies changed container files into the shadow folder, asks for files not yet on this
// machine to be downloaded and deletes shadow files the container no longer has; every file the store
// writes is copied into the container at once. A shadow file written since the syncer last saw it in step
// with the container waits for that copy: a sync neither deletes it nor copies the container's over it.
// While auto update is on, each change the metadata query reports leads to one sync 0.5 s after the last
// one.
//
// All work runs on the syncer's serial queue. uploadChangesInFile and removeFile run synchronously on it
// and must not be called from it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ubiquity/Ubiquity.h"
#include "sync/QNCloudSyncerBase.h"
#include "sync/QNShadowInStep.h"

// The file in the container folder (beside "Documents") that names the container, so that the syncer's
// bases follow the container they were read from.
inline constexpr const char* kContainerIdentityFileName = ".orvalo-container";
// The domain of the error a forced sync gets while the container folder is missing.
inline constexpr const char* kQNCloudSyncerICloudErrorDomain = "QNCloudSyncerICloudErrorDomain";

class QNCloudSyncerICloud : public QNCloudSyncerBase {
 public:
  // A syncer over the given ubiquity (tests make one per device).
  static std::shared_ptr<QNCloudSyncerICloud> create(std::shared_ptr<orv::Ubiquity> ubiquity);
  ~QNCloudSyncerICloud() override;

  // A file whose copy into the container failed is uploaded again after this delay.
  static constexpr std::chrono::seconds kUploadRetryDelay{5};

  void settingCompleted() override;
  void asyncFetchContainerPath();
  void icloudStatusDidChange();
  void syncJob() override;
  std::string shadowPath() const { return localPath(); }
  // Copies a file or folder, coordinated on both sides; used in both directions.
  // Whether the copy is in place.
  bool copyItemAtPath(const std::string& source, const std::string& destination);
  void uploadChangesInFile(const std::string& path) override;
  void removeFile(const std::string& path) override;
  void waitUntilSyncCompleted() override;
  void waitUntilUploadingCompleted(ErrorBlock completion) override;
  bool _uploading() override { return false; }
  void _allowsAutoUpdateDidChanged() override;

  // For tests and diagnostics (each waits for the queue): the container's documents folder in use, and
  // whether a resync is waiting for its delay.
  std::optional<std::string> icloudPath();
  bool resyncPending();

 private:
  explicit QNCloudSyncerICloud(std::shared_ptr<orv::Ubiquity> ubiquity);

  // All on the syncer's queue.
  void lookUpContainer(orv::Clock::time_point askedAt);
  // The container's identity, made when it has none ("" when it can be neither read nor made).
  std::string containerIdentity(const std::string& container);
  void setupWatcher();
  void cloudDidUpdate();
  void setupResyncTimer();
  bool startDownloading();
  // One comparison of the container with the shadow folder: every cloud entry taken (read, compared with its
  // base, applied), the shadow files the container lacks swept, then the state and the notification.
  // Whether the sync finished (no file still downloading, the container listed): the forced syncs waiting
  // are answered once its uploads are sent.
  struct CompareRun {
    bool changed = false;
    bool finished = true;
    std::uint64_t sum = 0;  // of the cloud files' times and sizes
    // Entries refused (links, files over their size limit): nothing below them is taken or swept.
    std::vector<std::string> refused;
  };
  bool compare(const std::string& coordinatedPath);
  void takeCloudEntry(const std::string& icloud, const std::string& shadow, const std::string& entry,
                      CompareRun& run);
  void refuse(CompareRun& run, const std::string& entry, const std::string& why);
  void sweepShadow(const std::string& shadow, const std::set<std::string>& cloudSet, CompareRun& run);
  void finishCompare(const CompareRun& run);
  void upload(const std::string& path);
  // Sends one shadow file (compare and swap against its base) or a folder; false when it did not reach the
  // container.
  bool uploadFile(const std::string& relative);
  bool uploadFolder(const std::string& path, const std::string& relative);
  void remove(const std::string& path);

  const std::shared_ptr<orv::Ubiquity> ubiquity_;
  std::shared_ptr<orv::NotificationCenter::Token> identityToken_;

  // Touched on the queue only.
  std::optional<std::string> icloudPath_;
  std::uint64_t lastCheckHash_ = 0;
  // Shadow files a sync found waiting for their upload; sent when the sync ends.
  std::set<std::string> pendingUploads_;
  std::optional<std::vector<orv::Block>> actionsAfterReady_{std::in_place};
  std::shared_ptr<orv::UbiquityMetadataQuery> metadataQuery_;
  std::string queryPath_;  // the documents folder the query watches
  bool syncing_ = false;
  std::shared_ptr<orv::DispatchTimer> resyncDelayTimer_;
  std::vector<std::shared_ptr<orv::DispatchTimer>> forgottenTimers_;  // dropped by a sync, not yet fired
};
