#include "vault/VTStoreTrunkData.h"

#include <algorithm>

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
  for (const auto& [uuid, item] : itemMap) {
    if (auto* list = itemArrayForItem(*item)) list->push_back(item);
  }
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

void VTStoreTrunkData::insertItem(const ItemPtr& item) {
  std::string uuid = item->uuid().value_or("");
  auto it = itemMap.find(uuid);
  if (it != itemMap.end()) {
    if (it->second == item) return;
    removeItem(it->second);
  }
  itemMap.emplace(uuid, item);
  if (auto* list = itemArrayForItem(*item)) list->push_back(item);
}

bool VTStoreTrunkData::removeItem(const ItemPtr& item) {
  auto it = itemMap.find(item->uuid().value_or(""));
  if (it == itemMap.end() || it->second != item) return false;
  itemMap.erase(it);
  if (auto* list = itemArrayForItem(*item)) list->erase(std::remove(list->begin(), list->end(), item), list->end());
  return true;
}
