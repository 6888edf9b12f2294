// For the fill test on a real display (run by axfill_test.sh under Xvfb, a window manager and a private
// accessibility bus). Without arguments it is the test; with "login" or "field" it is one of the other
// applications the test fills (a Qt window whose fields it reports on standard output as "name=value"; it
// answers "clip" on standard input with the clipboard's text as another X client reads it).
//
// The test: (1) a login window of an excluded application is never filled; (2) a login window gets the
// chooser below its focused password field, the chooser follows the window when it moves, and a click on a
// row fills the user name and the password, the window keeping the focus, and the one-time-code panel is
// asked for; (3) the input helper types every field of a login (ASCII, letters of the layout beyond ASCII,
// characters the layout has no key for) into a field through F1 to F3, and the text read back equals the
// field; the window in front still gets the function keys; the user's clipboard is the same afterwards;
// (4) nothing is typed into a window that lost the focus; (5) Escape closes the helper; (6) the one-time-code
// panel's "Type" puts the code into the field the user came from, and Escape typed there closes the panel.
// With "chooser-ends" it is the test that the chooser goes with a GTK login window however that goes
// (chooserEndsChecks). Prints "PASS" and ends with 0, or prints what failed and ends with 1.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include "kit/QNLogger.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "autofill/VTMAXManager.h"
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/ax/Accessibility.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ShellRealServices.h"
#include "shell/axfill/ShellAXAutofill.h"
#include "shell/axfill/VTMAppLoginSelectionWindowController.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/axfill/VTMKeyboardHelper.h"
#include "shell/autofill/VTMKeyboardTyping.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "vault/VTOneTimePassword.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr const char* kOTPURL = "otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example";

// ---- The other application ----

// Every request this client has made has reached the X server: a request to the window manager is in the
// manager's queue before anything the test sends it afterwards, so it cannot take the focus later.
void syncWithServer() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (connection) std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

int runOtherApplication(int argc, char** argv, const QString& mode) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QWidget window;
  window.setWindowTitle(mode == QLatin1String("login") ? QStringLiteral("Sign In") : QStringLiteral("Notes"));
  auto* form = new QFormLayout(&window);
  auto report = [](const char* name, const QString& text) {
    std::printf("%s=%s\n", name, text.toUtf8().constData());
    std::fflush(stdout);
  };
  QLineEdit* focusField = nullptr;
  if (mode == QLatin1String("login")) {
    auto* user = new QLineEdit;
    user->setAccessibleName(QStringLiteral("User name"));
    auto* password = new QLineEdit;
    password->setAccessibleName(QStringLiteral("Password"));
    password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("User name"), user);
    form->addRow(QStringLiteral("Password"), password);
    QObject::connect(user, &QLineEdit::textChanged, [report](const QString& t) { report("user", t); });
    QObject::connect(password, &QLineEdit::textChanged, [report](const QString& t) { report("password", t); });
    focusField = password;
  } else {
    auto* field = new QLineEdit;
    field->setAccessibleName(QStringLiteral("Text"));
    form->addRow(QStringLiteral("Text"), field);
    QObject::connect(field, &QLineEdit::textChanged, [report](const QString& t) { report("text", t); });
    focusField = field;
  }
  // The function keys this window gets (the input helper only observes them).
  for (int key = Qt::Key_F1; key <= Qt::Key_F13; ++key) {
    auto* shortcut = new QShortcut(QKeySequence(key), &window);
    QObject::connect(shortcut, &QShortcut::activated, [report, key] {
      report("fkey", QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1));
    });
  }
  window.resize(420, 140);
  window.move(mode == QLatin1String("other") ? 700 : 100, 100);
  window.show();
  QTimer::singleShot(300, [&] {
    window.activateWindow();
    focusField->setFocus();
    syncWithServer();
    std::printf("window=%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
  });
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[256] = {};
    const ssize_t n = ::read(0, line, sizeof line - 1);
    if (n <= 0) {
      QApplication::quit();
      return;
    }
    for (const QString& command : QString::fromUtf8(line, static_cast<int>(n)).split(QLatin1Char('\n'))) {
      if (command == QLatin1String("clip")) report("clipboard", QApplication::clipboard()->text());
      if (command == QLatin1String("clear")) focusField->clear();
      if (command == QLatin1String("focus")) {
        window.activateWindow();
        focusField->setFocus();
        syncWithServer();
        report("focused", QStringLiteral("1"));
      }
    }
  });
  return QApplication::exec();
}

// ---- The test ----

bool failed = false;
void check(bool condition, const char* what) {
  std::printf("%s %s\n", condition ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!condition) failed = true;
}

bool waitUntil(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > milliseconds) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    orv::MainRunLoop::drain();
  }
  return true;
}

void pause(int milliseconds) {
  waitUntil([] { return false; }, milliseconds);
}

QString xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  process.waitForFinished(10000);
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// One other application and what it last reported.
class Other {
 public:
  Other(const QString& program, const QString& mode, const QString& desktopFile) : Other(program, QStringList{mode}, desktopFile) {}
  Other(const QString& program, const QStringList& arguments, const QString& desktopFile) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment.insert(QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE"), desktopFile);
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        const QString line = QString::fromUtf8(process_.readLine()).chopped(1);
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) values_[line.left(equals)] = line.mid(equals + 1);
      }
    });
    process_.start(program, arguments);
  }
  ~Other() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
  int pid() const { return static_cast<int>(process_.processId()); }
  // Ends the program at once (SIGKILL), or asks it to end by closing its standard input.
  void kill() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  void closeInput() { process_.closeWriteChannel(); }
  QString value(const QString& name) const { return values_.value(name); }
  bool has(const QString& name) const { return values_.contains(name); }
  void forget(const QString& name) { values_.remove(name); }
  void send(const char* command) {
    process_.write(command);
    process_.write("\n");
  }
  QString window() const { return values_.value(QStringLiteral("window")); }
  // The window asks for the focus itself, then the window manager is asked as a pager asks: that request comes
  // last, so nothing the window sent reaches the manager later to take the focus from the next one.
  bool activate() {
    forget(QStringLiteral("focused"));
    send("focus");
    waitUntil([&] { return has(QStringLiteral("focused")); }, 5000);
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window()});
    return waitUntil([&] { return xdotool({QStringLiteral("getwindowfocus")}) == window(); }, 5000);
  }

 private:
  QProcess process_;
  QMap<QString, QString> values_;
};

VTMAppleIDSelectionPanel* shownChooser() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* panel = qobject_cast<VTMAppleIDSelectionPanel*>(widget); panel && panel->isVisible()) return panel;
  return nullptr;
}

std::int64_t modeOf(VTMAXManager& manager, int pid, bool* found) {
  std::int64_t mode = -1;
  *found = false;
  manager.accessibility()->queue()->sync([&] {
    for (const auto& process : manager.processes())
      if (process->pid() == pid) {
        *found = true;
        mode = process->mode();
      }
  });
  return mode;
}

void fillThroughChooser(Other& login, const char* name, std::vector<std::shared_ptr<VTLoginItem>>& otpPanels,
                        const std::shared_ptr<VTLoginItem>& alice) {
  std::printf("-- %s\n", name);
  otpPanels.clear();
  check(waitUntil([&] { return !login.window().isEmpty(); }, 20000), "the login window shows");
  check(waitUntil([&] { return shownChooser() != nullptr; }, 20000), "the chooser shows at the password field");
  VTMAppleIDSelectionPanel* panel = shownChooser();
  if (!panel) return;
  // The login window moves: the chooser follows its field (neither toolkit tells a move of the whole window).
  {
    const QPoint before = panel->pos();
    const auto position = [&] {
      const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), login.window()});
      const auto match = QRegularExpression(QStringLiteral("Position: (\\d+),(\\d+)")).match(geometry);
      return QPoint(match.captured(1).toInt(), match.captured(2).toInt());
    };
    const QPoint from = position();
    xdotool({QStringLiteral("windowmove"), login.window(), QString::number(from.x() + 120), QString::number(from.y() + 60)});
    waitUntil([&] { return position() != from; }, 5000);
    const QPoint moved = position() - from;
    const bool followed = waitUntil([&] {
      QWidget* shown = shownChooser();
      return shown && (shown->pos() - before - moved).manhattanLength() <= 2;
    }, 10000);
    std::printf("window moved by %d,%d; chooser at %d,%d before, %d,%d after\n", moved.x(), moved.y(), before.x(),
                before.y(), shownChooser() ? shownChooser()->pos().x() : -1, shownChooser() ? shownChooser()->pos().y() : -1);
    check(followed, "the chooser follows the window when it moves");
    panel = shownChooser();
    if (!panel) return;
  }
  const QString focusBefore = xdotool({QStringLiteral("getwindowfocus")});
  auto* table = panel->findChild<VTMAppleIDSelectionTableView*>(QStringLiteral("tableView"));
  int row = -1;
  for (int i = 0; table && i < table->model()->rowCount(); ++i)
    if (table->model()->index(i, 0).data(Qt::AccessibleTextRole).toString().startsWith(QLatin1String("Example alice")))
      row = i;
  check(row >= 0, "the chooser lists Alice's login");
  if (row < 0) return;
  const QPoint point = table->viewport()->mapToGlobal(table->visualRect(table->model()->index(row, 0)).center());
  xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())});
  pause(300);
  xdotool({QStringLiteral("mousemove"), QString::number(point.x() + 2), QString::number(point.y())});
  // The click chooses the highlighted row: wait for the hover to reach the list (slow under load).
  waitUntil([&] { return table && table->highlightedRow() == row; }, 10000);
  xdotool({QStringLiteral("click"), QStringLiteral("1")});
  check(waitUntil([&] {
          return login.value(QStringLiteral("user")) == QLatin1String("alice") &&
                 login.value(QStringLiteral("password")) == QLatin1String("alice-password");
        }, 20000),
        "the click filled the user name and the password");
  check(xdotool({QStringLiteral("getwindowfocus")}) == focusBefore, "the login window kept the focus");
  check(waitUntil([&] { return !otpPanels.empty(); }, 5000) && otpPanels[0] == alice,
        "the one-time-code panel follows for a login with a one-time password");
  check(waitUntil([] { return shownChooser() == nullptr; }, 5000), "the chooser closed");
}

// The chooser goes with the window it was shown for, however that goes: its program killed, its program ending,
// the window hidden; it is never moved into the screen's corner or off the screen on the way; and the next
// program's login window gets its chooser as the first did. Each window's time from its showing to its chooser
// is printed.
void chooserEndsChecks(const QString& gtkWindow, const QString& desktopFile) {
  struct Ending {
    const char* name;
    void (*end)(Other&);
  };
  const Ending endings[] = {
      {"its program is killed", [](Other& login) { login.kill(); }},
      {"its program ends", [](Other& login) { login.closeInput(); }},
      {"its window is hidden", [](Other& login) { login.send("hide"); }},
  };
  std::vector<qint64> latencies;
  for (int round = 0; round < 2; ++round) {
    for (const Ending& ending : endings) {
      std::printf("-- %s (round %d)\n", ending.name, round + 1);
      Other login(QStringLiteral("/usr/bin/python3"), QStringList{gtkWindow}, desktopFile);
      check(waitUntil([&] { return !login.window().isEmpty(); }, 20000), "the login window shows");
      QElapsedTimer sinceShown;
      sinceShown.start();
      const bool shown = waitUntil([&] { return shownChooser() != nullptr; }, 30000);
      latencies.push_back(sinceShown.elapsed());
      std::printf("the chooser showed %lld ms after the window\n", static_cast<long long>(sinceShown.elapsed()));
      check(shown, "the chooser shows at the password field");
      if (!shown) continue;
      ending.end(login);
      // The screen less a margin at its top and left edges, where the window manager pushes a window moved off it.
      const QRect placeable = QApplication::primaryScreen()->geometry().adjusted(10, 10, 0, 0);
      bool misplaced = false;
      QElapsedTimer sinceEnd;
      sinceEnd.start();
      const bool gone = waitUntil([&] {
        QWidget* chooser = shownChooser();
        if (chooser && !placeable.contains(chooser->pos())) misplaced = true;
        return chooser == nullptr;
      }, 5000);
      std::printf("the chooser %s %lld ms after\n", gone ? "went" : "still showed", static_cast<long long>(sinceEnd.elapsed()));
      check(gone, "the chooser goes with its window");
      check(!misplaced, "the chooser is never moved into the screen's corner or off it");
      // One left behind would be taken for the next window's.
      if (QWidget* left = shownChooser()) left->hide();
    }
  }
  qint64 slowest = 0;
  for (qint64 latency : latencies) slowest = std::max(slowest, latency);
  std::printf("chooser latency: slowest %lld ms of %zu windows\n", static_cast<long long>(slowest), latencies.size());
}

int runTest(int argc, char** argv, bool chooserEnds) {
  orv::test::isolateHome();
  // The application's log lines beside the checks: what went wrong shows in the test's output.
  QNLoggerSetEnabled(true);
  QNLoggerSetOutputMethod(QNLogOutputStderr);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  const QString self = QApplication::applicationFilePath();
  QTemporaryDir dir;

  // Assistive technologies on: the offer the preferences make.
  auto accessibility = orv::ax::Accessibility::atspi();
  check(accessibility->setEnabled(true) && accessibility->isEnabled(), "the accessibility bus is enabled");

  // A vault with two logins for example.com; Alice's with a one-time password.
  vault_test::TestKey key;
  auto store = vault_test::createVault((dir.path() + "/probe.orvalodb").toStdString(), key);
  std::shared_ptr<VTLoginItem> alice, bob;
  for (const char* name : {"alice", "bob"}) {
    auto login = vault_test::makeLogin(std::string("Example ") + name);
    login->setDomains(std::vector<std::string>{"example.com"});
    login->setUsername(name);
    login->setPassword(std::string(name) + "-password");
    vault_test::insertIntoTrunk(store, login);
    (std::string(name) == "alice" ? alice : bob) = login;
  }
  alice->setOtpURL(kOTPURL);
  std::vector<std::shared_ptr<VTLoginItem>> otpPanels;
  // The windows' context as main() makes it.
  const std::shared_ptr<const ShellContext> context = makeRealShellContext();
  VTMAXManager::setApplication(std::make_shared<ShellAXApplication>(
      [store] { return store; }, [&](const std::shared_ptr<VTLoginItem>& login) { otpPanels.push_back(login); },
      context->keyboard));
  orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
  VTMAXManager& manager = VTMAXManager::sharedInstance();
  manager.setupIfGranted();
  check(manager.setupCompleted(), "the accessibility autofill is set up");
  const QString gtkWindow = QStringLiteral(ORVALO_SOURCE_DIR "/tests/shell/gtk_login_window.py");
  const bool hasGtk = QProcess::execute(QStringLiteral("/usr/bin/python3"),
                                        {QStringLiteral("-c"), QStringLiteral("import gi; gi.require_version('Gtk', '3.0')")}) == 0;
  if (chooserEnds) {
    if (hasGtk)
      chooserEndsChecks(gtkWindow, dir.path() + "/com.example.gtk.desktop");
    else
      std::printf("skipped: no GTK introspection data\n");
    std::printf("%s\n", failed ? "FAIL" : "PASS");
    std::fflush(stdout);
    std::_Exit(failed ? 1 : 0);
  }

  // (1) Excluded by its desktop entry: seen, never filled.
  const QString desktopFile = dir.path() + "/com.example.login.desktop";
  VTUserDefaults::sharedDefaults()->setAppAutoFillExpectionList(orv::Value(orv::Array{orv::Value(desktopFile.toStdString())}));
  {
    Other excluded(self, QStringLiteral("login"), desktopFile);
    check(waitUntil([&] { return !excluded.window().isEmpty(); }, 20000), "the excluded login window shows");
    bool found = false;
    check(waitUntil([&] { return modeOf(manager, excluded.pid(), &found) == 0 && found; }, 20000),
          "the excluded application is seen with no autofill");
    pause(1500);
    check(shownChooser() == nullptr && !excluded.has(QStringLiteral("password")), "the excluded application gets nothing");
  }
  VTUserDefaults::sharedDefaults()->setAppAutoFillExpectionList(orv::Value());

  // (2) The chooser below the focused password field; a click fills both fields. A Qt window, then a GTK
  // one when GTK's introspection data is installed.
  {
    Other login(self, QStringLiteral("login"), desktopFile);
    fillThroughChooser(login, "the Qt login window", otpPanels, alice);
  }
  if (hasGtk) {
    Other login(QStringLiteral("/usr/bin/python3"), QStringList{gtkWindow}, dir.path() + "/com.example.gtk.desktop");
    fillThroughChooser(login, "the GTK login window", otpPanels, alice);
  } else {
    std::printf("skipped the GTK login window: no GTK introspection data\n");
  }

  // (3) The input helper types each field; the text read back equals it.
  auto item = vault_test::makeLogin("Typing");
  item->setUsername("alice@example.com");
  item->setPassword("Gr\u00fc\u00dfe \u00f6 \u20ac \u65e5\u672c!");  // ü ß ö from the layout; € and 日本 pasted
  item->setOtpURL(kOTPURL);
  Other field(self, QStringLiteral("field"), dir.path() + "/org.example.notes.desktop");
  check(waitUntil([&] { return !field.window().isEmpty(); }, 20000), "the text window shows");
  field.activate();
  QApplication::clipboard()->setText(QStringLiteral("the user's own clipboard"));
  auto* helper = new VTMInputHelpWindowController(context);
  helper->setMaskPassword(true);
  helper->configureWithItem(item);
  helper->showAndHoldReference();
  pause(500);
  check(xdotool({QStringLiteral("getwindowfocus")}) == field.window(), "showing the helper leaves the focus alone");
  const std::vector<std::string> values = {"alice@example.com", *item->password(), ""};
  for (int i = 0; i < 3; ++i) {
    field.send("clear");
    waitUntil([&] { return field.value(QStringLiteral("text")).isEmpty(); }, 5000);
    const std::string before = helper->code();
    xdotool({QStringLiteral("key"), QStringLiteral("F%1").arg(i + 1)});
    auto expected = [&] {
      const QString text = field.value(QStringLiteral("text"));
      if (i < 2) return text == QString::fromStdString(values[static_cast<std::size_t>(i)]);
      return !text.isEmpty() && (text == QString::fromStdString(before) || text == QString::fromStdString(helper->code()));
    };
    const bool typed = waitUntil(expected, 20000);
    std::printf("F%d typed \"%s\"\n", i + 1, field.value(QStringLiteral("text")).toUtf8().constData());
    check(typed, "the field's text equals the row's value");
  }
  // The keys are only observed: the window in front gets them too (F5 names no row of the helper).
  field.forget(QStringLiteral("fkey"));
  xdotool({QStringLiteral("key"), QStringLiteral("F5")});
  check(waitUntil([&] { return field.value(QStringLiteral("fkey")) == QLatin1String("F5"); }, 10000),
        "the window in front gets the function key as well");
  check(waitUntil([&] { return !context->keyboard().restorePending(); }, 10000),
        "the clipboard restore ran");
  field.forget(QStringLiteral("clipboard"));
  field.send("clip");
  check(waitUntil([&] { return field.has(QStringLiteral("clipboard")); }, 10000) &&
            field.value(QStringLiteral("clipboard")) == QLatin1String("the user's own clipboard"),
        "another program reads the user's clipboard again");

  // (4) The focus moved to another window before the typing: nothing reaches either window.
  {
    Other other(self, QStringLiteral("other"), dir.path() + "/org.example.other.desktop");
    check(waitUntil([&] { return !other.window().isEmpty(); }, 20000), "the second window shows");
    field.send("clear");
    const bool first = field.activate();
    waitUntil([&] { return field.value(QStringLiteral("text")).isEmpty(); }, 5000);
    const std::uint64_t target = context->keyboard().focusedWindow();
    const bool second = other.activate();
    std::printf("typing for window %llu while %s has the focus (first window %s, second %s)\n",
                static_cast<unsigned long long>(target), qPrintable(xdotool({QStringLiteral("getwindowfocus")})),
                qPrintable(field.window()), qPrintable(other.window()));
    check(first && QString::number(target) == field.window() && second,
          "the focus moved from the first window to the second before the typing");
    helper->autoTypeWithIndex(0, target);
    pause(1500);
    std::printf("first window \"%s\", second window \"%s\"\n", qPrintable(field.value(QStringLiteral("text"))),
                qPrintable(other.value(QStringLiteral("text"))));
    check(field.value(QStringLiteral("text")).isEmpty() && other.value(QStringLiteral("text")).isEmpty(),
          "a window that lost the focus gets nothing, nor does the new one");
  }

  // (5) Escape pressed anywhere closes the helper.
  field.activate();
  QPointer<QWidget> helperWindow = helper->window();
  xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
  check(waitUntil([&] { return !helperWindow || !helperWindow->isVisible(); }, 10000), "Escape closed the helper");

  // (6) The one-time-code panel takes the focus: "Type" puts the code into the window the user came from; Escape
  // typed in another application closes it.
  {
    field.send("clear");
    field.activate();
    waitUntil([&] { return field.value(QStringLiteral("text")).isEmpty(); }, 5000);
    std::printf("the panel opens over %s\n", qPrintable(xdotool({QStringLiteral("getwindowfocus")})));
    const VTMKeyboardTyping typing = makeShellKeyboardTyping(context);
    QPointer<VTMWindowController> panel = VTMMakeOTPInputWindow(item, typing, [] {}, context->keyMonitor);
    check(panel != nullptr, "the one-time-code panel is made");
    if (panel) {
      panel->showAndHoldReference();
      auto* type = panel->window()->findChild<QPushButton*>(QStringLiteral("autoTypeButton"));
      check(type && QTest::qWaitForWindowExposed(panel->window()) && type->isVisible(), "the panel offers \"Type\"");
      // The panel has the keyboard focus as when the user clicked into it (a window manager that keeps the focus
      // where it was is asked to give it).
      const QString panelWindow = QString::number(panel->window()->winId());
      if (!waitUntil([&] { return xdotool({QStringLiteral("getwindowfocus")}) == panelWindow; }, 2000)) {
        std::printf("the window manager kept the focus on %s: it is asked to give it to the panel\n",
                    qPrintable(xdotool({QStringLiteral("getwindowfocus")})));
        xdotool({QStringLiteral("windowactivate"), panelWindow});
      }
      check(waitUntil([&] { return xdotool({QStringLiteral("getwindowfocus")}) == panelWindow; }, 5000),
            "the panel has the keyboard focus");
      std::printf("focus on %s while the panel (%llu) shows\n", qPrintable(xdotool({QStringLiteral("getwindowfocus")})),
                  static_cast<unsigned long long>(panel->window()->winId()));
      // The code the panel shows when "Type" is clicked: its label follows a new period after a fade, so it
      // may still read the last period's code, or the period may end during the click.
      QStringList codes;
      const auto currentCode = [&] {
        return QString::fromStdString(VTOneTimePassword::otpCodeWithURL(item->otpURL()).value_or(""));
      };
      if (auto* shown = dynamic_cast<VTMOTPInputWindowController*>(panel.data())) codes << shown->labelText();
      if (type) {
        // Placed from where the X server has the panel: the window manager may have placed it after the
        // position this process last heard of.
        const QPoint centre = type->mapTo(panel->window(), type->rect().center());
        std::printf("\"Type\" at %d,%d in the panel; the panel at %d,%d here, %s on the server\n", centre.x(), centre.y(),
                    panel->window()->x(), panel->window()->y(),
                    qPrintable(xdotool({QStringLiteral("getwindowgeometry"), panelWindow}).simplified()));
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), panelWindow, QString::number(centre.x()),
                 QString::number(centre.y())});
        xdotool({QStringLiteral("click"), QStringLiteral("1")});
      }
      codes << currentCode();
      const bool typed = waitUntil([&] {
        const QString text = field.value(QStringLiteral("text"));
        return !text.isEmpty() && (codes.contains(text) || text == currentCode());
      }, 10000);
      std::printf("the field reads \"%s\"; the field's window %s, focus on %s, panel %s\n", qPrintable(field.value(QStringLiteral("text"))),
                  qPrintable(field.window()), qPrintable(xdotool({QStringLiteral("getwindowfocus")})),
                  panel && panel->window()->isVisible() ? "still shows" : "closed");
      check(typed, "\"Type\" puts the code into the field the user came from");
    }
    field.activate();
    QPointer<VTMWindowController> second = VTMMakeOTPInputWindow(item, typing, [] {}, context->keyMonitor);
    if (second) {
      second->showAndHoldReference();
      (void)QTest::qWaitForWindowExposed(second->window());
      field.activate();
      pause(300);
      xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
      check(waitUntil([&] { return !second || !second->window()->isVisible(); }, 10000),
            "Escape in another application closes the panel");
    }
  }

  std::printf("%s\n", failed ? "FAIL" : "PASS");
  std::fflush(stdout);
  // The accessibility thread runs for the life of the process: leave without tearing it down.
  std::_Exit(failed ? 1 : 0);
}
}  // namespace

int main(int argc, char** argv) {
  const bool chooserEnds = argc > 1 && std::string(argv[1]) == "chooser-ends";
  if (argc > 1 && !chooserEnds) return runOtherApplication(argc, argv, QString::fromLocal8Bit(argv[1]));
  return runTest(argc, argv, chooserEnds);
}
