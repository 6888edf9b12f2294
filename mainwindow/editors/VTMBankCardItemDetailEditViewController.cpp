/*
 * Builds the rows of a card, steers the keyboard focus through the expiry and security code
 * fields, and writes the rows back to the item. createFieldForSection() makes one of three row
 * types: plain text, the combined code row, or a pop-up; other sections go to the base class.
 * Typing in the code row runs controlTextDidChange(), which may move the focus and mark the field
 * it moved to; AdvancedFocusTabFilter uses that mark to swallow one Tab. updateItem() looks the
 * rows up again by section name, so the names must agree with those used at creation.
 */
#include "mainwindow/editors/VTMBankCardItemDetailEditViewController.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>

#include "mainwindow/VTMIntegerValueFormatter.h"
#include "mainwindow/editors/VTMEditorRows.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "vault/VTItemKinds.h"

namespace {

// Keeps "no value" apart from an empty string, which matters to the pop-up rows.
std::optional<QString> qstring(const std::optional<std::string>& text) {
  return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

// Digits only, at most maxLength of them (0: no limit).
void acceptDigitsOnly(QLineEdit* field, std::int64_t maxLength) {
  // The formatter is a child of the field and is deleted with it; a line edit does not own its
  // validator.
  auto* formatter = new VTMIntegerValueFormatter(field);
  formatter->setMaxLength(maxLength);
  field->setValidator(formatter);
}

// Set on a field the focus moved to by itself (a full month or year), until its next key or focus change.
constexpr const char* kAdvancedToProperty = "vtmFocusAdvancedTo";

// A user who typed a full month and presses Tab, as between any two fields, means the next field: the focus
// is already there, so the first Tab in the still empty field it advanced to stays there instead of skipping
// the field (the year typed next would land in the security code).
class AdvancedFocusTabFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning true swallows the event, false lets the field handle it as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* field = qobject_cast<QLineEdit*>(watched);
    // Fields without the mark, where the user moved the focus, keep the normal Tab behaviour.
    if (!field || !field->property(kAdvancedToProperty).toBool()) return false;
    if (event->type() == QEvent::FocusOut) {
      field->setProperty(kAdvancedToProperty, false);
    } else if (event->type() == QEvent::KeyPress) {
      // The mark is cleared before the key is looked at, so it lasts for one key press: a second
      // Tab in the still empty field moves on normally.
      field->setProperty(kAdvancedToProperty, false);
      const auto* key = static_cast<QKeyEvent*>(event);
      // Shift+Tab is no match and still goes back, and a field that already has text lets Tab
      // through.
      if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier && field->text().isEmpty()) return true;
    }
    return false;
  }
};

void advanceFocusTo(QLineEdit* field) {
  // The key that completed the previous field has been delivered by now, so the mark set below
  // waits for the key after it. Example: in the month "1", "2" moves to the year, and the Tab that
  // follows is the one swallowed.
  field->setFocus(Qt::TabFocusReason);
  field->setProperty(kAdvancedToProperty, true);
}

}  // namespace

VTMBankCardItemDetailEditViewController::VTMBankCardItemDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

const VTItemClass* VTMBankCardItemDetailEditViewController::itemClass() const { return &VTBankCardItem::classInfo(); }

// The last entry has a special place: the pop-up takes the first three titles as one group and
// puts the last behind a separator, so adding a type means changing that split too.
QStringList VTMBankCardItemDetailEditViewController::cardTypeTitles() {
  return {VTMLocalizedString("Credit Card"), VTMLocalizedString("Debit Card"), VTMLocalizedString("Prepaid Card"),
          VTMLocalizedString("Bank Account")};
}

std::vector<std::string> VTMBankCardItemDetailEditViewController::availableSections() const {
  // The first five names are matched one by one in createFieldForSection(); "code" stands for
  // three values in one row.
  std::vector<std::string> sections{"cardNumber", "code", "cardType", "cardBrand", "pin"};
  for (const std::string& name : VTBankCardItem::possibleFieldNames().value_or(std::vector<std::string>{}))
    sections.push_back(name);
  sections.emplace_back("notes");
  return sections;
}

VTMListCellView* VTMBankCardItemDetailEditViewController::createFieldForSection(const std::string& section) {
  // Null without a card item; the rows below are then built without stored values.
  auto* card = dynamic_cast<VTBankCardItem*>(item().get());
  if (section == "cardNumber" || section == "pin") {
    const bool number = section == "cardNumber";
    auto* row = VTMEditorRows::textRow(this, VTMLocalizedString(number ? "Number" : "PIN"),
                                       VTMLocalizedString(number ? "Card Number" : "PIN"),
                                       card ? (number ? card->cardNumber() : card->pin()) : std::nullopt);
    watchTextField(row->contentTextField());
    return row;
  }
  if (section == "code") {
    auto* row = VTMBankCardCodeLabeledTextField::editableCell(this);
    row->setTitle(VTMLocalizedString("Expiry Date"));
    row->monthTextField()->setText(QString::fromStdString(card ? card->formattedCardExpiryDateMonth().value_or("") : ""));
    row->yearTextField()->setText(QString::fromStdString(card ? card->formattedCardExpiryDateYear().value_or("") : ""));
    // The editor shows the security code as typed.
    row->setCvv(card ? qstring(card->cardVerificationCode()) : std::nullopt);
    row->setCvvRevealed(true);
    row->monthTextField()->setPlaceholderText(VTMLocalizedString("MM"));
    row->yearTextField()->setPlaceholderText(VTMLocalizedString("YYYY"));
    acceptDigitsOnly(row->monthTextField(), 2);
    acceptDigitsOnly(row->yearTextField(), 4);
    acceptDigitsOnly(row->cvvTextField(), 0);
    // A child of the row, so it lives as long as the fields it watches. The month field gets no
    // filter because the focus is never advanced to it.
    auto* tabFilter = new AdvancedFocusTabFilter(row);
    row->yearTextField()->installEventFilter(tabFilter);
    row->cvvTextField()->installEventFilter(tabFilter);
    for (QLineEdit* field : {row->monthTextField(), row->yearTextField(), row->cvvTextField()}) {
      watchTextField(field);
      // textEdited reports edits by the user and not setText(), so filling the row from the item
      // neither moves the focus nor marks a change.
      connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    }
    return row;
  }
  if (section == "cardType" || section == "cardBrand") {
    const bool type = section == "cardType";
    auto* row = VTMPopUpButtonLabeledTextField::cell(this);
    row->setTitle(VTMLocalizedString(type ? "Type" : "Card Brand"));
    QComboBox* popUp = row->popUpButton();
    std::optional<QString> stored;
    if (type) {
      const QStringList titles = cardTypeTitles();
      popUp->addItems(titles.mid(0, 3));
      // The separator takes up an index of its own: after three titles it stands at 3 and the last
      // title at 4, so pop-up indexes do not match those of cardTypeTitles().
      popUp->insertSeparator(popUp->count());
      popUp->addItem(titles.last());
      stored = card ? qstring(card->cardType()) : std::nullopt;
      row->setValue(stored);
      // A type pop-up left without a selection falls back to the first title; the brand pop-up has
      // no such fallback.
      if (popUp->currentIndex() < 0) popUp->setCurrentIndex(0);
    } else {
      for (const std::string& brand : VTBankCardItem::availableCardBands()) popUp->addItem(QString::fromStdString(brand));
      stored = card ? qstring(card->cardBrand()) : std::nullopt;
      // A stored brand that is not offered stays selectable, so saving keeps it.
      if (stored && !stored->isEmpty() && popUp->findText(*stored) < 0) popUp->addItem(*stored);
      row->setValue(stored);
    }
    // activated is sent for a choice by the user, not for the selection made above by code.
    connect(popUp, &QComboBox::activated, this, [this] { valueChanged(); });
    return row;
  }
  return VTItemDetailEditViewController::createFieldForSection(section);
}

void VTMBankCardItemDetailEditViewController::controlTextDidChange(QLineEdit* field) {
  // Null while the code row does not exist; the change is still marked below.
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(existingFieldForSection("code"));
  if (code) {
    if (field == code->yearTextField() && field->text().size() == 4) advanceFocusTo(code->cvvTextField());
    // The length decides, not the value: "5" stays in the month and waits for more, while "05"
    // moves on to the year.
    if (field == code->monthTextField() && field->text().size() == 2) advanceFocusTo(code->yearTextField());
  }
  markChanged();
}

void VTMBankCardItemDetailEditViewController::updateItem(VTItem& item) {
  if (auto* card = dynamic_cast<VTBankCardItem*>(&item)) {
    card->setCardNumber(VTMEditorRows::trimmedValue(existingFieldForSection("cardNumber")));
    // Without a code row the expiry date and the security code keep their stored values, whereas
    // the number, the type, the brand and the PIN are set to nothing when their rows are missing.
    if (auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(existingFieldForSection("code"))) {
      card->setCardExpiryDateMonth(VTMEditorRows::trimmedText(code->monthTextField()->text()));
      card->setCardExpiryDateYear(VTMEditorRows::trimmedText(code->yearTextField()->text()));
      card->setCardVerificationCode(VTMEditorRows::trimmedText(code->cvvTextField()->text()));
    }
    // Passes on what the pop-up row reports, untrimmed; a missing row or no selection gives
    // nothing.
    const auto selected = [this](const char* section) -> VTOptionalString {
      const VTMListCellView* row = existingFieldForSection(section);
      const std::optional<QString> title = row ? row->value() : std::nullopt;
      return title ? std::optional<std::string>(title->toStdString()) : std::nullopt;
    };
    card->setCardType(selected("cardType"));
    card->setCardBrand(selected("cardBrand"));
    card->setPin(VTMEditorRows::trimmedValue(existingFieldForSection("pin")));
  }
  VTItemDetailEditViewController::updateItem(item);
}
