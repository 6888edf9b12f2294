#pragma once
// The editor of an identity document: number, type, expiry and issue dates (free text, kept as typed and
// trimmed), then the notes.
//
// Main thread only.
#include "mainwindow/editors/VTItemDetailEditViewController.h"

class VTMIdentificationDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMIdentificationDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 0; }
};
