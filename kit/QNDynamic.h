#pragma once
// The settings base. A settings class derives from QNDynamicObject<Self> and declares each setting in one
// line; the base turns every access into a read or write of one key in a storage provider:
//
//   class MySettings : public QNDynamicObject<MySettings> {
//    public:
//     using QNDynamicObject::QNDynamicObject;
//     QN_DYNAMIC_PROPERTY(bool, autoLock, setAutoLock)
//     QN_DYNAMIC_PROPERTY(std::int64_t, autoLockMinutes, setAutoLockMinutes)
//     QN_DYNAMIC_PROPERTY(std::optional<std::string>, lastUser, setLastUser)
//     QN_DYNAMIC_PROPERTY_GETTER(bool, enabled, isEnabled, setEnabled)  // a custom getter name
//   };
//
// Kinds (the setting's C++ type): bool and signed char (stored as a boolean number), double, float,
// std::int64_t (stored as numbers of their kind), and objects: orv::Value as it is, std::optional<std::string>
// as a string. Storing a null value (or an empty optional) removes the key; reading an absent key gives
// false, 0 or null. A stored value of another kind is read by its own conversion (a string "1" read as a
// boolean is true). Any other type stops the build ("Unknown Property Type").
//
// The key of a setting is keyForPropertyName(its name): the keyNameMap entry when there is one, else the
// name itself; a class may override either. The key is worked out once per class and kept.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/QNOrderedDictionary.h"
#include "kit/QNUtilities.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/ThreadAnnotations.h"

// ---- Storage providers ----

class QNDynamicStorageProvider {
 public:
  using EnumerationBlock = std::function<void(const std::string& key, const orv::Value& value, bool& stop)>;
  virtual ~QNDynamicStorageProvider() = default;

  // The value under the key, or null.
  virtual orv::Value objectForKey(const std::string& key) const = 0;
  // A null value removes the key.
  virtual void setObject(const orv::Value& value, const std::string& key) = 0;
  virtual std::size_t count() const = 0;
  virtual void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const = 0;
  // An independent provider with the same content, or empty when the provider cannot be copied.
  virtual std::shared_ptr<QNDynamicStorageProvider> mutableCopy() const { return nullptr; }
  virtual std::optional<orv::Map> dictionaryRepresentation() const { return std::nullopt; }
  // "key=value" lines joined by the separator, for providers that have a line form.
  virtual std::optional<std::string> equationLinesWithSeparator(std::string_view separator) const {
    return std::nullopt;
  }
  virtual std::string description() const;
};

// The default provider: an insertion-ordered dictionary, safe to use from several threads.
class QNOrderedDictionaryStorageProvider : public QNDynamicStorageProvider {
 public:
  QNOrderedDictionaryStorageProvider() = default;
  explicit QNOrderedDictionaryStorageProvider(QNMutableOrderedDictionary<> dictionary);

  orv::Value objectForKey(const std::string& key) const override;
  void setObject(const orv::Value& value, const std::string& key) override;
  std::size_t count() const override;
  void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const override;
  std::shared_ptr<QNDynamicStorageProvider> mutableCopy() const override;
  std::optional<orv::Map> dictionaryRepresentation() const override;
  std::optional<std::string> equationLinesWithSeparator(std::string_view separator) const override;
  std::string description() const override;

  void importEquationLines(const std::vector<std::string>& lines);
  // A snapshot of the contents.
  QNMutableOrderedDictionary<> dictionary() const;

 private:
  mutable orv::Mutex mutex_;
  QNMutableOrderedDictionary<> dictionary_ GUARDED_BY(mutex_);
};

// A user-defaults suite as a provider: reads see registered defaults too; it cannot be copied.
class QNUserDefaultsStorageProvider : public QNDynamicStorageProvider {
 public:
  explicit QNUserDefaultsStorageProvider(std::shared_ptr<orv::UserDefaults> defaults);

  orv::Value objectForKey(const std::string& key) const override;
  void setObject(const orv::Value& value, const std::string& key) override;
  std::size_t count() const override;
  void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const override;
  std::optional<orv::Map> dictionaryRepresentation() const override;

  const std::shared_ptr<orv::UserDefaults>& userDefaults() const { return defaults_; }

 private:
  std::shared_ptr<orv::UserDefaults> defaults_;
};

// ---- The settings base ----

namespace qn_detail {
template <typename T>
inline constexpr bool isDynamicInteger =
    std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8 && !std::is_same_v<T, bool>;
template <typename T>
inline constexpr bool isDynamicKind =
    std::is_same_v<T, bool> || std::is_same_v<T, signed char> || std::is_same_v<T, double> ||
    std::is_same_v<T, float> || isDynamicInteger<T> || std::is_same_v<T, orv::Value> ||
    std::is_same_v<T, std::optional<std::string>>;
}  // namespace qn_detail

class QNDynamic {
 public:
  // A new empty ordered-dictionary provider.
  QNDynamic();
  explicit QNDynamic(std::shared_ptr<QNDynamicStorageProvider> provider);
  // A new ordered-dictionary provider filled from "key=value" lines (values stay strings).
  explicit QNDynamic(const std::vector<std::string>& equationLines);
  virtual ~QNDynamic();

  const std::shared_ptr<QNDynamicStorageProvider>& internalStorageProvider() const { return provider_; }
  std::optional<std::string> equationLinesWithSeparator(std::string_view separator) const;
  std::string description() const;
  // Removes the stored value of the property (by its property name).
  void removeValueForProperty(std::string_view propertyName);

  // Property name → key overrides; none here.
  virtual const std::map<std::string, std::string>* keyNameMap() const { return nullptr; }
  // The key a property is stored under: the keyNameMap entry, else the name.
  virtual std::string keyForPropertyName(std::string_view propertyName) const;
  // keyForPropertyName, worked out once per class and kept.
  std::string storageKey(std::string_view propertyName) const;

  // The typed accessors behind the declarations.
  template <typename T>
  T dynamicGet(std::string_view propertyName) const {
    static_assert(qn_detail::isDynamicKind<T>, "Unknown Property Type");
    const orv::Value v = provider_->objectForKey(storageKey(propertyName));
    if constexpr (std::is_same_v<T, bool>) {
      return QNValueBoolValue(v);
    } else if constexpr (std::is_same_v<T, signed char>) {
      return static_cast<signed char>(QNValueBoolValue(v) ? 1 : 0);
    } else if constexpr (std::is_same_v<T, double>) {
      return QNValueDoubleValue(v);
    } else if constexpr (std::is_same_v<T, float>) {
      return QNValueFloatValue(v);
    } else if constexpr (qn_detail::isDynamicInteger<T>) {
      return static_cast<T>(QNValueIntegerValue(v));
    } else if constexpr (std::is_same_v<T, orv::Value>) {
      return v;
    } else {
      return v.stringValue();
    }
  }
  template <typename T>
  void dynamicSet(std::string_view propertyName, const T& value) {
    provider_->setObject(dynamicValue(value), storageKey(propertyName));
  }
  // The stored form of a setting's value (null for an empty optional).
  template <typename T>
  static orv::Value dynamicValue(const T& value) {
    static_assert(qn_detail::isDynamicKind<T>, "Unknown Property Type");
    orv::Value boxed;
    if constexpr (std::is_same_v<T, bool>) {
      boxed = orv::Value(value);
    } else if constexpr (std::is_same_v<T, signed char>) {
      boxed = orv::Value(value != 0);
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
      boxed = orv::Value(value);
    } else if constexpr (qn_detail::isDynamicInteger<T>) {
      boxed = orv::Value(static_cast<long long>(value));
    } else if constexpr (std::is_same_v<T, orv::Value>) {
      boxed = value;
    } else {
      if (value) boxed = orv::Value(*value);
    }
    return boxed;
  }

 protected:
  QNDynamic(const QNDynamic&) = delete;
  QNDynamic& operator=(const QNDynamic&) = delete;
  void replaceStorageProvider(std::shared_ptr<QNDynamicStorageProvider> provider) { provider_ = std::move(provider); }

 private:
  std::shared_ptr<QNDynamicStorageProvider> provider_;
};

// Gives a settings class copies of its own type: a new instance (made with its default constructor)
// over the provider's mutableCopy, or empty when the provider cannot be copied. Base is QNDynamic or an
// intermediate settings class.
template <typename Derived, typename Base = QNDynamic>
class QNDynamicObject : public Base {
 public:
  using Base::Base;
  std::shared_ptr<Derived> mutableCopy() const {
    auto provider = this->internalStorageProvider()->mutableCopy();
    if (!provider) return nullptr;
    auto copy = std::make_shared<Derived>();
    copy->replaceStorageProvider(std::move(provider));
    return copy;
  }
  std::shared_ptr<Derived> copy() const { return mutableCopy(); }
};

// One setting: a getter named like the property and a setter.
#define QN_DYNAMIC_PROPERTY(Type, name, setter) QN_DYNAMIC_PROPERTY_GETTER(Type, name, name, setter)
// One setting with a getter of another name (the key still comes from the property name).
#define QN_DYNAMIC_PROPERTY_GETTER(Type, name, getter, setter)                  \
  Type getter() const { return this->template dynamicGet<Type>(#name); }        \
  void setter(const Type& value) { this->template dynamicSet<Type>(#name, value); }

// ---- QNUserDefaults ----

// Any name read or written as a key of a user-defaults suite (the standard one unless replaced): a
// "setFoo:"-style name with a value stores it under "Foo" (a null value removes it), any other name reads
// the value under its key ("foo" reads "Foo").
class QNUserDefaults {
 public:
  static std::shared_ptr<QNUserDefaults> sharedDefault();
  // Drops a leading "set" and a trailing ":", then upper-cases the first letter.
  static std::string userDefaultKeyForSelectorName(std::string_view selectorName);

  static std::shared_ptr<orv::UserDefaults> underlyingDefaults();
  static void setUnderlyingDefaults(std::shared_ptr<orv::UserDefaults> defaults);

  // A name starting with "set" stores the value; any other name reads.
  void setObjectForSelectorName(std::string_view selectorName, const orv::Value& value);
  orv::Value objectForSelectorName(std::string_view selectorName) const;
};
