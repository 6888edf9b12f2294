// The preferences, backup and diagnostics windows and the wizard's sync page driven with real X input: this
// program opens them on the xcb platform over a vault in a private folder and presses keys and clicks
// through xdotool (XTest), as a user does: launch at login by a click, a domain typed into the browsers
// tab, the master password changed through its sheet from the keyboard, a backup opened from the list
// with Return, the log switched on and the diagnostics closed with Escape, and Return on the wizard's sync
// page. Also: a wrong current password empties the sheet's fields and puts the keyboard back in the first;
// Return on a destructive confirmation (the diagnostics' reset, a restore) presses its safe button, and the
// restore's names the backup's date; the restart note comes above the main window. Any warning of Qt's own
// (ambiguous shortcuts, layout loops) fails it. Exit status 0 when every step reached its setting. Runs under
// a small window manager (openbox), which stacks the windows.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellRealServices.h"
#include "shell/ShellX11GlobalShortcut.h"
#include "shell/ShellUiSupport.h"
#include "shell/backup/VTMBackupWindowController.h"
#include "shell/diagnostics/VTMDiagnosticWindowController.h"
#include "shell/preferences/VTMChangePasswordView.h"
#include "shell/preferences/VTMLoginItem.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "ui_VTMPreferencesWindowController.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"
#include "vault/VTVaultFormat.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace fs = std::filesystem;

namespace {

bool gQtWarned = false;
int gFailures = 0;

void check(bool condition, const char* what) {
  std::printf("%s %s\n", condition ? "ok" : "FAILED", what);
  if (!condition) ++gFailures;
}

template <typename Condition>
bool waitFor(Condition condition, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    orv::MainRunLoop::drain();
  }
  return true;
}

void settle() {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    orv::MainRunLoop::drain();
    QTest::qWait(10);  // real X input arrives from the X server on its own time
  }
}

// xdotool through the X server (XTest), never through Qt.
void xdotool(const QStringList& arguments) {
  QProcess::execute(QStringLiteral("xdotool"), arguments);
  settle();
}

// Near the leading edge, where a check box has its box (a wide check box has no label at its centre).
void clickOn(QWidget* widget) {
  const QPoint at = widget->mapToGlobal(QPoint(std::min(8, widget->width() / 2), widget->height() / 2));
  xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
           QStringLiteral("1")});
}

void key(const char* keys) { xdotool({QStringLiteral("key"), QString::fromLatin1(keys)}); }
void type(const char* text) { xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QString::fromLatin1(text)}); }

QMessageBox* openAlert() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  return nullptr;
}

void messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  std::fprintf(stderr, "qt: %s\n", qPrintable(text));
  if (type != QtDebugMsg && type != QtInfoMsg) gQtWarned = true;
}

// The delegate's side: windows shown plain, a backup viewer that only records, no accessibility bus.
class ProbeServices : public VTMPreferencesServices {
 public:
  ProbeServices() : VTMPreferencesServices(nullptr, makeRealShellContext()) {}
  void showWindowController(QWidget* window) override {
    window->show();
    window->activateWindow();
  }
  QWidget* makeBackupViewer(const std::string& path) override {
    opened = path;
    return nullptr;
  }
  bool accessibilityEnabled() override { return false; }
  bool notificationServerPresent() override { return true; }
  bool isSSHIntegrationCompleted() override { return true; }
  bool biometricsAuthenticationAvailable() override { return false; }
  bool watchAuthenticationAvailable() override { return false; }
  void terminate() override { ++terminated; }
  int terminated = 0;
  // The wake-up shortcut on the real X11 grab, kept as the delegate keeps it.
  std::string globalShortcut() override {
    return orv::UserDefaults::standard()->stringForKey("GlobalShortcut").value_or("");
  }
  std::optional<std::string> changeGlobalShortcut(const std::string& shortcut) override {
    if (auto refused = keys.bind(shortcut, [this] { ++wakeUps; })) {
      keys.bind(globalShortcut(), [this] { ++wakeUps; });
      return refused;
    }
    orv::UserDefaults::standard()->setString("GlobalShortcut", shortcut);
    return std::nullopt;
  }
  std::string opened;
  X11GlobalShortcut keys;
  int wakeUps = 0;
};

// The X windows from the bottom of the stack to its top, as the window manager keeps them.
QStringList stackingOrder() {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
  if (!xprop.waitForFinished(5000)) return {};
  QStringList ids;
  const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
  for (const QString& part : out.section(QLatin1Char('#'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
    ids << QString::number(part.trimmed().toULongLong(nullptr, 16));
  return ids;
}

bool stackedAbove(QWidget* upper, QWidget* lower) {
  const QStringList order = stackingOrder();
  const auto up = order.indexOf(QString::number(upper->winId()));
  const auto low = order.indexOf(QString::number(lower->winId()));
  return up >= 0 && low >= 0 && up > low;
}

class NoCloudWizardServices : public VTMWizardServices {
 public:
  NoCloudWizardServices() : VTMWizardServices(nullptr, makeRealShellContext()) {}
  std::shared_ptr<QNCloudSyncerBase> syncerForChannel(VTSyncChannel) override { return nullptr; }
  bool cloudKitAvailable() override { return false; }
  bool iCloudAvailable() override { return false; }
  bool dropboxAvailable() override { return false; }
  bool setupCompleted() override { return true; }
  void terminate() override {}
};

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    setenv(name, (home.path() + "/" + name).toLocal8Bit().constData(), 1);
  const std::string runtime = (home.path() + "/runtime").toStdString();
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  qInstallMessageHandler(messages);
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QNAMainQueueBridge bridge;
  QNAPresenters::setAlertPresenter(std::make_shared<QNARealAlertPresenter>());
  QNAPresenters::setSheetPresenter(std::make_shared<QNARealSheetPresenter>());
  VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  const std::string root = home.path().toStdString();
  VTDataManager::setApplication(std::make_shared<shell_ui_test::StorageApplication>(root + "/storage"));
  auto services = std::make_shared<ProbeServices>();

  // A vault under a typed password, opened by the vault manager, with one backup.
  auto manager = VTDataManager::sharedInstance();
  const std::string path = *manager->dbPathForChannel(VTSyncChannel::local);
  fs::create_directories(path);
  const orv::Bytes salt(VTVaultFormat::kSaltSize, 9);
  auto derived = VTVaultFormat::derivePasswordKey("first password", salt);
  {
    auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
    (void)store->createNewDatabaseWithPasswordKey(*derived, salt, orv::newUUIDString());
    store->lock();
  }
  VTSyncChannelSaveToDefaults(VTSyncChannel::local);
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  manager->setup();
  check(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(*derived), "the vault opens");
  (void)manager->backupNowWithLabel("Probe");

  // 1. Launch at login, by a click.
  auto window = std::make_unique<VTMPreferencesWindowController>(services);
  window->show();
  window->activateWindow();
  check(QTest::qWaitForWindowExposed(window.get()), "the preferences window is shown");
  waitFor([&] { return window->ui()->launchAtLoginButton->isEnabled(); });
  settle();
  clickOn(window->ui()->launchAtLoginButton);
  check(waitFor([] { return VTMLoginItem::isLaunchAtStartup(nullptr); }), "a click writes the autostart entry");

  // 1b. The global shortcut typed into its field: one another program holds is refused with the reason shown,
  // a free one is bound and wakes the application.
  {
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    Display* display = XOpenDisplay(nullptr);
    const auto keycode = static_cast<xcb_keycode_t>(XKeysymToKeycode(display, XStringToKeysym("k")));
    const xcb_window_t rootWindow = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // Held only with Num Lock on: typed with it off the keys still reach the field, and the server refuses
    // the grab of the Num Lock variant the application asks for as well.
    xcb_grab_key(other, 1, rootWindow, static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2),
                 keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));  // the grabs are made
    QKeySequenceEdit* field = window->globalShortcutField();
    QLabel* error = window->globalShortcutErrorLabel();
    check(field && error && field->isVisible() && !error->isVisible(), "the general tab shows the shortcut field");
    if (field && error) {
      clickOn(field);
      key("ctrl+alt+k");
      check(waitFor([&] { return error->isVisible(); }, 10000) &&
                error->text().contains(QStringLiteral("Another program already uses this shortcut.")),
            "a shortcut another program holds is refused, with the reason");
      std::printf("shown: %s\n", qPrintable(error->text()));
      check(field->keySequence().isEmpty() && services->globalShortcut().empty(),
            "the refused shortcut is neither shown nor kept");
      clickOn(field);
      key("ctrl+alt+p");
      check(waitFor([&] { return services->globalShortcut() == "Ctrl+Alt+P"; }, 10000) && !error->isVisible(),
            "a free shortcut is kept and the reason goes");
      key("ctrl+alt+p");
      check(waitFor([&] { return services->wakeUps == 1; }, 10000), "the new shortcut wakes the application");
    }
    XCloseDisplay(display);
    xcb_disconnect(other);
  }

  // 2. A domain typed into the browsers tab, saved when the tab changes.
  QTabBar* tabs = window->ui()->tabView->tabBar();
  clickOn(tabs);  // the bar, then the tab by its rectangle
  {
    const QRect rect = tabs->tabRect(window->ui()->tabView->indexOf(window->ui()->browsers));
    const QPoint at = tabs->mapToGlobal(rect.center());
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
  }
  check(window->selectedTab() == "browsers", "a click selects the browsers tab");
  clickOn(window->ui()->autoSaveExpectionDomainListTextView);
  type("bank.example.com");
  {
    const QRect rect = tabs->tabRect(window->ui()->tabView->indexOf(window->ui()->general));
    const QPoint at = tabs->mapToGlobal(rect.center());
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
  }
  check(VTUserDefaults::sharedDefaults()->autoSaveExpectionDomainList() ==
            orv::Value(orv::Array{orv::Value("bank.example.com")}),
        "the typed domain is saved at the tab switch");

  // The "Show Orvalo" choices name only what they do here: there is no task bar part.
  {
    QComboBox* dock = window->ui()->dockModePopUpButton;
    bool taskBar = false;
    for (int i = 0; i < dock->count(); ++i) taskBar = taskBar || dock->itemText(i).contains(QStringLiteral("ask bar"));
    check(dock->count() == 2 && !taskBar, "the dock modes are titled by the status icon alone");
  }

  // 3a. A wrong current password: the alert, closed with Return, leaves every field empty and the keyboard
  // in the current password's field.
  window->switchTo("security");
  clickOn(window->ui()->changeMasterPasswordButton);
  check(waitFor([&] { return window->changePasswordView() && window->changePasswordView()->isVisible(); }),
        "the change-password sheet opens");
  settle();
  type("wrong password");
  key("Tab");
  type("other password");
  key("Tab");
  type("other password");
  key("Return");
  check(waitFor([] { return openAlert() != nullptr; }, 60000), "a wrong current password is refused");
  if (QMessageBox* alert = openAlert()) {
    check(alert->text() == QStringLiteral("The current master password is incorrect."), "the alert says why");
    (void)QTest::qWaitForWindowExposed(alert);
    settle();
    key("Return");
  }
  check(waitFor([] { return openAlert() == nullptr; }), "Return closes the alert");
  if (VTMChangePasswordView* fields = window->changePasswordView()) {
    settle();
    check(fields->oldMasterPasswordTextField()->text().isEmpty() &&
              fields->masterPasswordTextField()->text().isEmpty() &&
              fields->retypeMasterPasswordTextField()->text().isEmpty(),
          "the sheet's fields are emptied for another try");
    check(waitFor([&] { return QApplication::focusWidget() == fields->oldMasterPasswordTextField(); }, 5000),
          "the keyboard is back in the current password's field");
    key("Escape");
    check(waitFor([&] { return window->changePasswordSheet() == nullptr; }), "Escape closes the sheet");
  }

  // 3. The master password from the keyboard: the sheet's first field has the focus, Tab moves on, Return
  // confirms; the success alert is closed with Return.
  window->switchTo("security");
  clickOn(window->ui()->changeMasterPasswordButton);
  check(waitFor([&] { return window->changePasswordView() && window->changePasswordView()->isVisible(); }),
        "the change-password sheet opens");
  settle();
  check(window->changePasswordView() &&
            QApplication::focusWidget() == window->changePasswordView()->oldMasterPasswordTextField(),
        "the focus is in the current-password field");
  type("first password");
  key("Tab");
  type("second password");
  key("Tab");
  type("second password");
  key("Return");
  check(waitFor([] { return openAlert() != nullptr; }, 60000), "the change is confirmed by an alert");
  if (QMessageBox* alert = openAlert()) {
    check(alert->text() == QStringLiteral("The master password has been changed."), "the alert says it changed");
    (void)QTest::qWaitForWindowExposed(alert);
    settle();
    key("Return");
  }
  check(waitFor([&] { return window->changePasswordSheet() == nullptr; }), "the sheet closes after the alert");
  {
    auto reopened = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
    (void)reopened->loadDatabaseWithError();
    const auto index = reopened->inMemoryIndexData();
    auto newKey = VTVaultFormat::derivePasswordKey("second password", VTVaultFormat::parseIndex(*index).salt.value_or(orv::Bytes()));
    check(reopened->unlockWithMasterKey(*newKey).ok(), "the new password opens the vault");
  }

  // 4. The backup list from its button; a row chosen with the arrow key; Return opens it.
  window->switchTo("general");
  clickOn(window->ui()->showBackupsButton);
  VTMBackupWindowController* backups = VTMBackupWindowController::sharedInstance();
  check(waitFor([&] { return backups->isVisible(); }) && QTest::qWaitForWindowExposed(backups), "the backup list opens");
  settle();
  {
    auto* table = backups->findChild<QTableView*>(QStringLiteral("tableView"));
    const QRect row = table->visualRect(table->model()->index(0, 0));
    const QPoint at = table->viewport()->mapToGlobal(row.center());
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
             QStringLiteral("1")});
  }
  key("Return");
  check(!services->opened.empty(), "a click and Return open the selected backup");
  // Restore: the confirmation names the backup's date, and Return cancels it.
  {
    auto* table = backups->findChild<QTableView*>(QStringLiteral("tableView"));
    const QString date = table->model()->index(0, 0).data().toString();
    clickOn(backups->findChild<QPushButton*>(QStringLiteral("restoreButton")));
    check(waitFor([] { return openAlert() != nullptr; }, 60000), "Restore asks first");
    if (QMessageBox* alert = openAlert()) {
      check(alert->informativeText().contains(date), "the confirmation names the backup's date");
      QStringList titles;
      for (QAbstractButton* button : alert->buttons()) titles << button->text();
      check(titles.contains(QStringLiteral("Cancel")), "the confirmation's buttons are Continue and Cancel");
      check(alert->defaultButton() && alert->defaultButton()->text() == QStringLiteral("Cancel"),
            "Cancel is the restore's default button");
      (void)QTest::qWaitForWindowExposed(alert);
      settle();
      key("Return");
      check(waitFor([] { return openAlert() == nullptr; }), "Return cancels the restore");
    }
  }
  key("Escape");
  check(waitFor([&] { return !backups->isVisible(); }), "Escape closes the backup list");

  // 5. The diagnostics over a main window: Reset asks, and Return there keeps the set-up; the log switched on
  // with the space bar, Escape closes, the restart alert follows above the main window.
  QWidget mainStandIn;
  mainStandIn.setWindowTitle(QStringLiteral("Orvalo"));
  mainStandIn.resize(900, 600);
  mainStandIn.show();
  (void)QTest::qWaitForWindowExposed(&mainStandIn);
  // The main window had the keyboard before the diagnostics opened, as when they are opened from its Help
  // menu: the window manager gives it the keyboard back once they close.
  xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(mainStandIn.winId())});
  (void)QTest::qWaitForWindowActive(&mainStandIn);
  settle();
  VTMDiagnosticWindowController diagnostics(services);
  diagnostics.show();
  diagnostics.activateWindow();
  check(QTest::qWaitForWindowExposed(&diagnostics), "the diagnostics window opens");
  settle();
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  clickOn(diagnostics.findChild<QPushButton*>(QStringLiteral("resetButton")));
  check(waitFor([] { return openAlert() != nullptr; }), "Reset asks first");
  if (QMessageBox* alert = openAlert()) {
    check(alert->defaultButton() && alert->defaultButton()->text() == QStringLiteral("Cancel"),
          "Cancel is the reset's default button");
    (void)QTest::qWaitForWindowExposed(alert);
    settle();
    key("Return");
    check(waitFor([] { return openAlert() == nullptr; }), "Return answers the reset's question");
    check(VTUserDefaults::sharedDefaults()->setupCompleted() && services->terminated == 0, "and keeps the set-up");
  }
  diagnostics.activateWindow();
  (void)QTest::qWaitForWindowActive(&diagnostics);
  settle();
  diagnostics.findChild<QCheckBox*>(QStringLiteral("logButton"))->setFocus();
  key("space");
  check(orv::UserDefaults::standard()->boolForKey("LogEnabled"), "the space bar switches the log on");
  key("Escape");
  check(waitFor([] { return openAlert() != nullptr; }), "closing asks for a restart");
  if (QMessageBox* alert = openAlert()) {
    (void)QTest::qWaitForWindowExposed(alert);
    settle();
    check(waitFor([&] { return stackedAbove(alert, &mainStandIn); }, 5000),
          "the restart note is above the main window");
    check(waitFor([&] { return alert->isActiveWindow(); }, 5000), "the restart note has the keyboard");
    key("Return");
  }
  mainStandIn.hide();
  window->close();

  // 6. The wizard's sync page: Return presses its default choice ("Don't set up sync now" here).
  VTMWizardWindowController wizard(std::make_shared<NoCloudWizardServices>());
  wizard.show();
  wizard.activateWindow();
  (void)QTest::qWaitForWindowExposed(&wizard);
  wizard.introContinue();
  settle();
  key("Return");
  check(waitFor([&] { return wizard.syncChannel() == VTSyncChannel::local; }), "Return on the sync page chooses");

  if (auto store = manager->currentStore()) store->lock();
  manager->waitUntilBackupsIdle();
  check(!gQtWarned, "Qt printed no warning");
  std::printf("%s\n", gFailures == 0 ? "passed" : "failed");
  return gFailures == 0 ? 0 : 1;
}
