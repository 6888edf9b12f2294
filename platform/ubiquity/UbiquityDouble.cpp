/*
 * Puts settable answers in front of another Ubiquity. The setters store overrides and errors under
 * mutex_; the overriding methods consult them first and otherwise pass the call to inner_. Queries
 * are wrapped in Query, which rewrites statuses in the results, and are remembered weakly so that
 * finishDownloading() can make them report. mutex_ is released before inner_, a query or an
 * observer is called, so those may call back into the double.
 */
#include "platform/ubiquity/UbiquityDouble.h"

namespace orv {

// A query of the inner ubiquity whose results carry the double's statuses, and which the double can make
// report an update.
class UbiquityDouble::Query : public UbiquityMetadataQuery {
 public:
  Query(std::weak_ptr<UbiquityDouble> owner, std::shared_ptr<UbiquityMetadataQuery> inner,
        std::shared_ptr<DispatchQueue> queue, Block didUpdate)
      : owner_(std::move(owner)), inner_(std::move(inner)), queue_(std::move(queue)), didUpdate_(std::move(didUpdate)) {}

  bool startQuery() override { return inner_->startQuery(); }
  void enableUpdates() override {
    {
      LockGuard lock(mutex_);
      // Kept here as well as in the inner query, because reportUpdate() goes around that one and
      // must know whether updates were asked for.
      updates_ = true;
    }
    inner_->enableUpdates();
  }
  void stopQuery() override {
    {
      LockGuard lock(mutex_);
      // Set before the inner query stops and never cleared, so a later reportUpdate() queues
      // nothing.
      stopped_ = true;
    }
    inner_->stopQuery();
  }
  std::vector<UbiquitousItem> results() override {
    auto items = inner_->results();
    if (auto owner = owner_.lock()) {
      for (auto& item : items) {
        // Overrides only change items the inner query lists; a status set for any other path adds
        // no item. Once the double is gone, the inner statuses stand.
        if (auto status = owner->overriddenStatus(item.path)) item.downloadingStatus = *status;
      }
    }
    return items;
  }

  void reportUpdate() {
    {
      LockGuard lock(mutex_);
      if (!updates_ || stopped_) return;
    }
    // didUpdate_ is the counting block from makeMetadataQuery(), so it can be queued even when the
    // caller gave no observer.
    queue_->async(didUpdate_);
  }

 private:
  std::weak_ptr<UbiquityDouble> owner_;
  std::shared_ptr<UbiquityMetadataQuery> inner_;
  std::shared_ptr<DispatchQueue> queue_;
  Block didUpdate_;
  Mutex mutex_;
  bool updates_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

std::shared_ptr<UbiquityDouble> UbiquityDouble::create(std::shared_ptr<Ubiquity> inner) {
  std::shared_ptr<UbiquityDouble> ubiquity(new UbiquityDouble(inner));
  std::weak_ptr<UbiquityDouble> weak = ubiquity;
  // The inner one's identity changes are this double's.
  ubiquity->innerIdentityToken_ = NotificationCenter::defaultCenter().addObserver(
      kNSUbiquityIdentityDidChangeNotification, inner, [weak](const Notification&) {
        if (auto self = weak.lock()) self->postIdentityChange();
      });
  return ubiquity;
}

void UbiquityDouble::setContainerAvailable(bool available) {
  // Posts nothing and affects containerPath() alone; queries, downloads and coordination still
  // pass through. To have the change noticed, call postIdentityChange() afterwards.
  LockGuard lock(mutex_);
  available_ = available;
}

void UbiquityDouble::postIdentityChange() {
  NotificationCenter::defaultCenter().post(kNSUbiquityIdentityDidChangeNotification, shared_from_this());
}

void UbiquityDouble::setDownloadingStatus(const std::string& path, UbiquitousItemDownloadingStatus status) {
  LockGuard lock(mutex_);
  // Current is stored as no entry at all, so the answer then comes from the inner one.
  if (status == UbiquitousItemDownloadingStatus::Current)
    statuses_.erase(path);
  else
    statuses_[path] = status;
}

void UbiquityDouble::finishDownloading(const std::string& path) {
  std::vector<std::shared_ptr<Query>> live;
  {
    LockGuard lock(mutex_);
    // Removed before any query reports, so an observer that reads results() no longer sees the old
    // status.
    statuses_.erase(path);
    for (const auto& weak : queries_) {
      if (auto query = weak.lock()) live.push_back(query);
    }
  }
  // Works on strong references gathered under the lock, which keep the queries alive while they
  // report with the lock released.
  for (const auto& query : live) query->reportUpdate();
}

void UbiquityDouble::setDownloadError(std::optional<Error> error) {
  LockGuard lock(mutex_);
  downloadError_ = std::move(error);
}

std::vector<std::string> UbiquityDouble::downloadRequests() const {
  LockGuard lock(mutex_);
  return requests_;
}

int UbiquityDouble::updatesDelivered() const {
  LockGuard lock(mutex_);
  return updates_;
}

std::optional<UbiquitousItemDownloadingStatus> UbiquityDouble::overriddenStatus(const std::string& path) const {
  // Matches the exact path text, so a status set for a folder does not cover the files in it.
  LockGuard lock(mutex_);
  auto it = statuses_.find(path);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> UbiquityDouble::containerPath() {
  {
    LockGuard lock(mutex_);
    if (!available_) return std::nullopt;
  }
  return inner_->containerPath();
}

std::shared_ptr<UbiquityMetadataQuery> UbiquityDouble::makeMetadataQuery(Predicate predicate,
                                                                         std::shared_ptr<DispatchQueue> queue,
                                                                         UbiquityMetadataQuery::Observers observers) {
  std::weak_ptr<UbiquityDouble> weak = weak_from_this();
  // Updates from the inner query and from reportUpdate() both run this block, so both are counted.
  // The count rises before the observer runs, so an observer that calls updatesDelivered() finds
  // its own update included. If the double is gone, the observer still runs, uncounted.
  observers.didUpdate = [weak, observer = std::move(observers.didUpdate)] {
    if (auto self = weak.lock()) {
      LockGuard lock(self->mutex_);
      ++self->updates_;
    }
    if (observer) observer();
  };
  // Copied before observers is moved into the inner query on the next statement; queue is likewise
  // copied there and moved only afterwards.
  Block didUpdate = observers.didUpdate;
  auto inner = inner_->makeMetadataQuery(std::move(predicate), queue, std::move(observers));
  auto query = std::make_shared<Query>(weak_from_this(), std::move(inner), std::move(queue), std::move(didUpdate));
  LockGuard lock(mutex_);
  queries_.push_back(query);
  return query;
}

Result<void> UbiquityDouble::startDownloadingUbiquitousItem(const std::string& path) {
  {
    LockGuard lock(mutex_);
    // Recorded before the error is looked at, so failed requests appear in downloadRequests() too.
    requests_.push_back(path);
    // The error is not used up: each request fails until setDownloadError(nullopt).
    if (downloadError_) return *downloadError_;
  }
  return inner_->startDownloadingUbiquitousItem(path);
}

Result<UbiquitousItemDownloadingStatus> UbiquityDouble::downloadingStatus(const std::string& path) {
  if (auto status = overriddenStatus(path)) return *status;
  return inner_->downloadingStatus(path);
}

Result<void> UbiquityDouble::coordinateReading(const std::string& path, const Accessor& accessor) {
  // Statuses are not consulted: a file set to NotDownloaded is still passed on for reading.
  return inner_->coordinateReading(path, accessor);
}

void UbiquityDouble::setWriteError(std::optional<Error> error) {
  LockGuard lock(mutex_);
  writeError_ = std::move(error);
}

Result<void> UbiquityDouble::coordinateWriting(const std::string& path, WritingOptions options,
                                               const Accessor& accessor) {
  {
    LockGuard lock(mutex_);
    // Returns before the accessor can run, for deletions as well as plain writes.
    if (writeError_) return *writeError_;
  }
  return inner_->coordinateWriting(path, options, accessor);
}

}  // namespace orv
