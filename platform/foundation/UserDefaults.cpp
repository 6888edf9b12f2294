/*
 * Keeps each settings suite as a map in memory backed by one property-list file, and hands out
 * shared objects from a registry keyed by absolute path. Reads and changes of stored values take
 * the object's mutex, reload the file if its stamp differs from the one last seen, and only then
 * touch the map. A change is written out before the call returns. Methods ending in Locked expect
 * the mutex to be held already.
 */
#include "platform/foundation/UserDefaults.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {

constexpr const char* kSuiteFileExtension = ".plist";

// Shared objects by the absolute path of their file ("memory:" + name for suites kept in memory).
using Registry = Guarded<std::map<std::string, std::shared_ptr<UserDefaults>>>;

Registry& registry() {
  static NoDestructor<Registry> r;
  return *r;
}

// The registry lock stays held while a missing object is built and loads its file, so two threads
// asking for the same key get the same object.
std::shared_ptr<UserDefaults> shared(const std::string& key, const std::string& path) {
  auto& shared = registry();
  orv::LockGuard lock(shared.mutex);
  auto& slot = shared.value[key];
  if (!slot) slot = std::make_shared<UserDefaults>(path);
  return slot;
}

// A property list cannot hold null values; they are taken out of nested containers as they are set, so
// what is read before a restart equals what is read after it.
Value withoutNulls(const Value& v) {
  if (v.isArray()) {
    Array out;
    // Dropping an element moves the later ones down, and a container left with nothing stays as an
    // empty one: [1, null, {a: null}] becomes [1, {}].
    for (const auto& item : v.array())
      if (!item.isNull()) out.push_back(withoutNulls(item));
    return Value(std::move(out));
  }
  if (v.isMap()) {
    Map out;
    for (const auto& [key, item] : v.map())
      if (!item.isNull()) out.set(key, withoutNulls(item));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() { return suite(paths::kBundleIdentifier); }

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
  std::string fileName = name + kSuiteFileExtension;
  if (name.empty() || !isSafePathComponent(fileName)) return shared("memory:" + name, std::string());
  return withFile(paths::preferences() + "/" + fileName);
}

std::shared_ptr<UserDefaults> UserDefaults::withFile(const std::string& path) {
  if (path.empty()) return shared("memory:", std::string());
  std::error_code ec;
  // Normalizing makes "/a/./b.plist" and "/a/b.plist" share one object. It works on the text
  // alone, so two symbolic-link routes to one file still give two objects.
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) absolute = path;
  return shared(absolute, absolute);
}

// Only the registry's references are dropped. A caller that still holds a suite keeps the old
// object, and the next lookup builds a second one on the same file.
void UserDefaults::resetSharedInstances() {
  auto& shared = registry();
  orv::LockGuard lock(shared.mutex);
  shared.value.clear();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  orv::LockGuard lock(mutex_);
  loadLocked();
}

// Last attempt to write changes whose earlier save failed.
UserDefaults::~UserDefaults() {
  orv::LockGuard lock(mutex_);
  if (dirty_) saveLocked();
}

Value UserDefaults::objectForKey(const std::string& key) const {
  orv::LockGuard lock(mutex_);
  refreshLocked();
  if (const Value* v = values_.find(key)) return *v;
  return registered_.get(key);
}

void UserDefaults::setObject(const std::string& key, const Value& value) {
  orv::LockGuard lock(mutex_);
  refreshLocked();
  if (value.isNull()) {
    if (!values_.erase(key)) return;
  } else {
    Value clean = withoutNulls(value);
    // The comparison uses the cleaned value, since that is what is stored. Equality is strict
    // about type and map order, so replacing integer 1 with double 1.0 counts as a change and is
    // saved.
    if (const Value* current = values_.find(key); current && *current == clean) return;
    values_.set(key, std::move(clean));
  }
  // Set before saving, because saveLocked clears it only on success; a failed save thus leaves the
  // change marked as pending.
  dirty_ = true;
  saveLocked();
}

void UserDefaults::removeObject(const std::string& key) { setObject(key, Value()); }

void UserDefaults::registerDefaults(const Map& defaults) {
  orv::LockGuard lock(mutex_);
  for (const auto& [key, value] : defaults) {
    if (value.isNull())
      registered_.erase(key);
    else
      registered_.set(key, value);
  }
}

Map UserDefaults::dictionaryRepresentation() const {
  orv::LockGuard lock(mutex_);
  refreshLocked();
  return values_;
}

bool UserDefaults::synchronize() {
  orv::LockGuard lock(mutex_);
  refreshLocked();
  return saveLocked();
}

namespace {

// A template because FileStamp is a private nested type that cannot be named here; the member
// functions pass it in. If stat fails, the default stamp with exists == false is returned.
template <typename Stamp>
Stamp stampOf(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.changedNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

// An unreadable or malformed file leaves the suite empty; the next save replaces it.
void UserDefaults::loadLocked() const {
  values_.clear();
  if (path_.empty()) return;
  // The stamp is taken before the file is read. If the file is replaced in between, the stored
  // stamp is already out of date and the next access loads again; the other order could hide that
  // replacement.
  stamp_ = stampOf<FileStamp>(path_);
  if (!stamp_.exists) return;
  auto bytes = readFile(path_);
  if (!bytes) return;
  auto parsed = propertyListFromXML(*bytes);
  if (parsed.ok() && parsed->isMap()) values_ = parsed->map();
}

void UserDefaults::refreshLocked() const {
  if (path_.empty() || dirty_) return;
  if (stampOf<FileStamp>(path_) != stamp_) loadLocked();
}

bool UserDefaults::saveLocked() {
  if (path_.empty()) return false;
  auto xml = propertyListToXML(Value(values_));
  if (!xml.ok()) return false;
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty() && !createDirectories(folder, 0700)) return false;
  if (!writeFileAtomically(path_, xml->data(), xml->size(), 0600)) return false;
  dirty_ = false;
  // Taking the stamp again keeps the next refresh from treating this object's own write as a
  // foreign change.
  stamp_ = stampOf<FileStamp>(path_);
  return true;
}

}  // namespace orv
