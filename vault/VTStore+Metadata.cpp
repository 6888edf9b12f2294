// The 64 metadata blocks: block n holds, sealed under subkey 10000 + n, the records whose block number is n.
// A change rewrites its record's block at once, so another device receives a small file within moments;
// merging reads every block back into the trunk when files arrived from another device.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "kit/QNString.h"
#include "platform/foundation/CrashPoint.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTIncomingFileJudge.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecordMerge.h"
#include "vault/VTStore.h"
#include "vault/VTStorePanic.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace {
constexpr const char* kModule = "VTStore+Metadata";
}  // namespace

void VTStore::writeMetadataBlock(int blockNumber, const std::vector<ItemPtr>& items) {
  syncDispatch([&] { writeMetadataBlockOf(blockNumber, items, false); });
}

bool VTStore::writeMetadataBlockOf(int blockNumber, const std::vector<ItemPtr>& items, bool checkBlock) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (blockNumber < 0 || blockNumber >= VTVaultFormat::kMetadataBlockCount) {
    QN_LOG_ERROR(kModule, "Block number out of range");
    return true;
  }
  orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::metadataSubkeyID(blockNumber), VTVaultFormat::kKeySize);
  if (key.empty()) {
    // Nothing is written without the key (the store is locked).
    QN_LOG_ERROR(kModule, "No key for the metadata block, nothing written");
    return true;
  }
  // Each record's encoding is kept until it changes: a block costs the encoding of its changed records.
  // The records are read here only, before anything is written.
  VTStoreEncodings encodings;
  auto frame = QNMessagePackArrayFrameFor(items.size());
  const bool added = frame && encodings.add(items, checkBlock ? std::optional<int>(blockNumber) : std::nullopt);
  if (!added && encodings.misfiled) return false;
  auto sealed = added ? encodings.seal(*frame, key) : std::nullopt;
  QN_log(kModule, "Write %zu metadata payloads to: block %d", items.size(), blockNumber);
  std::optional<orv::Error> error;
  if (sealed) {
    auto written = driver_->writeData(*sealed, VTVaultFormat::metadataBlockFileName(blockNumber),
                                      std::string(VTVaultFormat::kMetadataFolderName));
    if (!written) error = written.error();
  }
  if (error) QN_LOG_ERROR(kModule, error->localizedDescription.c_str());
  if (!sealed || error) writeFailed(error);
  return true;
}

void VTStore::writeItemMetadatasForBlock(int blockNumber) {
  syncDispatch([&] {
    if (preventWriting_) {
      // Remembered and written once writing resumes, so that a later merge does not take the missing
      // change for a deletion.
      QN_log(kModule, "writeItemMetadatasForBlock while preventWriting = YES!!");
      if (blockNumber >= 0 && blockNumber < VTVaultFormat::kMetadataBlockCount) pendingMetadataBlocks_.insert(blockNumber);
      return;
    }
    // Without records in memory an empty block would stand for deleting them all.
    if (!trunk_) {
      QN_LOG_ERROR(kModule, "No records in memory, block not written");
      return;
    }
    // The block index's own list, each record checked against the block as its encoding is fetched; the
    // map is walked only when the index is not current or a record there belongs elsewhere.
    if (const auto* indexed = trunk_->indexedItemsInBlock(blockNumber);
        indexed && writeMetadataBlockOf(blockNumber, *indexed, true))
      return;
    writeMetadataBlockOf(blockNumber, trunk_->itemsInBlock(blockNumber), false);
  });
}

void VTStore::rebuildAllMetadataFromTrunk() {
  syncDispatch([&] {
    if (!trunk_) {
      QN_LOG_ERROR(kModule, "No records in memory, blocks not written");
      return;
    }
    std::array<std::vector<ItemPtr>, VTVaultFormat::kMetadataBlockCount> groups;
    for (const auto& [uuid, item] : trunk_->itemMap) {
      int n = item->blockNumber();
      if (n >= 0 && n < VTVaultFormat::kMetadataBlockCount) groups[n].push_back(item);
    }
    for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n) writeMetadataBlock(n, groups[n]);
  });
}

// ---- Writes held back while writing is paused

void VTStore::writePendingMetadataBlocks() {
  ORV_ASSERT_ON_QUEUE(queue_);
  syncDispatch([&] {
    if (preventWriting_ || pendingMetadataBlocks_.empty()) return;
    if (!trunk_) return;  // locked: the blocks stay pending until the records are back
    std::set<int> blocks;
    blocks.swap(pendingMetadataBlocks_);
    QN_log(kModule, "Writing %zu metadata blocks held back while writing was paused", blocks.size());
    for (int n : blocks) writeItemMetadatasForBlock(n);
    // The trunk save refused meanwhile follows as usual.
    scheduleSaveTrunk();
  });
}

// ---- Merging

// What a merge read of the blocks: their records' maps, which blocks and files were read, and which of
// them were older copies.
struct VTStore::MergeEntries {
  orv::Array dictionaries;
  std::set<int> blocksRead;
  std::vector<std::string> namesRead;
  std::vector<orv::Bytes> versionsRead;  // the sealed bytes of each block read, as namesRead
  std::set<int> olderCopies;  // blocks read as an older copy: written again from the merged records
};

// What a merge changed in the trunk.
struct VTStore::MergeOutcome {
  std::vector<ItemPtr> updated;
  std::size_t inserted = 0;
  std::size_t deleted = 0;
  RecordFiles filesBefore;  // of the records the merge changed or removed
};

namespace {

// The leading integer of a name, read as NSString's intValue reads it.
int leadingInteger(const std::string& name) { return QNIntValue(name); }

}  // namespace

bool VTStore::mergeMetadata() {
  return syncDispatchReturn([&] { return mergeMetadataBlocks(false); });
}

bool VTStore::mergeBlockConflict(int blockNumber, const std::string& name, const VTSyncConflict& conflict) {
  ORV_ASSERT_ON_QUEUE(queue_);
  const std::string folder = VTVaultFormat::kMetadataFolderName;
  orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::metadataSubkeyID(blockNumber), VTVaultFormat::kKeySize);
  if (key.empty()) return false;
  auto open = [&](const orv::Bytes& sealed) -> std::optional<orv::Array> {
    auto plain = VTVaultFormat::openFile(sealed, key);
    if (!plain) return std::nullopt;
    auto value = QNMessagePackDecode(plain->data(), plain->size());
    if (!value || !value->isArray()) return std::nullopt;
    return value->array();
  };
  auto remote = open(conflict.remote);
  auto localSealed = driver_->readDataAtPath(name, folder);
  std::optional<orv::Array> local = localSealed ? open(*localSealed) : std::nullopt;
  if (!remote) {
    // A cloud version that does not open with this vault's key is no other device's write: this device's
    // copy (else the base both stood on) is the merge, and it replaces that version in the cloud.
    const std::optional<orv::Bytes>& kept = local || !conflict.base || !open(*conflict.base) ? localSealed : conflict.base;
    if (!kept) {
      QN_log(kModule, "The cloud's version of block %d does not open and this device has none, not merged", blockNumber);
      return false;
    }
    QN_LOG_ERROR(kModule, ("The cloud's version of metadata block " + std::to_string(blockNumber) +
                           " does not open, this device's copy replaces it").c_str());
    if (auto written = driver_->writeMergedData(*kept, conflict.remote, name, folder); !written) {
      QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
      writeFailed(written.error());
      return false;
    }
    return true;
  }
  // A base or an own copy that does not open counts as none: nothing is then taken for deleted.
  std::optional<orv::Array> base = conflict.base ? open(*conflict.base) : std::nullopt;
  std::vector<std::string> editedOnBoth;
  orv::Array merged = VTMergeRecordDictionaries(base, local.value_or(orv::Array()), *remote, &editedOnBoth);
  editedOnTwoDevices_.insert(editedOnBoth.begin(), editedOnBoth.end());
  QN_log(kModule, "Merged block %d with the cloud's version: %zu records", blockNumber, merged.size());
  auto packed = QNMessagePackEncodeSecret(orv::Value(std::move(merged)));
  auto sealed = packed ? VTVaultFormat::sealFile(*packed, key) : std::nullopt;
  if (!sealed) return false;
  if (auto written = driver_->writeMergedData(*sealed, conflict.remote, name, folder); !written) {
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
    writeFailed(written.error());
    return false;
  }
  return true;
}

bool VTStore::mergeMetadataBlocks(bool atOpen, bool* readBlocks) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (readBlocks) *readBlocks = false;
  if (!trunk_) {
    QN_log(kModule, "mergeMetadata while the vault is locked, ignored");
    return false;
  }
  QN_log(kModule, "mergeMetadata");
  auto start = std::chrono::steady_clock::now();
  const std::string folder = VTVaultFormat::kMetadataFolderName;

  auto names = driver_->contentsOfDirectory(folder);
  if (!names) {
    // Without the listing every record would look deleted.
    QN_LOG_ERROR(kModule, names.error().localizedDescription.c_str());
    return false;
  }
  std::sort(names->begin(), names->end());

  // Blocks that this device and the cloud both changed are merged record by record first; the merge is
  // the block from then on.
  if (!readonly_) {
    for (const auto& name : *names) {
      auto block = VTVaultFormat::metadataBlockNumberForFileName(name);
      if (!block) continue;
      if (auto conflict = driver_->conflictAtPath(name, folder)) mergeBlockConflict(*block, name, *conflict);
    }
  }

  const MergeEntries entries = readMetadataBlocks(*names, folder, atOpen);
  if (readBlocks) *readBlocks = !entries.blocksRead.empty();
  // No block newer than "Trunk" (at unlock): nothing to compare.
  if (entries.blocksRead.empty()) {
    QN_log(kModule, "Metadata verification completed, no block read");
    if (!atOpen) postStoreNotification(kVTStoreDidCompleteMergingMetadataNotification);
    return false;
  }

  MergeOutcome outcome = applyMergeEntries(entries);

  // What the blocks held is in the trunk now; a newer version the syncer put in a block's place since it
  // was read is merged next time.
  for (std::size_t i = 0; i < entries.namesRead.size(); ++i) {
    orv::crashPoint("merge", entries.namesRead[i]);
    driver_->didMergeAtPath(entries.namesRead[i], folder, entries.versionsRead[i]);
  }
  if (!readonly_)
    for (int n : entries.olderCopies) writeItemMetadatasForBlock(n);
  // A file goes once no record refers to it after the merge (a tombstone keeps its record's files).
  removeFilesNoLongerUsed(outcome.filesBefore);

  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  QN_log(kModule, "Metadata verification completed in %.0f ms, updated: %zu, deleted: %zu, inserted: %zu", ms,
         outcome.updated.size(), outcome.deleted, outcome.inserted);

  bool changed = outcome.deleted + outcome.inserted > 0 || !outcome.updated.empty();
  // At unlock the records are new to every observer anyway.
  if (atOpen) return changed;
  if (outcome.deleted + outcome.inserted > 0) postStoreNotification(kVTStoreDidUpdateListNotification);
  if (!outcome.updated.empty()) postDidUpdateItems(std::move(outcome.updated), false);
  postStoreNotification(kVTStoreDidCompleteMergingMetadataNotification);
  return changed;
}

VTStore::MergeEntries VTStore::readMetadataBlocks(const std::vector<std::string>& names, const std::string& folder,
                                                  bool atOpen) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // At unlock only the blocks written since "Trunk" can hold what it missed: a save writes every record
  // in memory, so a block that came into being before the current "Trunk" is in it (and one newer than
  // the store's own "Trunk", such as a hand-made or another device's, is not undone by older blocks).
  // Files are replaced whole and the queue orders the writes, so creation times tell; a tie counts as
  // newer.
  // A "Trunk" another device wrote (put here by the syncer and not yet replaced by this store's own) says
  // nothing of what this device's blocks hold: every block is read. So is a block the syncer put here
  // and no merge has read yet.
  // The records of such a "Trunk" may be ahead of this device's blocks too (the other device's blocks
  // not here yet): a block that lacks a record, or holds an older version of it, has not undone it, so each
  // block is merged with the records (nothing taken for deleted, the newer version kept) and written again
  // where it lacked something. Taken as it is, its older versions would replace the newer ones until the
  // other device's blocks came, and the files only the newer ones refer to would be removed meanwhile.
  const bool trunkOfAnotherDevice = atOpen && driver_->needsMergeAtPath(VTVaultFormat::kTrunkFileName, std::nullopt);
  std::optional<orv::Date> trunkDate;
  if (atOpen && !trunkOfAnotherDevice)
    trunkDate = driver_->fileCreateDateAtPath(std::string(VTVaultFormat::kTrunkFileName), std::nullopt);

  MergeEntries entries;
  std::set<int> present;              // the blocks there, read or older than "Trunk"
  std::vector<std::string> skipped;   // newly found unreadable
  for (const auto& name : names) {
    int n = leadingInteger(name);
    if (n == 0 && name != "0") continue;  // no leading number: hidden and foreign files
    auto block = VTVaultFormat::metadataBlockNumberForFileName(name);
    if (block && trunkDate && !unmergedBlocks_.count(*block)) {
      auto blockDate = driver_->fileCreateDateAtPath(name, folder);
      if (blockDate && *blockDate < *trunkDate && !driver_->needsMergeAtPath(name, folder)) {
        present.insert(*block);
        continue;
      }
    }
    if (!block) {
      if (atOpen && readonly_) continue;  // a read-only store removes nothing
      QN_log(kModule, "Invalid metadata filename: %s (%d), remove it", name.c_str(), n);
      if (auto removed = driver_->removeItemAtPath(name, folder); !removed)
        QN_LOG_ERROR(kModule, removed.error().localizedDescription.c_str());
      continue;
    }
    present.insert(*block);
    if (!readMetadataBlock(name, *block, folder, entries, trunkOfAnotherDevice) && unmergedBlocks_.insert(*block).second)
      skipped.push_back(name);
  }

  // A block that is not there may come back (moved away, not yet downloaded) with an older date: it is
  // read then.
  for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n)
    if (!present.count(n)) unmergedBlocks_.insert(n);
  for (int n : entries.blocksRead) unmergedBlocks_.erase(n);
  if (!skipped.empty()) {
    std::string list;
    for (const auto& name : skipped) list += (list.empty() ? "" : ", ") + name;
    const std::string message = "Metadata blocks that do not open were skipped, their records stay as they are: " + list;
    QN_LOG_ERROR(kModule, message.c_str());
    postStoreNotification(kVTStoreDidSkipUnreadableMetadataBlocksNotification);
  }
  return entries;
}

bool VTStore::readMetadataBlock(const std::string& name, int block, const std::string& folder,
                                MergeEntries& entries, bool againstRecordsHeld) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto sealed = driver_->readDataAtPath(name, folder);
  orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::metadataSubkeyID(block), VTVaultFormat::kKeySize);
  auto plain = sealed ? VTVaultFormat::openFile(*sealed, key) : std::nullopt;
  const char* failure = !sealed ? "read" : !plain ? "decrypt" : "unpack";
  std::optional<orv::Value> value;
  if (plain) {
    if (auto decoded = QNMessagePackDecode(plain->data(), plain->size())) value = std::move(*decoded);
  }
  plain.reset();
  if (!value || !value->isArray()) {
    // Its records stay as "Trunk" has them (an unreadable block is not read as an empty one, which
    // would delete them), the blocks after it are still merged, and it is read again by the next merge.
    QN_log(kModule, "Failed to %s metadata file: %s, skipped", failure, name.c_str());
    return false;
  }
  // An older copy put back is merged with the records held of it, never taken as their deletion.
  if (auto merged = mergeOlderBlockCopy(block, value->array(), againstRecordsHeld)) {
    *value = orv::Value(std::move(*merged));
    entries.olderCopies.insert(block);
  }
  for (auto& entry : value->mutableArray()) entries.dictionaries.push_back(std::move(entry));
  entries.blocksRead.insert(block);
  entries.namesRead.push_back(name);
  entries.versionsRead.push_back(std::move(*sealed));
  return true;
}

VTStore::MergeOutcome VTStore::applyMergeEntries(const MergeEntries& entries) {
  ORV_ASSERT_ON_QUEUE(queue_);
  MergeOutcome outcome;
  std::unordered_set<std::string> remaining;
  remaining.reserve(trunk_->itemMap.size());
  for (const auto& [uuid, item] : trunk_->itemMap) remaining.insert(uuid);
  for (const auto& entry : entries.dictionaries) {
    if (!entry.isMap()) continue;
    mergeBlockRecord(entry.map(), remaining, outcome);
  }
  for (const auto& uuid : remaining) {
    auto it = trunk_->itemMap.find(uuid);
    if (it == trunk_->itemMap.end()) continue;
    ItemPtr item = it->second;
    // Only a block that was read can tell that its record is gone.
    if (!entries.blocksRead.count(item->blockNumber())) continue;
    QN_log(kModule, "Metadata object doesn't exist for trunk item, deleting: %s", uuid.c_str());
    outcome.filesBefore.add(*item);
    item->setDeleted(true);
    trunk_->removeItem(item);
    ++outcome.deleted;
  }
  return outcome;
}

void VTStore::mergeBlockRecord(const orv::Map& dictionary, std::unordered_set<std::string>& remaining,
                               MergeOutcome& outcome) {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto uuid = dictionary.get("uuid").stringValue();
  if (!uuid) return;
  std::weak_ptr<VTStore> self = weak_from_this();
  auto existingIt = trunk_->itemMap.find(*uuid);
  if (existingIt == trunk_->itemMap.end()) {
    ItemPtr record = VTItem::deserializeFromDictionary(dictionary);
    if (!record) return;
    record->setStore(self);
    trunk_->insertItem(record);
    ++outcome.inserted;
    return;
  }
  ItemPtr existing = existingIt->second;
  remaining.erase(*uuid);
  // Fast path: the block holds exactly the record's map.
  if (existing->jsonDictionaryForStore() == dictionary) return;
  ItemPtr record = VTItem::deserializeFromDictionary(dictionary);
  if (!record || record->isEqualToItem(existing.get())) return;
  QN_log(kModule, "Metadata object is different to trunk, merge: %s", uuid->c_str());
  outcome.filesBefore.add(*existing);
  if (&record->itemClass() == &existing->itemClass()) {
    existing->mergeAllPropertiesFrom(*record);
    auto& updated = outcome.updated;
    if (std::find(updated.begin(), updated.end(), existing) == updated.end()) updated.push_back(existing);
  } else {
    // Another kind under the same uuid: the block's record takes the place of the trunk's.
    existing->setDeleted(true);
    trunk_->removeItem(existing);
    record->setStore(self);
    trunk_->insertItem(record);
    ++outcome.deleted;
    ++outcome.inserted;
  }
}

void VTStore::metadataIsReadyToMerge() {
  syncDispatch([&] {
    if (preventWriting_) return;
    if (batchObjects_) {
      // The blocks of the open batch are written at its end; merging before would undo its changes.
      QN_log(kModule, "Merge requested during batch operations, deferred to the end of the batch");
      mergeDeferredByBatch_ = true;
      return;
    }
    if (!verifyStoreIntegrityInPath(databasePath())) {
      QN_log(kModule, "Data integrity verification failed, refuse to merge metadata!");
      return;
    }
    if (mergeMetadata()) {
      QN_log(kModule, "Metadata merged to trunk");
      updateTags();
      saveTrunkIfNecessary();
      updateLastUpdateTimestampForTrunkItemMap();
    }
    dropExpiredTombstones(std::nullopt);
    if (shouldUpgradeToAllMetaData_ && trunk_) {
      QN_log(kModule, "Upgrade to all metadata");
      rebuildAllMetadataFromTrunk();
      if (_rewriteIndexPayloadWithAllMetadataFlag()) shouldUpgradeToAllMetaData_ = false;
    }
  });
}

bool VTStore::hasMetadataBlockAwaitingMerge() {
  return syncDispatchReturn([&] {
    const std::string folder = VTVaultFormat::kMetadataFolderName;
    auto names = driver_->contentsOfDirectory(folder);
    if (!names) return false;
    return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
      return VTVaultFormat::metadataBlockNumberForFileName(name) &&
             (driver_->needsMergeAtPath(name, folder) || driver_->conflictAtPath(name, folder));
    });
  });
}

std::vector<std::string> VTStore::takeTitlesEditedOnTwoDevices() {
  return syncDispatchReturn([&] {
    std::vector<std::string> titles;
    for (const auto& uuid : editedOnTwoDevices_) {
      if (!trunk_) break;
      auto it = trunk_->itemMap.find(uuid);
      if (it == trunk_->itemMap.end() || it->second->itemClass().kind() == VTItemKind::Placeholder) continue;
      titles.push_back(it->second->title().value_or(""));
    }
    editedOnTwoDevices_.clear();
    return titles;
  });
}

bool VTStore::_rewriteIndexPayloadWithAllMetadataFlag() {
  return syncDispatchReturn([&]() -> bool {
    std::optional<orv::Value> index;
    if (inMemoryIndexData_) {
      if (auto decoded = QNMessagePackDecode(*inMemoryIndexData_)) index = std::move(*decoded);
    }
    orv::Map map = index && index->isMap() ? index->map() : orv::Map();
    QNAssert(map.size() != 0);
    if (map.empty()) return false;
    map.set(VTVaultFormat::kIndexAllMetadataKey, orv::Value(1));
    auto packed = QNMessagePackEncode(orv::Value(std::move(map)));
    if (!packed) return false;
    return writeIndexData(std::move(*packed)).ok();
  });
}

// ---- Integrity check

bool VTStore::verifyStoreIntegrityInPath(const std::string& path) {
  auto indexData = orv::readFile(path + "/" + VTVaultFormat::kIndexFileName);
  std::optional<orv::Value> index;
  if (indexData) {
    if (auto decoded = QNMessagePackDecode(*indexData)) index = std::move(*decoded);
  }
  if (!index || !index->isMap()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(path) / VTVaultFormat::kTrunkFileName, ec)) return false;
  if (!index->map().contains(VTVaultFormat::kIndexAllMetadataKey)) return true;

  std::set<int> present;
  auto folder = std::filesystem::path(path) / VTVaultFormat::kMetadataFolderName;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = VTVaultFormat::metadataBlockNumberForFileName(it->path().filename().string())) present.insert(*n);
  }
  bool complete = true;
  for (int n = 0; n < VTVaultFormat::kMetadataBlockCount; ++n) {
    if (!present.count(n)) {
      QN_log(kModule, "Missing metadata file: %d", n);
      complete = false;
    }
  }
  return complete;
}
