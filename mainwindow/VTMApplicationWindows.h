#pragma once
// The application's windows and their wiring: the window factory that makes the real vault window and the
// backup windows (and keeps the first-run wizard of the factory it extends), and the start-up steps that
// connect the window layer to the application shell (the favicon cache folder, the panes' services, the CSV
// import sheet, the menu bar's import entries, the item editors).
//
// Main thread only.
#include <memory>
#include <string>

#include "shell/ShellServices.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/wizard/VTMWizardWindowController.h"

class VTMainWindowController;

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
  VTMainWindowController* controller() const;

 private:
  struct Holder;
  std::unique_ptr<Holder> holder_;
};

class VTMMainWindowFactory : public VTMWizardWindowFactory {
 public:
  using VTMWizardWindowFactory::VTMWizardWindowFactory;
  // The vault window on the vault manager's current store (null while there is none).
  std::unique_ptr<ShellMainWindow> makeMainWindow() override;
  // A read-only window on an "orvalobackup" archive or an "orvalodb" folder; null when it cannot be opened.
  QWidget* makeBackupWindow(const std::string& path) override;
};

// Before the delegate's start-up: the favicon cache under the cache folder, the panes' services that reach
// the delegate and the vault window, the CSV import sheet and the window factory in the services, the menu
// bar's import entries, and the item editors.
// typing: what the one-time-code panel types with.
void VTMInstallApplicationWindows(ShellServices& services, VTMKeyboardTyping typing = {});
// The item views of the bridge's windows (the item icon, the fill picker's row).
VTMAutofillViews VTMWindowLayerAutofillViews();
// The steps that need no services (also for tests and tools that show the windows without a delegate).
void VTMInstallWindowLayer();
