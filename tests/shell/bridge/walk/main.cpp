// The keyboard paths of the bridge's windows on the xcb platform with real X input (xdotool), under a small
// window manager (bridge_walk_test.sh starts openbox): six digits into the pairing sheet; the save-login
// prompt saved with Return; the fill picker searched, moved with the arrows and answered with Return, and
// closed with Escape; the one-time-code panel copied with Return and closed with Escape. Also: the pairing
// sheet comes above the main window it belongs to, with its code field's box drawn and the digits in its
// middle; the save-login prompt's "Not Now" and its mask button's label; the main window the picker hid comes
// back after it; an empty picker says why. A warning from Qt (ambiguous shortcuts, layout loops) fails the
// walk. Ends with 0 when every step passed.
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <cstdio>

#include "bridge/BridgeWindowsSupport.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/AppDelegate.h"
#include "shell/autofill/VTMBrowserWindowController.h"
#include "shell/autofill/VTMCodeInputView.h"
#include "shell/autofill/VTMNewLoginWindowController.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "shell/autofill/VTMShellBrowserApplication.h"
#include "ui_VTMNewLoginWindowController.h"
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

// The X windows from the bottom of the stack to its top, as the window manager keeps them.
QStringList stackingOrder() {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
  if (!xprop.waitForFinished(5000)) return {};
  const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
  QStringList ids;
  for (const QString& part : out.section(QLatin1Char('#'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
    ids << QString::number(part.trimmed().toULongLong(nullptr, 16));
  return ids;
}

// Whether the window manager stacks the window above the other one.
bool stackedAbove(QWidget* upper, QWidget* lower) {
  const QStringList order = stackingOrder();
  const int up = static_cast<int>(order.indexOf(QString::number(upper->winId())));
  const int low = static_cast<int>(order.indexOf(QString::number(lower->winId())));
  return up >= 0 && low >= 0 && up > low;
}

// The pixels the screen shows for the widget.
QImage onScreen(QWidget* widget) {
  const QPoint at = widget->mapToGlobal(QPoint(0, 0));
  return widget->screen()->grabWindow(0, at.x(), at.y(), widget->width(), widget->height()).toImage();
}

int distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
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

    // The pairing sheet comes above the main window, also when that window was hidden and shows for it, while
    // the browser that asked is the application in front: half a second later the main window raises itself
    // (Orvalo is not active), and the sheet stays above it.
    for (int round = 0; round < 4; ++round) {
      main->hide();
      settle(3);
      app->services.process->active_ = false;
      bridge->showPairingCodeEntry("Firefox", [](const std::string&) {});
      sheet = bridge->lastPairingSheet();
      if (!sheet || !sheet->window()) {
        check(false, "the pairing sheet is shown");
        break;
      }
      (void)QTest::qWaitForWindowExposed(sheet->window());
      (void)QTest::qWaitForWindowExposed(main);
      settle(10);
      app->services.process->advance(1.0);
      app->services.process->active_ = true;
      settle(10);
      const bool above = waitFor([&] { return stackedAbove(sheet->window(), main); });
      check(above, "the pairing sheet is above the main window");
      if (round < 3) {
        sheet->dismiss();
        settle(3);
      }
    }
    // Its code field: a box drawn while the keyboard is elsewhere, the digits in the middle.
    if (sheet && sheet->window()) {
      auto* view = qobject_cast<VTMCodeInputView*>(sheet->contentView());
      QPushButton* cancel = sheet->buttonAtIndex(0);
      check(view && cancel, "the sheet has its code field and Cancel");
      if (view && cancel) {
        clickInto(sheet->window());
        xdotool({"type", "--delay", "30", "123"});
        check(waitFor([&] { return view->code() == QStringLiteral("123"); }), "three digits typed");
        cancel->setFocus(Qt::TabFocusReason);
        settle(10);
        const QImage shot = onScreen(view);
        const QColor background = sheet->window()->palette().color(QPalette::Window);
        // The box: the middle of its top edge stands out from the sheet.
        bool box = false;
        for (int y = 0; y < 4; ++y) box = box || distance(shot.pixelColor(shot.width() / 2, y), background) > 24;
        check(box, "the code field shows its box without the keyboard");
        // The digits' ink, left to right, centred in the field within a few pixels.
        const QColor text = view->textView()->palette().color(QPalette::Text);
        int left = shot.width(), right = -1;
        for (int x = 4; x < shot.width() - 4; ++x)
          for (int y = 6; y < shot.height() - 6; ++y)
            if (distance(shot.pixelColor(x, y), text) < 120) {
              left = std::min(left, x);
              right = std::max(right, x);
            }
        const int offset = (left + right) / 2 - shot.width() / 2;
        std::printf("     digits from x=%d to x=%d in a field %d wide\n", left, right, shot.width());
        check(right > left && std::abs(offset) <= 6, "the digits sit in the middle of the field");
        sheet->dismiss();
        settle(3);
      }
    }

    // The save-login prompt: a way out for the pointer, and a mask button that says what it does.
    bridge->showSaveLoginPrompt(std::string("yan"), "yan-password", "https://yan.example.net/");
    QPointer<VTMNewLoginWindowController> refused = bridge->lastSavePrompt();
    check(refused && refused->window()->isVisible(), "a second save-login prompt is shown");
    if (refused) {
      Ui::VTMNewLoginWindowController* ui = refused->ui();
      clickInto(refused->window());
      const QString masked = ui->maskButton->text();
      const QPoint mask = ui->maskButton->mapToGlobal(ui->maskButton->rect().center());
      xdotool({"mousemove", "--sync", QString::number(mask.x()), QString::number(mask.y())});
      xdotool({"click", "1"});
      check(waitFor([&] { return ui->passwordTextField->text() == QStringLiteral("yan-password"); }),
            "the mask button shows the password");
      check(ui->maskButton->text() != masked, "the mask button's label changes once the password shows");
      std::printf("     mask button: \"%s\" masked, \"%s\" shown\n", qPrintable(masked),
                  qPrintable(ui->maskButton->text()));
      auto* notNow = refused->window()->findChild<QPushButton*>(QStringLiteral("notNowButton"));
      check(notNow && notNow->isVisible(), "the prompt has a button to leave it");
      if (notNow) {
        const QPoint at = notNow->mapToGlobal(notNow->rect().center());
        xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
        xdotool({"click", "1"});
        check(waitFor([&] { return !refused; }), "the button closes the prompt");
        check(store->loginItemsForDomain(std::string("yan.example.net")).empty(), "and saves nothing");
      }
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
    // The picker hid the main window; it is back once the picker has gone.
    check(waitFor([&] { return main->isVisible(); }), "the main window is back after a pick");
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
      check(waitFor([&] { return main->isVisible(); }), "the main window is back after Escape");
    }
    // A picker with nothing to show says so.
    picker = bridge->makeFillPicker();
    picker->setDomains({"nothing.example"});
    picker->setPageDomain(std::string("nothing.example"));
    picker->setCompletion([](const std::shared_ptr<VTLoginItem>&, bool, std::optional<bool>) {});
    picker->showWindow();
    controller = bridge->lastFillPicker()->controller();
    if (controller) {
      QPointer<QWidget> window = controller->window();
      (void)QTest::qWaitForWindowExposed(window);
      settle(5);
      QLabel* hint = controller->emptyHint();
      check(hint && hint->isVisible() && !hint->text().isEmpty(), "an empty picker shows a hint");
      if (hint) std::printf("     hint: \"%s\"\n", qPrintable(hint->text()));
      clickInto(window);
      xdotool({"type", "--delay", "30", "zz"});
      check(waitFor([&] { return hint && hint->isVisible() && hint->text() == QStringLiteral("No Search Result"); }),
            "a search that finds nothing says so");
      xdotool({"key", "Escape"});
      check(waitFor([&] { return !window || !window->isVisible(); }), "Escape closes the empty picker");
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
