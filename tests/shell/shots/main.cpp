// Screenshots of the shell's alerts, the status menu and the verification prompt, light and dark, saved as
// PNGs to the folder given as the only argument. Run on a virtual X display with the xcb platform.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/dispatch/Dispatch.h"
#include "ui/ShotSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ShellDoubles.h"
#include "shell/AppDelegate.h"
#include "shell/VTMWindowHelpers.h"

namespace {

using shots::darkPalette;

// Collects the outcome of the whole run, which main turns into the exit code. Two passes, light
// then dark, each drive a full application delegate over doubles and afterwards run the functions
// registered by other files. Both routes clear this flag on a failed picture, and nothing sets it
// back to true, so one failure is enough for exit code 1 while the remaining shots are still
// taken.
bool gOk = true;

// Accepts null, which is what a wait that found no window hands over: it is printed as FAILED and
// counted, and the run goes on.
void save(QWidget* widget, const QString& folder, const QString& name) {
  shots::settle();
  const QString path = QDir(folder).filePath(name + ".png");
  const bool ok = widget && widget->grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  gOk = gOk && ok;
}

using shots::openAlert;

// The show callback must return while its alert is still open, because the waiting, saving and
// clicking happen after it.
void shootAlert(const std::function<void()>& show, const QString& folder, const QString& name) {
  show();
  QMessageBox* box = shots::waitForAlert();
  save(box, folder, name);
  if (box) box->buttons().last()->click();  // the last button: Cancel where there is one
  // Waits for the alert to go, or the next call could pick up this box instead of its own.
  shots::waitFor([] { return openAlert() == nullptr; });
}

// Runs once per palette with new doubles and a new delegate, so the second pass starts from the
// same state as the first. The steps share one delegate and one main window, so each dialog has to
// be closed before the next step opens another.
void shootAll(const QString& folder, const QString& suffix) {
  auto log = std::make_shared<ShellCallLog>();
  ShellDoubles services(log);
  services.process->manualClock_ = true;
  services.dataManager->hasStore_ = true;
  services.unlocker->autoUnlocks_ = true;
  // Differs from the "wrong" typed into the verification prompt below, which is how that prompt
  // reaches its error state.
  services.unlocker->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
  services.dataManager->importMessage_ = "12 items imported. Skipped 2 items that already exists.";
  ShellRunningApplication front;
  front.bundleIdentifier = "org.gnome.gedit";
  front.localizedName = "Text Editor";
  front.pid = 99;
  services.workspace->frontmost_ = front;
  AppDelegate delegate(services);
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  QWidget* main = delegate.mainWindowController()->window();
  main->resize(760, 480);
  (void)QTest::qWaitForWindowExposed(main);

  // Alerts.
  shootAlert([&] { delegate.quitShortcutAction()->trigger(); }, folder, "alert-quit" + suffix);
  shootAlert([&] { delegate.showPanicAlertAndExit(orv::Error("VTStoreErrorDomain", 28, "No space left on device")); },
             folder, "alert-panic" + suffix);
  shootAlert([&] { VTMShowError(main, orv::Error("NSURLErrorDomain", -1009, "The Internet connection appears to be offline.")); },
             folder, "alert-network-error" + suffix);
  // The same call as above with another error domain, to show both forms of the alert.
  shootAlert([&] { VTMShowError(main, orv::Error("VTStoreErrorDomain", 3, "The vault is damaged.")); }, folder,
             "alert-error" + suffix);

  // The import question for an opened export file, then its result.
  delegate.openFile(QStringLiteral("/tmp/Work Items.orvaloexport"));
  if (QWidget* window = shots::waitForSheet()) {
    save(window, folder, "sheet-import-export" + suffix);
    // The button is found by its exact text, so renaming it would leave the sheet open and no
    // result alert to save.
    for (QPushButton* button : window->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("Import")) button->click();
  }
  QMessageBox* result = shots::waitForAlert();
  save(result, folder, "alert-import-completed" + suffix);
  if (result) result->buttons().first()->click();

  // The status menu in front of another application.
  delegate.statusMenuWillOpen();
  QMenu* menu = delegate.statusMenu();
  // Unlike exec, popup returns at once, so the menu can be saved while it is open.
  menu->popup(QPoint(200, 200));
  (void)QTest::qWaitForWindowExposed(menu);
  save(menu, folder, "status-menu" + suffix);
  menu->hide();

  // The verification prompt: as it opens, then after a wrong password.
  delegate.performVerificationActionWithMethod(
      VTVerificationMethod::masterPassword, [](bool) {}, main);
  // Null when no sheet came or it is of another type; the save then records a failure and the
  // wrong-password step is skipped.
  auto* prompt = qobject_cast<ZNMSheetModalWindow*>(shots::waitForSheet());
  save(prompt, folder, "verification" + suffix);
  if (prompt) {
    auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"));
    field->setText(QStringLiteral("wrong"));
    for (QPushButton* button : prompt->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("Continue")) button->click();
    // The field being enabled again is taken as the sign that the password check has ended.
    shots::waitFor([&] { return field->isEnabled(); });
    save(prompt, folder, "verification-wrong" + suffix);
    prompt->reject();
  }
  // The prompt must be gone before the delegate and the doubles are destroyed at the end of this
  // function.
  shots::waitFor([] { return shots::openSheet() == nullptr; });
}

// The shots other files register (one file per window).
void shootRegistered(const QString& folder, const QString& suffix) {
  // One shooter serves all registered functions, so its result is read once, after the last of
  // them.
  shots::Shooter shooter(folder, suffix);
  for (const auto& [name, function] : shots::registry()) {
    std::printf("-- %s%s\n", name.c_str(), qPrintable(suffix));
    function(shooter);
  }
  gOk = gOk && shooter.ok();
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks wrong usage, apart from 1 for failed pictures.
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_shots <folder>\n");
    return 2;
  }
  // A private home: the start-up writes defaults and folders.
  QTemporaryDir home;
  // Each variable gets its own path below the temporary folder, for example HOME becomes
  // <home>/HOME. This has to come before the application object and anything else that looks up
  // these folders.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    setenv(name, (home.path() + "/" + name).toLocal8Bit().constData(), 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvalo"));
  // A fixed style keeps the pictures independent of the desktop's own.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  QApplication::setPalette(QApplication::style()->standardPalette());
  shootAll(folder, "-light");
  shootRegistered(folder, "-light");
  QApplication::setPalette(darkPalette());
  // Drops the shared defaults objects of the light pass before the dark one starts.
  orv::UserDefaults::resetSharedInstances();
  shootAll(folder, "-dark");
  shootRegistered(folder, "-dark");
  return gOk ? 0 : 1;
}
