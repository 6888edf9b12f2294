#pragma once
// The one place where the main vault is unlocked, checked and locked: with the master password, with the
// stored password key (automatic unlock, possibly behind a Touch ID or Apple Watch check) or with a key the
// caller holds. It keeps a keyed hash of the last accepted master password in memory so that re-checking
// the same password needs no slow key derivation, and it locks the store with or without forgetting the
// automatic-unlock key.
//
// The vault manager sets the store and the two handlers. The handlers always run on the main thread: at
// once when the unlock or lock happened there, else queued on the main queue.
//
// The remembered password hash is tied to the vault's "Index" as it was when the password was accepted. A
// master-password change rewrites "Index", so after a change (or when another vault is set as the store)
// the remembered hash no longer counts and the next check goes to the store: the old password is refused.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/ThreadAnnotations.h"

class VTStore;

class VTUnlocker : public std::enable_shared_from_this<VTUnlocker> {
 public:
  using Handler = std::function<void()>;
  using UnlockCompletion = std::function<void(bool success, const std::optional<orv::Error>& error)>;
  using VerifyCompletion = std::function<void(bool valid)>;

  // The one unlock service of the process.
  static std::shared_ptr<VTUnlocker> sharedInstance();
  // Drops the shared service (tests simulating a restart).
  static void resetSharedInstanceForTesting();

  // Keyed BLAKE2b (32 bytes) of the data under hashKeyFromStoreUUID().
  orv::SecretBytes hashData(orv::ByteView data) const;
  // The UTF-8 bytes of VTUserDefaults.keychainItemName (empty when none).
  orv::Bytes hashKeyFromStoreUUID() const;

  // tryAutoUnlockBiometricsVerified(false, nullopt). Start-up calls it.
  bool tryAutoUnlock();
  // Unlocks with the stored key without testing any requirement.
  bool tryAutoUnlockBypassTimeAndBiometricsLimitation();
  // After the caller's own biometric or Apple Watch check (verified) with the domain state it reported:
  // applies the Touch ID requirement (tested first; with both on only it applies), else the Apple Watch
  // requirement, then unlocks with the stored key.
  bool tryAutoUnlockBiometricsVerified(bool verified, const std::optional<orv::Bytes>& evaluatedPolicyDomainState);
  // Whether the unlock view should offer that method.
  bool shouldTryBiometricsUnlock();
  bool shouldTryWatchUnlock();

  // The store derives the key on a background queue; the completion runs on the main queue. A wrong
  // password gives (false, nullopt). On success the automatic-unlock key is stored when that option is on,
  // the password is remembered and the unlocked handler runs, before the completion.
  void unlockMainStoreWithPassword(orv::SecretString password, UnlockCompletion completionHandler);
  // YES at once, on the caller's thread, for the remembered password (while the vault's "Index" is
  // unchanged); otherwise the store checks it in full and the completion runs on a background queue.
  void verifyMasterPassword(orv::SecretString password, VerifyCompletion completionHandler);
  // Unlocks with a 32-byte password key, synchronously; stores it for automatic unlock when that option is
  // on and runs the unlocked handler.
  bool unlockMainStoreWithKey(orv::ByteView key);

  // Stores (removes) the key for automatic unlock and answers whether the secret settings were written;
  // after a failure the stored key is as it was.
  orv::Result<void> saveAutoUnlockKey(orv::ByteView key);
  orv::Result<void> deleteAutoUnlockKey();
  // The Lock command: locks an unlocked store and forgets the automatic-unlock key.
  void lockStore();
  // The idle lock: locks an unlocked store and keeps the automatic-unlock key.
  void softLockStore();

  bool biometricsAuthenticationAvailable();
  bool watchAuthenticationAvailable();
  // "Touch ID" or "Face ID".
  std::string biometricsAuthenticationName();

  bool mHashExists() const;
  // Remembers a password hash (or forgets it, with nullopt) for the store's current "Index".
  void setMHash(const std::optional<orv::SecretBytes>& mhash);

  std::shared_ptr<VTStore> store() const;
  void setStore(std::shared_ptr<VTStore> store);
  Handler storeDidUnlockedHandler() const;
  void setStoreDidUnlockedHandler(Handler handler);
  Handler storeDidLockedHandler() const;
  void setStoreDidLockedHandler(Handler handler);
  // Work that readies what the unlocked windows first need and keeps it (data loaded once per process): it
  // runs on the global queue as a password unlock starts, beside the key derivation, so that the windows
  // find it ready instead of loading it on the main thread after the unlock. None by default.
  Handler unlockPreparation() const;
  void setUnlockPreparation(Handler preparation);
  // Starts that work on the global queue, if any: every password unlock of a vault window (the main vault's
  // or a backup's) calls it as its key derivation starts.
  void startUnlockPreparation() const;

  VTUnlocker() = default;
  VTUnlocker(const VTUnlocker&) = delete;
  VTUnlocker& operator=(const VTUnlocker&) = delete;

 private:
  // Runs the handler on the main thread (at once when already there).
  static void runOnMainThread(const Handler& handler);
  void runUnlockedHandler();
  void runLockedHandler();
  void lock(bool forgetAutoUnlockKey);
  // Remembers the hash together with the "Index" it belongs to.
  void rememberPassword(const orv::SecretBytes& hash, std::optional<orv::Bytes> index);
  bool isRememberedPassword(std::string_view password) const;

  mutable orv::Mutex mutex_;
  // keyed hash of the password: as good as the password to a guesser
  std::optional<orv::SecretBytes> mhash_ GUARDED_BY(mutex_);
  std::optional<orv::Bytes> mhashIndex_ GUARDED_BY(mutex_);  // the store's "Index" when mhash_ was set
  std::shared_ptr<VTStore> store_ GUARDED_BY(mutex_);
  Handler storeDidUnlockedHandler_ GUARDED_BY(mutex_);
  Handler storeDidLockedHandler_ GUARDED_BY(mutex_);
  Handler unlockPreparation_ GUARDED_BY(mutex_);
};
