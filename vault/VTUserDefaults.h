#pragma once
// The application's plain (not secret) settings, one property per setting, kept in the app group's
// user-defaults suite ("group.app.orvalo"), which the browser extension's side can read too. Each property
// is stored under its name with the first letter upper-cased ("syncChannel" under "SyncChannel"). Numbers
// are stored boxed; storing nil (an empty optional or a null value) removes the key. An absent key reads as
// its registered default, else 0, NO or nil.
//
// Secret settings live in VTSensitiveSettings. The object is headless so that the vault and the bridge can
// read the settings without the window layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/QNDynamic.h"
#include "platform/foundation/Value.h"

// Posted by the preferences after changing useFirstLetterAsDefaultIcon; item icons redraw.
inline constexpr const char* kVTUserDefaultsAppearanceSettingsDidChanged = "VTUserDefaultsAppearanceSettingsDidChanged";

class VTUserDefaults : public QNDynamicObject<VTUserDefaults> {
 public:
  using QNDynamicObject::QNDynamicObject;

  // The one settings object, bound on first use to the app group's suite and kept for the process.
  static std::shared_ptr<VTUserDefaults> sharedDefaults();
  // Drops the shared object so that the next sharedDefaults() binds anew (tests simulating a restart,
  // together with orv::UserDefaults::resetSharedInstances()).
  static void resetSharedDefaultsForTesting();

  // The storage key of a property: its name with the first character upper-cased. This is the class
  // operation; the instance form below, which the settings base asks, gives the same answer.
  static std::string classKeyForPropertyName(std::string_view propertyName);
  std::string keyForPropertyName(std::string_view propertyName) const override {
    return classKeyForPropertyName(propertyName);
  }

  // The property names of the eight switches that start-up registers as YES in the suite.
  static const std::vector<std::string>& switchesRegisteredAsYes();
  // Those defaults under their storage keys, ready for orv::UserDefaults::registerDefaults.
  static orv::Map registeredDefaults();

  // Where the vault lives: 0 none yet, 1 local only, 2 Dropbox, 3 iCloud Drive, 4 CloudKit.
  QN_DYNAMIC_PROPERTY(std::int64_t, syncChannel, setSyncChannel)
  // Dock icon and status item mode, 0 to 3.
  QN_DYNAMIC_PROPERTY(std::int64_t, dockIconMode, setDockIconMode)
  // After a fill with a one-time password: 0 opens the one-time-code panel, 1 copies and notifies.
  QN_DYNAMIC_PROPERTY(std::int64_t, otpFillingMode, setOtpFillingMode)
  // Category number (as text) → sort type. A map, or null.
  QN_DYNAMIC_PROPERTY(orv::Value, sortOptionMap, setSortOptionMap)
  QN_DYNAMIC_PROPERTY(bool, autoBackup, setAutoBackup)
  // Host names ("*" wildcards allowed) for which saving a login is never offered. An array, or null.
  QN_DYNAMIC_PROPERTY(orv::Value, autoSaveExpectionDomainList, setAutoSaveExpectionDomainList)
  // Application bundle paths that accessibility autofill leaves alone. An array, or null.
  QN_DYNAMIC_PROPERTY(orv::Value, appAutoFillExpectionList, setAppAutoFillExpectionList)
  QN_DYNAMIC_PROPERTY(bool, fillSystemAppsAppleID, setFillSystemAppsAppleID)
  QN_DYNAMIC_PROPERTY(bool, fillThirdPartyApps, setFillThirdPartyApps)
  QN_DYNAMIC_PROPERTY(bool, setupCompleted, setSetupCompleted)
  QN_DYNAMIC_PROPERTY(bool, includeBetaBuilds, setIncludeBetaBuilds)
  QN_DYNAMIC_PROPERTY(bool, automaticallyUpdate, setAutomaticallyUpdate)
  QN_DYNAMIC_PROPERTY(bool, browserAutoFillNotification, setBrowserAutoFillNotification)
  QN_DYNAMIC_PROPERTY(bool, browserSaveLogin, setBrowserSaveLogin)
  QN_DYNAMIC_PROPERTY(bool, browserAutoSubmit, setBrowserAutoSubmit)
  QN_DYNAMIC_PROPERTY(bool, autoSearchForGlobalShortcut, setAutoSearchForGlobalShortcut)
  QN_DYNAMIC_PROPERTY(bool, disableMasterPasswordReminder, setDisableMasterPasswordReminder)
  // The password generator's options ("length", "uppercase", ...). A map, or null.
  QN_DYNAMIC_PROPERTY(orv::Value, passwordGenerator, setPasswordGenerator)
  // Name part of the keychain item holding the sensitive settings' key; also keys the unlock service's
  // in-memory password check.
  QN_DYNAMIC_PROPERTY(std::optional<std::string>, keychainItemName, setKeychainItemName)
  QN_DYNAMIC_PROPERTY(std::optional<std::string>, dropboxToken, setDropboxToken)
  // When the master password was last typed successfully. A date, or null.
  QN_DYNAMIC_PROPERTY(orv::Value, lastTimeInputMasterPassword, setLastTimeInputMasterPassword)
  QN_DYNAMIC_PROPERTY(std::optional<std::string>, mainWindowFrame, setMainWindowFrame)
  QN_DYNAMIC_PROPERTY(bool, useFirstLetterAsDefaultIcon, setUseFirstLetterAsDefaultIcon)
  QN_DYNAMIC_PROPERTY(bool, disableCrashReporter, setDisableCrashReporter)
  QN_DYNAMIC_PROPERTY(bool, suppressSSHIntegrationMessage, setSuppressSSHIntegrationMessage)
};
