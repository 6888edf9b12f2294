/*
 * Edits an account through one table, kRows, whose entries tie a section name to a title and to
 * the item's getter and setter. availableSections() lists the sections, createFieldForSection()
 * fills a row through the getter, and updateItem() finds the row again by its section name and
 * feeds the setter. Sections outside the table, such as the notes, are left to the base class.
 */
#include "mainwindow/editors/VTMBankAccountItemDetailEditViewController.h"

#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "vault/VTItemKinds.h"

namespace {

struct Row {
  const char* section;
  const char* title;  // also the placeholder
  // Both pointers deal in optionals, so a missing value travels as nothing and not as an empty
  // string.
  VTOptionalString (VTBankAccountItem::*get)() const;
  void (VTBankAccountItem::*set)(VTOptionalString);
};

// The order here is the order of the sections; creation and saving loop over the same entries, so
// a new value needs just one more line.
const Row kRows[] = {
    {"accountNumber", "Account Number", &VTBankAccountItem::accountNumber, &VTBankAccountItem::setAccountNumber},
    {"bankName", "Bank Name", &VTBankAccountItem::bankName, &VTBankAccountItem::setBankName},
    {"nameOnAccount", "Name on Bank Account", &VTBankAccountItem::nameOnAccount, &VTBankAccountItem::setNameOnAccount},
    {"pin", "PIN", &VTBankAccountItem::pin, &VTBankAccountItem::setPin},
};

}  // namespace

VTMBankAccountItemDetailEditViewController::VTMBankAccountItemDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMBankAccountItemDetailEditViewController::itemClass() const {
  return &VTBankAccountItem::classInfo();
}

std::vector<std::string> VTMBankAccountItemDetailEditViewController::availableSections() const {
  std::vector<std::string> sections;
  for (const Row& row : kRows) sections.emplace_back(row.section);
  for (const std::string& name : VTBankAccountItem::possibleFieldNames().value_or(std::vector<std::string>{}))
    sections.push_back(name);
  sections.emplace_back("notes");
  return sections;
}

VTMListCellView* VTMBankAccountItemDetailEditViewController::createFieldForSection(const std::string& section) {
  // Null for a missing item or one of another kind; the row is then still built, but empty.
  auto* account = dynamic_cast<VTBankAccountItem*>(item().get());
  for (const Row& row : kRows) {
    if (section != row.section) continue;
    auto* cell = VTMEditorRows::textRow(this, VTMLocalizedString(row.title), VTMLocalizedString(row.title),
                                        account ? (account->*row.get)() : std::nullopt);
    watchTextField(cell->contentTextField());
    return cell;
  }
  return VTItemDetailEditViewController::createFieldForSection(section);
}

void VTMBankAccountItemDetailEditViewController::updateItem(VTItem& item) {
  // A row holding just spaces is trimmed to nothing, so the setter receives no value rather than
  // blank text.
  if (auto* account = dynamic_cast<VTBankAccountItem*>(&item))
    for (const Row& row : kRows) (account->*row.set)(VTMEditorRows::trimmedValue(existingFieldForSection(row.section)));
  VTItemDetailEditViewController::updateItem(item);
}
