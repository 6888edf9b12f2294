/*
 * Adds a password row, a generator sheet and an optional conversion button to the base editor. The
 * row starts with the item's password, and typed or generated text stays in the row until
 * updateItem writes it to the item. The generator sheet and the discard alert both answer through
 * callbacks, which hold the editor by QPointer and do nothing to it once it is gone. The
 * conversion itself is done by the block handed in; the code here only decides when it may run.
 */
#include "mainwindow/editors/VTMPasswordItemDetailEditViewController.h"

#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "vault/VTItemKinds.h"

VTMPasswordItemDetailEditViewController::VTMPasswordItemDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMPasswordItemDetailEditViewController::itemClass() const { return &VTPasswordItem::classInfo(); }

std::vector<std::string> VTMPasswordItemDetailEditViewController::availableSections() const {
  return {"password", "notes"};
}

VTMListCellView* VTMPasswordItemDetailEditViewController::createFieldForSection(const std::string& section) {
  if (section != "password") return VTItemDetailEditViewController::createFieldForSection(section);
  // With no item, or one of another kind, the cast gives null and the row starts empty.
  auto* password = dynamic_cast<VTPasswordItem*>(item().get());
  auto* row = VTMEditorRows::textRow(this, VTMLocalizedString("Password"), VTMLocalizedString("Password"),
                                     password ? password->password() : std::nullopt);
  watchTextField(row->contentTextField());
  QPushButton* generate = row->actionButton();
  generate->setIcon(VTMEditorRows::image(QStringLiteral("button-refresh"), QStringLiteral("view-refresh"), row));
  generate->setToolTip(VTMLocalizedString("Generate New Password"));
  generate->setAccessibleName(VTMLocalizedString("Generate New Password"));
  connect(generate, &QPushButton::clicked, this, [this] { generatePassword(); });
  row->setActionButtonHidden(false);
  return row;
}

// Writes the trimmed text of the password row, then lets the base store the fields it manages.
void VTMPasswordItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* password = dynamic_cast<VTPasswordItem*>(&item))
    password->updatePassword(VTMEditorRows::trimmedValue(existingFieldForSection("password")));
  VTItemDetailEditViewController::updateItem(item);
}

void VTMPasswordItemDetailEditViewController::viewDidLoad() {
  VTItemDetailEditViewController::viewDidLoad();
  // The block is looked at only here, so one set after loading gets no button.
  if (!convertToLoginBlock_) return;
  QPushButton* button = actionButton2();
  button->setText(VTMLocalizedString("Convert to Login"));
  button->setAccessibleName(VTMLocalizedString("Convert to Login"));
  connect(button, &QPushButton::clicked, this, [this] { convertToLogin(); });
  button->show();
}

// passwordGeneratorModal_ doubles as the mark that a sheet is open, and a second click is ignored
// while it is set. Use, Discard and cancel therefore each reset it; a new way of closing the sheet
// must do so too, or the generate button stops responding.
void VTMPasswordItemDetailEditViewController::generatePassword() {
  if (passwordGeneratorModal_) return;
  auto* generator = new VTMPasswordGeneratorViewController(context().defaults());
  QPointer<VTMPasswordItemDetailEditViewController> self(this);
  QPointer<VTMPasswordGeneratorViewController> content(generator);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      VTMLocalizedString("Generate New Password"), QString(), generator, VTMLocalizedString("Use"),
      [self, content](ZNMSheetModal&) {
        if (self && content) {
          if (VTMListCellView* row = self->existingFieldForSection("password")) row->setValue(content->getValue());
          // A generated password counts as an unsaved edit, like a typed one, so convertToLogin
          // asks before dropping it.
          self->markChanged();
          self->passwordGeneratorModal_ = nullptr;
        }
        return true;
      });
  // Discard and cancel only forget the sheet; the password row keeps its text.
  sheet->addButtonWithTitle(VTMLocalizedString("Discard"), [self](ZNMSheetModal&) {
    if (self) self->passwordGeneratorModal_ = nullptr;
    return true;
  });
  sheet->setCancelOperationBlock([self](ZNMSheetModal&) {
    if (self) self->passwordGeneratorModal_ = nullptr;
    return true;
  });
  // Stored before presenting, so that a handler running during the presentation clears it and is
  // not overwritten afterwards.
  passwordGeneratorModal_ = sheet;
  QNAPresenters::sheets().presentSheet(window(), sheet);
}

void VTMPasswordItemDetailEditViewController::convertToLogin() {
  if (!convertToLoginBlock_) return;
  if (!isContentChanged()) {
    // Runs a copy, because the block may replace this editor or its convertToLoginBlock_, and a
    // std::function must not be destroyed while it is running.
    const auto block = convertToLoginBlock_;
    block();
    return;
  }
  QNAAlert alert;
  alert.messageText = VTMLocalizedString("Are you sure you want to discard your changes?");
  alert.informativeText = VTMLocalizedString("The modifications won't be saved.");
  alert.buttonTitles = {VTMLocalizedString("Discard"), VTMLocalizedString("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  QPointer<VTMPasswordItemDetailEditViewController> self(this);
  QNAPresenters::alerts().presentAlert(window(), alert, [self](int button) {
    // Button 0 is Discard. The editor and the block are checked again because either may have gone
    // while the alert was open.
    if (!self || button != 0 || !self->convertToLoginBlock_) return;
    const auto block = self->convertToLoginBlock_;
    block();
  });
}
