#pragma once
// The editor of a bank account: account number, bank name, name on the account and PIN, then the kind's
// extra fields (SWIFT, IBAN, routing number, bank address) and the notes.
//
// Main thread only.
#include "mainwindow/editors/VTItemDetailEditViewController.h"

class VTMBankAccountItemDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMBankAccountItemDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 1; }
};
