#pragma once
// Counts the cloud syncers' state and content notifications per syncer, noting every one posted off its
// expected thread (a state change on the syncer's own queue, a content change on the main thread).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "sync/QNCloudSyncerBase.h"

namespace sync_test {

class SyncerNotifications {
 public:
  SyncerNotifications() {
    state_ = orv::NotificationCenter::defaultCenter().addObserver(
        kQNCloudSyncerDidUpdateStateNotification, nullptr, [this](const orv::Notification& n) {
          auto* syncer = static_cast<QNCloudSyncerBase*>(n.object.get());
          std::lock_guard<std::mutex> lock(mutex_);
          states_[syncer].push_back(syncer->state());
          if (!syncer->dispatchQueue()->isCurrent()) ++offThread_;
        });
    content_ = orv::NotificationCenter::defaultCenter().addObserver(
        kQNCloudSyncerDidUpdateContentNotification, nullptr, [this](const orv::Notification& n) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++contents_[n.object.get()];
          if (!orv::isMainThread()) ++offThread_;
        });
  }

  // The states posted by the syncer since the last call.
  std::vector<std::int32_t> takeStates(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(states_[syncer.get()], {});
  }
  // The content notifications of the syncer delivered since the last call (drains the main loop first).
  int takeContents(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
    orv::MainRunLoop::drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(contents_[syncer.get()], 0);
  }
  // What the syncer posted so far, without taking it.
  std::vector<std::int32_t> states(const QNCloudSyncerBase* syncer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_[const_cast<QNCloudSyncerBase*>(syncer)];
  }
  int contents(const QNCloudSyncerBase* syncer) {
    orv::MainRunLoop::drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return contents_[const_cast<QNCloudSyncerBase*>(syncer)];
  }
  // The sync runs the syncer has ended so far, in success or failure.
  int finishedRuns(const QNCloudSyncerBase* syncer) {
    int n = 0;
    for (auto state : states(syncer)) n += state == QNCloudSyncerStateSynced || state == QNCloudSyncerStateFailed;
    return n;
  }
  int offThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offThread_;
  }

 private:
  std::mutex mutex_;
  std::map<QNCloudSyncerBase*, std::vector<std::int32_t>> states_;
  std::map<void*, int> contents_;
  int offThread_ = 0;
  std::shared_ptr<orv::NotificationCenter::Token> state_;
  std::shared_ptr<orv::NotificationCenter::Token> content_;
};

}  // namespace sync_test
