#pragma once
// QNDefaults: a key-value store kept in an XML property-list file. Values live in memory; every change
// schedules a save on the global queue one second later, so a burst of changes is written once, one
// second after the last. synchronize() writes at once. Writes are atomic and the file is 0600.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"

class QNDefaults {
 public:
  static constexpr const char* kStandardFileName = "QNDefaults.plist";
  static constexpr double kSaveDelaySeconds = 1.0;

  // The shared store on "QNDefaults.plist" in the application-support folder.
  static std::shared_ptr<QNDefaults> standardUserDefaults();

  // Reads the file; a missing, unreadable or malformed file starts an empty store (which the next save
  // overwrites).
  explicit QNDefaults(std::string path);
  // A change still waiting for its save is written before the store goes.
  ~QNDefaults();
  QNDefaults(const QNDefaults&) = delete;
  QNDefaults& operator=(const QNDefaults&) = delete;

  // The stored value, else the default value, else null.
  orv::Value objectForKey(const std::string& key) const;
  // A null value removes the key.
  void setObject(const orv::Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // A number's own reading, a string's reading of its text; anything else 0 / false.
  std::int64_t integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  void setInteger(std::int64_t value, const std::string& key);
  void setFloat(float value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Fallbacks that are never saved.
  orv::Map defaultValues() const;
  void setDefaultValues(orv::Map values);

  void scheduleAsyncSave();
  void saveNow();
  bool synchronize();  // saveNow, then true

  const std::string& path() const { return path_; }

  struct Core;

 private:
  std::string path_;
  std::shared_ptr<Core> core_;
};
