/*
 * Shows the document's values as text rows and writes them back on saving, all steered by kRows.
 * Its entries join a section name to the texts shown and to the getter and setter of one value.
 * Creation goes through the getter, updateItem() through the setter, and the section name is what
 * finds the row in between. The notes and unknown sections pass to the base class.
 */
#include "mainwindow/editors/VTMIdentificationDetailEditViewController.h"

#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "vault/VTItemKinds.h"

namespace {

struct Row {
  const char* section;
  // The title also serves as the accessible name; the placeholder can say more, as with "Type" and
  // "Identification Type".
  const char* title;
  const char* placeholder;
  VTOptionalString (VTIdentificationItem::*get)() const;
  void (VTIdentificationItem::*set)(VTOptionalString);
};

// Both dates are plain strings like the other two values, with no parsing or check in this editor.
const Row kRows[] = {
    {"identificationNumber", "ID", "ID Number", &VTIdentificationItem::identificationNumber,
     &VTIdentificationItem::setIdentificationNumber},
    {"identificationType", "Type", "Identification Type", &VTIdentificationItem::identificationType,
     &VTIdentificationItem::setIdentificationType},
    {"identificationExpiryDate", "Expiry Date", "Expiry Date", &VTIdentificationItem::identificationExpiryDate,
     &VTIdentificationItem::setIdentificationExpiryDate},
    {"identificationIssuedDate", "Issued On", "Issued On", &VTIdentificationItem::identificationIssuedDate,
     &VTIdentificationItem::setIdentificationIssuedDate},
};

}  // namespace

VTMIdentificationDetailEditViewController::VTMIdentificationDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMIdentificationDetailEditViewController::itemClass() const {
  return &VTIdentificationItem::classInfo();
}

std::vector<std::string> VTMIdentificationDetailEditViewController::availableSections() const {
  std::vector<std::string> sections;
  // The table's order sets the order of the rows, with the notes last.
  for (const Row& row : kRows) sections.emplace_back(row.section);
  sections.emplace_back("notes");
  return sections;
}

VTMListCellView* VTMIdentificationDetailEditViewController::createFieldForSection(const std::string& section) {
  auto* identification = dynamic_cast<VTIdentificationItem*>(item().get());
  for (const Row& row : kRows) {
    if (section != row.section) continue;
    auto* cell = VTMEditorRows::textRow(this, VTMLocalizedString(row.title), VTMLocalizedString(row.placeholder),
                                        identification ? (identification->*row.get)() : std::nullopt);
    // Watching starts after textRow() has set the stored value, so the first fill cannot count as
    // an edit.
    watchTextField(cell->contentTextField());
    return cell;
  }
  return VTItemDetailEditViewController::createFieldForSection(section);
}

void VTMIdentificationDetailEditViewController::updateItem(VTItem& item) {
  // The setters run for all table entries, changed or not; an emptied row passes nothing to its
  // setter. An item of another kind skips this and gets the base class's update alone.
  if (auto* identification = dynamic_cast<VTIdentificationItem*>(&item))
    for (const Row& row : kRows)
      (identification->*row.set)(VTMEditorRows::trimmedValue(existingFieldForSection(row.section)));
  VTItemDetailEditViewController::updateItem(item);
}
