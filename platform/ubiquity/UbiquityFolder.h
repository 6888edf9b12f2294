#pragma once
// The ubiquity container on Linux: a folder the user chooses, kept in step across their machines by
// another tool. Its "Documents" folder holds the documents; every file counts as downloaded; the metadata
// query watches the documents through inotify; coordination is an advisory lock (flock) on the container
// folder, shared for reading and exclusive for writing, so two programs (or two syncers of one program)
// using the same folder never see each other's half-done copies. Paths outside the container are not
// coordinated.
//
// The identity-change notification is posted when another folder is chosen, when the chosen folder is
// deleted, moved away or unmounted, and when a folder comes (back) in its place.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/ThreadAnnotations.h"
#include "platform/ubiquity/Ubiquity.h"

namespace orv {

class UbiquityFolder : public Ubiquity, public std::enable_shared_from_this<UbiquityFolder> {
 public:
  // folder: the chosen container folder, or nullopt when none was chosen.
  static std::shared_ptr<UbiquityFolder> create(std::optional<std::string> folder);
  ~UbiquityFolder() override;

  // Chooses another folder (or none); posts the identity change when it differs from the current one.
  void setContainerFolder(std::optional<std::string> folder);
  std::optional<std::string> containerFolder() const;

  std::optional<std::string> containerPath() override;
  std::shared_ptr<UbiquityMetadataQuery> makeMetadataQuery(Predicate predicate, std::shared_ptr<DispatchQueue> queue,
                                                           UbiquityMetadataQuery::Observers observers) override;
  Result<void> startDownloadingUbiquitousItem(const std::string& path) override;
  Result<UbiquitousItemDownloadingStatus> downloadingStatus(const std::string& path) override;
  Result<void> coordinateReading(const std::string& path, const Accessor& accessor) override;
  Result<void> coordinateWriting(const std::string& path, WritingOptions options,
                                 const Accessor& accessor) override;

  struct Watch;

 private:
  UbiquityFolder() = default;
  void watchFolder() REQUIRES(mutex_);
  void folderWentAway(const std::string& folder);
  void folderCameBack(const std::string& folder);
  Result<void> coordinate(const std::string& path, bool exclusive, const Accessor& accessor);

  mutable Mutex mutex_;  // the fields below
  std::optional<std::string> folder_ GUARDED_BY(mutex_);
  std::shared_ptr<Watch> folderWatch_ GUARDED_BY(mutex_);
};

}  // namespace orv
