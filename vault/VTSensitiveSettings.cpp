/*
 * Keeps one map of secret settings in memory and mirrors it to a sealed file whose key is held in
 * the keychain. The provider loads on construction. Each stored change then seals and rewrites the
 * whole map under the mutex that also guards the key and the load state. The settings object on
 * top adds a process-wide instance and per-level policies, and passes questions about the load
 * state down to the provider. A missing map means "not loaded" and differs from an empty one: only
 * the empty map accepts changes.
 */
#include "vault/VTSensitiveSettings.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/keychain/Keychain.h"
#include "vault/VTKeychain.h"
#include "vault/VTUserDefaults.h"

namespace {

constexpr const char* kModule = "VTSensitiveSettingsStorageProvider";
constexpr const char* kSettingsModule = "VTSensitiveSettings";
constexpr const char* kLocalStorageFolderName = "Data";
constexpr const char* kKeychainIdentifierPrefix = "Orvalo Encryption Key (";
constexpr std::size_t kFileKeyLength = 32;

// The first group of a new UUID text: eight upper-case hexadecimal digits.
std::string newKeychainItemName() {
  std::string uuid = orv::newUUIDString();
  return uuid.substr(0, uuid.find('-'));
}

// A value's kind for descriptions that must not show the value.
std::string kindOf(const orv::Value& value) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added type.
  switch (value.type()) {
    case orv::Value::Type::Null:
      return "null";
    case orv::Value::Type::Bool:
      return "bool";
    case orv::Value::Type::Integer:
    case orv::Value::Type::UInteger:
    case orv::Value::Type::Float:
    case orv::Value::Type::Double:
      return "number";
    case orv::Value::Type::String:
      return "string";
    case orv::Value::Type::Data:
      // Only the size is shown, so a 32-byte key appears as "<32 bytes>".
      return "<" + std::to_string(value.data().size()) + " bytes>";
    case orv::Value::Type::Date:
      return "date";
    case orv::Value::Type::Array:
      return "array of " + std::to_string(value.array().size());
    case orv::Value::Type::Map:
      return "map of " + std::to_string(value.map().size());
  }
  return "value";
}

// Wraps the bare status in a reply without data, because the conversion to an error belongs to the
// reply type.
orv::Error keychainError(orv::KeychainStatus status) { return orv::KeychainReply{status, {}}.error(); }

struct SharedSettings {
  orv::Mutex mutex;
  std::shared_ptr<VTSensitiveSettings> settings GUARDED_BY(mutex);
};

SharedSettings& sharedSettingsSlot() {
  // Allocated once and never deleted, so threads still running while the process exits can go on
  // using the mutex.
  static auto* s = new SharedSettings;
  return *s;
}

}  // namespace

// The text is the lookup key of the keychain item. If its format changed, an existing key would be
// reported as not found and the next load would start empty under a new key.
std::string VTSensitiveSettingsKeychainIdentifier(const std::string& keychainItemName) {
  return kKeychainIdentifierPrefix + keychainItemName + ")";
}

// ---- VTSensitiveSettingsStorageProvider ----

VTSensitiveSettingsStorageProvider::VTSensitiveSettingsStorageProvider() { forceReload(); }

std::string VTSensitiveSettingsStorageProvider::localPath() {
  return orv::paths::appGroupContainer() + "/" + kLocalStorageFolderName + "/" + kVTSensitiveSettingsFileName;
}

// Ends in one of three states: settings opened from the file, loadError_ set with nothing loaded,
// or an empty map under a new key. The lock is held throughout, so other threads wait and never
// see a half-loaded state.
void VTSensitiveSettingsStorageProvider::forceReload() {
  orv::LockGuard lock(mutex_);
  // Everything is cleared first, so the early returns below leave the provider unloaded without
  // further work.
  settings_.reset();
  key_.clear();
  justInitialized_ = false;
  loadError_.reset();

  auto userDefaults = VTUserDefaults::sharedDefaults();
  if (auto name = userDefaults->keychainItemName()) {
    const std::string identifier = VTSensitiveSettingsKeychainIdentifier(*name);
    // The file is read before the keychain is asked: without a file there is nothing to open, and
    // the keychain is not queried for an old key.
    if (auto file = orv::readFile(localPath())) {
      QN_log(kModule, "Request encryption key in the login keychain: %s", identifier.c_str());
      orv::KeychainStatus status = orv::KeychainStatus::Success;
      auto key = VTKeychain::dataWithIdentifier(identifier, &status);
      if (!key && status != orv::KeychainStatus::NotFound) {
        // The keychain could not be asked: the key may well still be there. Keep the file and the name as
        // they are and load nothing, rather than replace the settings under a new key.
        loadError_ = keychainError(status);
        QN_log(kModule, "The login keychain cannot be used, SensitiveSettings not loaded: %d",
               static_cast<int>(status));
        return;
      }
      if (key) {
        // Secretbox is authenticated, so a wrong key or altered bytes give no result at all rather
        // than garbage to unpack.
        auto plain = secretboxOpenWithKey(*file, *key);
        if (!plain) {
          QN_log(kModule, "Failed to decrypt SensitiveSettings");
        } else if (auto decoded = QNMessagePackDecode(*plain); decoded && decoded->isMap()) {
          settings_ = decoded->map();
          // The key is kept because later changes are sealed with it; the keychain is not asked
          // again until the next load.
          key_ = std::move(*key);
        } else {
          QN_log(kModule, "Failed to unpack SensitiveSettings");
        }
      }
    }
  }
  if (settings_) return;

  // Checked before any key is made: if files cannot be written and read back now, the old settings
  // may merely be unreadable. Ending here leaves the file and the stored name untouched.
  if (isDataLocked()) {
    QN_log(kModule, "iOS data locked, refuse to continue, exit now");
    std::exit(0);
  }
  orv::SecretBytes key = secretRandomDataWithLength(kFileKeyLength);
  const std::string name = newKeychainItemName();
  QN_log(kModule, "No previous settings, generate new key: %s", name.c_str());
  orv::KeychainStatus status = orv::KeychainStatus::Success;
  // The key goes into the keychain before its name is recorded. In the opposite order a failed
  // write would leave a name that leads to no key.
  if (!VTKeychain::writeData(key, VTSensitiveSettingsKeychainIdentifier(name), &status)) {
    // A file sealed with a key the keychain does not hold could never be opened again: stay unloaded and
    // keep the earlier name, so a later load still finds the earlier key.
    loadError_ = keychainError(status);
    QN_log(kModule, "The new key could not be stored in the login keychain, SensitiveSettings not loaded: %d",
           static_cast<int>(status));
    return;
  }
  userDefaults->setKeychainItemName(name);
  // No file is written here. The first successful storeObject seals the map under this key and
  // replaces any file that was there.
  settings_ = orv::Map();
  key_ = std::move(key);
  justInitialized_ = true;
}

orv::Value VTSensitiveSettingsStorageProvider::objectForKey(const std::string& key) const {
  orv::LockGuard lock(mutex_);
  // Null is also the answer while nothing is loaded, so a caller that must tell that from an unset
  // entry has to ask isLoaded.
  if (!settings_) return orv::Value();
  return settings_->get(key);
}

// Changes the map in memory first, since the whole map is what gets sealed, and undoes the change
// if a later step fails. Holding the lock through the file write keeps two changes from reaching
// the disk in the wrong order.
orv::Result<void> VTSensitiveSettingsStorageProvider::storeObject(const orv::Value& value, const std::string& key) {
  orv::LockGuard lock(mutex_);
  if (!settings_) {
    QN_log(kModule, "SensitiveSettings not loaded, not written: %s", key.c_str());
    return loadError_ ? *loadError_ : orv::simpleError("The secret settings are not loaded.");
  }
  // A failed write puts the entry back, so the settings read what the file holds.
  const orv::Value previous = settings_->get(key);
  // Serves both the change and its undoing. If the entry was unset, previous is null, so putting
  // it back erases the new entry instead of storing a null.
  auto put = [this](const std::string& name, const orv::Value& entry) REQUIRES(mutex_) {
    if (entry.isNull())
      settings_->erase(name);
    else
      settings_->set(name, entry);
  };
  put(key, value);

  auto packed = QNMessagePackEncodeSecret(orv::Value(*settings_));
  auto sealed = packed ? secretboxWithKey(*packed, key_) : std::nullopt;
  if (!sealed) {
    QN_log(kModule, "Failed to seal SensitiveSettings");
    put(key, previous);
    return orv::simpleError("The secret settings could not be sealed.");
  }
  const std::string path = localPath();
  // Cuts the path at its last slash to get the folder. The result is not looked at; if the folder
  // is missing, the write below reports the error.
  orv::createDirectories(path.substr(0, path.rfind('/')), 0700);
  if (auto written = orv::writeFileAtomically(path, *sealed, 0600); !written) {
    QN_log(kModule, "Failed to write SensitiveSettings: %s", written.error().localizedDescription.c_str());
    put(key, previous);
    return written.error();
  }
  QN_log(kModule, "Write SensitiveSettings");
  // Cleared only after a successful write, when a file matching the new key exists.
  justInitialized_ = false;
  return {};
}

void VTSensitiveSettingsStorageProvider::setObject(const orv::Value& value, const std::string& key) {
  (void)storeObject(value, key);  // logged by storeObject
}

std::size_t VTSensitiveSettingsStorageProvider::count() const {
  orv::LockGuard lock(mutex_);
  return settings_ ? settings_->size() : 0;
}

void VTSensitiveSettingsStorageProvider::enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const {
  std::optional<orv::Map> snapshot;  // the block runs outside the lock, so it may read the settings again
  {
    orv::LockGuard lock(mutex_);
    snapshot = settings_;
  }
  if (!snapshot) return;
  // The block receives this by reference and sets it to true to end the enumeration after the
  // current entry.
  bool stop = false;
  for (const auto& [key, value] : *snapshot) {
    block(key, value, stop);
    if (stop) break;
  }
}

std::string VTSensitiveSettingsStorageProvider::description() const {
  orv::LockGuard lock(mutex_);
  if (!settings_) return "{ not loaded }";
  std::string out = "{\n";
  for (const auto& [key, value] : *settings_) out += "    " + key + " = " + kindOf(value) + "\n";
  return out + "}";
}

bool VTSensitiveSettingsStorageProvider::isDataLocked() {
  const std::string folder = QNStorageHelper::libraryDirectoryPath();
  orv::createDirectories(folder, 0700);
  // A fresh UUID as the name keeps the probe from overwriting an existing file or colliding with
  // another process doing the same test.
  const std::string path = folder + "/" + orv::newUUIDString();
  const orv::Bytes probe{'T'};
  // Any failure to write counts as locked, a full disk included.
  if (!orv::writeFileAtomically(path, probe, 0600)) {
    QN_log(kModule, "Failed to create data lock test file");
    return true;
  }
  auto read = orv::readFile(path);
  // The content is compared too, so a file that opens but reads back differently also counts as
  // locked.
  if (!read || *read != probe) {
    QN_log(kModule, "Failed to read data lock test file: %s", path.c_str());
    std::remove(path.c_str());
    return true;
  }
  std::remove(path.c_str());
  return false;
}

bool VTSensitiveSettingsStorageProvider::justInitialized() const {
  orv::LockGuard lock(mutex_);
  return justInitialized_;
}

std::optional<orv::Error> VTSensitiveSettingsStorageProvider::loadError() const {
  orv::LockGuard lock(mutex_);
  return loadError_;
}

bool VTSensitiveSettingsStorageProvider::isLoaded() const {
  orv::LockGuard lock(mutex_);
  return settings_.has_value();
}

// ---- VTSensitiveSettings ----

VTSensitiveSettings::VTSensitiveSettings() : VTSensitiveSettings(std::make_shared<VTSensitiveSettingsStorageProvider>()) {}

// The base is initialized before the member, so it gets its copy of the pointer before the
// argument is moved from.
VTSensitiveSettings::VTSensitiveSettings(std::shared_ptr<VTSensitiveSettingsStorageProvider> provider)
    : QNDynamicObject(provider), provider_(std::move(provider)) {}

std::shared_ptr<VTSensitiveSettings> VTSensitiveSettings::sharedSettings() {
  auto& slot = sharedSettingsSlot();
  orv::LockGuard lock(slot.mutex);
  // Created under the slot's lock, so threads arriving during the first load wait for it and all
  // get the same object.
  if (!slot.settings) slot.settings = std::make_shared<VTSensitiveSettings>();
  return slot.settings;
}

void VTSensitiveSettings::resetSharedSettingsForTesting() {
  auto& slot = sharedSettingsSlot();
  orv::LockGuard lock(slot.mutex);
  // Only the slot's reference is dropped; callers that still hold the old object keep it alive.
  slot.settings = nullptr;
}

std::optional<VTItemSecurityPolicy> VTSensitiveSettings::securityPolicyForLevel(std::int32_t level) const {
  const orv::Value policies = securityPolicy();
  // The local policies value must outlive entry, which may refer into it. Levels are looked up as
  // decimal text, so level -1 is found under "-1".
  const orv::Value& entry = policies.map().get(std::to_string(level));
  if (!entry.isMap()) return unavailablePolicy();
  return VTItemSecurityPolicy::fromDictionary(entry.map());
}

VTItemSecurityPolicy VTSensitiveSettings::unavailablePolicy() {
  return VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false);
}

orv::Result<void> VTSensitiveSettings::setSecurityPolicy(const VTItemSecurityPolicy& policy, std::int32_t level) {
  // The provider locks each call separately, which does not cover reading and then writing.
  // Without this mutex, two threads storing levels 1 and 0 could start from the same map, and the
  // later write would drop the other's level.
  orv::LockGuard lock(policyMutex_);
  orv::Map policies = securityPolicy().map();
  policies.set(std::to_string(level), orv::Value(policy.dictionary()));
  return setSecurityPolicy(orv::Value(std::move(policies)));
}

orv::Result<void> VTSensitiveSettings::initSecurityPolicyIfNeeded(bool biometricsAvailable) {
  // Loading is tested first because unloaded settings also read as null, and storing defaults
  // would then be refused.
  if (!isLoaded() || !securityPolicy().isNull()) return {};
  QN_log(kSettingsModule, "Init security policy");
  for (std::int32_t level : {1, 0, -1}) {
    // Each pass rewrites the file with one more level: first "1", then "1" and "0", then all
    // three.
    auto stored = setSecurityPolicy(VTItemSecurityPolicy::defaultPolicyForLevel(level, biometricsAvailable), level);
    if (!stored.ok()) return stored;
  }
  return {};
}

bool VTSensitiveSettings::justInitialized() const { return provider_->justInitialized(); }

void VTSensitiveSettings::forceReload() { provider_->forceReload(); }

std::optional<orv::Error> VTSensitiveSettings::loadError() const { return provider_->loadError(); }

bool VTSensitiveSettings::isLoaded() const { return provider_->isLoaded(); }
