// The unlock service against a real store: unlocking with the master password, with the stored key and
// after a (double's) biometric check; the Touch ID and Apple Watch rules; lockStore forgetting and
// softLockStore keeping the key; the handlers on the main thread; and the in-memory password check,
// which accepts the current password and refuses the old one after a change.
//
// Argon2id is slow under the sanitizers, so only the cases about passwords derive keys; the rest use
// vaults made with a ready key.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"
#include "platform/biometrics/LocalAuthentication.h"
#include "platform/biometrics/LocalAuthenticationDouble.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// A bound on waiting for background work (key derivation under the sanitizers), not a speed requirement.
constexpr auto kWaitBound = std::chrono::minutes(5);

bool waitOnMainLoop(const std::function<bool()>& done) { return MainRunLoop::runUntil(done, kWaitBound); }

// Collects the unlock service's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    QN_setLogAction([this](QNLogLevel, const std::string& module, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (module == "VTUnlocker") lines_.push_back(message);
    });
  }
  ~LogCapture() { QN_setLogAction(nullptr); }
  bool contains(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the handlers saw.
struct HandlerLog {
  std::atomic<int> unlocked{0};
  std::atomic<int> locked{0};
  std::atomic<int> offMainThread{0};
};

void restartSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  UserDefaults::resetSharedInstances();
}

// A fresh device (in-memory keychain, no biometrics) with a locked vault made with a ready key, held by
// the shared unlock service with recording handlers.
class UnlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VTUnlocker::resetSharedInstanceForTesting();
    restartSettings();
    fs::remove_all(paths::appGroupContainer());
    fs::remove(UserDefaults::suite(paths::kAppGroupIdentifier)->filePath());
    restartSettings();
    VTKeychain::setKeychain(std::make_shared<InMemoryKeychain>());
    LocalAuthenticationDouble::uninstall();
  }

  void TearDown() override {
    VTUnlocker::resetSharedInstanceForTesting();
    LocalAuthenticationDouble::uninstall();
    VTKeychain::setKeychain(nullptr);
    restartSettings();
  }

  // A new locked vault made with the key and salt, held by a new unlock service.
  void makeVault(const vault_test::TestKey& key) {
    store_ = vault_test::createVault((dir_ / "Main.orvalodb").string(), key);
    store_->lock();
    connectUnlocker();
  }

  void connectUnlocker() {
    unlocker_ = VTUnlocker::sharedInstance();
    unlocker_->setStore(store_);
    auto log = handlers_;
    unlocker_->setStoreDidUnlockedHandler([log] {
      if (!isMainThread()) ++log->offMainThread;
      ++log->unlocked;
    });
    unlocker_->setStoreDidLockedHandler([log] {
      if (!isMainThread()) ++log->offMainThread;
      ++log->locked;
    });
  }

  std::shared_ptr<VTSensitiveSettings> settings() { return VTSensitiveSettings::sharedSettings(); }
  bool unlocked() { return store_->state() == VTStoreStateUnlocked; }

  test::TempDir dir_;
  vault_test::TestKey key_;
  std::shared_ptr<VTStore> store_;
  std::shared_ptr<VTUnlocker> unlocker_;
  std::shared_ptr<HandlerLog> handlers_ = std::make_shared<HandlerLog>();
};

// The outcome of an asynchronous call, filled in by its completion.
struct Outcome {
  std::atomic<bool> done{false};
  std::atomic<bool> value{false};
  std::atomic<bool> onMainThread{false};
  std::optional<Error> error;
  int handlerCountAtCompletion = -1;
};

TEST_F(UnlockerTest, UnlocksWithTheMasterPasswordAndRemembersIt) {
  const std::string password = "correct horse battery staple";
  vault_test::TestKey key;
  const auto derived = *VTStore::textPasswordToData(password, key.salt);
  key.key.assign(derived.begin(), derived.end());
  makeVault(key);
  settings()->setAutoUnlock(true).value();
  // The preparation runs beside each password's derivation, off the main thread, whatever the outcome.
  std::atomic<int> preparations{0}, preparationsOnMain{0};
  unlocker_->setUnlockPreparation([&] {
    ++preparations;
    if (isMainThread()) ++preparationsOnMain;
  });

  // A wrong password: NO without an error, on the main thread; nothing changes.
  Outcome wrong;
  unlocker_->unlockMainStoreWithPassword("Tr0ub4dor&3", [&](bool success, const std::optional<Error>& error) {
    wrong.onMainThread = isMainThread();
    wrong.value = success;
    wrong.error = error;
    wrong.done = true;
  });
  ASSERT_TRUE(waitOnMainLoop([&] { return wrong.done.load(); }));
  EXPECT_FALSE(wrong.value);
  EXPECT_FALSE(wrong.error);
  EXPECT_TRUE(wrong.onMainThread);
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(handlers_->unlocked, 0);
  EXPECT_FALSE(unlocker_->mHashExists());
  EXPECT_TRUE(settings()->masterKey().isNull());

  // The right one: the key is kept for automatic unlock and the handler runs, both before the completion,
  // all on the main thread.
  Outcome right;
  unlocker_->unlockMainStoreWithPassword(password, [&](bool success, const std::optional<Error>& error) {
    right.onMainThread = isMainThread();
    right.value = success;
    right.error = error;
    right.handlerCountAtCompletion = handlers_->unlocked;
    right.done = true;
  });
  ASSERT_TRUE(waitOnMainLoop([&] { return right.done.load(); }));
  EXPECT_TRUE(right.value);
  EXPECT_FALSE(right.error);
  EXPECT_TRUE(right.onMainThread);
  EXPECT_EQ(right.handlerCountAtCompletion, 1);
  EXPECT_EQ(handlers_->offMainThread, 0);
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(settings()->masterKey(), Value(key.key));
  EXPECT_TRUE(unlocker_->mHashExists());
  ASSERT_TRUE(waitOnMainLoop([&] { return preparations.load() == 2; }));
  EXPECT_EQ(preparationsOnMain.load(), 0);
  unlocker_->setUnlockPreparation(nullptr);

  // The same password checks from memory: YES before the call returns, without the store.
  bool answered = false, valid = false;
  unlocker_->verifyMasterPassword(password, [&](bool v) {
    answered = true;
    valid = v;
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(valid);
  // Locks do not clear it.
  unlocker_->softLockStore();
  answered = false;
  unlocker_->verifyMasterPassword(password, [&](bool v) { answered = v; });
  EXPECT_TRUE(answered);
}

TEST_F(UnlockerTest, AfterAPasswordChangeTheOldPasswordNoLongerVerifies) {
  makeVault(key_);
  ASSERT_TRUE(unlocker_->unlockMainStoreWithKey(key_.key));
  // The password that opened the vault, as a password unlock would have remembered it.
  unlocker_->setMHash(unlocker_->hashData(bytesFromString("old password")));
  bool answered = false;
  unlocker_->verifyMasterPassword("old password", [&](bool v) { answered = v; });
  ASSERT_TRUE(answered);

  const Bytes newSalt = securityRandomDataWithLength(16);
  const auto newKey = VTStore::textPasswordToData("new password", newSalt);
  ASSERT_TRUE(newKey);
  ASSERT_TRUE(store_->changeMasterPasswordWithKey(*newKey, newSalt));

  // The remembered hash belongs to the old "Index": the old password goes to the store, which refuses it.
  auto verify = [&](const std::string& password, bool* immediate) {
    auto outcome = std::make_shared<Outcome>();
    unlocker_->verifyMasterPassword(password, [outcome](bool v) {
      outcome->value = v;
      outcome->done = true;
    });
    *immediate = outcome->done;
    EXPECT_TRUE(waitOnMainLoop([&] { return outcome->done.load(); }));
    return outcome->value.load();
  };
  bool immediate = true;
  EXPECT_FALSE(verify("old password", &immediate));
  EXPECT_FALSE(immediate);
  EXPECT_TRUE(verify("new password", &immediate));
  EXPECT_FALSE(immediate);
  // The new password is remembered from now on.
  EXPECT_TRUE(verify("new password", &immediate));
  EXPECT_TRUE(immediate);
}

TEST_F(UnlockerTest, HashIsKeyedBlake2bUnderTheKeychainItemName) {
  VTUserDefaults::sharedDefaults()->setKeychainItemName(std::string("1A2B3C4D"));
  const Bytes data = bytesFromString("pässword");
  Bytes expected(32);
  const std::string key = "1A2B3C4D";
  ASSERT_EQ(crypto_generichash(expected.data(), expected.size(), data.data(), data.size(),
                               reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            0);
  auto unlocker = VTUnlocker::sharedInstance();
  EXPECT_EQ(unlocker->hashKeyFromStoreUUID(), bytesFromString(key));
  EXPECT_EQ(unlocker->hashData(data), expected);
  VTUserDefaults::sharedDefaults()->setKeychainItemName(std::string("FFFF0000"));
  EXPECT_NE(unlocker->hashData(data), expected);
  EXPECT_EQ(unlocker->hashData(data).size(), 32u);
}

TEST_F(UnlockerTest, AutoUnlockWithTheStoredKeyAndTheTwoLocks) {
  makeVault(key_);
  LogCapture log;

  // Without automatic unlock a key unlock stores nothing; a wrong key unlocks nothing.
  EXPECT_FALSE(unlocker_->unlockMainStoreWithKey(securityRandomDataWithLength(32)));
  EXPECT_EQ(handlers_->unlocked, 0);
  EXPECT_TRUE(unlocker_->unlockMainStoreWithKey(key_.key));
  EXPECT_EQ(handlers_->unlocked, 1);
  EXPECT_TRUE(settings()->masterKey().isNull());
  EXPECT_FALSE(unlocker_->mHashExists());
  unlocker_->lockStore();
  EXPECT_EQ(handlers_->locked, 1);
  EXPECT_FALSE(unlocker_->tryAutoUnlock());
  EXPECT_TRUE(log.contains("no master key, abort"));

  settings()->setAutoUnlock(true).value();
  EXPECT_TRUE(unlocker_->unlockMainStoreWithKey(key_.key));
  EXPECT_EQ(settings()->masterKey(), Value(key_.key));

  // The idle lock keeps the key: automatic unlock works again, also after a restart.
  unlocker_->softLockStore();
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(handlers_->locked, 2);
  EXPECT_TRUE(unlocker_->tryAutoUnlock());
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(handlers_->unlocked, 3);
  unlocker_->softLockStore();
  restartSettings();
  VTUnlocker::resetSharedInstanceForTesting();
  connectUnlocker();
  EXPECT_EQ(settings()->masterKey(), Value(key_.key));
  EXPECT_TRUE(unlocker_->tryAutoUnlock());
  EXPECT_TRUE(unlocked());

  // The Lock command forgets it.
  unlocker_->lockStore();
  EXPECT_FALSE(unlocked());
  EXPECT_TRUE(settings()->masterKey().isNull());
  EXPECT_FALSE(unlocker_->tryAutoUnlock());
  EXPECT_FALSE(unlocked());

  // Locking a locked store does nothing.
  const int lockedBefore = handlers_->locked;
  unlocker_->lockStore();
  unlocker_->softLockStore();
  EXPECT_EQ(handlers_->locked, lockedBefore);
  EXPECT_EQ(handlers_->offMainThread, 0);
}

TEST_F(UnlockerTest, HandlersRunOnTheMainThreadWhenTheCallComesFromElsewhere) {
  makeVault(key_);
  settings()->setAutoUnlock(true).value();
  auto onWorker = [](const std::function<void()>& work) { std::thread(work).join(); };

  bool result = false;
  onWorker([&] { result = unlocker_->unlockMainStoreWithKey(key_.key); });
  EXPECT_TRUE(result);
  ASSERT_TRUE(waitOnMainLoop([&] { return handlers_->unlocked == 1; }));

  onWorker([&] { unlocker_->softLockStore(); });
  ASSERT_TRUE(waitOnMainLoop([&] { return handlers_->locked == 1; }));
  onWorker([&] { result = unlocker_->tryAutoUnlock(); });
  EXPECT_TRUE(result);
  ASSERT_TRUE(waitOnMainLoop([&] { return handlers_->unlocked == 2; }));
  onWorker([&] { unlocker_->lockStore(); });
  ASSERT_TRUE(waitOnMainLoop([&] { return handlers_->locked == 2; }));
  EXPECT_TRUE(settings()->masterKey().isNull());
  EXPECT_EQ(handlers_->offMainThread, 0);
}

TEST_F(UnlockerTest, WithoutBiometricsTheRequirementsFallBackToThePassword) {
  // This system has neither biometrics nor an Apple Watch.
  EXPECT_FALSE(VTUnlocker::sharedInstance()->biometricsAuthenticationAvailable());
  EXPECT_FALSE(VTUnlocker::sharedInstance()->watchAuthenticationAvailable());
  EXPECT_EQ(VTUnlocker::sharedInstance()->biometricsAuthenticationName(), "Touch ID");

  makeVault(key_);
  settings()->setAutoUnlock(true).value();
  settings()->setMasterKey(Value(key_.key)).value();
  for (bool touch : {true, false}) {
    settings()->setUnlockRequiresTouchID(touch).value();
    settings()->setUnlockRequiresWatch(!touch).value();
    EXPECT_FALSE(unlocker_->shouldTryBiometricsUnlock());
    EXPECT_FALSE(unlocker_->shouldTryWatchUnlock());
    EXPECT_FALSE(unlocker_->tryAutoUnlock());
    EXPECT_FALSE(unlocker_->tryAutoUnlockBiometricsVerified(true, bytesFromString("state")));
    EXPECT_FALSE(unlocked());
  }
  // Storing a key on such a machine drops the Touch ID requirement.
  settings()->setUnlockRequiresTouchID(true).value();
  unlocker_->saveAutoUnlockKey(key_.key).value();
  EXPECT_FALSE(settings()->unlockRequiresTouchID());
}

TEST_F(UnlockerTest, TouchIDAndAppleWatchRequirements) {
  makeVault(key_);
  settings()->setAutoUnlock(true).value();
  settings()->setMasterKey(Value(key_.key)).value();
  auto la = LocalAuthenticationDouble::create();
  la->install();

  struct Case {
    bool touchRequired, watchRequired, touchAvailable, watchAvailable, verified, unlocks;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, false, true},
      {true, false, true, false, false, false},
      {true, false, true, false, true, true},
      {true, false, false, false, true, false},
      {false, true, false, true, false, false},
      {false, true, false, true, true, true},
      {false, true, false, false, true, false},
      {true, true, true, false, true, true},   // only the Touch ID rule applies
      {true, true, false, true, true, false},  // likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "touch " << c.touchRequired << " watch " << c.watchRequired << " avail "
                                      << c.touchAvailable << c.watchAvailable << " verified " << c.verified);
    unlocker_->softLockStore();
    settings()->setUnlockRequiresTouchID(c.touchRequired).value();
    settings()->setUnlockRequiresWatch(c.watchRequired).value();
    la->setAvailable(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, c.touchAvailable);
    la->setAvailable(LAPolicy::DeviceOwnerAuthenticationWithWatch, c.watchAvailable);
    EXPECT_EQ(unlocker_->shouldTryBiometricsUnlock(), c.touchRequired && c.touchAvailable);
    EXPECT_EQ(unlocker_->shouldTryWatchUnlock(), c.watchRequired && c.watchAvailable);
    EXPECT_EQ(unlocker_->tryAutoUnlockBiometricsVerified(c.verified, std::nullopt), c.unlocks);
    EXPECT_EQ(unlocked(), c.unlocks);
  }
  // No stored key, nothing to offer.
  unlocker_->deleteAutoUnlockKey().value();
  settings()->setUnlockRequiresTouchID(true).value();
  la->setAvailable(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
  EXPECT_FALSE(unlocker_->shouldTryBiometricsUnlock());

  la->setBiometryType(LABiometryType::FaceID);
  EXPECT_EQ(unlocker_->biometricsAuthenticationName(), "Face ID");
}

// The unlock view's part: evaluate the biometrics policy on a new context, then hand the answer and the
// domain state the context saw to the unlock service (on the main thread).
bool unlockThroughBiometrics(VTUnlocker& unlocker) {
  auto context = makeLAContext();
  Error error;
  if (!context->canEvaluatePolicy(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, &error)) return false;
  std::atomic<bool> done{false}, verified{false};
  context->evaluatePolicy(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, "unlock Orvalo",
                          [&](bool success, std::optional<Error>) {
                            verified = success;
                            done = true;
                          });
  EXPECT_TRUE(waitOnMainLoop([&] { return done.load(); }));
  return unlocker.tryAutoUnlockBiometricsVerified(verified, context->evaluatedPolicyDomainState());
}

TEST_F(UnlockerTest, BiometricUnlockKeepsToTheEnrolmentItFirstSaw) {
  makeVault(key_);
  auto la = LocalAuthenticationDouble::create();
  la->setAvailable(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
  la->setDomainState(bytesFromString("fingers A"));
  la->install();
  settings()->setAutoUnlock(true).value();
  settings()->setUnlockRequiresTouchID(true).value();
  ASSERT_TRUE(unlocker_->unlockMainStoreWithKey(key_.key));
  EXPECT_TRUE(settings()->unlockRequiresTouchID());  // biometrics available: the requirement stays
  unlocker_->softLockStore();
  EXPECT_TRUE(unlocker_->shouldTryBiometricsUnlock());
  LogCapture log;

  // The first verified unlock records the domain state.
  EXPECT_TRUE(unlockThroughBiometrics(*unlocker_));
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(settings()->evaluatedPolicyDomainState(), Value(bytesFromString("fingers A")));
  EXPECT_TRUE(log.contains("set evaluatedPolicyDomainState: " + hexadecimalString(bytesFromString("fingers A"))));
  unlocker_->softLockStore();

  // Enrolled fingers changed: refused, the stored state stays.
  la->setDomainState(bytesFromString("fingers B"));
  EXPECT_FALSE(unlockThroughBiometrics(*unlocker_));
  EXPECT_FALSE(unlocked());
  EXPECT_TRUE(log.contains("evaluatedPolicyDomainState mismatch"));
  EXPECT_EQ(settings()->evaluatedPolicyDomainState(), Value(bytesFromString("fingers A")));
  EXPECT_FALSE(unlocker_->tryAutoUnlockBiometricsVerified(true, std::nullopt));

  // The same enrolment again unlocks.
  la->setDomainState(bytesFromString("fingers A"));
  EXPECT_TRUE(unlockThroughBiometrics(*unlocker_));
  EXPECT_TRUE(unlocked());
  unlocker_->softLockStore();

  // A failed, cancelled or password-preferring check unlocks nothing.
  for (auto outcome : {LocalAuthenticationDouble::Outcome::Failure, LocalAuthenticationDouble::Outcome::UserCancel,
                       LocalAuthenticationDouble::Outcome::UserFallback}) {
    la->setOutcome(outcome);
    EXPECT_FALSE(unlockThroughBiometrics(*unlocker_));
    EXPECT_FALSE(unlocked());
  }
  EXPECT_EQ(handlers_->offMainThread, 0);
}

}  // namespace
