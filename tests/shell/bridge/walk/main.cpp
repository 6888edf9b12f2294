// The keyboard paths of the bridge's windows on the xcb platform with real X input (xdotool), under a small
// window manager (bridge_walk_test.sh starts openbox): six digits into the pairing sheet; the save-login
// prompt saved with Return; the fill picker searched, moved with the arrows and answered with Return, and
// closed with Escape; the one-time-code panel copied with Return and closed with Escape. A warning from Qt
// (ambiguous shortcuts, layout loops) fails the walk. Ends with 0 when every step passed.
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <cstdio>

#include "bridge/BridgeWindowsSupport.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/AppDelegate.h"
#include "shell/autofill/VTMCodeInputView.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "shell/autofill/VTMShellBrowserApplication.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"

namespace {

int gFailures = 0;
QStringList gWarnings;

void check(bool condition, const char* what) {
  std::printf("%s %s\n", condition ? "ok  " : "FAIL", what);
  std::fflush(stdout);
  if (!condition) ++gFailures;
}

void settle(int rounds = 10) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    orv::MainRunLoop::drain();
    // xdotool's input comes from another process through the X server, which tells no one when it arrived.
    QTest::qWait(20);
  }
}

using bridge_windows_test::waitFor;

// Real X input: xdotool's keys go to the window that has the X input focus.
void xdotool(const QStringList& arguments) {
  QProcess::execute(QStringLiteral("xdotool"), arguments);
  settle(5);
}

// Gives the window the X input focus by a real click inside it.
void clickInto(QWidget* window) {
  (void)QTest::qWaitForWindowExposed(window);
  const QPoint centre = window->mapToGlobal(QPoint(window->width() / 2, 12));
  xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
  xdotool({"windowactivate", "--sync", QString::number(window->winId())});
  xdotool({"windowfocus", "--sync", QString::number(window->winId())});
}

}  // namespace

int main(int argc, char** argv) {
  orv::test::isolateHome();
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "qt: %s\n", qPrintable(message));
    if (type != QtDebugMsg && type != QtInfoMsg) gWarnings << message;
  });
  {
    bridge_test::FreshSettings fresh;
    orv::test::TempDir dir;
    auto app = std::make_unique<bridge_windows_test::BridgeWindowsApp>(dir.path());
    auto alice = app->alice;
    alice->setTitle(std::string("Example"));
    alice->setOtpURL(std::string("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP"));
    app->addLogin("Shop", {"shop.org"}, "carol", "carol-password");
    auto store = app->store;
    auto* delegate = app->delegate.get();
    auto bridge = app->application;
    QWidget* main = app->mainWindow();
    settle();

    // Pairing: six digits typed answer once.
    std::string code;
    bridge->showPairingCodeEntry("Firefox", [&](const std::string& typed) { code = typed; });
    auto sheet = bridge->lastPairingSheet();
    check(sheet && sheet->window() && sheet->window()->isVisible(), "the pairing sheet is shown on the main window");
    if (sheet) {
      clickInto(sheet->window());
      xdotool({"type", "--delay", "30", "12a3456"});
      check(waitFor([&] { return !code.empty(); }), "six digits answer the sheet");
      check(code == "123456", "the letter was refused");
      check(waitFor([&] { return !sheet->window() || !sheet->window()->isVisible(); }), "the sheet closed");
    }
    // Escape cancels a new sheet.
    code.clear();
    bridge->showPairingCodeEntry("Firefox", [&](const std::string& typed) { code = typed; });
    sheet = bridge->lastPairingSheet();
    if (sheet) {
      clickInto(sheet->window());
      xdotool({"type", "--delay", "30", "12"});
      xdotool({"key", "Escape"});
      check(waitFor([&] { return !sheet->window() || !sheet->window()->isVisible(); }), "Escape closes the pairing sheet");
      check(code.empty(), "a cancelled sheet answers nothing");
    }

    // The save-login prompt: Return saves.
    bridge->showSaveLoginPrompt(std::string("zoe"), "zoe-password", "https://www.walk.example.org/");
    QPointer<VTMNewLoginWindowController> prompt = bridge->lastSavePrompt();
    check(prompt && prompt->window()->isVisible(), "the save-login prompt is shown");
    if (prompt) {
      clickInto(prompt->window());
      xdotool({"key", "ctrl+a"});
      xdotool({"type", "--delay", "20", "Walk"});
      xdotool({"key", "Return"});
      check(waitFor([&] { return !prompt; }), "Return saves and closes the prompt");
      bool saved = false;
      for (const auto& item : store->loginItemsForDomain(std::string("walk.example.org")))
        if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item))
          saved = saved || (login->username() == "zoe" && login->title() == "Walk");
      check(saved, "the new login is in the store");
    }

    // The fill picker at the pointer: search, arrows, Return; then Escape.
    xdotool({"mousemove", "300", "300"});
    std::shared_ptr<VTLoginItem> chosen;
    bool answered = false;
    auto picker = bridge->makeFillPicker();
    picker->setDomains({"example.com"});
    picker->setPageDomain(std::string("example.com"));
    picker->setPageURL("https://example.com/");
    picker->setCompletion([&](const std::shared_ptr<VTLoginItem>& login, bool, std::optional<bool>) {
      answered = true;
      chosen = login;
    });
    picker->showWindow();
    auto* controller = bridge->lastFillPicker()->controller();
    check(controller && controller->window()->isVisible(), "the fill picker is shown");
    if (controller) {
      QWidget* window = controller->window();
      (void)QTest::qWaitForWindowExposed(window);
      check(window->geometry().topLeft() == QPoint(300, 300) || window->geometry().topRight() == QPoint(299, 300) ||
                window->frameGeometry().topLeft() == QPoint(300, 300),
            "the picker opens at the pointer");
      clickInto(window);
      xdotool({"type", "--delay", "30", "p"});  // "Example" and "Shop" both match
      xdotool({"key", "Down"});
      xdotool({"key", "Return"});
      check(waitFor([&] { return answered; }), "Return answers the picker");
      check(chosen && chosen->title() == "Shop", "the arrows moved to the second login");
    }
    answered = false;
    chosen.reset();
    picker = bridge->makeFillPicker();
    picker->setDomains({"example.com"});
    picker->setCompletion([&](const std::shared_ptr<VTLoginItem>& login, bool, std::optional<bool>) {
      answered = true;
      chosen = login;
    });
    picker->showWindow();
    controller = bridge->lastFillPicker()->controller();
    if (controller) {
      QPointer<QWidget> window = controller->window();
      clickInto(window);
      xdotool({"key", "Escape"});
      check(waitFor([&] { return !window || !window->isVisible(); }), "Escape closes the picker");
      check(!chosen, "Escape chooses nothing");
    }

    // The one-time-code panel: Return copies the code; Escape closes another one.
    delegate->showOTPInputHelperWindowForItem(alice);
    auto panels = VTMWindowController::allActiveInstances<VTMOTPInputWindowController>();
    check(panels.size() == 1, "the one-time-code panel is shown");
    if (panels.size() == 1) {
      QPointer<VTMOTPInputWindowController> panel = panels[0];
      const QString expected = QString::fromStdString(VTOneTimePassword::otpCodeWithURL(alice->otpURL()).value_or(""));
      clickInto(panel->window());
      xdotool({"key", "Return"});
      check(waitFor([&] { return !panel; }), "Return copies and closes the panel");
      check(QApplication::clipboard()->text() == expected ||
                QApplication::clipboard()->text() ==
                    QString::fromStdString(VTOneTimePassword::otpCodeWithURL(alice->otpURL()).value_or("")),
            "the code is on the clipboard");
    }
    delegate->showOTPInputHelperWindowForItem(alice);
    panels = VTMWindowController::allActiveInstances<VTMOTPInputWindowController>();
    if (panels.size() == 1) {
      QPointer<VTMOTPInputWindowController> panel = panels[0];
      clickInto(main);
      xdotool({"key", "Escape"});
      check(waitFor([&] { return !panel; }), "Escape in another window closes the panel");
    }

    bridge.reset();
    app.reset();
    settle();
  }
  for (const QString& warning : gWarnings) std::printf("warning: %s\n", qPrintable(warning));
  check(gWarnings.isEmpty(), "Qt reported no warnings");
  std::printf("%s\n", gFailures == 0 ? "walk passed" : "walk FAILED");
  return gFailures == 0 ? 0 : 1;
}
