// Screenshots of the bridge's windows on a fixture vault, light and dark, saved as PNGs to the folder given as
// the only argument (on a virtual X display with the xcb platform): the pairing sheet on the main window, the
// save-login prompt (new and update), the fill picker, the one-time-code panel, the stand-alone item window
// and the SSH integration sheet.
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include "bridge/BridgeWindowsSupport.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/window/VTMItemStandaloneWindowController.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/AppDelegate.h"
#include "shell/VTMSSHIntegrationWindow.h"
#include "shell/autofill/VTMCodeInputView.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "shell/autofill/VTMShellBrowserApplication.h"
#include "ui/ShotSupport.h"
#include "vault/VTItemKinds.h"

namespace {

using bridge_windows_test::BridgeWindowsApp;

using shots::settle;
using shots::waitFor;

bool shown(const QWidget* window) { return window && window->isVisible(); }

void shootBridgeWindows(shots::Shooter& shot) {
  bridge_test::FreshSettings fresh;
  orv::test::TempDir dir;
  auto app = std::make_unique<BridgeWindowsApp>(dir.path());
  auto alice = app->alice;
  alice->setTitle(std::string("Example"));
  alice->setUsername(std::string("alice@example.com"));
  alice->setOtpURL(std::string("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example"));
  app->addLogin("Example Admin", {"example.com"}, "admin", "admin-password");
  app->addLogin("Shop", {"shop.example.org"}, "carol", "carol-password");
  app->addLogin("Mail", {"mail.example.net"}, "dave", "dave-password");
  auto store = app->store;
  auto* delegate = app->delegate.get();
  auto application = app->application;
  QWidget* main = app->mainWindow();
  main->resize(1000, 640);
  settle();

  // The pairing sheet, with three digits typed.
  application->showPairingCodeEntry("Chrome", [](const std::string&) {});
  waitFor([&] {
    auto sheet = application->lastPairingSheet();
    return sheet && shown(sheet->window());
  });
  if (auto sheet = application->lastPairingSheet()) {
    auto* view = qobject_cast<VTMCodeInputView*>(sheet->contentView());
    if (view) QTest::keyClicks(view->textView(), "314");
    shot.save(sheet->window(), "pairing-sheet");
    shot.save(main, "pairing-sheet-on-main-window");
    sheet->dismiss();
  }
  settle();

  // The save-login prompt: a new login, then an update of the stored one.
  application->showSaveLoginPrompt(std::string("carol"), "new-password", "https://login.shop.example.org/in");
  waitFor([&] { return application->lastSavePrompt() && shown(application->lastSavePrompt()->window()); });
  if (auto* prompt = application->lastSavePrompt()) {
    shot.save(prompt->window(), "save-login-new");
    prompt->close();
  }
  application->showSaveLoginPrompt(std::string("alice@example.com"), "new-password", "https://example.com/login");
  waitFor([&] { return application->lastSavePrompt() && shown(application->lastSavePrompt()->window()); });
  if (auto* prompt = application->lastSavePrompt()) {
    shot.save(prompt->window(), "save-login-update");
    prompt->close();
  }
  settle();

  // The fill picker, the second row under the pointer; then searched.
  QCursor::setPos(QPoint(200, 200));
  auto picker = application->makeFillPicker();
  picker->setDomains({"example.com"});
  picker->setPageDomain(std::string("example.com"));
  picker->setPageURL("https://example.com/login");
  picker->setCompletion([](const std::shared_ptr<VTLoginItem>&, bool, std::optional<bool>) {});
  picker->showWindow();
  waitFor([&] {
    auto* controller = application->lastFillPicker() ? application->lastFillPicker()->controller() : nullptr;
    return controller && shown(controller->window());
  });
  if (auto* controller = application->lastFillPicker()->controller()) {
    auto* table = controller->window()->findChild<QListView*>("tableView");
    table->setCurrentIndex(table->model()->index(1, 0));
    shot.save(controller->window(), "fill-picker");
    QTest::keyClicks(controller->window()->findChild<QLineEdit*>("searchTextField"), "shop");
    settle();
    shot.save(controller->window(), "fill-picker-search");
    controller->cancel();
  }
  settle();

  // The one-time-code panel.
  delegate->showOTPInputHelperWindowForItem(alice);
  waitFor([] { return !VTMWindowController::allActiveInstances<VTMOTPInputWindowController>().empty(); });
  for (auto* panel : VTMWindowController::allActiveInstances<VTMOTPInputWindowController>()) {
    shot.save(panel->window(), "otp-panel");
    panel->close();
  }
  settle();

  // The stand-alone item window.
  app->windowServices->openItemInNewWindow(alice, store, false);
  waitFor([] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<VTMItemStandaloneWindowController*>(widget) && widget->isVisible()) return true;
    return false;
  });
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* item = qobject_cast<VTMItemStandaloneWindowController*>(widget); item && item->isVisible()) {
      shot.save(item, "item-window");
      item->close();
    }
  settle();

  // The SSH integration sheet on the main window.
  auto ssh = VTMShowSSHIntegrationWindow(main, [] { return true; }, nullptr, nullptr);
  waitFor([&] { return ssh && shown(ssh->window()); });
  if (ssh && ssh->window()) {
    shot.save(ssh->window(), "ssh-integration-sheet");
    ssh->dismiss();
  }
  settle();
  application.reset();
  app.reset();
  settle();
}

shots::Registration registration("bridge-windows", shootBridgeWindows);

}  // namespace

int main(int argc, char** argv) { return shots::runShots(argc, argv); }
