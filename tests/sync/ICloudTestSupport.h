#pragma once
// Devices for the iCloud Drive syncer's tests: each has its own shadow folder and its own syncer over a
// ubiquity double that passes through to one shared container folder, as two machines whose folders
// another tool keeps in step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ubiquity/UbiquityDouble.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "sync/QNCloudSyncerICloud.h"
#include "sync/SyncerNotifications.h"

namespace icloud_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The manual dispatch clock for the whole test: the 0.5 s delays pass only when a test advances it.
class ManualClock {
 public:
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
};

struct Device {
  Device(const fs::path& shadowFolder, const fs::path& containerFolder)
      : shadow(shadowFolder.string()),
        folder(orv::UbiquityFolder::create(containerFolder.string())),
        ubiquity(orv::UbiquityDouble::create(folder)),
        syncer(QNCloudSyncerICloud::create(ubiquity)) {
    syncer->setLocalPath(shadow);
  }
  ~Device() { syncer->waitUntilSyncCompleted(); }

  // Starts the syncer and waits for its container lookup and first sync.
  void start(bool autoUpdate = true) {
    syncer->settingCompleted();
    if (autoUpdate) syncer->setAllowsAutoUpdate(true);
    syncer->waitUntilSyncCompleted();
  }

  std::string shadowFile(const std::string& relative) const { return shadow + "/" + relative; }

  // Writes a file into the shadow folder as the store does, and reports it.
  void writeAndUpload(const std::string& relative, const std::string& text) {
    const std::string path = shadowFile(relative);
    ASSERT_TRUE(orv::createDirectories(fs::path(path).parent_path().string()));
    ASSERT_TRUE(orv::writeFileAtomically(path, orv::Bytes(text.begin(), text.end())));
    syncer->uploadChangesInFile(path);
  }

  std::string shadow;
  std::shared_ptr<orv::UbiquityFolder> folder;
  std::shared_ptr<orv::UbiquityDouble> ubiquity;
  std::shared_ptr<QNCloudSyncerICloud> syncer;
};

inline std::string textOf(const std::string& path) {
  auto data = orv::readFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string("<missing>");
}

inline void writeText(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(orv::createDirectories(path.parent_path().string()));
  ASSERT_TRUE(orv::writeFileAtomically(path.string(), orv::Bytes(text.begin(), text.end())));
}

// Lets the pending 0.5 s delays pass and waits until the device's queue ran what came due.
inline void passResyncDelay(Device& device) {
  orv::DispatchClock::advance(500ms);
  device.syncer->waitUntilSyncCompleted();
}

// Waits (bounded, draining the main loop) until the device's watcher has seen a change of the container
// and its resync waits for the delay.
inline bool waitForWatcher(Device& device) {
  return orv::MainRunLoop::runUntil([&] { return device.syncer->resyncPending(); }, 20s);
}

using sync_test::SyncerNotifications;

}  // namespace icloud_test
