/*
 * Checks settings objects whose generated accessors keep their values in a storage provider. A
 * call on an accessor turns the property name into a storage key, by way of the class's key map or
 * its key function, and then reads or writes a boxed value under that key. The tests go in at one
 * end and look at the other: they call setters and inspect the provider, or fill the provider and
 * call getters. The provider is the default one or a wrapper around user defaults kept in a
 * temporary file. The last test sets process-wide defaults and has to clear them again.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "common/TestSupport.h"
#include "kit/QNDynamic.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// A settings class with one setting of every kind.
class Settings : public QNDynamicObject<Settings> {
 public:
  using QNDynamicObject::QNDynamicObject;
  // The arguments are the value type, the getter, whose name is also the property name, and the
  // setter. The getter variant takes the property and getter names separately, so isEnabled()
  // still stores under "enabled".
  QN_DYNAMIC_PROPERTY(bool, autoLock, setAutoLock)
  QN_DYNAMIC_PROPERTY(signed char, legacyFlag, setLegacyFlag)
  QN_DYNAMIC_PROPERTY(double, ratio, setRatio)
  QN_DYNAMIC_PROPERTY(float, scale, setScale)
  QN_DYNAMIC_PROPERTY(std::int64_t, autoLockMinutes, setAutoLockMinutes)
  QN_DYNAMIC_PROPERTY(orv::Value, policies, setPolicies)
  QN_DYNAMIC_PROPERTY(std::optional<std::string>, lastUser, setLastUser)
  QN_DYNAMIC_PROPERTY_GETTER(bool, enabled, isEnabled, setEnabled)
};

// Stored under the property name with its first letter upper-cased, as the application's settings are.
class CapitalisedSettings : public QNDynamicObject<CapitalisedSettings> {
 public:
  using QNDynamicObject::QNDynamicObject;
  QN_DYNAMIC_PROPERTY(bool, autoLock, setAutoLock)
  QN_DYNAMIC_PROPERTY(std::int64_t, syncChannel, setSyncChannel)
  QN_DYNAMIC_PROPERTY(std::optional<std::string>, keychainItemName, setKeychainItemName)

  std::string keyForPropertyName(std::string_view name) const override {
    // The view is read-only, so the change is made on a copy.
    std::string key(name);
    // An empty name has no first letter to change. The cast is needed because toupper is undefined
    // for negative char values. For example, "syncChannel" becomes "SyncChannel".
    if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return key;
  }
};

// A key map names some keys; a leaf class reaches the settings of the class between.
class Mapped : public QNDynamicObject<Mapped> {
 public:
  using QNDynamicObject::QNDynamicObject;
  QN_DYNAMIC_PROPERTY(std::int64_t, count, setCount)
  QN_DYNAMIC_PROPERTY(std::int64_t, other, setOther)
  const std::map<std::string, std::string>* keyNameMap() const override {
    // Static, so that the returned pointer stays valid after the call.
    static const std::map<std::string, std::string> map = {{"count", "c"}};
    return &map;
  }
};

// The second template argument puts Mapped in between as the base, so Leaf inherits both its
// accessors and its key map.
class Leaf : public QNDynamicObject<Leaf, Mapped> {
 public:
  using QNDynamicObject::QNDynamicObject;
  QN_DYNAMIC_PROPERTY(bool, leafFlag, setLeafFlag)
};

}  // namespace

TEST(Dynamic, EveryKindReadsAndWritesUnderItsKey) {
  Settings s;
  // This is the store the settings themselves use, so it shows what the setters wrote without
  // going through the getters.
  auto provider = s.internalStorageProvider();

  // Absent keys read as NO, 0 or nil.
  EXPECT_FALSE(s.autoLock());
  EXPECT_EQ(s.legacyFlag(), 0);
  EXPECT_EQ(s.ratio(), 0.0);
  EXPECT_EQ(s.scale(), 0.0f);
  EXPECT_EQ(s.autoLockMinutes(), 0);
  EXPECT_TRUE(s.policies().isNull());
  EXPECT_EQ(s.lastUser(), std::nullopt);
  EXPECT_FALSE(s.isEnabled());

  s.setAutoLock(true);
  s.setLegacyFlag(5);
  s.setRatio(0.25);
  s.setScale(1.5f);
  // A value too large for 32 bits would be cut off if it passed through a narrower integer on the
  // way.
  s.setAutoLockMinutes(1LL << 40);
  s.setPolicies(orv::Map{{"0", orv::Map{{"allowsAutoFill", true}}}});
  s.setLastUser(std::string("ann"));
  s.setEnabled(true);

  EXPECT_TRUE(s.autoLock());
  EXPECT_EQ(s.legacyFlag(), 1);  // a character setting holds a boolean
  EXPECT_EQ(s.ratio(), 0.25);
  EXPECT_EQ(s.scale(), 1.5f);
  EXPECT_EQ(s.autoLockMinutes(), 1LL << 40);
  EXPECT_TRUE(s.policies()["0"]["allowsAutoFill"].toBool());
  EXPECT_EQ(s.lastUser(), "ann");
  EXPECT_TRUE(s.isEnabled());

  // Numbers are stored boxed, each as a number of its kind, under the property name.
  EXPECT_EQ(provider->objectForKey("autoLock"), orv::Value(true));
  EXPECT_EQ(provider->objectForKey("legacyFlag"), orv::Value(true));
  // The type is compared rather than the value, to show that a double and a float are not boxed
  // alike.
  EXPECT_EQ(provider->objectForKey("ratio").type(), orv::Value::Type::Double);
  EXPECT_EQ(provider->objectForKey("scale").type(), orv::Value::Type::Float);
  EXPECT_EQ(provider->objectForKey("autoLockMinutes"), orv::Value(1LL << 40));
  EXPECT_EQ(provider->objectForKey("lastUser"), orv::Value("ann"));
  EXPECT_EQ(provider->objectForKey("enabled"), orv::Value(true));  // the custom getter keeps the property's key
  EXPECT_TRUE(provider->objectForKey("isEnabled").isNull());
  // Eight setters were called, so a count of eight means that no setter wrote a second key.
  EXPECT_EQ(provider->count(), 8u);

  // Storing nil removes the key.
  s.setLastUser(std::nullopt);
  s.setPolicies(orv::Value());
  EXPECT_EQ(provider->count(), 6u);
  EXPECT_TRUE(provider->objectForKey("lastUser").isNull());
  // Removal goes by property name. It leaves five of the eight entries, and the getter then reads
  // 0 as for a key never set.
  s.removeValueForProperty("autoLockMinutes");
  EXPECT_EQ(provider->count(), 5u);
  EXPECT_EQ(s.autoLockMinutes(), 0);
}

TEST(Dynamic, ValuesOfAnotherKindAreReadByTheirOwnConversion) {
  Settings s;
  auto provider = s.internalStorageProvider();
  provider->setObject("1", "autoLock");
  // The leading digits are used and the rest is ignored, so "42abc" reads as 42.
  provider->setObject("42abc", "autoLockMinutes");
  provider->setObject("2.5", "ratio");
  provider->setObject(3, "lastUser");
  EXPECT_TRUE(s.autoLock());
  EXPECT_EQ(s.autoLockMinutes(), 42);
  EXPECT_EQ(s.ratio(), 2.5);
  EXPECT_EQ(s.lastUser(), std::nullopt);  // not a string
  provider->setObject(3, "policies");
  EXPECT_EQ(s.policies(), orv::Value(3));  // an object comes back as it is
}

TEST(Dynamic, KeysFollowTheClassRules) {
  CapitalisedSettings c;
  c.setAutoLock(true);
  c.setSyncChannel(4);
  EXPECT_EQ(c.internalStorageProvider()->objectForKey("AutoLock"), orv::Value(true));
  EXPECT_EQ(c.internalStorageProvider()->objectForKey("SyncChannel"), orv::Value(4));
  // The key can be asked for without storing anything.
  EXPECT_EQ(c.storageKey("keychainItemName"), "KeychainItemName");

  Leaf leaf;
  leaf.setCount(3);  // declared by the class between, mapped by its key map
  leaf.setOther(4);
  leaf.setLeafFlag(true);
  auto provider = leaf.internalStorageProvider();
  // "count" is in the key map and becomes "c"; "other" is not and keeps its own name.
  EXPECT_EQ(provider->objectForKey("c"), orv::Value(3));
  EXPECT_EQ(provider->objectForKey("other"), orv::Value(4));
  EXPECT_EQ(provider->objectForKey("leafFlag"), orv::Value(true));
  EXPECT_EQ(leaf.count(), 3);
}

TEST(Dynamic, UserDefaultsAsProvider) {
  orv::test::TempDir dir;
  auto defaults = orv::UserDefaults::withFile((dir / "group.plist").string());
  defaults->registerDefaults(orv::Map{{"AutoLock", true}});
  CapitalisedSettings c(std::make_shared<QNUserDefaultsStorageProvider>(defaults));
  EXPECT_TRUE(c.autoLock());  // a registered default
  // False has to be stored as a value. If it removed the key, the registered true would show
  // through again.
  c.setAutoLock(false);
  c.setKeychainItemName(std::string("Orvalo"));
  EXPECT_EQ(defaults->objectForKey("AutoLock"), orv::Value(false));
  EXPECT_EQ(defaults->stringForKey("KeychainItemName"), "Orvalo");
  c.setKeychainItemName(std::nullopt);
  EXPECT_TRUE(defaults->objectForKey("KeychainItemName").isNull());
  // Only AutoLock is left, because setting the item name to nothing removed its key.
  EXPECT_EQ(c.internalStorageProvider()->count(), 1u);
  // The user defaults cannot be copied, so neither can settings on them.
  EXPECT_EQ(c.copy(), nullptr);
  EXPECT_EQ(c.equationLinesWithSeparator("\n"), std::nullopt);
}

TEST(Dynamic, CopiesAreIndependent) {
  Settings s;
  s.setAutoLockMinutes(5);
  auto copy = s.copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->autoLockMinutes(), 5);
  // Writes go to the copy first and to the original afterwards, to show that neither side sees the
  // other's changes.
  copy->setAutoLockMinutes(9);
  EXPECT_EQ(s.autoLockMinutes(), 5);
  s.setAutoLock(true);
  EXPECT_FALSE(copy->autoLock());

  Leaf leaf;
  leaf.setOther(1);
  // The declared type matters: the copy is a Leaf, not just the base class that declares the
  // property.
  std::shared_ptr<Leaf> leafCopy = leaf.mutableCopy();
  ASSERT_NE(leafCopy, nullptr);
  EXPECT_EQ(leafCopy->other(), 1);
}

TEST(Dynamic, EquationLinesAndDescription) {
  // "broken" has no "=" and is ignored. The quotes around "a=b" are removed, and the "=" inside it
  // stays part of the value.
  Settings fromLines(std::vector<std::string>{"autoLock=1", "lastUser=\"a=b\"", "ratio=0.5", "broken"});
  // The stored value is the string "1", which the getter converts on reading.
  EXPECT_TRUE(fromLines.autoLock());
  EXPECT_EQ(fromLines.lastUser(), "a=b");
  EXPECT_EQ(fromLines.ratio(), 0.5);
  EXPECT_EQ(fromLines.internalStorageProvider()->objectForKey("autoLock"), orv::Value("1"));  // values stay strings
  EXPECT_EQ(fromLines.equationLinesWithSeparator("\n"), "autoLock=1\nlastUser=a=b\nratio=0.5");
  EXPECT_EQ(fromLines.description(), "{\n    autoLock = 1\n    lastUser = a=b\n    ratio = 0.5\n}");
}

TEST(Dynamic, QNUserDefaultsForwardsNamesToTheDefaults) {
  orv::test::TempDir dir;
  auto defaults = orv::UserDefaults::withFile((dir / "standard.plist").string());
  // Installed before the shared object is asked for, so the test works on its own file.
  QNUserDefaults::setUnderlyingDefaults(defaults);
  auto shared = QNUserDefaults::sharedDefault();
  EXPECT_EQ(shared, QNUserDefaults::sharedDefault());
  // The setter form loses "set" and the colon, the getter form gets an upper-case first letter,
  // and both end as "LastName". That is why a value written through one is found through the
  // other.
  EXPECT_EQ(QNUserDefaults::userDefaultKeyForSelectorName("setLastName:"), "LastName");
  EXPECT_EQ(QNUserDefaults::userDefaultKeyForSelectorName("lastName"), "LastName");

  shared->setObjectForSelectorName("setLastName:", "Smith");
  EXPECT_EQ(defaults->objectForKey("LastName"), orv::Value("Smith"));
  EXPECT_EQ(shared->objectForSelectorName("lastName"), orv::Value("Smith"));
  shared->setObjectForSelectorName("setLastName:", orv::Value());
  EXPECT_TRUE(defaults->objectForKey("LastName").isNull());
  EXPECT_TRUE(shared->objectForSelectorName("lastName").isNull());
  // The underlying defaults are shared state that would outlast this test, so they are cleared.
  QNUserDefaults::setUnderlyingDefaults(nullptr);
}
