#pragma once
// The editor of a bank card: the number, the expiry month and year with the security code (digits only; the
// focus moves on from a full month to the year and from a full year to the code, and a Tab pressed right after
// such a move does not skip the field the focus moved to), the card type and brand as
// pop-ups, the PIN, then the kind's extra fields (issuing bank, cardholder name, billing address) and the
// notes.
//
// Main thread only.
#include "mainwindow/editors/VTItemDetailEditViewController.h"

class QLineEdit;

class VTMBankCardItemDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMBankCardItemDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 1; }

  // The card types offered, in order (a separator stands before the last).
  static QStringList cardTypeTitles();

  // A text change in one of the code row's fields: a full month moves the focus to the year, a full year to
  // the security code.
  void controlTextDidChange(QLineEdit* field);
};
