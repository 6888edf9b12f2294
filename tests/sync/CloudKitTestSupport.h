#pragma once
// Devices for the CloudKit syncer's tests: each has its own shadow folder, its own user defaults file,
// its own container over one shared account folder and its own syncer, as two machines signed in to one
// account. The dispatch clock is manual: the syncers' delays pass only when a test advances it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNStorageHelper.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/SyncerNotifications.h"

namespace cloudkit_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kZone = "MainDB";

class ManualClock {
 public:
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
};

struct Device {
  Device(const fs::path& shadowFolder, const fs::path& defaultsFile, const fs::path& account)
      : shadow(shadowFolder.string()),
        defaults(orv::UserDefaults::withFile(defaultsFile.string())),
        container(orv::CKContainer::create(account.string(), kQNCloudKitContainerIdentifier)) {
    makeSyncer();
  }
  ~Device() { settle(); }

  void makeSyncer() {
    auto c = container;
    syncer = QNCloudSyncerCloudKit::create([c](const std::string&) { return c; }, defaults);
    syncer->setLocalPath(shadow);
    syncer->setZoneName(kZone);
  }

  // Starts the syncer on the main thread (as the vault manager does) and turns auto update on.
  void start(bool autoUpdate = true) {
    syncer->settingCompleted();
    if (autoUpdate) syncer->setAllowsAutoUpdate(true);
    settle();
  }

  // Lets the syncer, its container and the main queue run until the chain of hops between them is done.
  void settle() {
    for (int i = 0; i < 12; ++i) {
      syncer->waitUntilSyncCompleted();
      container->waitForOperations();
      orv::MainRunLoop::drain();
    }
  }

  std::string file(const std::string& relative) const { return shadow + "/" + relative; }

  // Writes a file into the shadow folder as the store does (dated to a whole second), and reports it.
  void write(const std::string& relative, const orv::Bytes& data, std::int64_t mtime = 1700000000) {
    const std::string path = file(relative);
    ASSERT_TRUE(orv::createDirectories(fs::path(path).parent_path().string()));
    ASSERT_TRUE(orv::writeFileAtomically(path, data));
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    syncer->uploadChangesInFile(path);
  }

  // Forces a sync and returns its error.
  std::optional<orv::Error> forceSync() {
    // Shared with the block: an answer after the wait gave up finds it still there.
    auto done = std::make_shared<std::promise<std::optional<orv::Error>>>();
    auto future = done->get_future();
    syncer->forceSyncWithCompletion([done](const std::optional<orv::Error>& e) { done->set_value(e); });
    settle();
    if (future.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the forced sync did not end";
      return orv::Error("test", -1, "did not end");
    }
    return future.get();
  }

  std::string shadow;
  std::shared_ptr<orv::UserDefaults> defaults;
  std::shared_ptr<orv::CKContainer> container;
  std::shared_ptr<QNCloudSyncerCloudKit> syncer;
};

inline orv::Bytes bytesOf(const std::string& text) { return orv::Bytes(text.begin(), text.end()); }

inline orv::Bytes patterned(std::size_t size, unsigned seed) {
  orv::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 977) & 0xff);
  return data;
}

inline std::optional<orv::Bytes> contentOf(const std::string& path) { return orv::readFile(path); }

inline std::int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : -1;
}

// Advances the manual clock and lets the devices run what came due.
inline void pass(orv::Clock::duration by, std::initializer_list<Device*> devices) {
  orv::DispatchClock::advance(by);
  for (auto* device : devices) device->settle();
  for (auto* device : devices) device->settle();
}

// The zone's records as an outside reader sees them (a third container over the account).
inline std::map<std::string, orv::CKRecord> zoneRecords(const fs::path& account, const std::string& type) {
  auto reader = orv::CKContainer::create(account.string(), "reader");
  std::map<std::string, orv::CKRecord> out;
  std::optional<orv::CKQueryCursor> cursor;
  do {
    std::promise<void> done;
    reader->query(
        type, kZone, cursor, [&](const orv::CKRecord& r) { out[r.recordName] = r; },
        [&](std::optional<orv::CKQueryCursor> next, std::optional<orv::Error> error) {
          EXPECT_FALSE(error) << error->localizedDescription;
          cursor = next;
          done.set_value();
        });
    done.get_future().wait();
  } while (cursor);
  return out;
}

using sync_test::SyncerNotifications;

// Two devices on one account with the zone created, both started with auto update on and the first soft
// syncs done.
struct TwoDevices {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::path account = dir / "account";
  Device a{dir / "a", dir / "a.plist", account};
  Device b{dir / "b", dir / "b.plist", account};

  explicit TwoDevices(bool start = true) {
    if (!start) return;
    std::promise<std::optional<orv::Error>> created;
    a.syncer->settingCompleted();
    a.syncer->createZoneWithCompletion([&](std::optional<orv::Error> e) { created.set_value(e); });
    EXPECT_FALSE(created.get_future().get());
    a.start();
    b.start();
    pass(1s, {&a, &b});  // auto update switched on: a soft sync each
  }
};

}  // namespace cloudkit_test
