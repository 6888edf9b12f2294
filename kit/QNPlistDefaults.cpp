/*
 * Keeps settings in memory and writes them as one whole property list, either after a delay or at
 * once. Setters change the table under the mutex, mark it dirty and start a new timer; the timer,
 * saveNow and the destructor all end in saveNowLocked. The state sits in a shared Core, so a timer
 * callback that is already running can finish even if the store goes away meanwhile.
 */
#include "kit/QNPlistDefaults.h"

#include <cstdio>
#include <mutex>

#include "kit/QNStorageHelper.h"
#include "kit/QNUtilities.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

struct QNDefaults::Core {
  std::string path;
  mutable orv::Mutex mutex;
  orv::Map data GUARDED_BY(mutex);
  orv::Map defaultValues GUARDED_BY(mutex);
  std::shared_ptr<orv::DispatchTimer> saveTimer GUARDED_BY(mutex);
  // Set by setObject, cleared by saveNowLocked and read only by the destructor, to decide whether
  // a last write is due.
  bool dirty GUARDED_BY(mutex) = false;

  // The caller holds the mutex through the conversion and the file write, so readers and setters
  // on other threads wait until the write is over. A pending timer is dropped first, since this
  // write already covers its changes.
  void saveNowLocked() REQUIRES(mutex) {
    if (saveTimer) {
      saveTimer->cancel();
      saveTimer.reset();
    }
    dirty = false;
    auto xml = orv::propertyListToXML(orv::Value(data));
    if (!xml) {
      std::fprintf(stderr, "Error in NSPropertyListSerialization: %s\n", xml.error().localizedDescription.c_str());
      return;
    }
    if (auto written = orv::writeFileAtomically(path, xml->data(), xml->size(), 0600); !written) {
      std::fprintf(stderr, "QNDefaults: failed to write %s: %s\n", path.c_str(),
                   written.error().localizedDescription.c_str());
    }
  }
};

std::shared_ptr<QNDefaults> QNDefaults::standardUserDefaults() {
  static std::once_flag once;
  static orv::NoDestructor<std::shared_ptr<QNDefaults>> shared;
  // The first call builds the store, which reads the file; calls arriving meanwhile wait for it
  // and then share the same store.
  std::call_once(once, [] {
    *shared = std::make_shared<QNDefaults>(QNStorageHelper::applicationSupportDirectoryPath() + "/" + kStandardFileName);
  });
  return *shared;
}

QNDefaults::QNDefaults(std::string path) : path_(std::move(path)), core_(std::make_shared<Core>()) {
  core_->path = path_;
  if (auto bytes = orv::readFile(path_)) {
    auto parsed = orv::propertyListFromXML(*bytes);
    if (parsed && parsed->isMap()) core_->data = parsed->map();
  }
}

QNDefaults::~QNDefaults() {
  orv::LockGuard lock(core_->mutex);
  if (core_->dirty) core_->saveNowLocked();
  // Still needed when nothing was dirty: scheduleAsyncSave can be called without a change, which
  // leaves a timer waiting.
  if (core_->saveTimer) core_->saveTimer->cancel();
}

// Returns a copy made under the lock, so the caller can use it while other threads change the
// store.
orv::Value QNDefaults::objectForKey(const std::string& key) const {
  orv::LockGuard lock(core_->mutex);
  if (const orv::Value* v = core_->data.find(key)) return *v;
  if (const orv::Value* v = core_->defaultValues.find(key)) return *v;
  return orv::Value();
}

void QNDefaults::setObject(const orv::Value& value, const std::string& key) {
  {
    // The inner block ends the lock before scheduleAsyncSave, which takes the same mutex itself.
    orv::LockGuard lock(core_->mutex);
    if (value.isNull())
      core_->data.erase(key);
    else
      core_->data.set(key, value);
    core_->dirty = true;
  }
  scheduleAsyncSave();
}

// Runs as a null setObject, so a removal is saved like any other change. Afterwards a default
// value for the key, if there is one, shows through again.
void QNDefaults::removeObjectForKey(const std::string& key) { setObject(orv::Value(), key); }

// The typed getters read through objectForKey, so default values are converted in the same way as
// stored ones.
std::int64_t QNDefaults::integerForKey(const std::string& key) const { return QNValueIntegerValue(objectForKey(key)); }
float QNDefaults::floatForKey(const std::string& key) const { return QNValueFloatValue(objectForKey(key)); }
double QNDefaults::doubleForKey(const std::string& key) const { return QNValueDoubleValue(objectForKey(key)); }
bool QNDefaults::boolForKey(const std::string& key) const { return QNValueBoolValue(objectForKey(key)); }
void QNDefaults::setInteger(std::int64_t value, const std::string& key) { setObject(orv::Value(value), key); }
void QNDefaults::setFloat(float value, const std::string& key) { setObject(orv::Value(value), key); }
void QNDefaults::setDouble(double value, const std::string& key) { setObject(orv::Value(value), key); }
void QNDefaults::setBool(bool value, const std::string& key) { setObject(orv::Value(value), key); }

orv::Map QNDefaults::defaultValues() const {
  orv::LockGuard lock(core_->mutex);
  return core_->defaultValues;
}

// Replaces the whole table of defaults rather than merging into it, and schedules no save.
void QNDefaults::setDefaultValues(orv::Map values) {
  orv::LockGuard lock(core_->mutex);
  core_->defaultValues = std::move(values);
}

void QNDefaults::scheduleAsyncSave() {
  // The callback holds only a weak reference, so a waiting timer does not keep the Core alive.
  // Each call replaces the previous timer: changes at 0.0 s and 0.4 s lead to one write at about
  // 1.4 s.
  std::weak_ptr<Core> weak = core_;
  auto timer = orv::DispatchTimer::create(
      orv::DispatchQueue::global(),
      std::chrono::duration_cast<orv::Clock::duration>(std::chrono::duration<double>(kSaveDelaySeconds)), false,
      [weak] {
        if (auto core = weak.lock()) {
          orv::LockGuard lock(core->mutex);
          core->saveNowLocked();
        }
      });
  // Declared before the lock, so the old timer's reference is released only after the mutex is
  // unlocked.
  std::shared_ptr<orv::DispatchTimer> old;
  orv::LockGuard lock(core_->mutex);
  old = std::move(core_->saveTimer);
  if (old) old->cancel();
  core_->saveTimer = std::move(timer);
}

// Does not look at dirty: the file is rewritten even when nothing has changed since the last save.
void QNDefaults::saveNow() {
  orv::LockGuard lock(core_->mutex);
  core_->saveNowLocked();
}

bool QNDefaults::synchronize() {
  saveNow();
  return true;
}
