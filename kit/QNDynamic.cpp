/*
 * Turns property names into storage keys and passes reads and writes to a storage provider, either
 * an ordered dictionary behind a mutex or a user-defaults suite. A settings object asks storageKey
 * for the key, which is worked out once per class in a process-wide registry, and then calls its
 * provider. QNUserDefaults takes a separate path: it derives the key from a selector-style name
 * and goes straight to the current defaults suite, which can be replaced at run time for the whole
 * process.
 */
#include "kit/QNDynamic.h"
#include "platform/foundation/ThreadAnnotations.h"

#include <typeindex>
#include <unordered_map>

#include "platform/foundation/NoDestructor.h"

// ---- Providers ----

std::string QNDynamicStorageProvider::description() const {
  // Providers with a dictionary form share the ordered dictionary's layout; the others are written
  // out line by line through their enumeration.
  if (auto dict = dictionaryRepresentation()) return QNOrderedDictionary<>(*dict).description();
  std::string out = "{\n";
  enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const orv::Value& value, bool&) {
    out += "    " + key + " = " + QNValueDescription(value) + "\n";
  });
  return out + "}";
}

QNOrderedDictionaryStorageProvider::QNOrderedDictionaryStorageProvider(QNMutableOrderedDictionary<> dictionary)
    : dictionary_(std::move(dictionary)) {}

orv::Value QNOrderedDictionaryStorageProvider::objectForKey(const std::string& key) const {
  orv::LockGuard lock(mutex_);
  const orv::Value* v = dictionary_.objectForKey(key);
  // Copies the value while the lock is held, because the pointer leads into the guarded dictionary
  // and must not outlive the lock.
  return v ? *v : orv::Value();
}

void QNOrderedDictionaryStorageProvider::setObject(const orv::Value& value, const std::string& key) {
  orv::LockGuard lock(mutex_);
  dictionary_.setObject(value, key);  // a null value removes the key
}

std::size_t QNOrderedDictionaryStorageProvider::count() const {
  orv::LockGuard lock(mutex_);
  return dictionary_.count();
}

void QNOrderedDictionaryStorageProvider::enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const {
  // Walks a snapshot, so the block may use the provider.
  const QNMutableOrderedDictionary<> snapshot = dictionary();
  snapshot.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, std::size_t, const orv::Value& value, bool& stop) { block(key, value, stop); });
}

std::shared_ptr<QNDynamicStorageProvider> QNOrderedDictionaryStorageProvider::mutableCopy() const {
  // dictionary() takes the lock and releases it before the new provider is built, and that
  // provider has its own mutex.
  return std::make_shared<QNOrderedDictionaryStorageProvider>(dictionary());
}

std::optional<orv::Map> QNOrderedDictionaryStorageProvider::dictionaryRepresentation() const {
  orv::LockGuard lock(mutex_);
  return dictionary_.dictionary();
}

std::optional<std::string> QNOrderedDictionaryStorageProvider::equationLinesWithSeparator(
    std::string_view separator) const {
  orv::LockGuard lock(mutex_);
  return dictionary_.equationLinesWithSeparator(separator);
}

std::string QNOrderedDictionaryStorageProvider::description() const {
  orv::LockGuard lock(mutex_);
  return dictionary_.description();
}

void QNOrderedDictionaryStorageProvider::importEquationLines(const std::vector<std::string>& lines) {
  // One lock covers the whole import, so other threads see the contents before it or after it, not
  // halfway.
  orv::LockGuard lock(mutex_);
  dictionary_.importEquationLines(lines);
}

QNMutableOrderedDictionary<> QNOrderedDictionaryStorageProvider::dictionary() const {
  orv::LockGuard lock(mutex_);
  // The copy is made before the lock is released. Methods of this class must not call this while
  // holding mutex_.
  return dictionary_;
}

// The suite must not be null: the methods use it without checking.
QNUserDefaultsStorageProvider::QNUserDefaultsStorageProvider(std::shared_ptr<orv::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

orv::Value QNUserDefaultsStorageProvider::objectForKey(const std::string& key) const {
  return defaults_->objectForKey(key);
}

void QNUserDefaultsStorageProvider::setObject(const orv::Value& value, const std::string& key) {
  defaults_->setObject(key, value);  // a null value removes the key
}

std::size_t QNUserDefaultsStorageProvider::count() const { return defaults_->dictionaryRepresentation().size(); }

void QNUserDefaultsStorageProvider::enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const {
  bool stop = false;
  // Walks the suite's dictionary representation and checks the flag after each call, so the entry
  // that sets stop is the last one visited.
  for (const auto& [key, value] : defaults_->dictionaryRepresentation()) {
    block(key, value, stop);
    if (stop) break;
  }
}

std::optional<orv::Map> QNUserDefaultsStorageProvider::dictionaryRepresentation() const {
  return defaults_->dictionaryRepresentation();
}

// ---- QNDynamic ----

namespace {

// Class → (property name → key), filled as each class is first used, never emptied.
struct KeyRegistry {
  orv::Mutex mutex;
  // Keyed by class first, so two classes may store the same property name under different keys.
  std::unordered_map<std::type_index, std::unordered_map<std::string, std::string>> keys GUARDED_BY(mutex);
};

KeyRegistry& keyRegistry() {
  // Never deleted, so settings used while the process exits still find it.
  static auto* registry = new KeyRegistry;
  return *registry;
}

}  // namespace

QNDynamic::QNDynamic() : provider_(std::make_shared<QNOrderedDictionaryStorageProvider>()) {}

QNDynamic::QNDynamic(std::shared_ptr<QNDynamicStorageProvider> provider) : provider_(std::move(provider)) {
  // Falls back to an empty dictionary, since the forwarding methods use provider_ without a null
  // check.
  if (!provider_) provider_ = std::make_shared<QNOrderedDictionaryStorageProvider>();
}

QNDynamic::QNDynamic(const std::vector<std::string>& equationLines) {
  // Filled through its concrete type before being stored, because importEquationLines is not part
  // of the provider interface.
  auto provider = std::make_shared<QNOrderedDictionaryStorageProvider>();
  provider->importEquationLines(equationLines);
  provider_ = std::move(provider);
}

QNDynamic::~QNDynamic() = default;

std::optional<std::string> QNDynamic::equationLinesWithSeparator(std::string_view separator) const {
  return provider_->equationLinesWithSeparator(separator);
}

std::string QNDynamic::description() const { return provider_->description(); }

void QNDynamic::removeValueForProperty(std::string_view propertyName) {
  // Writing a null value is how a key is removed. The name goes through storageKey, so a property
  // with a mapped key removes the right entry.
  provider_->setObject(orv::Value(), storageKey(propertyName));
}

std::string QNDynamic::keyForPropertyName(std::string_view propertyName) const {
  if (const auto* map = keyNameMap()) {
    auto it = map->find(std::string(propertyName));
    if (it != map->end()) return it->second;
  }
  return std::string(propertyName);
}

// Looks in the registry first and asks keyForPropertyName only on a miss. The result is shared by
// all instances of the class, so an override must depend on the class and the name, not on the
// state of one object.
std::string QNDynamic::storageKey(std::string_view propertyName) const {
  auto& registry = keyRegistry();
  // typeid gives the object's actual class, not QNDynamic, because the class has virtual methods.
  const std::type_index type(typeid(*this));
  const std::string name(propertyName);
  {
    orv::LockGuard lock(registry.mutex);
    auto cls = registry.keys.find(type);
    if (cls != registry.keys.end()) {
      auto it = cls->second.find(name);
      if (it != cls->second.end()) return it->second;
    }
  }
  // An override may therefore look up other keys itself without meeting a held lock.
  std::string key = keyForPropertyName(propertyName);  // the class's own rule, outside the lock
  orv::LockGuard lock(registry.mutex);
  // If another thread stored the key in between, emplace keeps that entry and returns it, so both
  // callers get the same key.
  return registry.keys[type].emplace(name, std::move(key)).first->second;
}

// ---- QNUserDefaults ----

namespace {

struct UnderlyingDefaults {
  orv::Mutex mutex;
  // Null means the standard suite.
  std::shared_ptr<orv::UserDefaults> defaults GUARDED_BY(mutex);
};

UnderlyingDefaults& underlying() {
  static auto* u = new UnderlyingDefaults;
  return *u;
}

}  // namespace

std::shared_ptr<QNUserDefaults> QNUserDefaults::sharedDefault() {
  // The object has no fields of its own; every QNUserDefaults works on the same underlying suite.
  static const orv::NoDestructor<std::shared_ptr<QNUserDefaults>> shared(std::make_shared<QNUserDefaults>());
  return *shared;
}

// "setFoo:" loses "set" and ":" and gives "Foo"; "foo" has nothing to drop and becomes "Foo".
std::string QNUserDefaults::userDefaultKeyForSelectorName(std::string_view selectorName) {
  std::string_view s = selectorName;
  if (s.substr(0, 3) == "set") s.remove_prefix(3);
  if (!s.empty() && s.back() == ':') s.remove_suffix(1);
  std::string key(s);
  // Only the ASCII letters a to z are raised; any other first character stays as it is, and an
  // empty name gives an empty key.
  if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return key;
}

std::shared_ptr<orv::UserDefaults> QNUserDefaults::underlyingDefaults() {
  auto& u = underlying();
  orv::LockGuard lock(u.mutex);
  // Returns a shared pointer, so a caller's suite stays alive even if another thread replaces it
  // meanwhile.
  return u.defaults ? u.defaults : orv::UserDefaults::standard();
}

void QNUserDefaults::setUnderlyingDefaults(std::shared_ptr<orv::UserDefaults> defaults) {
  auto& u = underlying();
  orv::LockGuard lock(u.mutex);
  // Passing null goes back to the standard suite.
  u.defaults = std::move(defaults);
}

void QNUserDefaults::setObjectForSelectorName(std::string_view selectorName, const orv::Value& value) {
  // Other names are ignored without a write. The check also ensures at least three characters,
  // which substr(3) below needs in order not to throw.
  if (selectorName.substr(0, 3) != "set") return;
  // The key is the name without "set" and the ":" ("setFoo:" stores under "Foo").
  std::string_view key = selectorName.substr(3);
  if (!key.empty() && key.back() == ':') key.remove_suffix(1);
  underlyingDefaults()->setObject(std::string(key), value);
}

orv::Value QNUserDefaults::objectForSelectorName(std::string_view selectorName) const {
  // The suite is fetched on each call, so a replacement takes effect from the next read.
  return underlyingDefaults()->objectForKey(userDefaultKeyForSelectorName(selectorName));
}
