#pragma once
// A ubiquity for tests: it passes everything to another one (usually a UbiquityFolder over a test folder)
// and can, on top of it, hold the container back, report files as not yet downloaded (or not the latest),
// record and fail download requests, finish a download (which the live queries report as an update), and
// post the identity change.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "platform/ubiquity/Ubiquity.h"

namespace orv {

class UbiquityDouble : public Ubiquity, public std::enable_shared_from_this<UbiquityDouble> {
 public:
  static std::shared_ptr<UbiquityDouble> create(std::shared_ptr<Ubiquity> inner);

  // false: containerPath() answers nullopt whatever the inner one says.
  void setContainerAvailable(bool available);
  // Posts the identity change with this double as the sender.
  void postIdentityChange();
  // The status reported for the file at this absolute path (Current removes the override).
  void setDownloadingStatus(const std::string& path, UbiquitousItemDownloadingStatus status);
  // The file's download is done: it reports Current again, and every live query reports an update.
  void finishDownloading(const std::string& path);
  // The next download requests fail with this error (nullopt: they succeed again).
  void setDownloadError(std::optional<Error> error);
  // The next coordinated writes fail with this error without writing (nullopt: they succeed again).
  void setWriteError(std::optional<Error> error);
  // Every path whose download was requested, in order.
  std::vector<std::string> downloadRequests() const;
  // How many update notifications the queries made through this double have delivered (counted on the
  // query's queue just before its observer runs).
  int updatesDelivered() const;

  std::optional<std::string> containerPath() override;
  std::shared_ptr<UbiquityMetadataQuery> makeMetadataQuery(Predicate predicate, std::shared_ptr<DispatchQueue> queue,
                                                           UbiquityMetadataQuery::Observers observers) override;
  Result<void> startDownloadingUbiquitousItem(const std::string& path) override;
  Result<UbiquitousItemDownloadingStatus> downloadingStatus(const std::string& path) override;
  Result<void> coordinateReading(const std::string& path, const Accessor& accessor) override;
  Result<void> coordinateWriting(const std::string& path, WritingOptions options,
                                 const Accessor& accessor) override;

  class Query;

 private:
  explicit UbiquityDouble(std::shared_ptr<Ubiquity> inner) : inner_(std::move(inner)) {}
  std::optional<UbiquitousItemDownloadingStatus> overriddenStatus(const std::string& path) const;

  std::shared_ptr<Ubiquity> inner_;
  std::shared_ptr<NotificationCenter::Token> innerIdentityToken_;
  mutable Mutex mutex_;  // the fields below
  bool available_ GUARDED_BY(mutex_) = true;
  int updates_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, UbiquitousItemDownloadingStatus> statuses_ GUARDED_BY(mutex_);
  std::optional<Error> downloadError_ GUARDED_BY(mutex_);
  std::optional<Error> writeError_ GUARDED_BY(mutex_);
  std::vector<std::string> requests_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<Query>> queries_ GUARDED_BY(mutex_);
};

}  // namespace orv
