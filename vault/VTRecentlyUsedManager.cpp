/*
 * Keeps a short most-recent-first list of record UUIDs in user defaults. No copy is held in
 * memory: each operation reads the stored array under the mutex, and a change writes the whole
 * array back before the lock is released. The notification follows once the lock is free.
 */
#include "vault/VTRecentlyUsedManager.h"

#include <algorithm>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "vault/VTItem.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

VTRecentlyUsedManager::VTRecentlyUsedManager(std::shared_ptr<orv::UserDefaults> defaults)
    : userDefaults_(std::move(defaults)) {}

std::shared_ptr<VTRecentlyUsedManager> VTRecentlyUsedManager::sharedInstance() {
  static const orv::NoDestructor<std::shared_ptr<VTRecentlyUsedManager>> instance(
      std::make_shared<VTRecentlyUsedManager>(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)));
  return *instance;
}

std::optional<std::vector<std::string>> VTRecentlyUsedManager::storedUUIDsLocked() const {
  orv::Value stored = userDefaults_->objectForKey(kVTRecentlyUsedItemsKey);
  // No list (nullopt) differs from an empty one: removing the last UUID leaves an empty array,
  // while clearAllHistory removes the key. Entries that are not strings are skipped.
  if (!stored.isArray()) return std::nullopt;
  std::vector<std::string> uuids;
  for (const auto& entry : stored.array()) {
    if (entry.isString()) uuids.push_back(entry.string());
  }
  return uuids;
}

void VTRecentlyUsedManager::storeLocked(const std::vector<std::string>& uuids) {
  orv::Array array;
  array.reserve(uuids.size());
  for (const auto& uuid : uuids) array.emplace_back(uuid);
  userDefaults_->setObject(kVTRecentlyUsedItemsKey, orv::Value(std::move(array)));
}

void VTRecentlyUsedManager::postDidUpdate() {
  // shared_from_this needs the manager to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  orv::NotificationCenter::defaultCenter().post(kVTRecentlyUsedManagerDidUpdateNotification, shared_from_this());
}

void VTRecentlyUsedManager::usedItem(const std::shared_ptr<VTItem>& item) {
  if (!item) return;
  auto uuid = item->uuid();
  if (!uuid) return;
  {
    orv::LockGuard lock(mutex_);
    auto uuids = storedUUIDsLocked().value_or(std::vector<std::string>());
    // Erasing before inserting prevents repeats: using C in A, B, C gives C, A, B. A new UUID on a
    // full list makes 11 entries, and the resize drops the oldest.
    uuids.erase(std::remove(uuids.begin(), uuids.end(), *uuid), uuids.end());
    uuids.insert(uuids.begin(), *uuid);
    if (uuids.size() > kMaximumCount) uuids.resize(kMaximumCount);
    storeLocked(uuids);
  }
  // Posted outside the lock's block, so an observer called on this thread can read the list
  // without deadlocking.
  postDidUpdate();
}

void VTRecentlyUsedManager::removeUsedItem(const std::string& uuid) {
  {
    orv::LockGuard lock(mutex_);
    if (auto uuids = storedUUIDsLocked()) {
      uuids->erase(std::remove(uuids->begin(), uuids->end(), uuid), uuids->end());
      storeLocked(*uuids);
    }
  }
  postDidUpdate();
}

std::optional<std::vector<std::string>> VTRecentlyUsedManager::recentItemUUIDs() const {
  orv::LockGuard lock(mutex_);
  return storedUUIDsLocked();
}

void VTRecentlyUsedManager::clearAllHistory() {
  {
    orv::LockGuard lock(mutex_);
    userDefaults_->removeObject(kVTRecentlyUsedItemsKey);
  }
  postDidUpdate();
}
