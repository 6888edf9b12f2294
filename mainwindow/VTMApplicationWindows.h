#pragma once
// The application's windows and their wiring: the window factory that makes the real vault window and the
// backup windows (and keeps the first-run wizard of the factory it extends), and the start-up steps that
// connect the window layer to the application shell (the favicon cache folder, the windows' and panes'
// services, the CSV import sheet, the menu bar's import entries, the item editors). With main(), this is the
// composition root: the services the windows use are made here and handed to each window it makes.
//
// Main thread only.
#include <memory>
#include <string>

#include "shell/ShellContext.h"
#include "shell/ShellServices.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/wizard/VTMWizardWindowController.h"

class ShellDelegateLink;
class VTDataManager;
class VTMainWindowController;
class VTMPreferencesServices;
class VTUnlocker;
struct VTMMainWindowServices;
struct VTMPaneServices;

// The vault window as the application delegate holds it; deleting it deletes the window.
class VTMShellMainWindow : public ShellMainWindow {
 public:
  explicit VTMShellMainWindow(VTMainWindowController* controller);
  ~VTMShellMainWindow() override;
  QWidget* window() override;
  void chooseFirstResponder() override;
  void showItem(const std::string& itemUUID) override;
  void searchWithText(const std::string& text) override;
  void performFindPanelAction() override;
  void showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL) override;
  VTMainWindowController* controller() const;

 private:
  struct Holder;
  std::unique_ptr<Holder> holder_;
};

class VTMMainWindowFactory : public VTMWizardWindowFactory {
 public:
  // services: the wizard's, preferences' and diagnostics' services; windowServices: what every vault and
  // backup window it makes asks of the application.
  VTMMainWindowFactory(std::shared_ptr<VTMPreferencesServices> services,
                       std::shared_ptr<VTMMainWindowServices> windowServices, VTMKeyboardTyping typing = {});
  // The vault window on the open vault (null while there is none).
  std::unique_ptr<ShellMainWindow> makeMainWindow() override;
  // A read-only window on an "orvalobackup" archive or an "orvalodb" folder; null when it cannot be opened.
  QWidget* makeBackupWindow(const std::string& path) override;

 private:
  std::shared_ptr<VTMMainWindowServices> windowServices_;
};

// What main() hands the window layer: the context of the windows (the settings, the notification centre,
// the recently-used list, the vault manager and the unlock service, each taken when used: the manager makes
// its syncers when it is made, after the delegate's start-up has set up the app group's folder and
// defaults) and the link to the delegate.
struct VTMApplicationWiring {
  std::shared_ptr<const ShellContext> context;
  std::shared_ptr<ShellDelegateLink> application;
};

// Before the delegate's start-up: the favicon cache under the cache folder, the item editors, the windows'
// and panes' services (reaching the delegate through the link; the panes preview files and show the input
// helper through it), the CSV import sheet and the window factory in the services, and the menu bar's import
// entries. Answers the item views of the bridge's windows, over the
// same panes' services.
// typing: what the one-time-code panel types with.
VTMAutofillViews VTMInstallApplicationWindows(ShellServices& services, const VTMApplicationWiring& wiring,
                                  VTMKeyboardTyping typing = {});
// The panes' services of the window layer: the defaults on the context (reaching the delegate through the
// link, if any) with the item icon of the header and the conversion of a password into a login by its vault
// window.
std::shared_ptr<VTMPaneServices> VTMWindowLayerPaneServices(std::shared_ptr<const ShellContext> context,
                                                            std::shared_ptr<ShellDelegateLink> application = nullptr);
// The item views of the bridge's windows (the item icon, the fill picker's row, masked by the panes' policies).
VTMAutofillViews VTMWindowLayerAutofillViews(std::shared_ptr<VTMPaneServices> panes);
// The steps that need no services (also for tests and tools that show the windows without a delegate).
void VTMInstallWindowLayer();
// Loads what the unlocked window's first fill would otherwise load then, on the main thread, a step per turn
// of its loop (for the time a password's key is derived): the font faces of its texts, the images of the
// sidebar, the list and the field rows in the current appearance, the empty list's pictures, the crypto
// library's set-up for the favicon files' digests, and each locked vault window's item pane.
void VTMPrepareUnlockedWindow();
