#pragma once
// The read-only panes of each item kind, on the item detail pane: the one-time-password base (the current
// code with a bar that fills over its period, a new code at each period boundary, a verified plain copy), the
// login, server, bank card, identification, software licence, secure note, password and bank account panes.
// Each decides its rows, its main area and its editor; everything else is the detail pane's.
//
// Main thread only; the code timer is a one-second dispatch timer on the main queue (measured on
// orv::DispatchClock, so tests step it), and the codes are computed for VTMPaneServices::now.
#include <memory>
#include <optional>
#include <string>

#include "mainwindow/panes/VTItemDetailViewController.h"
#include "platform/foundation/NotificationCenter.h"

class QNGCDTimer;

class VTOTPItemDetailViewController : public VTItemDetailViewController, public VTMListCellViewDelegate {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  ~VTOTPItemDetailViewController() override;
  void viewDidLoad() override;
  void invalidate() override { invalidateOTPTimer(); }
  void invalidateOTPTimer();
  // New code when the time step changed.
  void generateCode();
  void updateLabelAnimated(bool animated);
  // One tick: the bar and, at a new step, the code (only while the pane is visible).
  void updateOTPProcess();
  // Makes the code row and starts the timer (callers add the row).
  void createOTPField();
  // Where the code comes from; every kind answers it (none: the item has no one-time password).
  virtual std::optional<std::string> otpURL() const = 0;
  void copyOTPCode();
  bool canCopyOTPCode() const { return otpURL().has_value(); }
  void listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t index) override;

  VTMLabeledTextFieldCellViewOTP* otpTextField() const { return otpTextField_; }
  bool otpTimerRunning() const { return otpProcessTimer_ != nullptr; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  std::int64_t secondsSince1970() const;

  QPointer<VTMLabeledTextFieldCellViewOTP> otpTextField_;
  std::shared_ptr<QNGCDTimer> otpProcessTimer_;
  std::int32_t otpPeriod_ = 0;
  std::int64_t otpRound_ = 0;
  std::optional<std::string> otpCode_;
  bool disappeared_ = false;
};

class VTLoginItemDetailViewController : public VTOTPItemDetailViewController {
  Q_OBJECT
 public:
  using VTOTPItemDetailViewController::VTOTPItemDetailViewController;
  void viewDidLoad() override;
  void configureMainAreaActions() override;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override;
  void mainAreaActionDidClick(int segment) override;
  void executeReturnAction() override;
  void fillActiveBrowser();
  void configureEditingViewControllerWithPasswordItem(const std::shared_ptr<VTPasswordItem>& item);
  std::optional<std::string> otpURL() const override;
  std::string editingViewControllerClass() const override { return "VTMLoginItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;

  VTMLabeledTextFieldCellView* usernameTextField() const { return usernameTextField_; }
  VTMMaskedLabeledTextFieldCellView* passwordTextField() const { return passwordTextField_; }

 private:
  QPointer<VTMLabeledTextFieldCellView> usernameTextField_;
  QPointer<VTMMaskedLabeledTextFieldCellView> passwordTextField_;
  std::shared_ptr<orv::NotificationCenter::Token> frontmostObservation_;
};

class VTMServerItemDetailViewController : public VTOTPItemDetailViewController {
  Q_OBJECT
 public:
  static constexpr std::int64_t kSSHKeyRowTag = 101;
  using VTOTPItemDetailViewController::VTOTPItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override { return 0; }
  void listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t index) override;
  std::optional<std::string> otpURL() const override;
  std::string editingViewControllerClass() const override { return "VTMServerItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
};

class VTMBankCardDetailViewController : public VTItemDetailViewController {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override;
  std::string editingViewControllerClass() const override { return "VTMBankCardItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;

 private:
  bool hasCodeRow() const;
};

class VTMIdentificationDetailViewController : public VTItemDetailViewController {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override { return 0; }
  std::string editingViewControllerClass() const override { return "VTMIdentificationDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
};

class VTMSoftwareLicenseItemDetailViewController : public VTItemDetailViewController {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override;
  std::string editingViewControllerClass() const override { return "VTMSoftwareLicenseItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
};

class VTMSecureNoteDetailViewController : public VTItemDetailViewController, public VTMListCellViewDelegate {
  Q_OBJECT
 public:
  static constexpr std::int64_t kHiddenNotesRowTag = 100;
  using VTItemDetailViewController::VTItemDetailViewController;
  void configureMainAreaActions() override;
  void setItem(const std::shared_ptr<VTItem>& item) override;
  std::vector<VTMListCellView*> reloadFields() override;
  void listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t index) override;
  std::int64_t mainAreaIndex() override { return -1; }
  std::string editingViewControllerClass() const override { return "VTMSecureNoteDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
  bool revealed() const { return revealed_; }

 private:
  bool revealed_ = false;
};

class VTMPasswordItemDetailViewController : public VTItemDetailViewController {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override { return 0; }
  void configureEditViewController(VTMItemEditing* editor) override;
  std::string editingViewControllerClass() const override { return "VTMPasswordItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
};

class VTBankAccountItemDetailViewController : public VTItemDetailViewController {
  Q_OBJECT
 public:
  using VTItemDetailViewController::VTItemDetailViewController;
  std::vector<VTMListCellView*> reloadFields() override;
  std::int64_t mainAreaIndex() override;
  std::string editingViewControllerClass() const override { return "VTMBankAccountItemDetailEditViewController"; }
  const VTItemClass* editedItemClass() const override;
};
