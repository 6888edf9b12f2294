// The sensitive settings: the sealed "SensitiveSettings" file, its key in one keychain item, what survives
// a restart, the reset when the key is really gone or the file does not open, and a keychain that cannot
// be used leaving everything as it was. Mostly against the in-memory keychain; one case runs against a
// private gnome-keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "platform/KeyringTestSupport.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUserDefaults.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    QN_setLogAction([this](QNLogLevel, const std::string& module, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(module + ": " + message);
    });
  }
  ~LogCapture() { QN_setLogAction(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A keychain whose reads fail while everything else works.
class FailingReads final : public Keychain {
 public:
  FailingReads(std::shared_ptr<Keychain> inner, KeychainStatus status) : inner_(std::move(inner)), status_(status) {}
  KeychainReadReply read(const KeychainQuery&) override {
    KeychainReadReply reply;
    reply.status = status_;
    return reply;
  }
  KeychainCountReply count(const KeychainQuery& q) override { return inner_->count(q); }
  KeychainReply write(const KeychainQuery& q, KeychainAccessibility a, ByteView v) override {
    return inner_->write(q, a, v);
  }
  KeychainReply remove(const KeychainQuery& q) override { return inner_->remove(q); }
  KeychainReply updateAccessibility(const KeychainQuery& q, KeychainAccessibility to) override {
    return inner_->updateAccessibility(q, to);
  }

 private:
  std::shared_ptr<Keychain> inner_;
  KeychainStatus status_;
};

std::string settingsPath() { return VTSensitiveSettingsStorageProvider::localPath(); }

std::optional<Bytes> fileBytes() { return readFile(settingsPath()); }

// Every shared object dropped, as when the program starts again.
void restart() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  UserDefaults::resetSharedInstances();
}

std::optional<std::string> keychainItemName() { return VTUserDefaults::sharedDefaults()->keychainItemName(); }

// A fresh device with the in-memory keychain installed.
class SensitiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restart();
    fs::remove_all(paths::appGroupContainer());
    fs::remove(UserDefaults::suite(paths::kAppGroupIdentifier)->filePath());
    restart();
    keychain_ = std::make_shared<InMemoryKeychain>();
    VTKeychain::setKeychain(keychain_);
  }
  void TearDown() override {
    VTKeychain::setKeychain(nullptr);
    restart();
  }

  // The key the keychain holds under the current name.
  orv::SecretBytes storedKey() {
    auto name = keychainItemName();
    EXPECT_TRUE(name);
    auto key = VTKeychain::dataWithIdentifier(VTSensitiveSettingsKeychainIdentifier(name.value_or("")));
    EXPECT_TRUE(key);
    return key.value_or(orv::SecretBytes());
  }

  // The file opened as the format says: secretbox under the keychain's key with the all-zero nonce, then
  // a MessagePack map.
  Map openedFile() {
    auto sealed = fileBytes();
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    auto plain = secretboxOpenWithKey(*sealed, storedKey(), Bytes(24, 0));
    EXPECT_TRUE(plain);
    if (!plain) return {};
    auto value = QNMessagePackDecode(*plain);
    EXPECT_TRUE(value && value->isMap());
    return value ? value->map() : Map();
  }

  std::shared_ptr<InMemoryKeychain> keychain_;
};

// Sets one value of every setting.
void fillEverySetting(VTSensitiveSettings& s, const Bytes& masterKey, const Value& extensionKeys) {
  s.setUnlockRequiresTouchID(true).value();
  s.setAutoUnlock(true).value();
  s.setMasterKey(Value(masterKey)).value();
  s.setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, false), 1).value();
  s.setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, true), -1).value();
  s.setExtensionKeys(extensionKeys).value();
  s.setUnlockRequiresWatch(true).value();
  s.setAutoLockMinutes(15).value();
  s.setEvaluatedPolicyDomainState(Value(bytesFromString("domain-state-1"))).value();
}

// What the bridge keeps per paired extension: opaque to the settings, returned exactly as given.
Value sampleExtensionKeys() {
  Map chrome{{"key", Value(Bytes(32, 0xA5))},
             {"name", Value("Chrome on this desktop")},
             {"pairedAt", Value(Date{1700000123, 456000000})},
             {"origins", Value(Array{Value("chrome-extension://abc"), Value(7LL), Value(false)})}};
  Map firefox{{"key", Value(Bytes(32, 0x11))}, {"version", Value(3LL)}, {"ratio", Value(0.25)}};
  return Value(Map{{"client-chrome-1", Value(chrome)}, {"client-firefox-2", Value(firefox)}});
}

TEST_F(SensitiveSettingsTest, FirstLaunchMakesANewKeyAndNameButNoFile) {
  auto settings = VTSensitiveSettings::sharedSettings();
  EXPECT_TRUE(settings->isLoaded());
  EXPECT_FALSE(settings->loadError());
  EXPECT_TRUE(settings->justInitialized());

  auto name = keychainItemName();
  ASSERT_TRUE(name);
  ASSERT_EQ(name->size(), 8u);
  for (char c : *name) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *name;

  const std::string identifier = "Orvalo Encryption Key (" + *name + ")";
  EXPECT_EQ(VTSensitiveSettingsKeychainIdentifier(*name), identifier);
  auto items = keychain_->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, "Orvalo");
  EXPECT_EQ(items[0].label, identifier);
  EXPECT_EQ(items[0].account, identifier);
  EXPECT_EQ(items[0].accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(items[0].value.size(), 32u);

  // Empty settings, and no file until the first change.
  EXPECT_FALSE(settings->autoUnlock());
  EXPECT_FALSE(settings->unlockRequiresTouchID());
  EXPECT_FALSE(settings->unlockRequiresWatch());
  EXPECT_EQ(settings->autoLockMinutes(), 0);
  EXPECT_TRUE(settings->masterKey().isNull());
  EXPECT_TRUE(settings->securityPolicy().isNull());
  EXPECT_TRUE(settings->extensionKeys().isNull());
  EXPECT_TRUE(settings->evaluatedPolicyDomainState().isNull());
  EXPECT_EQ(settings->provider()->count(), 0u);
  EXPECT_FALSE(fs::exists(settingsPath()));
  EXPECT_EQ(settingsPath(), paths::appGroupContainer() + "/Data/SensitiveSettings");

  // The first change writes the file, 0600, and ends justInitialized.
  settings->setAutoLockMinutes(5).value();
  EXPECT_FALSE(settings->justInitialized());
  struct stat st {};
  ASSERT_EQ(stat(settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(openedFile(), (Map{{"autoLockMinutes", Value(5LL)}}));
}

TEST_F(SensitiveSettingsTest, EverySettingIsSealedIntoTheFileAndSurvivesARestart) {
  const Bytes masterKey = securityRandomDataWithLength(32);
  const Value extensionKeys = sampleExtensionKeys();
  fillEverySetting(*VTSensitiveSettings::sharedSettings(), masterKey, extensionKeys);
  const std::string name = keychainItemName().value_or("");

  // The file holds exactly the settings under their property names, sealed with the keychain's key and the
  // all-zero nonce.
  const Map expected{
      {"unlockRequiresTouchID", Value(true)},
      {"autoUnlock", Value(true)},
      {"masterKey", Value(masterKey)},
      {"securityPolicy",
       Value(Map{{"1", Value(VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, false).dictionary())},
                 {"-1", Value(VTItemSecurityPolicy(true, VTVerificationMethod::none, true).dictionary())}})},
      {"extensionKeys", extensionKeys},
      {"unlockRequiresWatch", Value(true)},
      {"autoLockMinutes", Value(15LL)},
      {"evaluatedPolicyDomainState", Value(bytesFromString("domain-state-1"))},
  };
  EXPECT_EQ(openedFile(), expected);
  // Sealed means no secret shows in the bytes on disk.
  auto sealed = fileBytes().value_or(Bytes());
  EXPECT_FALSE(QN_containsSubdata(sealed, masterKey));
  EXPECT_FALSE(QN_containsSubdata(sealed, Bytes(32, 0xA5)));

  restart();
  auto settings = VTSensitiveSettings::sharedSettings();
  EXPECT_TRUE(settings->isLoaded());
  EXPECT_FALSE(settings->justInitialized());
  EXPECT_EQ(keychainItemName(), name);
  EXPECT_EQ(keychain_->items().size(), 1u);  // the same key found again, no new one
  EXPECT_TRUE(settings->unlockRequiresTouchID());
  EXPECT_TRUE(settings->autoUnlock());
  EXPECT_EQ(settings->masterKey(), Value(masterKey));
  EXPECT_EQ(settings->securityPolicyForLevel(1), VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, false));
  EXPECT_EQ(settings->securityPolicyForLevel(-1), VTItemSecurityPolicy(true, VTVerificationMethod::none, true));
  EXPECT_EQ(settings->securityPolicyForLevel(0), VTSensitiveSettings::unavailablePolicy());
  EXPECT_EQ(settings->extensionKeys(), extensionKeys);
  EXPECT_TRUE(settings->unlockRequiresWatch());
  EXPECT_EQ(settings->autoLockMinutes(), 15);
  EXPECT_EQ(settings->evaluatedPolicyDomainState(), Value(bytesFromString("domain-state-1")));

  // nil takes a setting out of the file.
  settings->setMasterKey(Value()).value();
  settings->setExtensionKeys(Value()).value();
  Map now = openedFile();
  EXPECT_FALSE(now.contains("masterKey"));
  EXPECT_FALSE(now.contains("extensionKeys"));
  EXPECT_EQ(now.size(), expected.size() - 2);
}

// A write that does not reach the disk is refused to its caller, and the settings keep reading what the
// file holds (so a window shows the stored value again, and a restart finds the same).
TEST_F(SensitiveSettingsTest, AFailedWriteReachesTheCallerAndKeepsTheStoredValue) {
  auto settings = VTSensitiveSettings::sharedSettings();
  const Bytes masterKey(32, 9);
  settings->setAutoUnlock(true).value();
  settings->setMasterKey(Value(masterKey)).value();
  settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 1).value();
  const auto fileBefore = fileBytes();
  ASSERT_TRUE(fileBefore);

  // A folder in the file's place: the atomic rename over it fails, whoever runs the test.
  fs::rename(settingsPath(), settingsPath() + ".aside");
  fs::create_directories(settingsPath() + "/in-the-way");

  struct Case {
    const char* what;
    std::function<Result<void>()> write;
    std::function<bool()> unchanged;
  };
  const std::vector<Case> cases = {
      {"auto unlock off", [&] { return settings->setAutoUnlock(false); }, [&] { return settings->autoUnlock(); }},
      {"key removed", [&] { return settings->setMasterKey(Value()); },
       [&] { return settings->masterKey() == Value(masterKey); }},
      {"a level's policy",
       [&] {
         return settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, true), 1);
       },
       [&] {
         return settings->securityPolicyForLevel(1) == VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
       }},
      {"a new entry", [&] { return settings->setAutoLockMinutes(5); },
       [&] { return settings->autoLockMinutes() == 0 && settings->description().find("autoLockMinutes") == std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = c.write();
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().localizedDescription.empty());
    EXPECT_TRUE(c.unchanged());
  }

  fs::remove_all(settingsPath());
  fs::rename(settingsPath() + ".aside", settingsPath());
  EXPECT_EQ(fileBytes(), fileBefore);
  restart();
  settings = VTSensitiveSettings::sharedSettings();
  EXPECT_TRUE(settings->autoUnlock());
  EXPECT_EQ(settings->masterKey(), Value(masterKey));
  // Writing works again once the file can be replaced.
  EXPECT_TRUE(settings->setAutoUnlock(false).ok());
  EXPECT_FALSE(settings->autoUnlock());
}

TEST_F(SensitiveSettingsTest, SecurityPoliciesByLevel) {
  auto settings = VTSensitiveSettings::sharedSettings();
  // A level without a stored policy fails closed: no automatic fill, the master password, nothing revealed.
  EXPECT_EQ(VTSensitiveSettings::unavailablePolicy(),
            VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false));
  for (int level : {1, 0, -1}) EXPECT_EQ(settings->securityPolicyForLevel(level), VTSensitiveSettings::unavailablePolicy());

  settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::watch, false), -1).value();
  EXPECT_EQ(settings->securityPolicy(),
            Value(Map{{"-1", Value(VTItemSecurityPolicy(true, VTVerificationMethod::watch, false).dictionary())}}));
  // Storing another level keeps the first.
  settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();
  EXPECT_EQ(settings->securityPolicyForLevel(-1), VTItemSecurityPolicy(true, VTVerificationMethod::watch, false));
  EXPECT_EQ(settings->securityPolicyForLevel(1),
            VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false));
  // Replacing a level replaces only that one.
  settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, true), 1).value();
  EXPECT_EQ(settings->securityPolicyForLevel(1), VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, true));
  EXPECT_EQ(settings->securityPolicy().map().size(), 2u);
}

TEST_F(SensitiveSettingsTest, DefaultPoliciesAreWrittenWhenNoneExistAndNeverOverwritten) {
  struct Case {
    bool biometrics;
    VTVerificationMethod highVerification;
  };
  for (const Case c :
       {Case{true, VTVerificationMethod::biometrics}, Case{false, VTVerificationMethod::masterPassword}}) {
    SCOPED_TRACE(c.biometrics);
    SetUp();
    LogCapture log;
    auto settings = VTSensitiveSettings::sharedSettings();
    settings->initSecurityPolicyIfNeeded(c.biometrics).value();
    EXPECT_TRUE(log.contains("Init security policy"));
    EXPECT_EQ(settings->securityPolicy().map().keys(), (std::vector<std::string>{"1", "0", "-1"}));
    EXPECT_EQ(settings->securityPolicyForLevel(1), VTItemSecurityPolicy(false, c.highVerification, false));
    EXPECT_EQ(settings->securityPolicyForLevel(0), VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
    EXPECT_EQ(settings->securityPolicyForLevel(-1), VTItemSecurityPolicy(true, VTVerificationMethod::none, true));

    // A later start finds them in the file and leaves them (and a user's change) alone.
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 1).value();
    restart();
    settings = VTSensitiveSettings::sharedSettings();
    settings->initSecurityPolicyIfNeeded(!c.biometrics).value();
    EXPECT_EQ(settings->securityPolicyForLevel(1), VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
    EXPECT_EQ(settings->securityPolicyForLevel(0), VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
    TearDown();
  }
}

// The key is really gone, or the file cannot be opened with it: the settings start over under a new key
// and name; the old file stays until the first change replaces it.
TEST_F(SensitiveSettingsTest, AMissingKeyOrAFileThatDoesNotOpenStartsOver) {
  struct Case {
    const char* what;
    std::function<void(InMemoryKeychain&, const std::string& identifier)> damage;
  };
  const std::vector<Case> cases = {
      {"keychain item deleted",
       [](InMemoryKeychain& k, const std::string& id) { k.remove(VTKeychain::baseQueryWithIdentifier(id)); }},
      {"file copied from another computer",
       [](InMemoryKeychain&, const std::string&) {
         auto other = secretboxWithKey(*QNMessagePackEncode(Value(Map{{"autoUnlock", Value(true)}})),
                                       securityRandomDataWithLength(32));
         ASSERT_TRUE(writeFileAtomically(settingsPath(), *other));
       }},
      {"file shorter than the tag",
       [](InMemoryKeychain&, const std::string&) { ASSERT_TRUE(writeFileAtomically(settingsPath(), Bytes(10, 1))); }},
      {"file holding no map",
       [](InMemoryKeychain& k, const std::string& id) {
         auto key = VTKeychain::dataWithIdentifier(id);
         ASSERT_TRUE(key);
         ASSERT_TRUE(writeFileAtomically(settingsPath(), *secretboxWithKey(*QNMessagePackEncode(Value(3)), *key)));
       }},
      {"file removed", [](InMemoryKeychain&, const std::string&) { fs::remove(settingsPath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    VTSensitiveSettings::sharedSettings()->setAutoUnlock(true).value();
    VTSensitiveSettings::sharedSettings()->setMasterKey(Value(Bytes(32, 7))).value();
    const std::string oldName = keychainItemName().value_or("");
    c.damage(*keychain_, VTSensitiveSettingsKeychainIdentifier(oldName));
    const auto fileBefore = fileBytes();

    restart();
    auto settings = VTSensitiveSettings::sharedSettings();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_FALSE(settings->loadError());
    EXPECT_TRUE(settings->justInitialized());
    EXPECT_FALSE(settings->autoUnlock());
    EXPECT_TRUE(settings->masterKey().isNull());
    const std::string newName = keychainItemName().value_or("");
    EXPECT_NE(newName, oldName);
    EXPECT_TRUE(VTKeychain::dataWithIdentifier(VTSensitiveSettingsKeychainIdentifier(newName)));
    EXPECT_EQ(fileBytes(), fileBefore);  // untouched until the first change

    settings->setAutoLockMinutes(3).value();
    EXPECT_EQ(openedFile(), (Map{{"autoLockMinutes", Value(3LL)}}));
    TearDown();
  }
}

// The keychain cannot be asked (no service, a locked keyring, an error): nothing is reset, nothing is
// written, the reason is reported, and a later load once the keychain answers again finds everything.
TEST_F(SensitiveSettingsTest, AKeychainThatCannotBeUsedLeavesTheFileAndNameAlone) {
  struct Case {
    KeychainStatus failure;
    bool readsOnly;  // the keychain fails to read the key but would take a new one
  };
  for (const Case c : {Case{KeychainStatus::Unavailable, false}, Case{KeychainStatus::Locked, false},
                       Case{KeychainStatus::Failed, false}, Case{KeychainStatus::Failed, true},
                       Case{KeychainStatus::Locked, true}}) {
    const KeychainStatus failure = c.failure;
    SCOPED_TRACE(std::to_string(static_cast<int>(failure)) + (c.readsOnly ? " reads only" : ""));
    SetUp();
    const Bytes masterKey = securityRandomDataWithLength(32);
    fillEverySetting(*VTSensitiveSettings::sharedSettings(), masterKey, sampleExtensionKeys());
    const std::string name = keychainItemName().value_or("");
    const auto fileBefore = fileBytes();
    const auto itemsBefore = keychain_->items();
    ASSERT_TRUE(fileBefore);

    if (c.readsOnly)
      VTKeychain::setKeychain(std::make_shared<FailingReads>(keychain_, failure));
    else
      keychain_->setFailure(failure);
    restart();
    auto settings = VTSensitiveSettings::sharedSettings();
    EXPECT_FALSE(settings->isLoaded());
    EXPECT_FALSE(settings->justInitialized());
    auto error = settings->loadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kKeychainErrorDomain);
    EXPECT_EQ(error->code, static_cast<long>(failure));
    // Nothing readable, and changes are refused rather than sealed under some other key.
    EXPECT_FALSE(settings->autoUnlock());
    EXPECT_TRUE(settings->masterKey().isNull());
    // The refusal reaches the caller with the keychain's error.
    auto refused = settings->setAutoUnlock(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), *error);
    EXPECT_FALSE(settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, true), 1).ok());
    EXPECT_TRUE(settings->initSecurityPolicyIfNeeded(false).ok());  // nothing to do while not loaded
    // Without the policies every level asks for the master password (fail closed).
    for (int level : {1, 0, -1})
      EXPECT_EQ(settings->securityPolicyForLevel(level),
                VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false))
          << level;
    EXPECT_EQ(fileBytes(), fileBefore);
    EXPECT_EQ(keychainItemName(), name);
    keychain_->setFailure(std::nullopt);
    VTKeychain::setKeychain(keychain_);
    EXPECT_EQ(keychain_->items(), itemsBefore);

    // The keychain answers again: the same settings come back.
    settings->forceReload();
    EXPECT_TRUE(settings->isLoaded());
    EXPECT_FALSE(settings->loadError());
    EXPECT_FALSE(settings->justInitialized());
    EXPECT_EQ(settings->masterKey(), Value(masterKey));
    EXPECT_EQ(settings->securityPolicyForLevel(1),
              VTItemSecurityPolicy(false, VTVerificationMethod::biometrics, false));
    EXPECT_EQ(settings->extensionKeys(), sampleExtensionKeys());
    TearDown();
  }
}

TEST_F(SensitiveSettingsTest, AKeychainThatRefusesTheNewKeyKeepsTheSettingsUnloaded) {
  // A first launch whose keychain cannot store the new key: no name is recorded and nothing is written,
  // since a file sealed with that key could never be opened again.
  keychain_->setFailure(KeychainStatus::Unavailable);
  auto settings = VTSensitiveSettings::sharedSettings();
  EXPECT_FALSE(settings->isLoaded());
  ASSERT_TRUE(settings->loadError());
  EXPECT_EQ(settings->loadError()->code, static_cast<long>(KeychainStatus::Unavailable));
  EXPECT_FALSE(keychainItemName());
  EXPECT_FALSE(settings->setAutoLockMinutes(10).ok());
  EXPECT_FALSE(fs::exists(settingsPath()));

  keychain_->setFailure(std::nullopt);
  settings->forceReload();
  EXPECT_TRUE(settings->isLoaded());
  EXPECT_TRUE(settings->justInitialized());
  EXPECT_TRUE(keychainItemName());
  settings->setAutoLockMinutes(10).value();
  EXPECT_EQ(openedFile(), (Map{{"autoLockMinutes", Value(10LL)}}));
}

TEST_F(SensitiveSettingsTest, SecretsNeverReachTheLogOrTheDescription) {
  LogCapture log;
  const Bytes masterKey = securityRandomDataWithLength(32);
  fillEverySetting(*VTSensitiveSettings::sharedSettings(), masterKey, sampleExtensionKeys());
  restart();
  auto settings = VTSensitiveSettings::sharedSettings();
  const Bytes fileKey = [&] {
    auto k = storedKey();
    return Bytes(k.begin(), k.end());
  }();
  const std::string description = settings->description();
  EXPECT_NE(description.find("masterKey"), std::string::npos);

  std::vector<std::string> texts = log.lines();
  texts.push_back(description);
  ASSERT_TRUE(log.contains("Write SensitiveSettings"));
  ASSERT_TRUE(log.contains("Request encryption key in the login keychain: Orvalo Encryption Key ("));
  for (const Bytes& secret : {masterKey, fileKey, Bytes(32, 0xA5)}) {
    for (const std::string& form : {stringFromBytes(secret), hexadecimalString(secret), base64Encode(secret)}) {
      for (const auto& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << text;
    }
  }
  // Nor do they land in the app's folders in the clear.
  for (const auto& entry : fs::recursive_directory_iterator(paths::dataHome())) {
    if (!entry.is_regular_file()) continue;
    auto bytes = readFile(entry.path().string()).value_or(Bytes());
    for (const Bytes& secret : {masterKey, fileKey}) {
      EXPECT_FALSE(QN_containsSubdata(bytes, secret)) << entry.path();
      EXPECT_FALSE(QN_containsSubdata(bytes, bytesFromString(base64Encode(secret)))) << entry.path();
      EXPECT_FALSE(QN_containsSubdata(bytes, bytesFromString(hexadecimalString(secret)))) << entry.path();
    }
  }
}

TEST_F(SensitiveSettingsTest, ProviderEnumeratesACopyAndProbesTheDataFolder) {
  auto settings = VTSensitiveSettings::sharedSettings();
  settings->provider()->setObject(Value(std::string("one")), "first");
  settings->provider()->setObject(Value(std::string("two")), "second");
  std::map<std::string, Value> seen;
  settings->provider()->enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const Value& value, bool& stop) {
    seen.emplace(key, value);
    settings->provider()->setObject(Value(), key);  // the block may change the settings meanwhile
    stop = seen.size() == 2;
  });
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["first"], Value(std::string("one")));
  EXPECT_EQ(seen["second"], Value(std::string("two")));
  EXPECT_TRUE(settings->provider()->objectForKey("first").isNull());
  EXPECT_FALSE(VTSensitiveSettingsStorageProvider::isDataLocked());
  // The probe leaves nothing behind.
  for (const auto& entry : fs::directory_iterator(paths::dataHome())) EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(SensitiveSettingsTest, UnwritableDataEndsTheProgramInsteadOfReplacingTheSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string blocker = (dir / "not-a-folder").string();
  ASSERT_TRUE(writeFileAtomically(blocker, Bytes{'x'}));
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", blocker.c_str(), 1);
        VTSensitiveSettings settings;
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- against a private gnome-keyring ----

class SensitiveSettingsSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!test::PrivateSessionBus::shared(&whyNot)) GTEST_SKIP() << "no session bus: " << whyNot;
    VTKeychain::setKeychain(nullptr);
    restart();
    fs::remove_all(paths::appGroupContainer());
    fs::remove(UserDefaults::suite(paths::kAppGroupIdentifier)->filePath());
    restart();
    keyring_.emplace(dataHome_.path());
    std::string error;
    ASSERT_TRUE(keyring_->start("", &error)) << error;
  }
  void TearDown() override { restart(); }

  test::TempDir dataHome_;
  std::optional<test::PrivateKeyring> keyring_;
};

TEST_F(SensitiveSettingsSecretServiceTest, KeyFoundAgainAfterRestartAndAnUnusableKeyringChangesNothing) {
  const Bytes masterKey = securityRandomDataWithLength(32);
  auto settings = VTSensitiveSettings::sharedSettings();
  ASSERT_TRUE(settings->isLoaded()) << settings->loadError()->localizedDescription;
  EXPECT_TRUE(settings->justInitialized());
  settings->setAutoUnlock(true).value();
  settings->setMasterKey(Value(masterKey)).value();
  settings->setAutoLockMinutes(30).value();
  settings->initSecurityPolicyIfNeeded(false).value();
  EXPECT_EQ(settings->securityPolicyForLevel(0), VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
  const std::string name = keychainItemName().value_or("");
  const std::string identifier = VTSensitiveSettingsKeychainIdentifier(name);
  EXPECT_EQ(VTKeychain::keychain()->count(VTKeychain::baseQueryWithIdentifier(identifier)).count, 1u);

  // A restart finds the key in the keyring again.
  restart();
  settings = VTSensitiveSettings::sharedSettings();
  ASSERT_TRUE(settings->isLoaded());
  EXPECT_FALSE(settings->justInitialized());
  EXPECT_EQ(settings->masterKey(), Value(masterKey));
  EXPECT_EQ(settings->autoLockMinutes(), 30);
  const auto fileBefore = fileBytes();
  ASSERT_TRUE(fileBefore);

  struct Outage {
    const char* what;
    std::function<void()> begin;
    KeychainStatus status;
  };
  const std::vector<Outage> outages = {
      {"no Secret Service on the bus", [this] { keyring_->stop(); }, KeychainStatus::Unavailable},
      {"keyring locked",
       [this] {
         std::string error;
         ASSERT_TRUE(keyring_->start("wrong password", &error)) << error;
       },
       KeychainStatus::Locked},
  };
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.what);
    outage.begin();
    restart();
    settings = VTSensitiveSettings::sharedSettings();
    EXPECT_FALSE(settings->isLoaded());
    ASSERT_TRUE(settings->loadError());
    EXPECT_EQ(settings->loadError()->code, static_cast<long>(outage.status));
    EXPECT_FALSE(settings->setAutoUnlock(false).ok());
    EXPECT_FALSE(settings->setMasterKey(Value()).ok());
    EXPECT_EQ(fileBytes(), fileBefore);
    EXPECT_EQ(keychainItemName(), name);
    // The policies are out of reach: every level fails closed to the master password.
    for (int level : {1, 0, -1})
      EXPECT_EQ(settings->securityPolicyForLevel(level), VTSensitiveSettings::unavailablePolicy()) << level;
  }

  std::string error;
  ASSERT_TRUE(keyring_->start("", &error)) << error;
  restart();
  settings = VTSensitiveSettings::sharedSettings();
  ASSERT_TRUE(settings->isLoaded());
  EXPECT_EQ(settings->masterKey(), Value(masterKey));
  EXPECT_EQ(settings->securityPolicyForLevel(0), VTItemSecurityPolicy(true, VTVerificationMethod::none, false));
  EXPECT_EQ(VTKeychain::keychain()->count(VTKeychain::baseQueryWithIdentifier(std::nullopt)).count, 1u);
}

}  // namespace
