// The application's settings object: every property stored under its name with the first letter
// upper-cased in the app group's suite, the eight switches registered as YES, everything else 0, NO or nil
// until set, and nil removing the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/VTUserDefaults.h"

using namespace orv;

namespace {

// One property: its name, the key expected on disk, how it reads through its getter (boxed), how it is
// set to a sample value and to nil (or back to 0/NO), what the sample reads as, and whether start-up
// registers it as YES.
struct PropertyCase {
  std::string name;
  std::string key;
  bool registeredYes;
  std::function<Value(VTUserDefaults&)> get;
  std::function<void(VTUserDefaults&)> setSample;
  std::function<void(VTUserDefaults&)> clear;
  Value sample;
};

Value boxed(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

#define INT_CASE(name, setter, key, sample)                                                                  \
  PropertyCase {                                                                                             \
    #name, key, false, [](VTUserDefaults& d) { return Value(static_cast<long long>(d.name())); },            \
        [](VTUserDefaults& d) { d.setter(sample); }, [](VTUserDefaults& d) { d.removeValueForProperty(#name); }, \
        Value(static_cast<long long>(sample))                                                                \
  }
#define BOOL_CASE(name, setter, key, registered)                                                              \
  PropertyCase {                                                                                              \
    #name, key, registered, [](VTUserDefaults& d) { return Value(d.name()); },                                \
        [](VTUserDefaults& d) { d.setter(!(registered)); },                                                   \
        [](VTUserDefaults& d) { d.removeValueForProperty(#name); }, Value(!(registered))                      \
  }
#define OBJECT_CASE(name, setter, key, sample)                                                            \
  PropertyCase {                                                                                          \
    #name, key, false, [](VTUserDefaults& d) { return d.name(); }, [=](VTUserDefaults& d) { d.setter(sample); }, \
        [](VTUserDefaults& d) { d.setter(Value()); }, sample                                             \
  }
#define STRING_CASE(name, setter, key, sample)                                                                   \
  PropertyCase {                                                                                                 \
    #name, key, false, [](VTUserDefaults& d) { return boxed(d.name()); },                                       \
        [](VTUserDefaults& d) { d.setter(std::string(sample)); }, [](VTUserDefaults& d) { d.setter(std::nullopt); }, \
        Value(sample)                                                                                            \
  }

std::vector<PropertyCase> allProperties() {
  const Value sortMap(Map{{"2", Value(3)}, {"8", Value(1)}});
  const Value domains(Array{Value("example.com"), Value("*.bank.example")});
  const Value apps(Array{Value("/usr/share/applications/firefox.desktop")});
  const Value generator(Map{{"length", Value(24)}, {"symbols", Value(true)}});
  const Value date(Date{1700000000, 0});
  return {
      INT_CASE(syncChannel, setSyncChannel, "SyncChannel", 4),
      INT_CASE(dockIconMode, setDockIconMode, "DockIconMode", 2),
      INT_CASE(otpFillingMode, setOtpFillingMode, "OtpFillingMode", 1),
      OBJECT_CASE(sortOptionMap, setSortOptionMap, "SortOptionMap", sortMap),
      BOOL_CASE(autoBackup, setAutoBackup, "AutoBackup", true),
      OBJECT_CASE(autoSaveExpectionDomainList, setAutoSaveExpectionDomainList, "AutoSaveExpectionDomainList", domains),
      OBJECT_CASE(appAutoFillExpectionList, setAppAutoFillExpectionList, "AppAutoFillExpectionList", apps),
      BOOL_CASE(fillSystemAppsAppleID, setFillSystemAppsAppleID, "FillSystemAppsAppleID", true),
      BOOL_CASE(fillThirdPartyApps, setFillThirdPartyApps, "FillThirdPartyApps", true),
      BOOL_CASE(setupCompleted, setSetupCompleted, "SetupCompleted", false),
      BOOL_CASE(includeBetaBuilds, setIncludeBetaBuilds, "IncludeBetaBuilds", false),
      BOOL_CASE(automaticallyUpdate, setAutomaticallyUpdate, "AutomaticallyUpdate", true),
      BOOL_CASE(browserAutoFillNotification, setBrowserAutoFillNotification, "BrowserAutoFillNotification", true),
      BOOL_CASE(browserSaveLogin, setBrowserSaveLogin, "BrowserSaveLogin", true),
      BOOL_CASE(browserAutoSubmit, setBrowserAutoSubmit, "BrowserAutoSubmit", true),
      BOOL_CASE(autoSearchForGlobalShortcut, setAutoSearchForGlobalShortcut, "AutoSearchForGlobalShortcut", true),
      BOOL_CASE(disableMasterPasswordReminder, setDisableMasterPasswordReminder, "DisableMasterPasswordReminder", false),
      OBJECT_CASE(passwordGenerator, setPasswordGenerator, "PasswordGenerator", generator),
      STRING_CASE(keychainItemName, setKeychainItemName, "KeychainItemName", "1A2B3C4D"),
      STRING_CASE(dropboxToken, setDropboxToken, "DropboxToken", "token"),
      OBJECT_CASE(lastTimeInputMasterPassword, setLastTimeInputMasterPassword, "LastTimeInputMasterPassword", date),
      STRING_CASE(mainWindowFrame, setMainWindowFrame, "MainWindowFrame", "{{10, 20}, {800, 600}}"),
      BOOL_CASE(useFirstLetterAsDefaultIcon, setUseFirstLetterAsDefaultIcon, "UseFirstLetterAsDefaultIcon", false),
      BOOL_CASE(disableCrashReporter, setDisableCrashReporter, "DisableCrashReporter", false),
      BOOL_CASE(suppressSSHIntegrationMessage, setSuppressSSHIntegrationMessage, "SuppressSSHIntegrationMessage", false),
  };
}

// What an unset property reads as: YES for the registered switches, else 0, NO or nil of its kind.
Value unsetReading(const PropertyCase& c) {
  if (c.registeredYes) return Value(true);
  if (c.sample.isBool()) return Value(false);
  if (c.sample.isInteger()) return Value(0LL);
  return Value();
}

// The suite as the next start of the program sees it: read again from its file.
Map suiteOnDisk() {
  UserDefaults::resetSharedInstances();
  return UserDefaults::suite(paths::kAppGroupIdentifier)->dictionaryRepresentation();
}

// A fresh start: shared objects dropped, the suite file removed, the registered defaults of start-up in place.
class UserDefaultsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VTUserDefaults::resetSharedDefaultsForTesting();
    UserDefaults::resetSharedInstances();
    std::filesystem::remove(UserDefaults::suite(paths::kAppGroupIdentifier)->filePath());
    UserDefaults::resetSharedInstances();
    UserDefaults::suite(paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
  }
  void TearDown() override {
    VTUserDefaults::resetSharedDefaultsForTesting();
    UserDefaults::resetSharedInstances();
  }
};

TEST_F(UserDefaultsSettingsTest, KeyIsThePropertyNameWithItsFirstLetterUpperCased) {
  EXPECT_EQ(VTUserDefaults::classKeyForPropertyName("syncChannel"), "SyncChannel");
  EXPECT_EQ(VTUserDefaults::classKeyForPropertyName("x"), "X");
  EXPECT_EQ(VTUserDefaults::classKeyForPropertyName("Already"), "Already");
  EXPECT_EQ(VTUserDefaults::classKeyForPropertyName(""), "");
  // The settings base asks the instance form, which gives the same key.
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->keyForPropertyName("fillSystemAppsAppleID"), "FillSystemAppsAppleID");
}

TEST_F(UserDefaultsSettingsTest, RegisteredDefaultsAreTheEightSwitchesAsYes) {
  EXPECT_EQ(VTUserDefaults::registeredDefaults(),
            (Map{{"AutoBackup", Value(true)},
                 {"AutomaticallyUpdate", Value(true)},
                 {"BrowserSaveLogin", Value(true)},
                 {"BrowserAutoSubmit", Value(true)},
                 {"BrowserAutoFillNotification", Value(true)},
                 {"FillSystemAppsAppleID", Value(true)},
                 {"AutoSearchForGlobalShortcut", Value(true)},
                 {"FillThirdPartyApps", Value(true)}}));
}

TEST_F(UserDefaultsSettingsTest, EveryPropertyReadsItsDefaultThenStoresUnderItsKeyInTheAppGroupSuite) {
  const auto cases = allProperties();
  std::set<std::string> registered;
  for (const auto& c : cases)
    if (c.registeredYes) registered.insert(c.name);
  EXPECT_EQ(registered, std::set<std::string>(VTUserDefaults::switchesRegisteredAsYes().begin(),
                                              VTUserDefaults::switchesRegisteredAsYes().end()));

  auto defaults = VTUserDefaults::sharedDefaults();
  // A fresh suite: registered switches YES, everything else 0, NO or nil, and nothing stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, VTUserDefaults::classKeyForPropertyName(c.name));
    EXPECT_EQ(c.get(*defaults), unsetReading(c));
  }
  EXPECT_TRUE(suiteOnDisk().empty());

  for (const auto& c : cases) c.setSample(*VTUserDefaults::sharedDefaults());

  // Every value sits under its key in the suite's file, and nowhere else.
  Map onDisk = suiteOnDisk();
  EXPECT_EQ(onDisk.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onDisk.get(c.key), c.sample);
  }

  // A restarted program reads them back through its settings object.
  VTUserDefaults::resetSharedDefaultsForTesting();
  UserDefaults::resetSharedInstances();
  defaults = VTUserDefaults::sharedDefaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(*defaults), c.sample);
  }

  // nil (or removal) takes each key out of the file again; the registered switches read YES once more.
  UserDefaults::suite(paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
  for (const auto& c : cases) c.clear(*defaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(*defaults), unsetReading(c));
  }
  EXPECT_TRUE(suiteOnDisk().empty());
}

TEST_F(UserDefaultsSettingsTest, SettingASwitchOffStoresNoAndNilRemovesTheKey) {
  auto defaults = VTUserDefaults::sharedDefaults();
  defaults->setAutoBackup(false);
  EXPECT_FALSE(defaults->autoBackup());
  EXPECT_EQ(suiteOnDisk().get("AutoBackup"), Value(false));

  defaults->setMainWindowFrame(std::string("{{0, 0}, {640, 480}}"));
  EXPECT_EQ(suiteOnDisk().get("MainWindowFrame"), Value("{{0, 0}, {640, 480}}"));
  defaults->setMainWindowFrame(std::nullopt);
  EXPECT_FALSE(suiteOnDisk().contains("MainWindowFrame"));
  EXPECT_EQ(defaults->mainWindowFrame(), std::nullopt);
}

TEST_F(UserDefaultsSettingsTest, SharedDefaultsIsOneObjectOverTheAppGroupSuite) {
  auto first = VTUserDefaults::sharedDefaults();
  EXPECT_EQ(first, VTUserDefaults::sharedDefaults());
  auto* provider = dynamic_cast<QNUserDefaultsStorageProvider*>(first->internalStorageProvider().get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->userDefaults(), UserDefaults::suite(paths::kAppGroupIdentifier));
  EXPECT_EQ(provider->userDefaults()->filePath(), paths::preferences() + "/" + paths::kAppGroupIdentifier + ".plist");

  // A value written through the suite directly (as the preferences' bindings do) reads through the object.
  UserDefaults::suite(paths::kAppGroupIdentifier)->setInteger("DockIconMode", 3);
  EXPECT_EQ(first->dockIconMode(), 3);
}

}  // namespace
