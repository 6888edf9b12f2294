#pragma once
// The login editor: user name, password (with the generator), the web domains the login is filled for
// (checked before saving), the link to an application, the one-time password and the per-login AutoFill
// options (a sheet of three check boxes). It also takes a password item's fields when a password is turned
// into a login. Main thread only.
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/editors/VTOTPItemDetailEditViewController.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"

class QCheckBox;
class VTPasswordItem;

namespace Ui {
class VTMLoginItemMiscOptionsView;
}

// The AutoFill options of one login: three check boxes standing for disableAutoFill, disableAutoFillOTP and
// disableAutoSubmit.
class VTMLoginItemMiscOptionsView : public QWidget {
  Q_OBJECT
 public:
  explicit VTMLoginItemMiscOptionsView(QWidget* parent = nullptr);
  ~VTMLoginItemMiscOptionsView() override;
  QCheckBox* disableAutoFillButton() const;
  QCheckBox* disableOTPButton() const;
  QCheckBox* disableAutoSubmitButton() const;

 private:
  std::unique_ptr<Ui::VTMLoginItemMiscOptionsView> ui_;
};

class VTMLoginItemDetailEditViewController : public VTOTPItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMLoginItemDetailEditViewController(QWidget* parent = nullptr);
  ~VTMLoginItemDetailEditViewController() override;

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  bool allowsToComplete() override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 1; }

  void generatePassword();
  void linkWithApp() override;
  // Links the application of a desktop entry file (the chooser's answer).
  void linkWithAppAtPath(const std::string& desktopFilePath);
  void miscOption() override;
  void configureEditingViewControllerWithPasswordItem(const std::shared_ptr<VTPasswordItem>& item) override;

  // ---- Widgets and members, for tests
  VTMLabeledTextFieldCellViewEditable* usernameField() const;
  VTMLabeledTextFieldCellViewEditable* passwordField() const;
  VTMLabeledTextFieldCellViewEditable* domainField() const;
  VTMLoginItemMiscOptionsView* miscOptionView() const { return miscOptionView_; }
  const std::optional<std::vector<std::string>>& domainSaveArray() const { return domainSaveArray_; }
  const std::shared_ptr<ZNMSheetModal>& passwordGeneratorModal() const { return passwordGeneratorModal_; }
  VTMPasswordGeneratorViewController* passwordGenerator() const { return passwordGenerator_; }
  const std::shared_ptr<ZNMSheetModal>& miscOptionModal() const { return miscOptionModal_; }

 protected:
  void viewDidLoad() override;
  // Takes a view back from a sheet that is closing, so that it outlives the sheet.
  void reclaim(QWidget* view);

  std::shared_ptr<ZNMSheetModal> passwordGeneratorModal_;
  QPointer<VTMPasswordGeneratorViewController> passwordGenerator_;
  std::shared_ptr<ZNMSheetModal> miscOptionModal_;
  std::optional<std::vector<std::string>> domainSaveArray_;
  QPointer<VTMLoginItemMiscOptionsView> miscOptionView_;
};
