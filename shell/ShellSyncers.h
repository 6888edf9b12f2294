#pragma once
// The cloud syncers of the running application, made for the vault manager. Each service is offered only
// where it can work on this machine:
// - iCloud Drive: a folder the user chose (kept in step across their machines by another tool), the group
//   default "ICloudDriveFolder";
// - CloudKit: the folder that stands for the account's private database, the group default
//   "CloudKitAccountFolder" (two machines share it through another tool, as with iCloud Drive);
// - Dropbox: the application's Dropbox app key, a build setting (ORVALO_DROPBOX_APP_KEY) that the group default
//   "DropboxAppKey" may replace; the refresh token is kept in the keychain.
// With none of them set the wizard and the manager see no cloud service, and the vault stays local.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "manager/VTDataManager.h"
#include "platform/dropbox/DropboxClient.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {
class Keychain;
class UserDefaults;
}  // namespace orv

inline constexpr const char* kShellICloudDriveFolderKey = "ICloudDriveFolder";
inline constexpr const char* kShellCloudKitAccountFolderKey = "CloudKitAccountFolder";
inline constexpr const char* kShellDropboxAppKeyKey = "DropboxAppKey";

struct ShellSyncerSettings {
  std::optional<std::string> iCloudDriveFolder;
  std::optional<std::string> cloudKitAccountFolder;
  std::optional<std::string> dropboxAppKey;

  // From the app group's defaults, the Dropbox app key falling back to the build setting. Empty texts count
  // as unset.
  static ShellSyncerSettings fromDefaults(const orv::UserDefaults& groupDefaults);
};

// A message action that is set on the main thread and called from a syncer's queue (the Dropbox syncer's
// failed uploads): the syncer is made before or after the action is set, and calls whatever is set then.
class ShellSyncerMessageRelay {
 public:
  void set(std::function<void(const std::string& message)> action) {
    orv::LockGuard lock(mutex_);
    action_ = std::move(action);
  }
  void operator()(const std::string& message) {
    std::function<void(const std::string&)> action;
    {
      orv::LockGuard lock(mutex_);
      action = action_;
    }
    if (action) action(message);
  }

 private:
  orv::Mutex mutex_;
  std::function<void(const std::string&)> action_ GUARDED_BY(mutex_);
};

// The Dropbox sign-in and token store for the app key; null without a key.
std::shared_ptr<orv::dropbox::Authorizer> makeShellDropboxAuthorizer(const ShellSyncerSettings& settings,
                                                                     std::shared_ptr<orv::Keychain> keychain);

// The factory the vault manager makes its syncers with. The syncers keep their own state (upload queues,
// change tokens) in `stateDefaults`, and Dropbox's upload copies below `cacheDirectory`; a Dropbox syncer
// reports its failed uploads to `uploadErrors` (when given).
VTDataManagerSyncerFactory makeShellSyncerFactory(const ShellSyncerSettings& settings,
                                                  std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                                                  std::shared_ptr<orv::UserDefaults> stateDefaults,
                                                  std::string cacheDirectory,
                                                  std::shared_ptr<ShellSyncerMessageRelay> uploadErrors = nullptr);
// The same with the folder settings read each time a syncer is made, so a folder chosen in the windows
// counts without a restart.
VTDataManagerSyncerFactory makeShellSyncerFactory(std::function<ShellSyncerSettings()> currentSettings,
                                                  std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                                                  std::shared_ptr<orv::UserDefaults> stateDefaults,
                                                  std::string cacheDirectory,
                                                  std::shared_ptr<ShellSyncerMessageRelay> uploadErrors = nullptr);
