/*
 * Makes the cloud syncers for the vault manager, choosing by sync channel and by what is
 * configured. fromDefaults() collects the settings, makeShellDropboxAuthorizer() turns the app key
 * into a sign-in object, and the returned factory uses both whenever a syncer is wanted. Folder
 * settings may change between two calls of the factory, but the authorizer is fixed when the
 * factory is made, so a new app key needs a new authorizer and factory.
 */
#include "shell/ShellSyncers.h"

#include "kit/QNLogger.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"

#ifndef ORVALO_DROPBOX_APP_KEY
#define ORVALO_DROPBOX_APP_KEY ""
#endif

namespace {
constexpr const char* kModule = "Sync";

// Folds an empty text into nullopt, so later code need only test whether a setting is present.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}
}  // namespace

ShellSyncerSettings ShellSyncerSettings::fromDefaults(const orv::UserDefaults& groupDefaults) {
  ShellSyncerSettings settings;
  settings.iCloudDriveFolder = nonEmpty(groupDefaults.stringForKey(kShellICloudDriveFolderKey));
  settings.cloudKitAccountFolder = nonEmpty(groupDefaults.stringForKey(kShellCloudKitAccountFolderKey));
  settings.dropboxAppKey = nonEmpty(groupDefaults.stringForKey(kShellDropboxAppKeyKey));
  // Must follow nonEmpty() above: a stored but empty key counts as missing and gives way to the
  // build's key, while a stored "abc" wins over it.
  if (!settings.dropboxAppKey) settings.dropboxAppKey = nonEmpty(std::string(ORVALO_DROPBOX_APP_KEY));
  return settings;
}

std::shared_ptr<orv::dropbox::Authorizer> makeShellDropboxAuthorizer(const ShellSyncerSettings& settings,
                                                                     std::shared_ptr<orv::Keychain> keychain) {
  // The null result carries on into the factory, which then makes no Dropbox syncer.
  if (!settings.dropboxAppKey || !keychain) return nullptr;
  orv::dropbox::Settings dropbox;
  dropbox.appKey = *settings.dropboxAppKey;
  return orv::dropbox::Authorizer::create(std::move(dropbox), std::move(keychain));
}

VTDataManagerSyncerFactory makeShellSyncerFactory(const ShellSyncerSettings& settings,
                                                  std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                                                  std::shared_ptr<orv::UserDefaults> stateDefaults,
                                                  std::string cacheDirectory,
                                                  std::shared_ptr<ShellSyncerMessageRelay> uploadErrors) {
  // The lambda holds its own copy of the settings, so this overload gives the same folders for as
  // long as the factory lives.
  return makeShellSyncerFactory([settings] { return settings; }, std::move(authorizer), std::move(stateDefaults),
                                std::move(cacheDirectory), std::move(uploadErrors));
}

VTDataManagerSyncerFactory makeShellSyncerFactory(std::function<ShellSyncerSettings()> currentSettings,
                                                  std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                                                  std::shared_ptr<orv::UserDefaults> stateDefaults,
                                                  std::string cacheDirectory,
                                                  std::shared_ptr<ShellSyncerMessageRelay> uploadErrors) {
  // The captures share ownership of the authorizer, the defaults and the relay, keeping them alive
  // as long as the factory.
  return [currentSettings, authorizer, stateDefaults, cacheDirectory, uploadErrors](
             const VTDataManagerSyncerSetup& setup) -> std::shared_ptr<QNCloudSyncerBase> {
    // Read once per call, so the folder that is tested below is also the one that is used.
    const ShellSyncerSettings settings = currentSettings();
    if (setup.channel == VTSyncChannel::iCloudDrive && settings.iCloudDriveFolder) {
      QN_log(kModule, "iCloud Drive stands in at the chosen folder");
      return QNCloudSyncerICloud::create(orv::UbiquityFolder::create(settings.iCloudDriveFolder));
    }
    if (setup.channel == VTSyncChannel::cloudKit && settings.cloudKitAccountFolder) {
      // Copied out because `settings` ends with this call, while the container callback may be run
      // later by the syncer.
      const std::string folder = *settings.cloudKitAccountFolder;
      auto syncer = QNCloudSyncerCloudKit::create(
          [folder](const std::string& identifier) { return orv::CKContainer::create(folder, identifier); },
          stateDefaults);
      syncer->setZoneName(setup.recordZoneName);
      return syncer;
    }
    if (setup.channel == VTSyncChannel::dropbox && authorizer) {
      QNCloudSyncerDropbox::Options options;
      // Asks the authorizer for a client each time the provider is called instead of fixing one
      // now.
      options.clientProvider = [authorizer] { return orv::dropbox::Client::authorizedClient(authorizer); };
      options.defaults = stateDefaults;
      options.cacheDirectory = cacheDirectory;
      auto syncer = QNCloudSyncerDropbox::create(std::move(options));
      syncer->setPathRepair(setup.pathRepair);
      syncer->setAuthErrorAction(setup.authErrorAction);
      // The relay is optional. Its shared pointer is captured by value, so it lives on while the
      // syncer holds the action, even if the factory is gone.
      if (uploadErrors)
        syncer->setUploadErrorAction([uploadErrors](const std::string& message) { (*uploadErrors)(message); });
      return syncer;
    }
    // Reached by a channel not handled above, and by a handled one without its folder or
    // authorizer, such as dropbox with a null authorizer.
    return nullptr;
  };
}
