#pragma once
// What the preferences, backup and diagnostics windows ask of the rest of the application, beyond the
// settings objects and the vault manager they use directly: the application (verification sheets,
// the idle timer, the Dock mode, updates, extension pages, the backup list, relaunching, quitting), the SSH
// integration and the desktop (the accessibility bus, the notification server, the file manager). The wizard's
// services come along (the channels' syncers, the CloudKit zone, the Dropbox sign-in, biometrics).
//
// The defaults are the real ones, reaching the application through the link the composition root hands over;
// the application makes one set and its window factory hands it to the windows; tests make theirs and
// override what they script. Made by std::make_shared (the backup list holds on to the set). Main thread;
// completions may come on any thread and the windows bring them back themselves.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Secret.h"
#include "shell/wizard/VTMWizardServices.h"

class QWidget;

class VTMPreferencesServices : public VTMWizardServices,
                               public std::enable_shared_from_this<VTMPreferencesServices> {
 public:
  using VTMWizardServices::VTMWizardServices;

  // ---- The application ----
  // The master-password sheet on the window; the answer is NO only when it was cancelled.
  virtual void verifyMasterPassword(QWidget* window, std::function<void(bool verified)> completion);
  // The same sheet, answering the password key too (turning automatic unlock on).
  virtual void verifyMasterPasswordGetKey(
      QWidget* window, std::function<void(bool verified, const std::optional<orv::SecretBytes>& key)> completion);
  virtual void setupIdleTimer();
  virtual void resetDockIconState();
  // The wake-up shortcut ("GlobalShortcut", written like "Ctrl+Alt+O"; empty: none), and binding another one:
  // the reason when the desktop refuses it (the one before stays).
  virtual std::string globalShortcut();
  virtual std::optional<std::string> changeGlobalShortcut(const std::string& shortcut);
  virtual void checkForUpdates();
  // Signs in to Dropbox in the user's browser; the handler gets the redirect's answer.
  void requestDropboxToken(QWidget* window, std::function<void(bool signedIn)> handler) override;
  // The backup list on these services (VTMBackupWindowController::show; defined with the list).
  virtual void showBackups();
  // Holds and shows a top-level window until it closes.
  virtual void showWindowController(QWidget* window);
  // A read-only window on a backup archive; null when it cannot be opened.
  virtual QWidget* makeBackupViewer(const std::string& path);
  // Starts a new instance and ends this one.
  virtual void relaunch();
  // Accessibility autofill starts once the permission is there.
  virtual void accessibilitySetupIfGranted();

  // ---- The SSH agent's include in ~/.ssh/config ----
  virtual bool isSSHIntegrationCompleted();
  virtual bool performSSHIntegration();

  // ---- The desktop ----
  // The accessibility bus is switched on (org.a11y.Status IsEnabled).
  virtual bool accessibilityEnabled();
  // Switches it on; false when the desktop has no accessibility bus.
  virtual bool enableAccessibility();
  // A notification server is on the session bus (or can be started by it).
  virtual bool notificationServerPresent();
  // Shows the file (or folder) selected in the file manager: org.freedesktop.FileManager1 ShowItems,
  // else the desktop's handler opens the folder that holds it.
  virtual void revealInFileManager(const std::string& path);
  // "1.4.2" and the build number.
  virtual std::string applicationVersion();
  virtual std::string buildVersion();

};

