#pragma once
// The records of an unlocked vault: a map from record uuid to record, and one list per record kind in the
// order records were added. A placeholder record (a kind this version does not know) is in the map only.
// Used on the owning store's queue only.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/QNMessagePack.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "vault/VTVaultFormat.h"

class VTItem;
class VTItemClass;

class VTStoreTrunkData {
 public:
  using ItemPtr = std::shared_ptr<VTItem>;
  using ItemArray = std::vector<ItemPtr>;
  using ItemMap = std::unordered_map<std::string, ItemPtr>;

  ItemArray logins;
  ItemMap itemMap;
  ItemArray bankCards;
  ItemArray secureNotes;
  ItemArray identifications;
  ItemArray passwords;
  ItemArray softwareLicenses;
  ItemArray bankAccounts;
  ItemArray servers;

  // Empties the eight lists and the block index, then appends every record of the map to the list of its
  // exact class and files it under its metadata block.
  void rebuildCategoryArray();
  // The list of a record class (by exact class; a login is not a password here); nullptr for a placeholder
  // and for the base class, which no stored record has.
  ItemArray* itemArrayForClass(const VTItemClass& cls);
  ItemArray* itemArrayForItem(const VTItem& item);

  // Puts the record in the map under its uuid and appends it to its list (and files it under its block); a
  // record already under that uuid is taken out first.
  void insertItem(const ItemPtr& item);
  // The same under a uuid the caller already has (the record's own).
  void insertItem(std::string uuid, ItemPtr item);
  // Takes the record out of the map and of its list; false when the map did not hold it.
  bool removeItem(const ItemPtr& item);

  // The records of one metadata block, found through the block index, so that writing a block costs its
  // own records and not the vault. When the index does not account for every record of the map (someone
  // changed the map directly), the whole map is walked instead.
  ItemArray itemsInBlock(int blockNumber) const;
  // The records the block index files under the block, as they stand: no copy, and no check that each still
  // belongs there (a caller checks as it reads them, VTStoreEncodings::add); nullptr when the index does not
  // account for every record of the map. Valid until the trunk next changes.
  const ItemArray* indexedItemsInBlock(int blockNumber) const;
  // False when the block surely holds no placeholder (a tombstone is one), so that a change need not look
  // at each of its records for an expired tombstone; true when it may (also while the index is not current).
  bool mayHoldPlaceholders(int blockNumber) const;

 private:
  std::array<ItemArray, VTVaultFormat::kMetadataBlockCount> blockIndex_;
  std::array<std::size_t, VTVaultFormat::kMetadataBlockCount> placeholders_{};  // indexed placeholders per block
  std::size_t indexed_ = 0;

  // Appends the record to the list of its class and files it under its block.
  void listItem(const ItemPtr& item);
  void indexItem(const ItemPtr& item);
  void unindexItem(const ItemPtr& item);
};

// The kept encodings of some records (VTItem::storeEncoding), held while an array of them is sealed.
struct VTStoreEncodings {
  std::vector<std::shared_ptr<const orv::ByteView>> kept;
  // false when a record's map has no encoding.
  bool add(const VTStoreTrunkData::ItemPtr& item);
  // The same for each record; with a block number, also false (and misfiled set) when a record is not one
  // of that block's, checked as its encoding is fetched. Nothing is kept of a call that fails.
  bool add(const VTStoreTrunkData::ItemArray& items, std::optional<int> inBlock = std::nullopt);
  bool misfiled = false;
  // The vault file of the records in an array framed as given, sealed under subkey without a plaintext
  // copy of the whole; nullopt when it cannot be sealed.
  std::optional<orv::Bytes> seal(const QNMessagePackArrayFrame& frame, orv::ByteView subkey) const;
};
