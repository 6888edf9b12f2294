#pragma once
// What the windows ask of the application: showing and holding top-level windows, the preferences, the
// verification sheets, the imports and the browser-extension pages, the application the user came from,
// the passwords generated since the start, the set-up the first-run wizard drives, the settings the
// preferences change through the application (the idle lock, the wake-up shortcut, the Dock mode, updates,
// accessibility), and the process. The application delegate (shell/AppDelegate.h) is the one that answers;
// the windows reach it through the ShellDelegateLink the composition root hands them and never name the
// delegate's own class.
//
// Main thread only.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Secret.h"
#include "shell/ShellServices.h"
#include "vault/VTVerificationMethod.h"

class QMenu;
class QWidget;
class VTItem;

// Posted by the application when the application the user came from changes (previousFrontmostApplication).
inline constexpr const char* kVTMAppDelegatePreviousRunningApplicationDidUpdate =
    "VTMAppDelegatePreviousRunningApplicationDidUpdate";

class ShellApplication {
 public:
  virtual ~ShellApplication() = default;

  // ---- Windows ----
  // The one way top-level windows are shown; the application keeps them until they close.
  virtual void showWindowController(QWidget* window) = 0;
  virtual void showMainWindow() = 0;
  // The vault window showing the record with the uuid.
  virtual void showMainWindowWithItem(const std::string& itemUUID) = 0;
  // The vault window, while it exists.
  virtual ShellMainWindow* mainWindowController() const = 0;
  virtual void showPreferencesWindow() = 0;
  // Selects a tab of the preferences: "general", "security", "sync", "browsers", "accessibility".
  virtual void switchPreferencesWindowTo(const std::string& tab) = 0;
  // The preferences window, while it is up.
  virtual QWidget* preferencesWindow() const = 0;
  // A read-only window on a vault folder or a backup; nullptr when it cannot be loaded.
  virtual QWidget* makeBackupWindow(const std::string& path) = 0;
  // The help menu for the windows' menu bars.
  virtual QMenu* helpMenu() = 0;
  // Shows the decrypted file in the preview window; the file is deleted when the window closes.
  virtual void setPreviewPanelItemPath(const std::string& path, QWidget* sourceView) = 0;
  virtual void showInputHelperForItem(const std::shared_ptr<VTItem>& item, QWidget* parentWindow) = 0;
  virtual void showOTPInputHelperWindowForItem(const std::shared_ptr<VTItem>& item) = 0;
  // A user notification without sound, removed after the given seconds.
  virtual void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                         const std::string& body, const std::string& identifier,
                                         double autoDismissAfter) = 0;

  // ---- Verification ----
  // none: YES at once, before returning; the others: the master-password sheet where they cannot be used. A
  // reason, when given, is the sheet's text in place of the general one.
  virtual void performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion,
                                                   QWidget* parentWindow, const QString& reason = QString()) = 0;
  virtual void verifyMasterPasswordWithCompletionBlock(std::function<void(bool)> completion, QWidget* parentWindow,
                                                       const QString& reason = QString()) = 0;
  // The same sheet, checked against the open vault so that the caller gets its key.
  virtual void verifyMasterPasswordGetKeyWithCompletionBlock(
      std::function<void(bool verified, const std::optional<orv::SecretBytes>& key)> completion,
      QWidget* parentWindow) = 0;
  // The vault window with its unlock prompt.
  virtual void tryUnlockMainVault() = 0;

  // ---- Imports, extension pages, the Dropbox sign-in ----
  virtual void importFromOVDECWithWindow(QWidget* window) = 0;
  virtual void importFrom1PWithWindow(QWidget* window) = 0;
  virtual void importFromCSVWithWindow(QWidget* window) = 0;
  virtual void installSafariExtensionWithWindow(QWidget* window) = 0;
  virtual void installChromeExtensionWithWindow(QWidget* window) = 0;
  virtual void installEdgeExtensionWithWindow(QWidget* window) = 0;
  virtual void installFirefoxExtensionWithWindow(QWidget* window) = 0;
  // Starts the sign-in in the user's browser; the handler gets the answer of the redirect.
  virtual void requestDropboxTokenWithViewController(QWidget* window, std::function<void(bool signedIn)> handler) = 0;
  // Waits for a sign-in's redirect without starting one (a new one replaces it).
  virtual void setPendingDropboxSignIn(std::function<void(bool signedIn)> handler) = 0;

  // ---- The application the user came from ----
  virtual const std::optional<ShellRunningApplication>& previousFrontmostApplication() const = 0;
  // Brings it back to the front (nothing when there is none).
  virtual void activatePreviousFrontmostApplication() = 0;
  // The page its browser showed, when it was one.
  virtual const std::optional<std::string>& previousBrowserURL() const = 0;
  // Whether a browser extension started the application (the vault window then goes back to it).
  virtual bool appLaunchedByExtension() const = 0;
  virtual void setAppLaunchedByExtension(bool value) = 0;

  // ---- Passwords generated since the start (the save-login prompt offers them) ----
  virtual void rememberGeneratedPassword(const std::shared_ptr<VTItem>& item) = 0;
  virtual std::vector<std::shared_ptr<VTItem>> generatedPasswords() const = 0;
  virtual void forgetGeneratedPassword(const std::shared_ptr<VTItem>& item) = 0;

  // ---- Set-up (the first-run wizard) ----
  // Opens the vault and brings the shell up; false when there is no vault.
  virtual bool setup() = 0;
  // The first set-up has completed (it stays so).
  virtual bool setupCompletedFlag() const = 0;
  // The key of a vault adopted from another device, for the automatic unlock the set-up turns on.
  virtual void setRestoredDBMasterKey(std::optional<orv::SecretBytes> key) = 0;

  // ---- Settings the preferences change through the application ----
  virtual void setupIdleTimer() = 0;
  virtual void resetDockIconState() = 0;
  // The wake-up shortcut ("Ctrl+Alt+O"; empty: none), and binding another one: the reason when the desktop
  // refuses it (the one before stays bound).
  virtual std::string globalShortcut() const = 0;
  virtual std::optional<std::string> changeGlobalShortcut(const std::string& shortcut) = 0;
  virtual void checkForUpdates() = 0;
  // The preferences on the accessibility tab, asking for the permission.
  virtual void askAccessibilityPermissions() = 0;
  // Accessibility autofill starts once the permission is there.
  virtual void setupAccessibilityIfGranted() = 0;

  // ---- The process ----
  // Starts a new copy of the application and ends this one.
  virtual void relaunch() = 0;
  virtual std::shared_ptr<ShellProcess> process() const = 0;
};
