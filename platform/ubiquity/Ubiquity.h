#pragma once
// iCloud Drive as the iCloud Drive syncer sees it: the application's ubiquity container (or none), a
// metadata query over the container's "Documents" folder with its results and update notifications, the
// downloading status of a file and requests to download one, coordinated reading, writing and deleting,
// and the identity-change notification.
//
// On Linux the container is a folder the user chooses (one that another tool keeps in step across their
// machines): UbiquityFolder. Every file there counts as downloaded, changes are seen through inotify and
// coordination is an advisory lock. UbiquityDouble (tests) can hold files back as not yet downloaded.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"

namespace orv {

// Posted on the default notification centre, with the Ubiquity object as the sender and no user info,
// when the container changes or goes away. It may arrive on any thread.
inline constexpr const char* kNSUbiquityIdentityDidChangeNotification = "NSUbiquityIdentityDidChangeNotification";

// The error domain of the ubiquity operations (codes are the system's error numbers where one applies).
inline constexpr const char* kUbiquityErrorDomain = "UbiquityErrorDomain";

enum class UbiquitousItemDownloadingStatus {
  Current,        // on this machine and the latest version
  Downloaded,     // on this machine, but a newer version exists
  NotDownloaded,  // not on this machine
};

struct UbiquitousItem {
  std::string path;  // absolute
  UbiquitousItemDownloadingStatus downloadingStatus = UbiquitousItemDownloadingStatus::Current;
};

// A live query over the container's documents. Its notifications run on the queue given at creation.
class UbiquityMetadataQuery {
 public:
  struct Observers {
    Block didStartGathering;
    Block gatheringProgress;
    Block didFinishGathering;  // the first full result list is ready
    Block didUpdate;           // the results changed (after enableUpdates)
  };
  virtual ~UbiquityMetadataQuery() = default;
  // Starts gathering; false when the query cannot run (no documents folder).
  virtual bool startQuery() = 0;
  // From now on every change of the results is notified through didUpdate.
  virtual void enableUpdates() = 0;
  // Ends the query for good: no notification runs after it returns.
  virtual void stopQuery() = 0;
  // The files below the documents folder that match the predicate.
  virtual std::vector<UbiquitousItem> results() = 0;
};

class Ubiquity {
 public:
  // Matches an item by its file name.
  using Predicate = std::function<bool(const std::string& fileName)>;
  // Receives the path to use for the access.
  using Accessor = std::function<void(const std::string& path)>;
  enum class WritingOptions { None, ForDeleting };

  virtual ~Ubiquity() = default;

  // The default ubiquity container's folder; nullopt when there is none. May take long.
  virtual std::optional<std::string> containerPath() = 0;
  // A query over the "Documents" folder of the container that is current now; predicate empty = every item.
  virtual std::shared_ptr<UbiquityMetadataQuery> makeMetadataQuery(Predicate predicate,
                                                                   std::shared_ptr<DispatchQueue> queue,
                                                                   UbiquityMetadataQuery::Observers observers) = 0;
  // Asks for the item (a file or a folder with its contents) to be brought to this machine.
  virtual Result<void> startDownloadingUbiquitousItem(const std::string& path) = 0;
  virtual Result<UbiquitousItemDownloadingStatus> downloadingStatus(const std::string& path) = 0;
  // Runs the accessor while no one else writes the item. Fails with the coordination error when the
  // accessor did not run.
  virtual Result<void> coordinateReading(const std::string& path, const Accessor& accessor) = 0;
  // Runs the accessor while no one else reads or writes the item.
  virtual Result<void> coordinateWriting(const std::string& path, WritingOptions options,
                                         const Accessor& accessor) = 0;
};

}  // namespace orv
