#include "shell/autofill/VTMShellBrowserApplication.h"

#include <QPointer>
#include <QWidget>

#include <algorithm>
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

VTMShellBrowserApplication::VTMShellBrowserApplication(AppDelegate* delegate,
                                                       std::function<std::shared_ptr<VTStore>()> currentStore,
                                                       std::shared_ptr<const ShellContext> context,
                                                       VTMAutofillViews views)
    : delegate_(delegate), currentStore_(std::move(currentStore)), context_(std::move(context)), views_(std::move(views)) {}

std::shared_ptr<VTStore> VTMShellBrowserApplication::currentStore() {
  return currentStore_ ? currentStore_() : nullptr;
}

void VTMShellBrowserApplication::tryUnlockMainVault() {
  if (delegate_) delegate_->tryUnlockMainVault();
}

std::shared_ptr<VTBrowserFillPicker> VTMShellBrowserApplication::makeFillPicker() {
  VTMBrowserWindowController::Services services;
  services.context = context_;
  services.currentStore = currentStore_;
  services.views = views_;
  QPointer<AppDelegate> delegate = delegate_;
  services.verify = [delegate](VTVerificationMethod method, std::function<void(bool)> completion, QWidget* window) {
    if (delegate)
      delegate->performVerificationActionWithMethod(method, std::move(completion), window);
    else
      completion(false);
  };
  services.showMainWindowWithItem = [delegate](const std::shared_ptr<VTItem>& item) {
    if (delegate && item) delegate->showMainWindowWithItem(item->uuid().value_or(""));
  };
  services.showInputHelper = [delegate](const std::shared_ptr<VTItem>& item) {
    if (delegate) delegate->showInputHelperForItem(item, nullptr);
  };
  // The generator's sheet on the main window, for the page.
  services.generatePassword = [delegate](const std::string& pageURL) {
    if (!delegate) return;
    delegate->showMainWindow();
    if (ShellMainWindow* main = delegate->mainWindowController())
      main->showGeneratePasswordModalWithPageURL(pageURL.empty() ? std::nullopt : std::optional<std::string>(pageURL));
  };
  // The main window the picker hid comes back once the picker is gone: without a dock or a tray nothing
  // else would show it again.
  auto hidMainWindow = std::make_shared<QPointer<QWidget>>();
  services.orderOutMainWindow = [delegate, hidMainWindow] {
    ShellMainWindow* main = delegate ? delegate->mainWindowController() : nullptr;
    if (!main || !main->window() || !main->window()->isVisible()) return;
    *hidMainWindow = main->window();
    main->window()->hide();
  };
  services.orderInMainWindow = [hidMainWindow] {
    QWidget* window = hidMainWindow->data();
    *hidMainWindow = nullptr;
    if (window && !window->isVisible()) window->show();
  };
  auto picker = std::make_shared<VTMBrowserFillPicker>(std::move(services));
  lastFillPicker_ = picker;
  return picker;
}

void VTMShellBrowserApplication::showSaveLoginPrompt(const std::optional<std::string>& username,
                                                     const std::string& password, const std::string& url) {
  VTMNewLoginWindowController::Services services;
  services.context = context_;
  services.currentStore = currentStore_;
  services.views = views_;
  QPointer<AppDelegate> delegate = delegate_;
  services.generatedPasswordItems = [delegate] {
    return delegate ? delegate->generatedPasswordItems() : std::vector<std::shared_ptr<VTItem>>();
  };
  services.forgetGeneratedPasswordItem = [delegate](const std::shared_ptr<VTItem>& item) {
    if (!delegate) return;
    auto& items = delegate->generatedPasswordItems();
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
  };
  services.newItemDidCreatedByUserAction = [delegate](const std::shared_ptr<VTItem>& item) {
    if (!delegate || !item || !item->uuid()) return;
    if (ShellMainWindow* main = delegate->mainWindowController()) main->showItem(*item->uuid());
  };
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
    auto sheet = sheet_.lock();
    return sheet && sheet->window() && sheet->window()->isVisible();
  }
  void close() override {
    if (auto sheet = sheet_.lock()) sheet->dismiss();
  }

 private:
  std::weak_ptr<ZNMSheetModal> sheet_;
};
}  // namespace

std::shared_ptr<VTPairingCodeEntry> VTMShellBrowserApplication::showPairingCodeEntry(const std::string& clientName,
                                                                                     PairingCodeHandler onCode) {
  if (!delegate_) return nullptr;
  delegate_->showMainWindow();
  ShellMainWindow* main = delegate_->mainWindowController();
  auto sheet = VTMShowPairingSheet(main ? main->window() : nullptr, clientName, std::move(onCode));
  lastPairingSheet_ = sheet;
  if (!sheet) return nullptr;
  // Above the main window that has just been shown for it, whatever order the window manager maps them in.
  if (sheet->window()) sheet->window()->raise();
  return std::make_shared<ShellPairingCodeEntry>(sheet);
}

void VTMShellBrowserApplication::sendNotification(const std::string& title, const std::string& subtitle,
                                                  const std::string& body, const std::string& identifier,
                                                  double autoDismissAfter) {
  if (delegate_) delegate_->sendNotificationWithTitle(title, subtitle, body, identifier, autoDismissAfter);
}

void VTMShellBrowserApplication::showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& item) {
  if (delegate_) delegate_->showOTPInputHelperWindowForItem(item);
}

void VTMShellBrowserApplication::copyConcealedString(const std::string& text) {
  VTMCopyConcealedStringToPasteboard(QString::fromStdString(text));
}

std::optional<VTRunningApplication> VTMShellBrowserApplication::previousFrontmostApplication() {
  if (!delegate_ || !delegate_->previousFrontmostApplication()) return std::nullopt;
  const ShellRunningApplication& previous = *delegate_->previousFrontmostApplication();
  VTRunningApplication app;
  app.bundleIdentifier = previous.bundleIdentifier;
  // The folder of its executable: a connected browser's process runs from it.
  if (!previous.executablePath.empty())
    app.bundlePath = previous.executablePath.substr(0, previous.executablePath.rfind('/') + 1);
  return app;
}
