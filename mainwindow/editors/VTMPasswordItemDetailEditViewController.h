#pragma once
// The editor of a stand-alone password: the password with the password generator, the notes, and, when the
// pane hands over a block for it, the conversion of the password into a login (asking first when there are
// unsaved changes). Everything else is the base editor's.
//
// Main thread only.
#include <functional>
#include <memory>

#include "mainwindow/editors/VTItemDetailEditViewController.h"

class ZNMSheetModal;

class VTMPasswordItemDetailEditViewController : public VTItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMPasswordItemDetailEditViewController(QWidget* parent = nullptr);

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 0; }

  // The password-generator sheet: "Use" puts the generated password into the password row.
  void generatePassword();
  // Runs the convert block, after asking when there are unsaved changes.
  void convertToLogin();
  // Set by the password pane before the view loads; shows the "Convert to Login" button.
  void setConvertToLoginBlock(std::function<void()> block) override { convertToLoginBlock_ = std::move(block); }
  const std::function<void()>& convertToLoginBlock() const { return convertToLoginBlock_; }
  const std::shared_ptr<ZNMSheetModal>& passwordGeneratorModal() const { return passwordGeneratorModal_; }

 protected:
  void viewDidLoad() override;

 private:
  std::shared_ptr<ZNMSheetModal> passwordGeneratorModal_;
  std::function<void()> convertToLoginBlock_;
};
