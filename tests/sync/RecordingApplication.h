#pragma once
// The vault manager's application as a double that records its alerts and terminations, a fresh start of
// the process-wide settings, and the manager's end, for tests that run the manager over a channel.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace manager_test {

class RecordingApplication : public VTDataManagerApplication {
 public:
  explicit RecordingApplication(std::string storage) : storage_(std::move(storage)) {}
  std::string localStoragePath() override { return storage_; }
  void showMainWindow() override {}
  void runModalAlert(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.push_back(message);
  }
  void terminate() override { ++terminated; }
  std::vector<std::string> alertList() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
  }
  // Every alert so far, each in brackets.
  std::string alerts() {
    std::string all;
    for (const auto& a : alertList()) all += "[" + a + "]";
    return all;
  }
  std::atomic<int> terminated{0};

 private:
  std::string storage_;
  std::mutex mutex_;
  std::vector<std::string> alerts_;
};

inline void resetSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

// Once the channel's syncer and the open store are idle: the manager, its unlock service, syncer factory,
// application and keychain gone.
inline void endManager(VTSyncChannel channel) {
  orv::MainRunLoop::drain();
  if (auto s = VTDataManager::sharedInstance()->syncerForChannel(channel)) s->waitUntilSyncCompleted();
  if (auto store = VTDataManager::sharedInstance()->currentStore()) store->syncDispatch([] {});
  VTDataManager::resetSharedInstanceForTesting();
  VTDataManager::setSyncerFactory(nullptr);
  VTDataManager::setApplication(nullptr);
  VTUnlocker::resetSharedInstanceForTesting();
  VTKeychain::setKeychain(nullptr);
  orv::MainRunLoop::drain();
}

}  // namespace manager_test
