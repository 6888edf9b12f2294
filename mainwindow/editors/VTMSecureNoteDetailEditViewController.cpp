/*
 * Names the secure-note item class and limits the base editor to its notes row, returning null for
 * other sections without asking the base.
 */
#include "mainwindow/editors/VTMSecureNoteDetailEditViewController.h"

#include "vault/VTItemKinds.h"

VTMSecureNoteDetailEditViewController::VTMSecureNoteDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMSecureNoteDetailEditViewController::itemClass() const { return &VTSecureNoteItem::classInfo(); }

VTMListCellView* VTMSecureNoteDetailEditViewController::createFieldForSection(const std::string& section) {
  return section == "notes" ? VTItemDetailEditViewController::createFieldForSection(section) : nullptr;
}
