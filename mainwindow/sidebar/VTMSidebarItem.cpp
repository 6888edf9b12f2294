/*
 * Checks stored sort numbers before they become sort types, and keeps parent pointers in step when
 * a node's child list is replaced.
 */
#include "mainwindow/sidebar/VTMSidebarItem.h"

std::optional<VTMSortType> VTMSortTypeFromStored(std::int64_t stored) {
  if (stored < static_cast<std::int64_t>(VTMSortType::title) || stored > static_cast<std::int64_t>(VTMSortType::listOrder))
    return std::nullopt;
  return static_cast<VTMSortType>(stored);
}

VTMSidebarItem::VTMSidebarItem(QString title, VTMCategory category, QString iconImageName)
    : title_(std::move(title)), category_(category), iconImageName_(std::move(iconImageName)) {}

void VTMSidebarItem::setSubitems(std::vector<VTMSidebarItemPtr> subitems) {
  // Old links go first, so a child present in both lists ends with its parent set.
  for (const auto& old : subitems_)
    if (old && old->parent_ == this) old->parent_ = nullptr;
  subitems_ = std::move(subitems);
  for (const auto& child : subitems_)
    if (child) child->parent_ = this;
}
