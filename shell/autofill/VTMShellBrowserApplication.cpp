/*
 * Answers the browser bridge's requests by passing them to the running application or by opening a
 * window for them. The application is looked up through the shared link at the time of each call,
 * so a request made while the link points nowhere is dropped or gets an empty answer. The windows
 * receive their abilities as bundles of callbacks that capture the link and not this object. Of
 * the windows it opens, it keeps only non-owning pointers to the latest ones.
 */
#include "shell/autofill/VTMShellBrowserApplication.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <set>
#include <vector>

#include "kit/QNLogger.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMBrowserWindowController.h"
#include "shell/autofill/VTMNewLoginWindowController.h"
#include "shell/autofill/VTMPairingSheet.h"
#include "vault/VTItemKinds.h"

VTMShellBrowserApplication::VTMShellBrowserApplication(std::shared_ptr<ShellDelegateLink> application,
                                                       std::function<std::shared_ptr<VTStore>()> currentStore,
                                                       std::shared_ptr<const ShellContext> context,
                                                       VTMAutofillViews views)
    : application_(std::move(application)), currentStore_(std::move(currentStore)), context_(std::move(context)), views_(std::move(views)) {}

// An unset function counts as no open vault and gives null.
std::shared_ptr<VTStore> VTMShellBrowserApplication::currentStore() {
  return currentStore_ ? currentStore_() : nullptr;
}

void VTMShellBrowserApplication::tryUnlockMainVault() {
  if (ShellApplication* app = this->app()) app->tryUnlockMainVault();
}

// The callbacks hold the link by shared pointer, so the picker can go on using them after this
// object is gone, and each one looks the application up afresh.
std::shared_ptr<VTBrowserFillPicker> VTMShellBrowserApplication::makeFillPicker() {
  VTMBrowserWindowController::Services services;
  services.context = context_;
  services.currentStore = currentStore_;
  services.views = views_;
  std::shared_ptr<ShellDelegateLink> link = application_;
  // Without an application the completion is still called, with false, so the picker is not left
  // waiting for an answer.
  services.verify = [link](VTVerificationMethod method, std::function<void(bool)> completion, QWidget* window) {
    if (ShellApplication* app = ShellApplicationOf(link.get()))
      app->performVerificationActionWithMethod(method, std::move(completion), window);
    else
      completion(false);
  };
  services.showMainWindowWithItem = [link](const std::shared_ptr<VTItem>& item) {
    ShellApplication* app = ShellApplicationOf(link.get());
    if (app && item) app->showMainWindowWithItem(item->uuid().value_or(""));
  };
  services.showInputHelper = [link](const std::shared_ptr<VTItem>& item) {
    if (ShellApplication* app = ShellApplicationOf(link.get())) app->showInputHelperForItem(item, nullptr);
  };
  // The generator's sheet on the main window, for the page.
  services.generatePassword = [link](const std::string& pageURL) {
    // The main window is shown before its controller is asked for, and an empty page URL is passed
    // on as no URL.
    ShellApplication* app = ShellApplicationOf(link.get());
    if (!app) return;
    app->showMainWindow();
    if (ShellMainWindow* main = app->mainWindowController())
      main->showGeneratePasswordModalWithPageURL(pageURL.empty() ? std::nullopt : std::optional<std::string>(pageURL));
  };
  // The main window the picker hid comes back once the picker is gone: without a dock or a tray nothing
  // else would show it again.
  auto hidMainWindow = std::make_shared<QPointer<QWidget>>();
  services.orderOutMainWindow = [link, hidMainWindow] {
    ShellApplication* app = ShellApplicationOf(link.get());
    ShellMainWindow* main = app ? app->mainWindowController() : nullptr;
    // A window that is already hidden is not remembered, so orderInMainWindow does not bring up a
    // window the user had put away.
    if (!main || !main->window() || !main->window()->isVisible()) return;
    *hidMainWindow = main->window();
    main->window()->hide();
  };
  services.orderInMainWindow = [hidMainWindow] {
    // The pointer is taken and cleared first, so a second call shows nothing. It is a QPointer
    // shared by both callbacks and reads null if the window was destroyed in the meantime.
    QWidget* window = hidMainWindow->data();
    *hidMainWindow = nullptr;
    if (window && !window->isVisible()) window->show();
  };
  auto picker = std::make_shared<VTMBrowserFillPicker>(std::move(services));
  // Only a weak pointer stays here; the caller owns the picker and decides how long it lives.
  lastFillPicker_ = picker;
  return picker;
}

void VTMShellBrowserApplication::showSaveLoginPrompt(const std::optional<std::string>& username,
                                                     const std::string& password, const std::string& url) {
  VTMNewLoginWindowController::Services services;
  services.context = context_;
  services.currentStore = currentStore_;
  services.views = views_;
  std::shared_ptr<ShellDelegateLink> link = application_;
  services.generatedPasswordItems = [link] {
    ShellApplication* app = ShellApplicationOf(link.get());
    return app ? app->generatedPasswords() : std::vector<std::shared_ptr<VTItem>>();
  };
  services.forgetGeneratedPasswordItem = [link](const std::shared_ptr<VTItem>& item) {
    if (ShellApplication* app = ShellApplicationOf(link.get())) app->forgetGeneratedPassword(item);
  };
  services.newItemDidCreatedByUserAction = [link](const std::shared_ptr<VTItem>& item) {
    ShellApplication* app = ShellApplicationOf(link.get());
    // An item without an identifier cannot be looked up in the main window, so nothing is shown
    // for it.
    if (!app || !item || !item->uuid()) return;
    if (ShellMainWindow* main = app->mainWindowController()) main->showItem(*item->uuid());
  };
  // No owner is kept here: showAndHoldReference is what holds the prompt while it is open, and
  // lastSavePrompt_ turns null by itself when the prompt is deleted.
  auto* prompt = new VTMNewLoginWindowController(std::move(services), username, password, url);
  lastSavePrompt_ = prompt;
  prompt->showAndHoldReference();
  VTMBringWindowToFront(prompt->window());
}

namespace {
// The pairing sheet as the bridge holds it: up while its window is.
class ShellPairingCodeEntry : public VTPairingCodeEntry {
 public:
  explicit ShellPairingCodeEntry(std::weak_ptr<ZNMSheetModal> sheet) : sheet_(std::move(sheet)) {}
  bool isShown() const override {
    // Two things make the answer false: the sheet object is gone, or it still exists but its
    // window is missing or hidden.
    auto sheet = sheet_.lock();
    return sheet && sheet->window() && sheet->window()->isVisible();
  }
  void close() override {
    // Does nothing once the sheet has gone, so closing late or twice does no harm.
    if (auto sheet = sheet_.lock()) sheet->dismiss();
  }

 private:
  std::weak_ptr<ZNMSheetModal> sheet_;
};
}  // namespace

std::shared_ptr<VTPairingCodeEntry> VTMShellBrowserApplication::showPairingCodeEntry(const std::string& clientName,
                                                                                     PairingCodeHandler onCode) {
  ShellApplication* app = this->app();
  if (!app) return nullptr;
  // The sheet needs a window to sit on, so the main window is brought up before its controller is
  // asked for. If there is still none, VTMShowPairingSheet returns null and so does this method,
  // which tells the bridge that no entry is shown.
  app->showMainWindow();
  ShellMainWindow* main = app->mainWindowController();
  auto sheet = VTMShowPairingSheet(main ? main->window() : nullptr, clientName, std::move(onCode));
  lastPairingSheet_ = sheet;
  if (!sheet) return nullptr;
  // Above the main window that has just been shown for it, whatever order the window manager maps them in.
  if (sheet->window()) sheet->window()->raise();
  // The entry does not extend the sheet's life; the local shared pointer ends with this call.
  return std::make_shared<ShellPairingCodeEntry>(sheet);
}

void VTMShellBrowserApplication::sendNotification(const std::string& title, const std::string& subtitle,
                                                  const std::string& body, const std::string& identifier,
                                                  double autoDismissAfter) {
  if (ShellApplication* app = this->app())
    app->sendNotificationWithTitle(title, subtitle, body, identifier, autoDismissAfter);
}

void VTMShellBrowserApplication::showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& item) {
  if (ShellApplication* app = this->app()) app->showOTPInputHelperWindowForItem(item);
}

void VTMShellBrowserApplication::copyConcealedString(const std::string& text) {
  VTMCopyConcealedStringToPasteboard(QString::fromStdString(text));
}

// Gives nothing when there is no application or it knows of no earlier one. The folder keeps its
// trailing slash: "/opt/web/browser" becomes "/opt/web/". A path without any slash gives an empty
// folder, because rfind then returns npos and adding 1 wraps to 0.
std::optional<VTRunningApplication> VTMShellBrowserApplication::previousFrontmostApplication() {
  ShellApplication* application = app();
  if (!application || !application->previousFrontmostApplication()) return std::nullopt;
  const ShellRunningApplication& previous = *application->previousFrontmostApplication();
  VTRunningApplication app;
  app.bundleIdentifier = previous.bundleIdentifier;
  // The folder of its executable: a connected browser's process runs from it.
  if (!previous.executablePath.empty())
    app.bundlePath = previous.executablePath.substr(0, previous.executablePath.rfind('/') + 1);
  return app;
}
