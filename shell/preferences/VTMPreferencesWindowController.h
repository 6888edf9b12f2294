#pragma once
// The preferences window: five tabs ("general", "security", "sync", "browsers", "accessibility"). Every
// control reads its setting when the window loads or its tab is selected and writes it when changed:
// the plain switches the app group's defaults, the security controls the secret settings. The sync tab
// moves the vault between the sync services this computer has and chooses the folders that stand for
// iCloud; the security tab changes the master password.
//
// Main thread. Work elsewhere (the vault manager, the syncers, the store's password check) comes back to the
// main thread before it touches the window; the progress sheet and the spinner keep a second operation from
// starting meanwhile.
#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kitui/QNAViews.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"
#include "shell/preferences/VTMChangePasswordView.h"

class QKeySequenceEdit;
class QLabel;
class QCheckBox;
class QComboBox;
class QNASpinner;
class ZNMSheetModal;
class VTMPreferencesServices;
struct ShellContext;
enum class VTSyncChannel : std::int64_t;
namespace Ui {
class VTMPreferencesWindowController;
}

// The identifiers of the tabs.
inline constexpr const char* kVTMPreferencesTabGeneral = "general";
inline constexpr const char* kVTMPreferencesTabSecurity = "security";
inline constexpr const char* kVTMPreferencesTabSync = "sync";
inline constexpr const char* kVTMPreferencesTabBrowsers = "browsers";
inline constexpr const char* kVTMPreferencesTabAccessibility = "accessibility";

class VTMPreferencesWindowController : public QDialog, private QNATableViewDelegate {
  Q_OBJECT

 public:
  // services: what the window asks of the application, with the context it works on (never null).
  explicit VTMPreferencesWindowController(std::shared_ptr<VTMPreferencesServices> services,
                                          QWidget* parent = nullptr);
  ~VTMPreferencesWindowController() override;

  // ---- Tabs ----
  void switchTo(const std::string& identifier);
  std::string selectedTab() const;

  // ---- Sync ----
  void resetSyncButtonState();
  void syncDidChange();
  void changeSyncChannelTo(VTSyncChannel channel);
  void syncNow();
  // The folder of the iCloud Drive (3) or CloudKit (4) channel, through the folder chooser.
  void chooseSyncFolder(VTSyncChannel channel);

  // ---- Browsers ----
  void saveAutoSaveExpectionDomainListIfNecessary();

  // ---- Security ----
  void autoUnlockDidChanged();
  void unlockWithTouchIDDidChanged();
  void passwordReminderDidChange();
  void autoLockDidChange();
  void resetAutoLockButton();
  void resetSecurityPolicyView();
  void revealButtonChanged(std::int32_t level);
  void securityPolicyDidChanged();
  void saveSecurityPolicy();
  // Shows why a secret setting was not written (the window's error alert); true when it was.
  bool secretSettingStored(const orv::Result<void>& stored);
  void changeMasterPassword();

  // ---- System ----
  void launchAtLogin();
  void launchAtLoginHidden();
  void dockModeDidChange();
  // The key-sequence field of the wake-up shortcut: binds what was typed, or shows why not and puts the
  // shortcut in force back.
  void globalShortcutDidChange();
  QKeySequenceEdit* globalShortcutField() const { return globalShortcutField_; }
  QLabel* globalShortcutErrorLabel() const { return globalShortcutErrorLabel_; }
  void defaultIconDidChange();
  void showBackups();
  void checkNotificationPermission();
  void grantNotificationPermission();
  bool checkAccessibilityPermissions();
  void grantAccessibilityPermissions();
  void addAppToAutoFillExpectionList();
  void removeAppFromAutoFillExpectionList(const std::string& path);
  void checkSSHIntegration();
  void sshIntegration();

  // ---- State ----
  bool masterPasswordVerified() const { return masterPasswordVerified_; }
  bool touchIDMode() const { return touchIDMode_; }
  bool watchMode() const { return watchMode_; }
  // The sheets while they are up.
  ZNMSheetModal* progressSheet() const { return progressSheet_.get(); }
  ZNMSheetModal* changePasswordSheet() const { return changePasswordSheet_.get(); }
  VTMChangePasswordView* changePasswordView() const { return changePasswordView_; }
  const std::shared_ptr<QNASpinner>& spinner() const { return spinner_; }
  // The policy row controls of a level (-1, 0, 1).
  QCheckBox* policyAutoFillBox(std::int32_t level) const;
  QCheckBox* policyHiddenBox(std::int32_t level) const;
  QComboBox* policyVerificationPopup(std::int32_t level) const;
  Ui::VTMPreferencesWindowController* ui() const { return ui_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Builds and fills the window, in these steps.
  void windowDidLoad();
  void showVersion();
  void fillPopUpButtons();
  void addGlobalShortcutField();
  void layOutFolderRows();
  void showSecurityControls();
  void readLaunchAtLoginInBackground();
  void connectActions();
  void setUpExcludedApplications();
  void bindPlainSwitches();
  void buildSecurityPolicyGrid();
  void resetFolderLabels();
  void showProgressSheet();
  void dismissProgressSheet();
  void showSpinner();
  void hideSpinner();
  void runChannelChange(VTSyncChannel channel);
  void forceSync(bool repairing);
  std::vector<std::string> excludedApplications() const;
  void storeExcludedApplications(const std::vector<std::string>& paths);
  void reloadExcludedApplications();

  // QNATableViewDelegate
  std::optional<QMenu*> rightClickContextMenuForRow(QNATableView* table, int row) override;
  bool implementsDidPressDeleteKey() const override { return true; }
  void didPressDeleteKeyWithEvent(QNATableView* table, QKeyEvent* event, int row) override;

  // The settings and the vault manager of the services.
  const ShellContext& context() const;

  std::unique_ptr<Ui::VTMPreferencesWindowController> ui_;
  std::shared_ptr<VTMPreferencesServices> services_;
  bool autoSaveExpectionDomainListDidChange_ = false;
  bool activationNotificationAdded_ = false;
  bool masterPasswordVerified_ = false;
  bool touchIDMode_ = false;
  bool watchMode_ = false;
  bool loading_ = false;
  std::shared_ptr<ZNMSheetModal> progressSheet_;
  std::shared_ptr<ZNMSheetModal> changePasswordSheet_;
  QPointer<VTMChangePasswordView> changePasswordView_;
  std::shared_ptr<QNASpinner> spinner_;
  QKeySequenceEdit* globalShortcutField_ = nullptr;
  QLabel* globalShortcutErrorLabel_ = nullptr;
  orv::LifetimeToken lifetime_;
};
