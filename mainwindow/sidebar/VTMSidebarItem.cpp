#include "mainwindow/sidebar/VTMSidebarItem.h"

VTMSidebarItem::VTMSidebarItem(QString title, VTMCategory category, QString iconImageName)
    : title_(std::move(title)), category_(category), iconImageName_(std::move(iconImageName)) {}

void VTMSidebarItem::setSubitems(std::vector<VTMSidebarItemPtr> subitems) {
  for (const auto& old : subitems_)
    if (old && old->parent_ == this) old->parent_ = nullptr;
  subitems_ = std::move(subitems);
  for (const auto& child : subitems_)
    if (child) child->parent_ = this;
}
