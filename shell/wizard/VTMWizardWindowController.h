#pragma once
// The first-run wizard: the window shown instead of the main window while no vault is set up on this
// computer. New vault: welcome, where the vault is kept (sync service), master password, import, browser
// extensions. A vault that exists on another device: its sync service, then its master password in a
// sheet, then the browser extensions. The last step runs the delegate's set-up; closing the window before
// set-up completed quits the application.
//
// Main thread. The vault work runs in the vault manager and the syncers; their completions come back to
// the main thread before the wizard touches its views, and a spinner covers the window meanwhile.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "shell/ShellContext.h"
#include "shell/ShellServices.h"
#include "shell/autofill/VTMKeyboardTyping.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QNASpinner;
class VTMGlobalKeyMonitor;
class VTMPreferencesServices;
class VTMWizardServices;
enum class VTSyncChannel : std::int64_t;
namespace Ui {
class VTMWizardWindowController;
}

class VTMWizardWindowController : public QWidget {
  Q_OBJECT

 public:
  explicit VTMWizardWindowController(std::shared_ptr<VTMWizardServices> services, QWidget* parent = nullptr);
  ~VTMWizardWindowController() override;

  // ---- Steps ----
  void switchToView(QWidget* view);
  void switchToCloudViewByStartover(bool startover, bool restoreWithDB);
  // The cloud view in restore mode.
  void restoreWithDB();
  void showSpinner();
  void hideSpinner();
  void showErrorMessage(const QString& message);
  void cloudSelectCompleted();
  void waitCloudSyncer();

  // ---- Actions ----
  void introContinue();
  void alreadySetupOnAnotherDevice();
  void icloudDrive();
  void dropbox();
  void skipSync();
  // The folder of the iCloud Drive (3) or CloudKit (4) channel, through the folder chooser; the channel is
  // offered once its syncer exists.
  void chooseSyncFolder(VTSyncChannel channel);
  void masterPasswordCompleted();
  void importFromCSV();
  void importFrom1P();
  void completeImport();
  void installSafariExtension();
  void installChromeExtension();
  void installEdgeExtension();
  void installFirefoxExtension();
  void completeWizard();

  // ---- State and outlets ----
  const std::shared_ptr<QNASpinner>& spinner() const { return spinner_; }
  bool restoringWithDB() const { return restoreWithDB_; }
  std::optional<VTSyncChannel> syncChannel() const { return syncChannel_; }
  bool watchMode() const { return watchMode_; }
  // The step on show (a child of mainContentView).
  QWidget* currentView() const { return currentView_; }

  QWidget* visualEffectView() const;
  QWidget* mainContentView() const;
  QWidget* welcomeView() const;
  QWidget* cloudSyncView() const;
  QWidget* masterPasswordView() const;
  QWidget* importView() const;
  QWidget* extensionView() const;
  QLabel* cloudViewTitleLabel() const;
  QLabel* cloudViewSubtitleLabel() const;
  QLabel* dropboxLogo() const;
  QPushButton* dontSyncButton() const;
  QLineEdit* masterPasswordTextField() const;
  QLineEdit* retypeMasterPasswordTextField() const;
  QCheckBox* autoUnlockButton() const;
  QCheckBox* unlockWithTouchIDButton() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void windowDidLoad();
  void applyAppearance();
  void resetSyncChoices();
  QPushButton* defaultSyncChoice() const;
  void askForRestoredVaultPassword();
  // Writes the unlock options, shows the reminder sheet and creates the vault.
  void createVault(const orv::SecretString& password);

  std::unique_ptr<Ui::VTMWizardWindowController> ui_;
  std::shared_ptr<VTMWizardServices> services_;
  std::shared_ptr<QNASpinner> spinner_;
  bool restoreWithDB_ = false;
  std::optional<VTSyncChannel> syncChannel_;
  bool watchMode_ = false;
  QPointer<QWidget> currentView_;
  orv::LifetimeToken lifetime_;
};

// The one-time-code panel of a login (none for another kind) and the input helper of an item (none when it
// has no field to type) on the context's keyboard, keys and lists; the factory makes them, and so do the
// tests' factories.
// askAccessibilityPermissions: what the panel's typing does before it is allowed.
VTMWindowController* VTMMakeOTPInputWindow(const std::shared_ptr<VTItem>& item, const VTMKeyboardTyping& typing,
                                           std::function<void()> askAccessibilityPermissions,
                                           std::function<VTMGlobalKeyMonitor&()> keyMonitor = {});
VTMWindowController* VTMMakeInputHelperWindow(std::shared_ptr<const ShellContext> context,
                                              const std::shared_ptr<VTItem>& item, bool maskPassword);

// The shell's windows of the application's factory: the wizard, the preferences and diagnostics windows, the
// one-time-code panel and the input helper. The vault and backup windows come from the window layer, which
// completes it (VTMMainWindowFactory in mainwindow/VTMApplicationWindows.h).
class VTMWizardWindowFactory : public ShellWindowFactory {
 public:
  // services: never null, its context is every window's; typing: what the one-time-code panel types with
  // (none: no "Type" button); preferences: the services of the preferences and diagnostics windows (none: a
  // set on the same context that reaches no delegate).
  explicit VTMWizardWindowFactory(std::shared_ptr<VTMWizardServices> services, VTMKeyboardTyping typing = {},
                                  std::shared_ptr<VTMPreferencesServices> preferences = nullptr);
  QWidget* makeWizardWindow() override;
  QWidget* makePreferencesWindow() override;
  QWidget* makeDiagnosticWindow() override;
  VTMWindowController* makeOTPInputWindow(const std::shared_ptr<VTItem>& item) override;
  VTMWindowController* makeInputHelperWindow(const std::shared_ptr<VTItem>& item, bool maskPassword) override;

 private:
  std::shared_ptr<VTMWizardServices> services_;
  VTMKeyboardTyping typing_;
  std::shared_ptr<VTMPreferencesServices> preferences_;
};
