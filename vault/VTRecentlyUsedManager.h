#pragma once
// The records the user used last (filled, copied from, opened), newest first. Only their UUIDs are kept,
// in the app group's user defaults under "RecentlyUsedItems" (at most ten, without repeats), so the list
// survives restarts and does not need the vault to be unlocked.
//
// Every operation may be called from any thread and posts "VTRecentlyUsedManagerDidUpdate" (object: the
// manager) on that thread once the change is stored; observers move to the main thread themselves.
// Changes are serialised, so two changes at the same moment never undo one another.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/ThreadAnnotations.h"

class VTItem;

inline constexpr const char* kVTRecentlyUsedItemsKey = "RecentlyUsedItems";
inline constexpr const char* kVTRecentlyUsedManagerDidUpdateNotification = "VTRecentlyUsedManagerDidUpdate";

class VTRecentlyUsedManager : public std::enable_shared_from_this<VTRecentlyUsedManager> {
 public:
  static constexpr std::size_t kMaximumCount = 10;

  // A manager over the given defaults (the shared one uses the app group's suite).
  explicit VTRecentlyUsedManager(std::shared_ptr<orv::UserDefaults> defaults);
  // The process's manager, made once over the app group's user defaults.
  static std::shared_ptr<VTRecentlyUsedManager> sharedInstance();

  // Moves the record's UUID to the front of the list. A missing record or one without a UUID changes
  // nothing and posts nothing.
  void usedItem(const std::shared_ptr<VTItem>& item);
  // Removes the UUID from the list (when there is no list, none is created); always posts.
  void removeUsedItem(const std::string& uuid);
  // The stored UUIDs, newest first; nullopt when there is no list.
  std::optional<std::vector<std::string>> recentItemUUIDs() const;
  // Forgets the whole list; posts.
  void clearAllHistory();

 private:
  std::optional<std::vector<std::string>> storedUUIDsLocked() const REQUIRES(mutex_);
  void storeLocked(const std::vector<std::string>& uuids) REQUIRES(mutex_);
  void postDidUpdate();

  std::shared_ptr<orv::UserDefaults> userDefaults_;
  mutable orv::Mutex mutex_;  // serialises the read-change-write of each operation
};
