#pragma once
// Helpers of the tests of record changes, merging and attachments: a recorder of the store's notifications
// as the main thread receives them, a log capture, the manual dispatch clock and a panic recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTRecordMerge.h"
#include "vault/VTStorePanic.h"

namespace vault_test {

struct RecordedNotification {
  std::string name;
  const void* object = nullptr;
  bool batch = false;
  std::vector<std::shared_ptr<VTItem>> items;
  bool onMainThread = false;
};

// Records every notification whose name begins with "VTStore", in the order the main thread receives them.
class NotificationRecorder {
 public:
  NotificationRecorder() {
    orv::MainRunLoop::drain();  // what earlier tests left on the main queue is not ours
    token_ = orv::NotificationCenter::defaultCenter().addObserver("", {}, [this](const orv::Notification& n) {
      if (n.name.rfind("VTStore", 0) != 0) return;
      RecordedNotification r;
      r.name = n.name;
      r.object = n.object.get();
      r.batch = n.userInfo.get(kVTStoreNotificationBatchKey).toBool();
      r.items = VTStoreNotificationItems(n);
      r.onMainThread = orv::isMainThread();
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(std::move(r));
    });
  }

  // Runs the main queue, then hands over what arrived since the last call.
  std::vector<RecordedNotification> take() {
    orv::MainRunLoop::drain();
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::move(received_);
    received_.clear();
    for (const auto& r : out) EXPECT_TRUE(r.onMainThread) << r.name;
    return out;
  }
  // The names only.
  std::vector<std::string> takeNames() {
    std::vector<std::string> names;
    for (const auto& r : take()) names.push_back(r.name);
    return names;
  }

 private:
  std::shared_ptr<orv::NotificationCenter::Token> token_;
  std::mutex mutex_;
  std::vector<RecordedNotification> received_;
};

using Names = std::vector<std::string>;

// Collects the log messages of the store while alive.
class LogCapture {
 public:
  LogCapture() {
    QN_setLogAction([this](QNLogLevel, const std::string&, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(message);
    });
  }
  ~LogCapture() { QN_setLogAction(nullptr); }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ManualClock {
 public:
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
  // Lets the trunk-save delay pass and waits until the store ran what came due.
  static void passTrunkDelay(const std::shared_ptr<VTStore>& store) {
    orv::DispatchClock::advance(std::chrono::milliseconds(500));
    store->syncDispatch([] {});
  }
};

// Records every panic instead of ending the process.
class PanicRecorder {
 public:
  PanicRecorder() {
    VTStoreSetPanicHandler([this](const std::optional<orv::Error>& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++panics_;
    });
  }
  ~PanicRecorder() { VTStoreSetPanicHandler(nullptr); }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return panics_;
  }

 private:
  mutable std::mutex mutex_;
  int panics_ = 0;
};

// A new unlocked vault in a temporary folder over a counting driver, with its master key at hand.
struct UpdateFixture {
  orv::test::TempDir dir;
  std::string vault = (dir / "Main.orvalodb").string();
  TestKey key;
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>(vault);
  std::shared_ptr<VTStore> store = createVault(vault, key, driver);
  orv::Bytes masterKey = masterKeyOf(store);

  // The uuids of the records a block on disk holds (tombstones left out).
  std::vector<std::string> blockUUIDs(int n) const {
    std::vector<std::string> uuids;
    if (auto block = readBlock(vault, masterKey, n)) {
      for (const auto& entry : block->array())
        if (!VTRecordMapIsTombstone(entry.map())) uuids.push_back(entry["uuid"].string());
    }
    return uuids;
  }
  // Whether the record's block on disk holds its tombstone.
  bool blockHoldsTombstoneOf(const std::shared_ptr<VTItem>& item) const {
    return VTRecordMapIsTombstone(blockEntry(item));
  }
  bool blockHolds(const std::shared_ptr<VTItem>& item) const {
    auto uuids = blockUUIDs(item->blockNumber());
    return std::find(uuids.begin(), uuids.end(), *item->uuid()) != uuids.end();
  }
  // The record map of a uuid in its block on disk (an empty map when absent).
  orv::Map blockEntry(const std::shared_ptr<VTItem>& item) const {
    if (auto block = readBlock(vault, masterKey, item->blockNumber())) {
      for (const auto& entry : block->array())
        if (entry["uuid"].string() == *item->uuid()) return entry.map();
    }
    return {};
  }
  // The records "Trunk" on disk holds (tombstones left out).
  std::size_t trunkCountOnDisk() const {
    auto trunk = readTrunk(vault, masterKey);
    if (!trunk) return 0;
    std::size_t count = 0;
    for (const auto& entry : (*trunk)["items"].array()) count += VTRecordMapIsTombstone(entry.map()) ? 0 : 1;
    return count;
  }
};

}  // namespace vault_test
