#pragma once
// One node of the sidebar outline, the category numbers the main window uses for its rows, and the sort
// choices that go with each category.
//
// Category numbers are shared with the item list's queries and with the stored sort choices
// (VTUserDefaults sortOptionMap, keyed by the number as decimal text).
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

enum class VTMCategory : std::int32_t {
  group = 0,  // a group header, not selectable
  favorites = 1,
  logins = 2,
  creditCards = 3,
  identifications = 4,
  secureNotes = 5,
  passwords = 6,
  archived = 7,
  allItems = 8,
  tag = 9,  // every tag row
  softwareLicenses = 13,
  bankAccounts = 14,
  servers = 15,
  recentItems = 1001,
};

// Sort types of the item list (the sort menu's entries). The number is the one the stored sort choices keep
// (VTUserDefaults sortOptionMap).
enum class VTMSortType : std::int32_t {
  title = 0,
  firstDomain = 1,
  updatedAt = 2,
  createdAt = 3,
  identificationType = 4,
  listOrder = 5,  // as the category delivers (Recent Items: most recent first)
};

// The sort type a stored number names; nothing for a number that names none.
std::optional<VTMSortType> VTMSortTypeFromStored(std::int64_t stored);

class VTMSidebarItem;
using VTMSidebarItemPtr = std::shared_ptr<VTMSidebarItem>;

class VTMSidebarItem {
 public:
  VTMSidebarItem(QString title, VTMCategory category, QString iconImageName = {});

  // Text shown: the localised name of a fixed row, the tag itself for a tag row.
  const QString& title() const { return title_; }
  // The category number; 0 for the two group headers.
  VTMCategory category() const { return category_; }
  // Base name of the row's image ("sidebar-icon-all"); empty for tag rows and groups.
  const QString& iconImageName() const { return iconImageName_; }
  // Children; set only on the two groups. Setting them makes this node their parent.
  const std::vector<VTMSidebarItemPtr>& subitems() const { return subitems_; }
  void setSubitems(std::vector<VTMSidebarItemPtr> subitems);
  // The group the node is a child of; null at the top level.
  VTMSidebarItem* parent() const { return parent_; }

  bool isGroup() const { return category_ == VTMCategory::group; }
  bool isTag() const { return category_ == VTMCategory::tag; }

 private:
  QString title_;
  VTMCategory category_ = VTMCategory::group;
  QString iconImageName_;
  std::vector<VTMSidebarItemPtr> subitems_;
  VTMSidebarItem* parent_ = nullptr;
};
