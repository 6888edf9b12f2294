// Changes of the records of an open vault: adding, changing through a block, deleting, favourites, archive,
// tags and batch mode. Each change edits the in-memory trunk on the store's queue, rewrites the changed
// record's metadata block at once, schedules the trunk save and tells observers on the main thread.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <limits>
#include <set>
#include <unordered_set>

#include "kit/QNLogger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTRecordMerge.h"
#include "vault/VTSortTitle.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"

namespace {
constexpr const char* kModule = "VTStore+Update";
constexpr std::int32_t kFavoriteIndexStep = 1000;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> attachmentUUIDs(const VTItem& item) {
  std::vector<std::string> uuids;
  if (auto attachments = item.attachments()) {
    for (const auto& attachment : *attachments) {
      if (attachment.uuid()) uuids.push_back(*attachment.uuid());
    }
  }
  return uuids;
}

bool isTombstone(const VTItem& item) {
  return item.itemClass().kind() == VTItemKind::Placeholder && VTRecordMapIsTombstone(item.jsonDictionaryForStore());
}

bool isExpiredTombstone(const VTItem& item, std::int64_t now) {
  return isTombstone(item) && now - item.updatedAt() > kVTTombstoneLifetimeSeconds;
}

bool hasTag(const VTItem& item, const std::string& tag) {
  auto tags = item.tags();
  return tags && std::find(tags->begin(), tags->end(), tag) != tags->end();
}
}  // namespace

// ---- Notifications

std::vector<VTStore::ItemPtr> VTStoreNotificationItems(const orv::Notification& notification) {
  auto it = notification.objectInfo.find(kVTStoreNotificationItemsKey);
  if (it == notification.objectInfo.end() || !it->second) return {};
  return *std::static_pointer_cast<std::vector<VTStore::ItemPtr>>(it->second);
}

void VTStore::postStoreNotification(const char* name) {
  orv::NotificationCenter::defaultCenter().postOnMainThread(name, shared_from_this());
}

void VTStore::postItemNotification(const char* name, const ItemPtr& item) {
  orv::NotificationCenter::defaultCenter().postOnMainThread(name, item);
}

void VTStore::postDidUpdateItems(std::vector<ItemPtr> items, bool batch) {
  orv::Map userInfo;
  if (batch) userInfo.set(kVTStoreNotificationBatchKey, true);
  orv::ObjectInfo objectInfo;
  objectInfo[kVTStoreNotificationItemsKey] = std::make_shared<std::vector<ItemPtr>>(std::move(items));
  orv::NotificationCenter::defaultCenter().postOnMainThread(kVTStoreDidUpdateItemsNotification, shared_from_this(),
                                                            std::move(userInfo), std::move(objectInfo));
}

// ---- Helpers on the queue

bool VTStore::canChangeRecords(const char* operation) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (readonly_) return false;
  if (!trunk_) {
    QN_log(kModule, "%s while the vault is locked, ignored", operation);
    return false;
  }
  return true;
}

VTStore::ItemPtr VTStore::trunkRecordFor(const ItemPtr& item) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto it = trunk_->itemMap.find(item->uuid().value_or(""));
  return it == trunk_->itemMap.end() ? item : it->second;
}

void VTStore::addBatchObject(const ItemPtr& item) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (std::find(batchObjects_->begin(), batchObjects_->end(), item) == batchObjects_->end())
    batchObjects_->push_back(item);
}

// ---- Adding

void VTStore::addItem(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("addItem")) return;
    item->setStore(weak_from_this());
    if (!item->uuid()) item->setUuid(orv::newUUIDString());
    std::int64_t now = nowSeconds();
    if (item->createdAt() == 0) item->setCreatedAt(now);
    if (item->updatedAt() == 0) item->setUpdatedAt(now);
    std::string uuid = *item->uuid();
    QN_log(kModule, "Adding item: %s", uuid.c_str());
    trunk_->insertItem(item);
    if (batchObjects_) {
      addBatchObject(item);
      return;
    }
    dropExpiredTombstones(item->blockNumber());
    writeItemMetadatasForBlock(item->blockNumber());
    scheduleSaveTrunk();
    if (bringsNewTag(*item)) updateTags();
    postStoreNotification(kVTStoreDidUpdateListNotification);
    postItemNotification(kVTStoreDidAddItemNotification, item);
  });
}

// ---- Changing

void VTStore::updateItem(const ItemPtr& item, const ItemBlock& block) {
  _internalUpdateItem(item, [&](VTItem& record) {
    const std::int64_t before = record.updatedAt();
    if (block) block(record);
    // Later than the version it changed: on a device whose clock is behind, a change made after seeing
    // another device's is still the newer one, also where a merge has no base to tell.
    std::int64_t now = std::max(nowSeconds(), before + 1);
    record.setUpdatedAt(now);
    lastUpdatedAt_ = now;
  });
}

void VTStore::_internalUpdateItem(const ItemPtr& item, const ItemBlock& block) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("updateItem")) return;
    std::string uuid = item->uuid().value_or("");
    QN_log(kModule, "Updating item: %s", uuid.c_str());
    auto it = trunk_->itemMap.find(uuid);
    if (it == trunk_->itemMap.end()) {
      QN_log(kModule, "Trunk item doesn't exist");
      return;
    }
    ItemPtr record = it->second;
    if (isTombstone(*record)) {
      QN_log(kModule, "Trunk item was deleted");
      return;
    }
    if (record != item) QN_log(kModule, "Trunk item != item");

    std::vector<std::string> attachmentsBefore = attachmentUUIDs(*record);
    std::vector<std::string> tagsBefore = listedTags(*record);
    if (block) block(*record);
    std::vector<std::string> attachmentsAfter = attachmentUUIDs(*record);
    for (const auto& attachment : attachmentsBefore) {
      if (std::find(attachmentsAfter.begin(), attachmentsAfter.end(), attachment) == attachmentsAfter.end())
        removeAttachmentWithUUIDIfNecessary(attachment);
    }
    lastUpdatedAt_ = nowSeconds();

    if (batchObjects_) {
      addBatchObject(record);
      return;
    }
    scheduleSaveTrunk();
    dropExpiredTombstones(record->blockNumber());
    writeItemMetadatasForBlock(record->blockNumber());
    if (!allTags_ || listedTags(*record) != tagsBefore) updateTags();
    postDidUpdateItems({record}, false);
  });
}

// ---- Deleting

void VTStore::deleteItem(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("deleteItem")) return;
    std::string uuid = item->uuid().value_or("");
    QN_log(kModule, "Removing item: %s", uuid.c_str());
    auto it = trunk_->itemMap.find(uuid);
    if (it == trunk_->itemMap.end() || isTombstone(*it->second)) {
      QN_log(kModule, "Trunk item doesn't exist");
      return;
    }
    ItemPtr record = it->second;
    record->setDeleted(true);
    trunk_->removeItem(record);
    // The delete stays in the block as a tombstone with its time, so that it holds against an older change
    // made elsewhere and loses to a newer one. The record's attachment and icon files stay while the
    // tombstone does: a newer change made elsewhere keeps the record, and it still finds them.
    ItemPtr tombstone = VTItem::deserializeFromDictionary(
        VTRecordTombstone(record->jsonDictionaryForStore(), std::max(nowSeconds(), record->updatedAt() + 1)));
    tombstone->setStore(weak_from_this());
    trunk_->insertItem(tombstone);

    if (batchObjects_) {
      addBatchObject(record);
    } else {
      scheduleSaveTrunk();
      dropExpiredTombstones(record->blockNumber());
      writeItemMetadatasForBlock(record->blockNumber());
      if (!allTags_ || !listedTags(*record).empty()) updateTags();
      postStoreNotification(kVTStoreDidUpdateListNotification);
      postItemNotification(kVTStoreDidRemoteItemNotification, record);
    }
    VTRecentlyUsedManager::sharedInstance()->removeUsedItem(uuid);
  });
}

// ---- Tombstones

bool VTStore::dropExpiredTombstones(std::optional<int> blockNumber) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (readonly_ || !trunk_) return false;
  const std::int64_t now = nowSeconds();
  std::vector<ItemPtr> expired;
  // A change looks at its own block only: through the block index, not the whole vault.
  if (blockNumber) {
    if (!trunk_->mayHoldPlaceholders(*blockNumber)) return false;
    for (const auto& item : trunk_->itemsInBlock(*blockNumber))
      if (isExpiredTombstone(*item, now)) expired.push_back(item);
  } else {
    for (const auto& [uuid, item] : trunk_->itemMap)
      if (isExpiredTombstone(*item, now)) expired.push_back(item);
  }
  if (expired.empty()) return false;
  std::set<int> blocks;
  for (const auto& tombstone : expired) {
    QN_log(kModule, "Tombstone expired: %s", tombstone->uuid().value_or("").c_str());
    trunk_->removeItem(tombstone);
    blocks.insert(tombstone->blockNumber());
  }
  // Its files go now, unless another record uses them.
  RecordFiles files;
  for (const auto& tombstone : expired) files.add(*tombstone);
  removeFilesNoLongerUsed(files);
  scheduleSaveTrunk();
  // The caller writes the block it names.
  for (int n : blocks)
    if (!blockNumber || n != *blockNumber) writeItemMetadatasForBlock(n);
  return true;
}

std::optional<orv::Array> VTStore::mergeOlderBlockCopy(int blockNumber, const orv::Array& block, bool anyAge) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (!trunk_) return std::nullopt;
  std::vector<ItemPtr> held;
  std::int64_t newest = 0;
  const std::int64_t now = nowSeconds();
  for (const auto& item : trunk_->itemsInBlock(blockNumber)) {
    // An expired tombstone is no record held: the block another device wrote after dropping it is no
    // older copy for lacking it.
    if (isExpiredTombstone(*item, now)) continue;
    held.push_back(item);
    newest = std::max(newest, item->updatedAt());
  }
  if (!anyAge && VTNewestUpdatedAt(block) >= newest) return std::nullopt;
  orv::Array records;
  records.reserve(held.size());
  for (const auto& item : held) records.emplace_back(item->jsonDictionaryForStore());
  if (anyAge) {
    orv::Array merged = VTMergeRecordDictionaries(std::nullopt, records, block);
    if (VTSameRecords(merged, block)) return std::nullopt;
    QN_log(kModule, "Block %d lacks records or versions the records held of it have, merged", blockNumber);
    return merged;
  }
  auto merged = VTMergeOlderBlockCopy(records, block);
  if (merged) QN_log(kModule, "Block %d is an older copy than the records held of it, merged", blockNumber);
  return merged;
}

// ---- Favourites and archive

void VTStore::markItemFavorited(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("markItemFavorited")) return;
    if (trunkRecordFor(item)->favIdx() != 0) return;
    // The first favourite in map order, as the favourites query lists them.
    std::int64_t next = kFavoriteIndexStep;
    for (const auto& [uuid, record] : trunk_->itemMap) {
      if (record->favIdx() != 0) {
        next = static_cast<std::int64_t>(record->favIdx()) + kFavoriteIndexStep;
        break;
      }
    }
    auto favIdx = static_cast<std::int32_t>(std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max()));
    _internalUpdateItem(item, [favIdx](VTItem& record) {
      record.setFavIdx(favIdx);
      if (record.archived()) record.setArchived(false);
    });
  });
}

void VTStore::unmarkItemFavorited(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("unmarkItemFavorited")) return;
    if (trunkRecordFor(item)->favIdx() == 0) return;
    _internalUpdateItem(item, [](VTItem& record) { record.setFavIdx(0); });
  });
}

void VTStore::archiveItem(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("archiveItem")) return;
    if (trunkRecordFor(item)->archived()) return;
    _internalUpdateItem(item, [](VTItem& record) {
      record.setArchived(true);
      if (record.favIdx() != 0) record.setFavIdx(0);
    });
    if (auto uuid = item->uuid()) VTRecentlyUsedManager::sharedInstance()->removeUsedItem(*uuid);
  });
}

void VTStore::unarchiveItem(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!canChangeRecords("unarchiveItem")) return;
    if (!trunkRecordFor(item)->archived()) return;
    _internalUpdateItem(item, [](VTItem& record) { record.setArchived(false); });
  });
}

// ---- Batch mode

void VTStore::beginBatchOperations() {
  QN_log(kModule, "Enter batch operations mode");
  syncDispatch([&] {
    QNAssert(!batchObjects_);
    batchObjects_.emplace();
    registerExitWrites();
  });
}

void VTStore::endBatchOperations() {
  QN_log(kModule, "Exit batch operations mode");
  syncDispatch([&] {
    std::vector<ItemPtr> collected;
    if (batchObjects_) collected = std::move(*batchObjects_);
    batchObjects_.reset();
    if (!collected.empty()) {
      scheduleSaveTrunk();
      std::set<int> blocks;
      for (const auto& item : collected) blocks.insert(item->blockNumber());
      for (int block : blocks) {
        dropExpiredTombstones(block);
        writeItemMetadatasForBlock(block);
      }
      updateTags();
      postStoreNotification(kVTStoreDidUpdateListNotification);
      postDidUpdateItems(std::move(collected), true);
    }
    // A merge asked for while the batch was open runs now that the batch's blocks are written.
    if (mergeDeferredByBatch_) {
      mergeDeferredByBatch_ = false;
      metadataIsReadyToMerge();
    }
  });
}

bool VTStore::isInBatchOperations() {
  return syncDispatchReturn([&] { return batchObjects_.has_value(); });
}

// ---- Tags

// The tags a record puts in the tag list: its own unless it is archived. Once the list is computed, a
// change that leaves them as they were leaves the list as it was, so a single change does not walk the
// vault for it.
std::vector<std::string> VTStore::listedTags(const VTItem& item) {
  if (item.archived()) return {};
  return item.tags().value_or(std::vector<std::string>());
}

bool VTStore::bringsNewTag(const VTItem& item) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (!allTags_) return true;  // the first change computes the list
  for (const auto& tag : listedTags(item)) {
    if (std::find(allTags_->begin(), allTags_->end(), tag) == allTags_->end()) return true;
  }
  return false;
}

void VTStore::updateTags() {
  syncDispatch([&] {
    std::set<std::string> tagSet;
    if (trunk_) {
      for (const auto& [uuid, item] : trunk_->itemMap) {
        if (item->archived()) continue;
        if (auto tags = item->tags()) tagSet.insert(tags->begin(), tags->end());
      }
    }
    std::vector<std::pair<std::string, std::string>> keyed;  // (lower-cased, tag)
    keyed.reserve(tagSet.size());
    for (const auto& tag : tagSet) keyed.emplace_back(VTLowercaseString(tag), tag);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& [lowered, tag] : keyed) sorted.push_back(std::move(tag));
    if (allTags_ && *allTags_ == sorted) return;
    allTags_ = std::move(sorted);
    postStoreNotification(kVTStoreDidUpdateTagsNotification);
  });
}

std::vector<std::string> VTStore::allTags() {
  return syncDispatchReturn([&] {
    if (!allTags_) updateTags();
    return allTags_.value_or(std::vector<std::string>());
  });
}

void VTStore::deleteTag(const std::string& tag) { replaceTagInItems(tag, std::nullopt); }

void VTStore::renameTag(const std::string& tag, const std::string& newTag) {
  if (tag == newTag) return;
  replaceTagInItems(tag, newTag);
}

// Takes the tag off every record that carries it, putting newTag in its place when given, as one batch.
void VTStore::replaceTagInItems(const std::string& tag, const std::optional<std::string>& newTag) {
  syncDispatch([&] {
    if (!trunk_) return;
    bool opened = !batchObjects_;
    if (opened) beginBatchOperations();
    std::vector<ItemPtr> carriers;
    for (const auto& [uuid, item] : trunk_->itemMap) {
      if (hasTag(*item, tag)) carriers.push_back(item);
    }
    for (const auto& item : carriers) {
      updateItem(item, [&](VTItem& record) {
        auto tags = record.tags().value_or(std::vector<std::string>());
        tags.erase(std::remove(tags.begin(), tags.end(), tag), tags.end());
        if (newTag && std::find(tags.begin(), tags.end(), *newTag) == tags.end()) tags.push_back(*newTag);
        record.setTags(std::move(tags));
      });
    }
    if (opened) endBatchOperations();
  });
}
