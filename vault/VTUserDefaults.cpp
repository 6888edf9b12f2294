/*
 * Gives the process one defaults object over the app group's suite and builds the values that
 * certain switches have before they are set.
 */
#include "vault/VTUserDefaults.h"

#include <mutex>

#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

struct Shared {
  orv::Mutex mutex;
  std::shared_ptr<VTUserDefaults> defaults GUARDED_BY(mutex);
};

Shared& shared() {
  // Not freed, so it stays usable while the process exits.
  static auto* s = new Shared;
  return *s;
}

}  // namespace

std::shared_ptr<VTUserDefaults> VTUserDefaults::sharedDefaults() {
  auto& s = shared();
  orv::LockGuard lock(s.mutex);
  // The suite is opened on first use, and again after a reset.
  if (!s.defaults) {
    auto suite = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
    s.defaults = std::make_shared<VTUserDefaults>(std::make_shared<QNUserDefaultsStorageProvider>(std::move(suite)));
  }
  return s.defaults;
}

void VTUserDefaults::resetSharedDefaultsForTesting() {
  auto& s = shared();
  orv::LockGuard lock(s.mutex);
  s.defaults = nullptr;
}

std::string VTUserDefaults::classKeyForPropertyName(std::string_view propertyName) {
  std::string key(propertyName);
  // Changes a leading ASCII lower-case letter and nothing else: "autoBackup" becomes "AutoBackup",
  // and an empty name stays empty.
  if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return key;
}

const std::vector<std::string>& VTUserDefaults::switchesRegisteredAsYes() {
  static const orv::NoDestructor<std::vector<std::string>> names(std::vector<std::string>{
      "autoBackup",       "automaticallyUpdate",    "browserSaveLogin",          "browserAutoSubmit",
      "browserAutoFillNotification", "fillSystemAppsAppleID", "autoSearchForGlobalShortcut", "fillThirdPartyApps",
  });
  return *names;
}

orv::Map VTUserDefaults::registeredDefaults() {
  orv::Map defaults;
  // The map is keyed by class key, not property name, so autoBackup is registered under
  // "AutoBackup". Switches outside the list get no entry here.
  for (const auto& name : switchesRegisteredAsYes()) defaults.set(classKeyForPropertyName(name), orv::Value(true));
  return defaults;
}
