#pragma once
// The application's side of the browser bridge: the open vault, the unlock prompt, the fill picker, the
// save-login prompt, the pairing sheet on the main window, notifications, the one-time-code panel, the
// clipboard and the application the user came from, all answered by the application (ShellApplication)
// through the link the composition root hands over.
//
// Main thread only.
#include <QPointer>

#include <functional>
#include <memory>

#include "autofill/VTBrowserApplication.h"
#include "shell/ShellDelegateLink.h"
#include "shell/autofill/VTMBrowserWindowController.h"
#include "shell/autofill/VTMNewLoginWindowController.h"

class ZNMSheetModal;

class VTMShellBrowserApplication : public VTBrowserApplication {
 public:
  // application: the link to the application (pointing nowhere: what it would answer is not done);
  // currentStore: the open vault (the vault manager's current store in the application); context: the
  // settings and the recently-used list of the windows; views: the item views of the windows.
  VTMShellBrowserApplication(std::shared_ptr<ShellDelegateLink> application,
                             std::function<std::shared_ptr<VTStore>()> currentStore,
                             std::shared_ptr<const ShellContext> context, VTMAutofillViews views = VTMPlainAutofillViews());

  std::shared_ptr<VTStore> currentStore() override;
  void tryUnlockMainVault() override;
  std::shared_ptr<VTBrowserFillPicker> makeFillPicker() override;
  void showSaveLoginPrompt(const std::optional<std::string>& username, const std::string& password,
                           const std::string& url) override;
  // The sheet on the main window; its entry is shown while the sheet's window is up.
  std::shared_ptr<VTPairingCodeEntry> showPairingCodeEntry(const std::string& clientName,
                                                           PairingCodeHandler onCode) override;
  void sendNotification(const std::string& title, const std::string& subtitle, const std::string& body,
                        const std::string& identifier, double autoDismissAfter) override;
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& item) override;
  void copyConcealedString(const std::string& text) override;
  std::optional<VTRunningApplication> previousFrontmostApplication() override;

  // The last pairing sheet shown (tests and screenshots type into it).
  std::shared_ptr<ZNMSheetModal> lastPairingSheet() const { return lastPairingSheet_.lock(); }
  // The save-login prompt shown last, while it is open.
  VTMNewLoginWindowController* lastSavePrompt() const { return lastSavePrompt_; }
  // The fill picker made last.
  std::shared_ptr<VTMBrowserFillPicker> lastFillPicker() const { return lastFillPicker_.lock(); }

 private:
  ShellApplication* app() const { return ShellApplicationOf(application_.get()); }

  std::shared_ptr<ShellDelegateLink> application_;
  std::function<std::shared_ptr<VTStore>()> currentStore_;
  std::shared_ptr<const ShellContext> context_;
  VTMAutofillViews views_;
  std::weak_ptr<ZNMSheetModal> lastPairingSheet_;
  QPointer<VTMNewLoginWindowController> lastSavePrompt_;
  std::weak_ptr<VTMBrowserFillPicker> lastFillPicker_;
};
