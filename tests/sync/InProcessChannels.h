#pragma once
// Devices of one process on each channel: syncers of the folder channel over one container folder, of the
// CloudKit stand-in over one account folder, of Dropbox signed in to one mock account; waits that run the
// main loop and move the manual clock on; a whole vault as every stored field of every record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "sync/DropboxTestSupport.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"
#include "vault/VTItem.h"
#include "vault/VTStore.h"

namespace channel_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Channel { folder, cloudKit, dropbox };

inline std::string channelName(const ::testing::TestParamInfo<Channel>& param) {
  switch (param.param) {
    case Channel::folder: return "Folder";
    case Channel::cloudKit: return "CloudKit";
    case Channel::dropbox: return "Dropbox";
  }
  return "Unknown";
}

// Runs the main loop and moves the manual clock on until the condition holds (bounded: HTTP and the
// sanitizers, not a speed requirement).
inline bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (orv::MainRunLoop::runUntil(done, 20ms)) return true;
    orv::DispatchClock::advance(100ms);
  }
  return done();
}

// Every record of the store, each as all its stored fields.
inline std::map<std::string, orv::Map> wholeVault(const std::shared_ptr<VTStore>& store) {
  std::map<std::string, orv::Map> records;
  for (const auto& item : store->allItemsIncludedArchived()) records[item->uuid().value_or("")] = item->jsonDictionaryForStore();
  return records;
}

// The cloud of one test: the folder or account every device's syncer works on (and the mock for Dropbox).
class Cloud {
 public:
  Cloud(Channel channel, const fs::path& root) : channel_(channel), account_(root / "cloud") {
    fs::create_directories(account_);
    if (channel == Channel::dropbox) mock_.emplace();
  }

  // A syncer of a new device whose own files (defaults, caches) live in folder.
  std::shared_ptr<QNCloudSyncerBase> makeSyncer(const fs::path& folder, const std::string& name,
                                                const std::string& zoneName = "MainDB") {
    fs::create_directories(folder);
    switch (channel_) {
      case Channel::folder:
        return QNCloudSyncerICloud::create(orv::UbiquityFolder::create(account_.string()));
      case Channel::cloudKit: {
        auto container = orv::CKContainer::create(account_.string(), kQNCloudKitContainerIdentifier);
        auto syncer = QNCloudSyncerCloudKit::create([container](const std::string&) { return container; },
                                                    orv::UserDefaults::withFile((folder / "defaults.plist").string()));
        syncer->setZoneName(zoneName);
        return syncer;
      }
      case Channel::dropbox: {
        auto authorizer = orv::dropbox::Authorizer::create(mock_->settings(), std::make_shared<orv::InMemoryKeychain>());
        EXPECT_TRUE(mock_->signIn(*authorizer).ok());
        QNCloudSyncerDropbox::Options options;
        options.clientProvider = [authorizer] { return orv::dropbox::Client::authorizedClient(authorizer); };
        options.defaults = orv::UserDefaults::withFile((folder / "defaults.plist").string());
        options.cacheDirectory = (folder / "Caches").string();
        options.debounceIdentifier = "QNCloudSyncerDropbox::processUploadQueue#" + name;
        return QNCloudSyncerDropbox::create(options);
      }
    }
    return nullptr;
  }

  // The CloudKit zone, made once by the first syncer started (nothing on the other channels).
  void makeZoneWith(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
    auto cloudKit = std::dynamic_pointer_cast<QNCloudSyncerCloudKit>(syncer);
    if (!cloudKit || zoneMade_) return;
    auto made = std::make_shared<std::promise<std::optional<orv::Error>>>();
    auto future = made->get_future();
    cloudKit->createZoneWithCompletion([made](std::optional<orv::Error> e) { made->set_value(e); });
    ASSERT_TRUE(pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    ASSERT_FALSE(future.get());
    zoneMade_ = true;
  }

 private:
  Channel channel_;
  fs::path account_;
  std::optional<dropbox_test::MockDropbox> mock_;
  bool zoneMade_ = false;
};

// A forced sync of the syncer, or its uploads drained, waited for.
inline bool forceSync(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  syncer->forceSyncWithCompletion([done](const std::optional<orv::Error>&) { *done = true; });
  return pumpUntil([done] { return done->load(); });
}
inline bool drainUploads(const std::shared_ptr<QNCloudSyncerBase>& syncer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  syncer->waitUntilUploadingCompleted([done](const std::optional<orv::Error>&) { *done = true; });
  return pumpUntil([done] { return done->load(); });
}

}  // namespace channel_test
