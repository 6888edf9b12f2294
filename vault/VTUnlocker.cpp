/*
 * Drives the main store between locked and unlocked and checks master passwords, first against a
 * remembered hash, then against the store. Automatic unlock tests the biometric or watch
 * requirement, then uses the key an earlier unlock saved in the shared settings. A password unlock
 * goes from the caller to the store's queue and on to the main queue, where the key is saved, the
 * hash remembered, the handler run and the completion called, in that order. Fields are copied out
 * under mutex_ and used after its release, so slow work and callbacks run without it.
 */
#include "vault/VTUnlocker.h"

#include <sodium.h>

#include <utility>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/biometrics/LocalAuthentication.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

constexpr const char* kModule = "VTUnlocker";
constexpr const char* kTouchIDName = "Touch ID";
constexpr const char* kFaceIDName = "Face ID";
constexpr std::size_t kHashLength = 32;

struct SharedUnlocker {
  orv::Mutex mutex;
  std::shared_ptr<VTUnlocker> unlocker GUARDED_BY(mutex);
};

SharedUnlocker& sharedSlot() {
  // Allocated once and not freed, so the slot outlives static destruction and can still be used
  // while the process exits.
  static auto* s = new SharedUnlocker;
  return *s;
}

// The device's biometric method as last seen by biometricsAuthenticationAvailable.
struct BiometricsName {
  orv::Mutex mutex;
  std::optional<std::string> name GUARDED_BY(mutex);
};

BiometricsName& biometricsName() {
  static auto* n = new BiometricsName;
  return *n;
}

std::shared_ptr<VTSensitiveSettings> settings() { return VTSensitiveSettings::sharedSettings(); }

// The stored automatic-unlock key, when one is stored.
std::optional<orv::SecretBytes> storedMasterKey() {
  orv::Value key = settings()->masterKey();
  if (!key.isData() || key.data().empty()) return std::nullopt;
  orv::SecretBytes secret = orv::secretBytes(key.data());
  orv::wipeBytes(const_cast<std::uint8_t*>(key.data().data()), key.data().size());  // our own copy of the value
  return secret;
}

orv::ByteView passwordBytes(std::string_view password) {
  return orv::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
}

}  // namespace

std::shared_ptr<VTUnlocker> VTUnlocker::sharedInstance() {
  auto& slot = sharedSlot();
  orv::LockGuard lock(slot.mutex);
  if (!slot.unlocker) slot.unlocker = std::make_shared<VTUnlocker>();
  return slot.unlocker;
}

void VTUnlocker::resetSharedInstanceForTesting() {
  auto& slot = sharedSlot();
  orv::LockGuard lock(slot.mutex);
  slot.unlocker = nullptr;
}

// ---- The in-memory password check ----

orv::Bytes VTUnlocker::hashKeyFromStoreUUID() const {
  // Read afresh for each hash: if the name changes, a password hashes differently and no longer
  // matches the remembered hash.
  auto name = VTUserDefaults::sharedDefaults()->keychainItemName();
  return name ? orv::bytesFromString(*name) : orv::Bytes();
}

orv::SecretBytes VTUnlocker::hashData(orv::ByteView data) const {
  const orv::Bytes key = hashKeyFromStoreUUID();
  orv::SecretBytes out(kHashLength);
  if (crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.empty() ? nullptr : key.data(),
                         key.size()) != 0) {
    QN_LOG_ERROR(kModule, "crypto_generichash failed");
    return {};
  }
  return out;
}

bool VTUnlocker::mHashExists() const {
  // True says that a hash is held, not that it still counts: that depends on the "Index", which
  // isRememberedPassword compares.
  orv::LockGuard lock(mutex_);
  return mhash_.has_value();
}

void VTUnlocker::setMHash(const std::optional<orv::SecretBytes>& mhash) {
  if (!mhash) {
    orv::LockGuard lock(mutex_);
    mhash_.reset();
    mhashIndex_.reset();
    return;
  }
  // store() takes mutex_ itself, so it is called before rememberPassword locks it. With no store
  // the index is empty, and isRememberedPassword then answers false.
  auto current = store();
  rememberPassword(*mhash, current ? current->inMemoryIndexData() : std::nullopt);
}

void VTUnlocker::rememberPassword(const orv::SecretBytes& hash, std::optional<orv::Bytes> index) {
  // Both are set under one lock, so a reader cannot pair this hash with another password's index.
  orv::LockGuard lock(mutex_);
  mhash_ = hash;
  mhashIndex_ = std::move(index);
}

bool VTUnlocker::isRememberedPassword(std::string_view password) const {
  std::optional<orv::SecretBytes> hash;
  std::optional<orv::Bytes> index;
  {
    orv::LockGuard lock(mutex_);
    hash = mhash_;
    index = mhashIndex_;
  }
  if (!hash || !index) return false;
  auto current = store();
  // This comparison comes before the hashing. An "Index" that changed, or that the store cannot
  // give, makes verifyMasterPassword go on to the full check.
  if (!current || current->inMemoryIndexData() != index) return false;
  const orv::SecretBytes candidate = hashData(passwordBytes(password));
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // matched. It reads the same length from both sides, hence the size test first.
  return candidate.size() == hash->size() && sodium_memcmp(candidate.data(), hash->data(), hash->size()) == 0;
}

// ---- Automatic unlock ----

bool VTUnlocker::tryAutoUnlock() { return tryAutoUnlockBiometricsVerified(false, std::nullopt); }

bool VTUnlocker::tryAutoUnlockBiometricsVerified(bool verified,
                                                 const std::optional<orv::Bytes>& evaluatedPolicyDomainState) {
  QN_log(kModule, "tryAutoUnlockBiometricsVerified");
  auto s = settings();
  if (s->unlockRequiresTouchID()) {
    if (!biometricsAuthenticationAvailable()) {
      QN_log(kModule, "Disallow auto-unlock because biometrics auth is unavailable");
      return false;
    }
    // tryAutoUnlock passes false and so ends here when the requirement is on; with neither
    // requirement on, verified is not looked at.
    if (!verified) return false;
    orv::Value stored = s->evaluatedPolicyDomainState();
    // The domain state changes when the enrolled fingers or faces change. Once one is stored, a
    // missing or different state refuses the unlock and the stored one is kept; with none stored,
    // a given state is recorded and the unlock goes on.
    if (stored.isData()) {
      if (!evaluatedPolicyDomainState || *evaluatedPolicyDomainState != stored.data()) {
        QN_log(kModule, "evaluatedPolicyDomainState mismatch");
        return false;
      }
    } else if (evaluatedPolicyDomainState) {
      QN_log(kModule, "set evaluatedPolicyDomainState: %s", hexadecimalString(*evaluatedPolicyDomainState).c_str());
      // Without the recorded state the next biometric unlock records it again.
      (void)s->setEvaluatedPolicyDomainState(orv::Value(*evaluatedPolicyDomainState));
    }
  } else if (s->unlockRequiresWatch()) {
    if (!watchAuthenticationAvailable()) {
      QN_log(kModule, "Disallow auto-unlock because watch auth is unavailable");
      return false;
    }
    if (!verified) return false;
  }
  return tryAutoUnlockBypassTimeAndBiometricsLimitation();
}

bool VTUnlocker::tryAutoUnlockBypassTimeAndBiometricsLimitation() {
  QN_log(kModule, "tryAutoUnlockBypassTimeAndBiometricsLimitation");
  // No requirement is tested here: tryAutoUnlockBiometricsVerified does that before it calls, and
  // a direct caller skips it.
  auto key = storedMasterKey();
  if (!key) {
    QN_log(kModule, "no master key, abort");
    return false;
  }
  auto current = store();
  if (!current) return false;
  const orv::Result<void> unlocked = current->unlockWithMasterKey(*key);
  QN_log(kModule, "Auto-unlock result: success %d error %s", unlocked.ok() ? 1 : 0,
         unlocked ? "(null)" : unlocked.error().localizedDescription.c_str());
  if (unlocked) runUnlockedHandler();
  return unlocked.ok();
}

bool VTUnlocker::shouldTryBiometricsUnlock() {
  auto s = settings();
  // The stored key is asked for last, so a secret copy of it is made only when the other
  // conditions hold. The copy is dropped at once, as just its presence matters.
  return s->unlockRequiresTouchID() && biometricsAuthenticationAvailable() && s->autoUnlock() &&
         storedMasterKey().has_value();
}

bool VTUnlocker::shouldTryWatchUnlock() {
  auto s = settings();
  return s->unlockRequiresWatch() && watchAuthenticationAvailable() && s->autoUnlock() &&
         storedMasterKey().has_value();
}

// ---- Unlocking with the password or a key ----

void VTUnlocker::unlockMainStoreWithPassword(orv::SecretString password, UnlockCompletion completionHandler) {
  auto current = store();
  if (!current) {
    // Reported through the main queue like the other outcomes, so a caller on the main thread gets
    // its completion after this call has returned. The arguments are those of a wrong password.
    orv::DispatchQueue::main()->async([completionHandler] {
      if (completionHandler) completionHandler(false, std::nullopt);
    });
    return;
  }
  // Started before the store is asked to derive the key, so that the two overlap; it runs even if
  // the password proves wrong.
  startUnlockPreparation();
  // Held by the callbacks, so the unlocker lives until the outcome is handled even if its owner
  // lets go.
  auto self = shared_from_this();
  // Only the password's hash waits for the outcome; the password itself goes to the store.
  orv::SecretBytes hash = hashData(passwordBytes(password));
  current->unlockWithMasterPassword(
      std::move(password),
      [self, current, hash = std::move(hash), completionHandler](bool success, const std::optional<orv::Error>& error,
                                                                 const std::optional<orv::SecretBytes>& passwordKey) {
        // On the store's queue: the "Index" the password opened.
        std::optional<orv::Bytes> index = success ? current->inMemoryIndexData() : std::nullopt;
        // The index was read before this hop, so a password change made while the block waits is
        // not tied to the old password's hash.
        orv::DispatchQueue::main()->async([self, hash, completionHandler, success, error, passwordKey, index] {
          if (success) {
            // The unlock stands without it: the next unlock with the password stores the key again.
            if (settings()->autoUnlock() && passwordKey) (void)self->saveAutoUnlockKey(*passwordKey);
            self->rememberPassword(hash, index);
            self->runUnlockedHandler();
          }
          if (completionHandler) completionHandler(success, error);
        });
      });
}

void VTUnlocker::verifyMasterPassword(orv::SecretString password, VerifyCompletion completionHandler) {
  // Here, and when there is no store, the completion runs before this call returns, so the caller
  // must not hold a lock that the completion needs.
  if (isRememberedPassword(password)) {
    if (completionHandler) completionHandler(true);
    return;
  }
  auto current = store();
  if (!current) {
    if (completionHandler) completionHandler(false);
    return;
  }
  // The "Index" the check runs against; a change made meanwhile leaves the remembered hash unused.
  std::optional<orv::Bytes> index = current->inMemoryIndexData();
  auto self = shared_from_this();
  orv::SecretBytes hash = hashData(passwordBytes(password));
  current->verifyMasterPassword(
      std::move(password),
      [self, hash = std::move(hash), index, completionHandler](bool valid, const std::optional<orv::SecretBytes>&) {
        if (valid) self->rememberPassword(hash, index);
        if (completionHandler) completionHandler(valid);
      });
}

bool VTUnlocker::unlockMainStoreWithKey(orv::ByteView key) {
  QN_log(kModule, "unlockMainStoreWithKey");
  auto current = store();
  if (!current || !current->unlockWithMasterKey(key)) {
    QN_log(kModule, "failed");
    return false;
  }
  QN_log(kModule, "success");
  if (settings()->autoUnlock()) (void)saveAutoUnlockKey(key);  // logged; the unlock stands
  runUnlockedHandler();
  return true;
}

orv::Result<void> VTUnlocker::saveAutoUnlockKey(orv::ByteView key) {
  QN_log(kModule, "Write auto-unlock key");
  auto s = settings();
  // The settings keep their values as plain data; they seal them before they reach the disk.
  if (auto stored = s->setMasterKey(orv::Value(orv::Bytes(key.begin(), key.end()))); !stored.ok()) {
    QN_log(kModule, "The auto-unlock key was not written: %s", stored.error().localizedDescription.c_str());
    return stored;
  }
  // With this requirement on and no biometrics, tryAutoUnlockBiometricsVerified would refuse the
  // key just stored, so the requirement is turned off. The result returned is then that of this
  // second write.
  if (s->unlockRequiresTouchID() && !biometricsAuthenticationAvailable()) {
    QN_log(kModule, "Uncheck unlockRequiresTouchID since biometrics not available");
    return s->setUnlockRequiresTouchID(false);
  }
  return {};
}

orv::Result<void> VTUnlocker::deleteAutoUnlockKey() {
  QN_log(kModule, "deleteAutoUnlockKey");
  auto removed = settings()->setMasterKey(orv::Value());
  if (!removed.ok())
    QN_log(kModule, "The auto-unlock key was not removed: %s", removed.error().localizedDescription.c_str());
  return removed;
}

// ---- Locking ----

void VTUnlocker::lockStore() {
  QN_log(kModule, "lockStore");
  lock(true);
}

void VTUnlocker::softLockStore() {
  QN_log(kModule, "softLockStore");
  lock(false);
}

void VTUnlocker::lock(bool forgetAutoUnlockKey) {
  auto current = store();
  // A store that is not unlocked leaves everything as it is: no key is removed and no handler
  // runs, for lockStore too.
  if (!current || current->state() != VTStoreStateUnlocked) return;
  current->lock();
  // The vault is locked either way; a key that could not be removed is logged by deleteAutoUnlockKey.
  if (forgetAutoUnlockKey) (void)deleteAutoUnlockKey();
  runLockedHandler();
}

// ---- Biometrics and the Apple Watch ----

bool VTUnlocker::biometricsAuthenticationAvailable() {
  auto context = orv::makeLAContext();
  orv::Error error;
  bool available = context->canEvaluatePolicy(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, &error);
  // While biometrics are unavailable the name last seen stays. A type other than Face ID is
  // recorded as Touch ID.
  if (available) {
    auto& n = biometricsName();
    orv::LockGuard lock(n.mutex);
    n.name = context->biometryType() == orv::LABiometryType::FaceID ? kFaceIDName : kTouchIDName;
  }
  return available;
}

bool VTUnlocker::watchAuthenticationAvailable() {
  auto context = orv::makeLAContext();
  orv::Error error;
  bool available = context->canEvaluatePolicy(orv::LAPolicy::DeviceOwnerAuthenticationWithWatch, &error);
  QN_log(kModule, "Watch state: %d %s", available ? 1 : 0,
         available ? "(null)" : error.localizedDescription.c_str());
  return available;
}

std::string VTUnlocker::biometricsAuthenticationName() {
  // Called for its side effect of recording the name; if none was ever recorded, the fallback is
  // Touch ID.
  biometricsAuthenticationAvailable();
  auto& n = biometricsName();
  orv::LockGuard lock(n.mutex);
  return n.name.value_or(kTouchIDName);
}

// ---- Store and handlers ----

std::shared_ptr<VTStore> VTUnlocker::store() const {
  orv::LockGuard lock(mutex_);
  return store_;
}

void VTUnlocker::setStore(std::shared_ptr<VTStore> store) {
  orv::LockGuard lock(mutex_);
  store_ = std::move(store);
}

VTUnlocker::Handler VTUnlocker::storeDidUnlockedHandler() const {
  orv::LockGuard lock(mutex_);
  return storeDidUnlockedHandler_;
}

void VTUnlocker::setStoreDidUnlockedHandler(Handler handler) {
  orv::LockGuard lock(mutex_);
  storeDidUnlockedHandler_ = std::move(handler);
}

VTUnlocker::Handler VTUnlocker::storeDidLockedHandler() const {
  orv::LockGuard lock(mutex_);
  return storeDidLockedHandler_;
}

void VTUnlocker::setStoreDidLockedHandler(Handler handler) {
  orv::LockGuard lock(mutex_);
  storeDidLockedHandler_ = std::move(handler);
}

VTUnlocker::Handler VTUnlocker::unlockPreparation() const {
  orv::LockGuard lock(mutex_);
  return unlockPreparation_;
}

void VTUnlocker::startUnlockPreparation() const {
  if (Handler prepare = unlockPreparation()) orv::DispatchQueue::global()->async(std::move(prepare));
}

void VTUnlocker::setUnlockPreparation(Handler preparation) {
  orv::LockGuard lock(mutex_);
  unlockPreparation_ = std::move(preparation);
}

void VTUnlocker::runOnMainThread(const Handler& handler) {
  // The handler arrives as a copy taken under mutex_, which is free again by now, so it may call
  // the unlocker's getters and setters. Off the main thread it is queued, and an unlock or lock
  // can return before it has run.
  if (!handler) return;
  if (orv::isMainThread())
    handler();
  else
    orv::DispatchQueue::main()->async(handler);
}

void VTUnlocker::runUnlockedHandler() { runOnMainThread(storeDidUnlockedHandler()); }

void VTUnlocker::runLockedHandler() { runOnMainThread(storeDidLockedHandler()); }
