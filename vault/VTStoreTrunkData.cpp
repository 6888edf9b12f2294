/*
 * Keeps a vault's records findable by uuid, by kind and by metadata block, and gathers their
 * encodings to be sealed as one file. The map is the source of truth; the lists and the block
 * index follow it, so inserting and removing update them together, and rebuildCategoryArray
 * derives them anew after direct changes to the map. To write a block, its records go from the
 * index through VTStoreEncodings::add to seal. The index counts as current while indexed_ equals
 * the map's size.
 */
#include "vault/VTStoreTrunkData.h"

#include <algorithm>
#include <atomic>

#include "platform/dispatch/ConcurrentPerform.h"
#include "vault/VTItemKinds.h"

void VTStoreTrunkData::rebuildCategoryArray() {
  logins.clear();
  bankCards.clear();
  secureNotes.clear();
  identifications.clear();
  passwords.clear();
  softwareLicenses.clear();
  bankAccounts.clear();
  servers.clear();
  for (auto& block : blockIndex_) block.clear();
  // The counters go back to zero with the blocks, because listItem counts each record again.
  placeholders_.fill(0);
  indexed_ = 0;
  for (const auto& [uuid, item] : itemMap) listItem(item);
}

void VTStoreTrunkData::listItem(const ItemPtr& item) {
  if (auto* list = itemArrayForItem(*item)) list->push_back(item);
  indexItem(item);
}

void VTStoreTrunkData::indexItem(const ItemPtr& item) {
  int block = item->blockNumber();
  // A record with a block number out of range is not counted either. indexed_ then stays below the
  // map's size, so itemsInBlock walks the map instead of relying on an incomplete index.
  if (block < 0 || block >= VTVaultFormat::kMetadataBlockCount) return;
  blockIndex_[static_cast<std::size_t>(block)].push_back(item);
  if (item->itemClass().kind() == VTItemKind::Placeholder) ++placeholders_[static_cast<std::size_t>(block)];
  ++indexed_;
}

void VTStoreTrunkData::unindexItem(const ItemPtr& item) {
  int block = item->blockNumber();
  if (block < 0 || block >= VTVaultFormat::kMetadataBlockCount) return;
  auto& items = blockIndex_[static_cast<std::size_t>(block)];
  // The last record of the block moves into the gap, so nothing is shifted but the block's order
  // is not kept.
  auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end()) return;
  *it = std::move(items.back());
  items.pop_back();
  if (item->itemClass().kind() == VTItemKind::Placeholder) --placeholders_[static_cast<std::size_t>(block)];
  --indexed_;
}

bool VTStoreTrunkData::mayHoldPlaceholders(int blockNumber) const {
  if (blockNumber < 0 || blockNumber >= VTVaultFormat::kMetadataBlockCount) return false;
  return !indexedItemsInBlock(blockNumber) || placeholders_[static_cast<std::size_t>(blockNumber)] > 0;
}

const VTStoreTrunkData::ItemArray* VTStoreTrunkData::indexedItemsInBlock(int blockNumber) const {
  // Equal counts stand for a current index: with 500 records indexed and one more put straight
  // into the map, 500 differs from 501 and the result is nullptr. Swapping one record for another
  // directly keeps the counts equal, so readers also check each record's block.
  if (blockNumber < 0 || blockNumber >= VTVaultFormat::kMetadataBlockCount || indexed_ != itemMap.size()) return nullptr;
  return &blockIndex_[static_cast<std::size_t>(blockNumber)];
}

VTStoreTrunkData::ItemArray VTStoreTrunkData::itemsInBlock(int blockNumber) const {
  if (blockNumber < 0 || blockNumber >= VTVaultFormat::kMetadataBlockCount) return {};
  // A record's block follows from its uuid, which does not change once it is in the map.
  const ItemArray* indexed = indexedItemsInBlock(blockNumber);
  if (indexed && std::all_of(indexed->begin(), indexed->end(),
                             [&](const ItemPtr& item) { return item->blockNumber() == blockNumber; }))
    return *indexed;
  ItemArray items;
  for (const auto& [uuid, item] : itemMap) {
    if (item->blockNumber() == blockNumber) items.push_back(item);
  }
  return items;
}

VTStoreTrunkData::ItemArray* VTStoreTrunkData::itemArrayForClass(const VTItemClass& cls) {
  switch (cls.kind()) {
    case VTItemKind::Login:
      return &logins;
    case VTItemKind::BankCard:
      return &bankCards;
    case VTItemKind::SecureNote:
      return &secureNotes;
    case VTItemKind::Identification:
      return &identifications;
    case VTItemKind::Password:
      return &passwords;
    case VTItemKind::SoftwareLicense:
      return &softwareLicenses;
    case VTItemKind::BankAccount:
      return &bankAccounts;
    case VTItemKind::Server:
      return &servers;
    case VTItemKind::Placeholder:
    case VTItemKind::Base:
      return nullptr;
  }
  return nullptr;
}

VTStoreTrunkData::ItemArray* VTStoreTrunkData::itemArrayForItem(const VTItem& item) {
  return itemArrayForClass(item.itemClass());
}

void VTStoreTrunkData::insertItem(const ItemPtr& item) { insertItem(item->uuid().value_or(""), item); }

void VTStoreTrunkData::insertItem(std::string uuid, ItemPtr item) {
  auto it = itemMap.find(uuid);
  if (it != itemMap.end()) {
    // Inserting the same record again changes nothing, so it is not listed twice.
    if (it->second == item) return;
    removeItem(it->second);
  }
  // Must come before the emplace, which moves the pointer away.
  listItem(item);
  itemMap.emplace(std::move(uuid), std::move(item));
}

bool VTStoreTrunkData::removeItem(const ItemPtr& given) {
  // A copy: the caller may pass the map's own pointer, which the erase below destroys.
  ItemPtr item = given;
  auto it = itemMap.find(item->uuid().value_or(""));
  if (it == itemMap.end() || it->second != item) return false;
  // The record's block and kind select what is updated, so they must still be what they were when
  // it was indexed.
  unindexItem(item);
  itemMap.erase(it);
  if (auto* list = itemArrayForItem(*item)) list->erase(std::remove(list->begin(), list->end(), item), list->end());
  return true;
}

bool VTStoreEncodings::add(const VTStoreTrunkData::ItemPtr& item) {
  auto encoding = item->storeEncoding();
  if (!encoding) return false;
  kept.push_back(std::move(encoding));
  return true;
}

// On several threads, in runs of records: fetching a kept encoding is a lock and a few reads of a record
// that is seldom in the cache, so a block's thousand records go faster side by side.
bool VTStoreEncodings::add(const VTStoreTrunkData::ItemArray& items, std::optional<int> inBlock) {
  constexpr std::size_t kRun = 128;
  const std::size_t first = kept.size();
  // All slots exist before the threads start, so each run writes its own elements and the vector
  // does not reallocate under them.
  kept.resize(first + items.size());
  std::atomic<bool> failed{false}, elsewhere{false};
  // Rounded up: 1000 records give 1127 / 128 = 8 runs, the last covering 896 to 999; no records
  // give no runs.
  orv::concurrentPerform((items.size() + kRun - 1) / kRun, [&](std::size_t run) {
    const std::size_t end = std::min(items.size(), (run + 1) * kRun);
    // Each record's lock is an atomic exchange, which waits for the reads before it: the records ahead are
    // asked for before, so that their cache misses overlap instead of following one another.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = run * kRun; i < std::min(end, run * kRun + kAhead); ++i) items[i]->prefetchForBlockWrite();
    for (std::size_t i = run * kRun; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      if (i + kAhead < end) items[i + kAhead]->prefetchForBlockWrite();
      if (inBlock && items[i]->blockNumber() != *inBlock) {
        elsewhere.store(true, std::memory_order_relaxed);
        failed.store(true, std::memory_order_relaxed);
        break;
      }
      kept[first + i] = items[i]->storeEncoding();
      if (!kept[first + i]) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) {
    // Drops this call's slots, filled or not, and leaves encodings from earlier calls.
    kept.resize(first);
    misfiled = elsewhere.load();
    return false;
  }
  return true;
}

std::optional<orv::Bytes> VTStoreEncodings::seal(const QNMessagePackArrayFrame& frame, orv::ByteView subkey) const {
  // The pieces are views into kept and frame, so both must stay unchanged until sealing is done.
  std::vector<orv::ByteView> pieces;
  pieces.reserve(kept.size() + 2);
  pieces.emplace_back(frame.before);
  for (const auto& encoding : kept) pieces.emplace_back(*encoding);
  pieces.emplace_back(frame.after);
  return VTVaultFormat::sealFilePieces(pieces, subkey);
}
