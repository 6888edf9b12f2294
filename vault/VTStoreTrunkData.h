#pragma once
// The records of an unlocked vault: a map from record uuid to record, and one list per record kind in the
// order records were added. A placeholder record (a kind this version does not know) is in the map only.
// Used on the owning store's queue only.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

  // Empties the eight lists, then appends every record of the map to the list of its exact class.
  void rebuildCategoryArray();
  // The list of a record class (by exact class; a login is not a password here); nullptr for a placeholder
  // and for the base class, which no stored record has.
  ItemArray* itemArrayForClass(const VTItemClass& cls);
  ItemArray* itemArrayForItem(const VTItem& item);

  // Puts the record in the map under its uuid and appends it to its list.
  void insertItem(const ItemPtr& item);
  // Takes the record out of the map and of its list; false when the map did not hold it.
  bool removeItem(const ItemPtr& item);
};
