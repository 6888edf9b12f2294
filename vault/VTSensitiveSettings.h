#pragma once
// The settings that must stay secret: the stored password key for automatic unlock, the Touch ID and
// Apple Watch requirements with the biometric domain state they were set up with, the auto-lock delay,
// the security policy of each item security level and the keys of paired browser extensions.
//
// They are kept as a dictionary sealed (secretbox, all-zero nonce) into the file "SensitiveSettings" of the
// app group's "Data" folder, as MessagePack. The file's 32-byte key lives in one generic-password keychain
// item, service "Orvalo", label and account "Orvalo Encryption Key (<name>)", where <name> is
// VTUserDefaults.keychainItemName. The file and the key belong to this device and are never synced.
//
// Loading: the file is opened with the key from the keychain. When there is no usable file, no name, no
// keychain item (the keychain answered "not found"), or the file does not open with the key, the settings
// start empty under a new key and name (justInitialized), and the file is written at the first change.
// When the keychain cannot be used (no Secret Service, a locked keyring, any other keychain error) nothing
// is reset: the settings read empty, every change is refused so the file stays as it is, and loadError()
// says why; forceReload() tries again. The key is never written anywhere but the keychain.
//
// Every change rewrites the whole file atomically (mode 0600). Safe to use from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/QNDynamic.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "vault/VTItemFields.h"

inline constexpr const char* kVTSensitiveSettingsFileName = "SensitiveSettings";

// The keychain identifier of the file key for a name: "Orvalo Encryption Key (<name>)".
std::string VTSensitiveSettingsKeychainIdentifier(const std::string& keychainItemName);

// The decrypted settings behind VTSensitiveSettings, loaded from the sealed file at creation.
class VTSensitiveSettingsStorageProvider : public QNDynamicStorageProvider {
 public:
  // Loads the file at once (forceReload).
  VTSensitiveSettingsStorageProvider();

  // The file: <app group container>/Data/SensitiveSettings.
  static std::string localPath();

  // Loads the settings again from the file and the keychain, as described above.
  void forceReload();

  orv::Value objectForKey(const std::string& key) const override;
  // Sets (or, for null, removes) the entry and rewrites the file. Refused while not loaded (the load's
  // error); when the file cannot be written the entry keeps its old value and the write's error is returned.
  orv::Result<void> storeObject(const orv::Value& value, const std::string& key);
  // storeObject for the settings base, whose setters cannot answer; a failure is logged there.
  void setObject(const orv::Value& value, const std::string& key) override;
  std::size_t count() const override;
  // Each entry in turn, from a copy taken at the call (nothing while not loaded).
  void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const override;
  // The keys and the kinds of their values; never the values themselves.
  std::string description() const override;

  // True when the user's data cannot be written and read back right now (a probe file in the library
  // folder). Loading ends the process rather than replace the settings while it answers true.
  static bool isDataLocked();

  // True when the last load found no usable settings and made a new key, until the first change.
  bool justInitialized() const;
  // Why the last load could not use the keychain (domain "OrvaloKeychain", code the keychain status);
  // nullopt when the settings are loaded.
  std::optional<orv::Error> loadError() const;
  // True when the settings are loaded and changes are written.
  bool isLoaded() const;

 private:
  mutable orv::Mutex mutex_;
  std::optional<orv::Map> settings_ GUARDED_BY(mutex_);  // nullopt while the keychain could not be used
  orv::SecretBytes key_ GUARDED_BY(mutex_);
  bool justInitialized_ GUARDED_BY(mutex_) = false;
  std::optional<orv::Error> loadError_ GUARDED_BY(mutex_);
};

class VTSensitiveSettings : public QNDynamicObject<VTSensitiveSettings> {
 public:
  // Over a new provider, which loads the file at once.
  VTSensitiveSettings();
  explicit VTSensitiveSettings(std::shared_ptr<VTSensitiveSettingsStorageProvider> provider);

  // The process-wide settings, made (and loaded) on first use.
  static std::shared_ptr<VTSensitiveSettings> sharedSettings();
  // Drops the shared settings so that the next sharedSettings() loads them anew (tests simulating a
  // restart).
  static void resetSharedSettingsForTesting();

// One setting whose setter answers whether the file was written (storeObject).
#define VT_SENSITIVE_SETTING(Type, name, setter)                                    \
  Type name() const { return this->template dynamicGet<Type>(#name); }              \
  orv::Result<void> setter(const Type& value) {                                     \
    return provider_->storeObject(QNDynamic::dynamicValue(value), storageKey(#name)); \
  }

  // Automatic unlock needs Touch ID first.
  VT_SENSITIVE_SETTING(bool, unlockRequiresTouchID, setUnlockRequiresTouchID)
  // The vault unlocks with the stored key.
  VT_SENSITIVE_SETTING(bool, autoUnlock, setAutoUnlock)
  // The stored 32-byte password key for automatic unlock (data), or null.
  VT_SENSITIVE_SETTING(orv::Value, masterKey, setMasterKey)
  // Security level as text ("1", "0", "-1") → that level's policy dictionary. A map, or null.
  VT_SENSITIVE_SETTING(orv::Value, securityPolicy, setSecurityPolicy)
  // Paired browser extensions: client identifier → the bridge's key entry, kept and returned unchanged.
  VT_SENSITIVE_SETTING(orv::Value, extensionKeys, setExtensionKeys)
  // Automatic unlock needs Apple Watch approval first.
  VT_SENSITIVE_SETTING(bool, unlockRequiresWatch, setUnlockRequiresWatch)
  // Idle minutes before the vault locks itself (0: never).
  VT_SENSITIVE_SETTING(std::int64_t, autoLockMinutes, setAutoLockMinutes)
  // The biometric domain state recorded at the first biometric unlock (data), or null.
  VT_SENSITIVE_SETTING(orv::Value, evaluatedPolicyDomainState, setEvaluatedPolicyDomainState)
#undef VT_SENSITIVE_SETTING

  // The policy stored for the level. Without one (the keychain could not be used, or none was stored) the
  // level fails closed: unavailablePolicy(). Never nullopt.
  std::optional<VTItemSecurityPolicy> securityPolicyForLevel(std::int32_t level) const;
  // What a level without a stored policy gets: no automatic fill, the master password before every
  // sensitive use, nothing revealed.
  static VTItemSecurityPolicy unavailablePolicy();
  // Stores the policy under the level's decimal text (rewrites the file).
  orv::Result<void> setSecurityPolicy(const VTItemSecurityPolicy& policy, std::int32_t level);
  // At start-up: when no policy is stored yet, logs "Init security policy" and stores the default policy
  // of levels 1, 0 and -1, in that order (level 1 asks for biometrics when they are available, else the
  // master password); stops at the first write that fails. Does nothing while the settings are not loaded.
  orv::Result<void> initSecurityPolicyIfNeeded(bool biometricsAvailable);

  bool justInitialized() const;
  void forceReload();
  std::optional<orv::Error> loadError() const;
  bool isLoaded() const;

  const std::shared_ptr<VTSensitiveSettingsStorageProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<VTSensitiveSettingsStorageProvider> provider_;
  orv::Mutex policyMutex_;  // one read-modify-write of securityPolicy at a time
};
