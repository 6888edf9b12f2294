#pragma once
// User-defaults suites: the standard suite and the app group's, each one XML property-list file written
// atomically with mode 0600 (its folder 0700) on every change. Registered defaults live in memory and
// answer for keys never set. Every operation is thread-safe. A suite file changed by another process
// (the app group's suite is shared) is read again on the next access.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

class UserDefaults {
 public:
  // The application's own suite ("app.orvalo.Orvalo").
  static std::shared_ptr<UserDefaults> standard();
  // A named suite, such as the app group's "group.app.orvalo". One object per name in the process.
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // A suite stored in the given file (tests, helper programs).
  static std::shared_ptr<UserDefaults> withFile(const std::string& path);
  // Forgets the shared objects so the next call reads from disk again (tests simulating a restart).
  static void resetSharedInstances();

  Value objectForKey(const std::string& key) const;  // set value, else registered default, else null
  void setObject(const std::string& key, const Value& value);  // a null value removes the key
  void removeObject(const std::string& key);
  void registerDefaults(const Map& defaults);

  bool boolForKey(const std::string& key) const { return objectForKey(key).toBool(); }
  std::int64_t integerForKey(const std::string& key) const { return objectForKey(key).toInt(); }
  double doubleForKey(const std::string& key) const { return objectForKey(key).toDouble(); }
  std::optional<std::string> stringForKey(const std::string& key) const { return objectForKey(key).stringValue(); }
  void setBool(const std::string& key, bool v) { setObject(key, Value(v)); }
  void setInteger(const std::string& key, std::int64_t v) { setObject(key, Value(v)); }
  void setDouble(const std::string& key, double v) { setObject(key, Value(v)); }
  void setString(const std::string& key, const std::string& v) { setObject(key, Value(v)); }

  // Everything set in this suite (registered defaults not included).
  Map dictionaryRepresentation() const;
  // Writes pending changes now. Returns false when the file could not be written.
  bool synchronize();
  const std::string& filePath() const { return path_; }

  explicit UserDefaults(std::string path);
  ~UserDefaults();

 private:
  // What identifies one version of the file on disk: another process (or another object on the same
  // file) replacing it changes the stamp, and the next access reads the file again.
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  std::string path_;  // empty: a suite kept in memory only (its name could not be a file name)
  mutable orv::Mutex mutex_;
  mutable Map values_ GUARDED_BY(mutex_);
  Map registered_ GUARDED_BY(mutex_);
  // Set while values_ holds changes the file does not have yet (a save failed); the file is then not
  // read again until a save succeeds, so those changes are not lost.
  bool dirty_ GUARDED_BY(mutex_) = false;
  mutable FileStamp stamp_ GUARDED_BY(mutex_);
  void loadLocked() const REQUIRES(mutex_);
  void refreshLocked() const REQUIRES(mutex_);
  bool saveLocked() REQUIRES(mutex_);
};

}  // namespace orv
