#pragma once
// The editor of a secure note: the notes row only (with the title, icon, security level, custom fields, tags
// and attachments every editor has).
//
// Main thread only.
#include "mainwindow/editors/VTItemDetailEditViewController.h"

class VTMSecureNoteDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMSecureNoteDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override { return {"notes"}; }
  // The notes row as the base makes it; no other section has a row.
  VTMListCellView* createFieldForSection(const std::string& section) override;
  std::int64_t mainAreaIndex() override { return -1; }
};
