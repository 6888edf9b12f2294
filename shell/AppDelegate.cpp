/*
 * Coordinates the application's life on top of the services passed in: start-up, windows, status
 * menu, opened URLs and files, quitting, and the prompts that verify the user.
 * applicationWillFinishLaunching() comes first, then applicationDidFinishLaunching(), whose
 * setup() loads the store and sets the flag without which showMainWindow() does nothing.
 * showWindowController() lists a window and installs the event filter that reports its end to
 * windowWillClose(); the task-bar state and the delayed release of the main window follow from
 * there. Many delayed callbacks carry a lifetime_ token and check it before they touch the
 * delegate.
 */
#include "shell/AppDelegate.h"
#include "kitui/QNASecretField.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNStorageHelper.h"
#include "kitui/QNAPasswordSheet.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/foundation/Paths.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "vault/VTItem.h"

namespace {
constexpr const char* kModule = "AppDelegate";
constexpr const char* kLogFilePrefix = "Orvalo-";
constexpr const char* kLogTimeFormat = "yyyy-MM-dd-HHmmss";
// Seven days in seconds: 7 * 86400 = 604800.
constexpr double kObsoleteLogAge = 604800.0;
// One hour in seconds. A closed main window is kept this long, so that showing it again reuses the
// same object.
constexpr double kMainWindowReleaseDelay = 3600.0;
// Export and vault "Index" files are small; anything larger is not the file the user meant.
constexpr qint64 kIndexFileLimit = 16 * 1024 * 1024;

// Set by beginLaunching(), not by the constructor, so sharedDelegate() returns null before
// start-up has begun and again once the delegate is destroyed.
AppDelegate* gSharedDelegate = nullptr;

// The app group's switches registered as YES at start-up, under their storage keys.
const char* const kSwitchesRegisteredAsYes[] = {
    "AutoBackup",           "AutomaticallyUpdate",       "BrowserSaveLogin",
    "BrowserAutoSubmit",    "BrowserAutoFillNotification", "FillSystemAppsAppleID",
    "AutoSearchForGlobalShortcut", "FillThirdPartyApps"};

// std::tolower is undefined for negative values other than EOF, so each character goes through
// unsigned char first; bytes above 127 would be negative where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// nullopt stands for a file that cannot be opened or is larger than the limit; a file of exactly
// 16 * 1024 * 1024 = 16777216 bytes is still read. An empty file gives an empty array, not
// nullopt.
std::optional<QByteArray> readSmallFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kIndexFileLimit) return std::nullopt;
  return file.readAll();
}
}  // namespace

// Stores the services and starts nothing; the work begins in applicationWillFinishLaunching().
AppDelegate::AppDelegate(ShellServices services, QObject* parent) : QObject(parent), services_(std::move(services)) {}

AppDelegate::~AppDelegate() {
  // Ending the lifetime first turns callbacks still waiting in the services into no-ops before the
  // members they use are torn down.
  lifetime_.end();
  if (services_.statusItem && services_.statusItem->exists()) services_.statusItem->remove();
  if (gSharedDelegate == this) gSharedDelegate = nullptr;
  if (unlockObserver_) unlockObserver_->remove();
  // The event filters come off before the windows are deleted; otherwise a close or hide sent
  // during the deletion would run windowWillClose() on a delegate that is being destroyed.
  for (auto& window : windowControllers_)
    if (window) window->removeEventFilter(this);
  if (mainWindow_ && mainWindow_->window()) mainWindow_->window()->removeEventFilter(this);
  mainWindow_.reset();
  // These pointers turn null when their window was already deleted elsewhere, and deleting null
  // does nothing.
  delete wizardWindow_.data();
  delete preferencesWindow_.data();
  delete diagnosticWindow_.data();
  delete statusMenu_;
  delete helpMenu_;
  delete previewPanel_.data();
}

AppDelegate* AppDelegate::sharedDelegate() { return gSharedDelegate; }

void AppDelegate::note(const std::string& entry) { QN_log(kModule, "%s", entry.c_str()); }

// Folds "no store" into the state value, so callers can compare with kShellStoreLocked or
// kShellStoreUnlocked without asking hasStore() first.
int AppDelegate::storeState() const {
  return services_.dataManager->hasStore() ? services_.dataManager->storeState() : kShellStoreNotLoaded;
}

// ---------------------------------------------------------------------------------------------------------
// Start-up

void AppDelegate::applicationWillFinishLaunching() {
  beginLaunching();
  setUpLogging();
  // Has to follow setUpLogging(), which sets logDirectory_; while that is unset the clean-up
  // returns at once.
  deleteObsoleteLog();
  note("deleteObsoleteLog");
  preferRomajiSortingUnderJapanese();
  setUpDropbox();
  prepareGroupContainer();
  registerDefaultSwitches();
  startCrashReporter();
  observeNotificationResponses();
  removeLeftoverDecryptedFiles();
  setDefaultSecurityPolicies();
  // Without the keyring the security settings could not be read: every level asks for the master password
  // until they can, and the user hears why once, at start-up.
  if (auto reason = services_.sensitiveSettings->unavailableReason()) tellSecuritySettingsUnavailable(*reason);
  services_.bridge->start();
  services_.accessibility->setupIfGranted();
  observeMainStoreUnlock();
  observeFrontmostApplication();
  setupUpdater();
  services_.notifications->registerForRemoteNotifications();
}

// The shared delegate; a task-bar entry is shown while starting.
void AppDelegate::beginLaunching() {
  gSharedDelegate = this;
  // Stays set until applicationDidFinishLaunching() ends. Meanwhile showWindowController() shows
  // windows without bringing them forward.
  launching_ = true;
  note("launching");
  dockIconHidden_ = false;
}

// The logger: uncaught exceptions, then the log file when "LogEnabled" is set; the system and the build.
void AppDelegate::setUpLogging() {
  QNLoggerInstallUncaughtExceptionHandler();
  note("logger.installUncaughtExceptionHandler");
  const bool logEnabled = services_.standardDefaults->boolForKey("LogEnabled");
  QNLoggerSetEnabled(logEnabled);
  note(std::string("logger.setEnabled ") + (logEnabled ? "1" : "0"));
  if (logEnabled) {
    const std::string folder = orv::paths::logs() + "/" + orv::paths::kBundleIdentifier;
    QNStorageHelper::mkdirIfNecessary(folder);
    // Set only when logging is on, so old logs are cleaned up only in runs that also write one.
    logDirectory_ = folder;
    // Prefix and time format have to match what deleteObsoleteLog() parses; with a different name
    // here, old logs would no longer be recognised and would pile up.
    const QString name = QString::fromLatin1(kLogFilePrefix) +
                         QDateTime::currentDateTime().toString(QString::fromLatin1(kLogTimeFormat)) +
                         QStringLiteral(".log");
    const std::string path = folder + "/" + name.toStdString();
    std::fprintf(stderr, "Log path: %s\n", path.c_str());
    QNLoggerSetLogFilePath(path);
    note("logger.setLogFilePath");
  }

  QN_log(kModule, "System %s", QSysInfo::prettyProductName().toUtf8().constData());
  const QByteArray version = QCoreApplication::applicationVersion().toUtf8();
  QN_log(kModule, "Build %s (%s)", version.constData(), version.constData());
}

// Romaji readings for sorting under a Japanese interface.
void AppDelegate::preferRomajiSortingUnderJapanese() {
  // Only the first, preferred language counts: "ja" or "ja-JP" in front switches the readings on,
  // while Japanese further down the list does not.
  const QStringList languages = QLocale::system().uiLanguages();
  if (!languages.isEmpty() && languages.first().startsWith(QStringLiteral("ja"))) {
    VTItemPrefersRomajiSorting = true;
    note("prefersRomajiSorting");
  }
}

// The Dropbox client, and the notification of a failed upload.
void AppDelegate::setUpDropbox() {
  services_.dropbox->setupClient();
  // The action below holds a weak pointer, so it does not keep the notifications alive; once they
  // are gone, a failed upload is not posted.
  std::weak_ptr<ShellNotifications> notifications = services_.notifications;
  services_.dropbox->setUploadErrorAction([notifications, alive = lifetime_.weak()](
                                              const std::string& message) {
    // May be called on the syncer's queue.
    orv::runOnMain(alive, [notifications, message] {
      if (auto center = notifications.lock())
        center->post("Sync Failed", "Failed to upload changes to Dropbox", message, "dropbox-upload-error");
    });
  });
}

// The app group's folder and its data folder.
void AppDelegate::prepareGroupContainer() {
  groupContainerPath_ = orv::paths::appGroupContainer();
  QN_log(kModule, "Container URL: %s", groupContainerPath_.c_str());
  localStoragePath_ = groupContainerPath_ + "/Data";
  QNStorageHelper::mkdirIfNecessary(localStoragePath_);
  note("groupContainer");
}

// Switches that are on until the user turns them off.
void AppDelegate::registerDefaultSwitches() {
  orv::Map registered;
  for (const char* key : kSwitchesRegisteredAsYes) registered[key] = orv::Value(true);
  services_.groupDefaults->registerDefaults(registered);
  note("registerDefaults");
}

// The crash reporter (local reports only), unless switched off.
void AppDelegate::startCrashReporter() {
  if (!services_.groupDefaults->boolForKey("DisableCrashReporter")) services_.crashReporter->start();
}

// The windows of this run, and the answers to its notifications.
void AppDelegate::observeNotificationResponses() {
  const auto alive = lifetime_.weak();
  generatedPasswordItems_.clear();
  windowControllers_.clear();
  services_.notifications->becomeDelegate();
  services_.notifications->setResponseHandler(
      [this, alive](const std::string& identifier, const std::optional<std::string>& category,
                    const std::string& actionKey) {
        if (alive) didReceiveNotificationResponse(identifier, category, actionKey);
      });
}

// The default security policies, once.
void AppDelegate::setDefaultSecurityPolicies() {
  // Written only when no policy is stored, so later starts keep what the user chose. Level 1 gets
  // biometrics only if it is available at this moment; otherwise the master password is stored and
  // stays, even if biometrics becomes available later.
  if (!services_.sensitiveSettings->hasSecurityPolicy()) {
    QN_log(kModule, "Init security policy");
    const bool biometrics = services_.unlocker->biometricsAuthenticationAvailable();
    services_.sensitiveSettings->setSecurityPolicy(
        {false, biometrics ? VTVerificationMethod::biometrics : VTVerificationMethod::masterPassword, false}, 1);
    services_.sensitiveSettings->setSecurityPolicy({true, VTVerificationMethod::none, false}, 0);
    services_.sensitiveSettings->setSecurityPolicy({true, VTVerificationMethod::none, true}, -1);
  }
}

// The unlock follow-up.
void AppDelegate::observeMainStoreUnlock() {
  const auto alive = lifetime_.weak();
  unlockObserver_ = services_.notificationCenter->addObserver(
      "VTDataManagerMainStoreUnlocked", {}, [this, alive](const orv::Notification&) {
        if (alive) mainStoreDidUnlock();
      });
  note("observe.mainStoreUnlocked");
}

// The application in front is followed as it changes; the remembered one is forgotten when it quits.
void AppDelegate::observeFrontmostApplication() {
  const auto alive = lifetime_.weak();
  services_.workspace->observeApplications(
      [this, alive] {
        if (alive) didActivateApplication();
      },
      [this, alive](long pid) {
        if (alive) didTerminateApplication(pid);
      });
}

void AppDelegate::applicationDidFinishLaunching(bool launchedHidden) {
  // false means there is no store yet, and the wizard takes over. When setup() later finds a
  // store, it closes the wizard window itself.
  if (!setup()) {
    QN_log(kModule, "Normal setup aborted, show wizard");
    wizardWindow_ = services_.windows->makeWizardWindow();
    showWindowController(wizardWindow_);
    VTMBringWindowToFront(wizardWindow_);
  }
  // The main window is missing when the wizard is showing, or when the extension launched the
  // application and the vault was unlocked without a prompt. Neither case needs the task-bar and
  // focus steps below, but launching_ still has to be cleared.
  if (!mainWindow_) {
    launching_ = false;
    return;
  }
  const std::int64_t mode = services_.groupDefaults->integerForKey("DockIconMode");
  // An unlocked vault needs nothing from the user, so modes 0 and 2 drop the task-bar entry when
  // no window is visible. Otherwise the main window is activated, ready for the password.
  if (storeState() == kShellStoreUnlocked) {
    if (mode == 0 || mode == 2) {
      const bool anyVisible = std::any_of(windowControllers_.begin(), windowControllers_.end(),
                                          [](const QPointer<QWidget>& w) { return w && w->isVisible(); });
      if (!anyVisible) setDockIconHidden(true);
    }
  } else if (QWidget* window = mainWindow_->window()) {
    window->activateWindow();
  }
  if (launchedHidden) {
    QN_log(kModule, "App launched hidden");
    // Closing passes through eventFilter() and windowWillClose(), so the window object is kept for
    // an hour and handlers waiting for an unlock are answered with false.
    if (QWidget* window = mainWindow_->window()) window->close();
  }
  launching_ = false;
}

bool AppDelegate::setup() {
  // With a main window in place a second call changes nothing and returns true, because false
  // would make the caller open the wizard.
  if (mainWindow_) {
    QN_log(kModule, "WARNING: Second setup!");
    note("setup.second");
    return true;
  }
  services_.dataManager->setup();
  if (!services_.dataManager->hasStore()) {
    QN_log(kModule, "Setup abort: no store");
    note("setup.noStore");
    return false;
  }
  services_.unlocker->tryAutoUnlock();
  // The restored key is used only when auto-unlock has left the store locked, and it is dropped
  // after that one attempt, whether or not it opened the store.
  if (storeState() == kShellStoreLocked && restoredDBMasterKey_) {
    services_.unlocker->unlockMainStoreWithKey(*restoredDBMasterKey_);
    restoredDBMasterKey_.reset();
  }
  // Has to be set before showMainWindow() below, which returns at once without it.
  setupCompletedFlag_ = true;
  if (wizardWindow_) {
    // With the filter off, close() does not come back through windowWillClose(). deleteLater()
    // leaves the deletion to the event loop, in case this call was started from the wizard itself.
    wizardWindow_->removeEventFilter(this);
    wizardWindow_->close();
    wizardWindow_->deleteLater();
    wizardWindow_ = nullptr;
  }
  setupIdleTimer();
  // A refused shortcut is logged and start-up goes on; the stored setting is not touched.
  if (auto refused = services_.globalShortcut->bind(globalShortcut(), globalShortcutAction()))
    QN_log(kModule, "The global shortcut is not bound: %s", refused->c_str());
  // handleURL() sets the flag when an extension launched the application. With the vault already
  // unlocked no window is needed; with a locked vault the window is shown all the same, because
  // the user has to unlock it before the extension can be served.
  if (appLaunchedByExtension_ && storeState() == kShellStoreUnlocked) {
    appLaunchedByExtension_ = false;
    note("setup.launchedByExtension");
  } else {
    showMainWindow();
  }
  // Follows the showing of the window, because modes 0 and 2 decide by whether a window is listed.
  resetDockIconState();
  if (services_.dataManager->dropboxNeedsReauth()) {
    QN_log(kModule, "Dropbox needs reauth");
    note("dropbox.requestToken");
    requestDropboxTokenWithViewController(mainWindow_ ? mainWindow_->window() : nullptr, [](bool) {});
  }
  services_.sshAgent->start();
  note("setup.done");
  return true;
}

std::function<void()> AppDelegate::globalShortcutAction() {
  return [this, alive = lifetime_.weak()] {
    if (!alive) return;
    QN_log(kModule, "Global shortcut");
    // The front application is read when the shortcut fires, before Orvalo's own window comes up
    // and takes its place.
    wakeupWithShortcutOrApp(services_.workspace->frontmostApplication());
  };
}

std::optional<std::string> AppDelegate::changeGlobalShortcut(const std::string& shortcut) {
  const std::string current = globalShortcut();
  // Binding is tried before anything is stored, so a refused shortcut leaves the stored setting
  // unchanged and the reason goes back to the caller.
  if (auto refused = services_.globalShortcut->bind(shortcut, globalShortcutAction())) {
    // The shortcut before stays.
    services_.globalShortcut->bind(current, globalShortcutAction());
    return refused;
  }
  if (shortcut.empty())
    services_.standardDefaults->setObject("GlobalShortcut", orv::Value());
  else
    services_.standardDefaults->setString("GlobalShortcut", shortcut);
  return std::nullopt;
}

std::string AppDelegate::globalShortcut() const {
  if (!services_.standardDefaults) return {};
  return services_.standardDefaults->stringForKey("GlobalShortcut").value_or("");
}

void AppDelegate::rememberGeneratedPassword(const std::shared_ptr<VTItem>& item) {
  generatedPasswordItems_.push_back(item);
}

void AppDelegate::forgetGeneratedPassword(const std::shared_ptr<VTItem>& item) {
  // Items are matched by pointer: an equal item held in another object stays, while an item
  // remembered twice loses both entries.
  generatedPasswordItems_.erase(std::remove(generatedPasswordItems_.begin(), generatedPasswordItems_.end(), item),
                                generatedPasswordItems_.end());
}

QWidget* AppDelegate::makeBackupWindow(const std::string& path) { return services_.windows->makeBackupWindow(path); }

void AppDelegate::setupAccessibilityIfGranted() { services_.accessibility->setupIfGranted(); }

void AppDelegate::mainStoreDidUnlock() {
  note("unlocked");
  services_.sshAgent->syncNow();
  // The handlers run on a later pass of the event loop, once the unlock notification has been
  // dealt with. The list is moved out and reset first, so a handler that asks for another unlock
  // starts a new list instead of changing the one being walked.
  QTimer::singleShot(0, this, [this] {
    if (!unlockActions_) return;
    auto actions = std::move(*unlockActions_);
    unlockActions_.reset();
    for (auto& action : actions) action(true);
  });
}

void AppDelegate::tryUnlockMainVault() {
  tryUnlockMainVaultWithCompletionHandler([](bool) {});
}

void AppDelegate::tryUnlockMainVaultWithCompletionHandler(std::function<void(bool)> handler) {
  // The handler runs before this method returns when the answer is already known: false without a
  // store or in a state other than locked, true when unlocked. Otherwise it waits in
  // unlockActions_ until mainStoreDidUnlock() answers true or the closing of the main window
  // answers false.
  if (!services_.dataManager->hasStore()) {
    handler(false);
    return;
  }
  const int state = storeState();
  if (state == kShellStoreUnlocked) {
    handler(true);
    return;
  }
  if (state != kShellStoreLocked) {
    handler(false);
    return;
  }
  if (!unlockActions_) unlockActions_.emplace();
  unlockActions_->push_back(std::move(handler));
  QWidget* main = mainWindow_ ? mainWindow_->window() : nullptr;
  // A window already in front is left alone, since showing it again would call
  // chooseFirstResponder() and could move the focus while the user types. A visible window that is
  // not active still counts as not in front.
  const bool mainIsFront = services_.process->isActive() && main && main->isVisible() && main->isActiveWindow();
  if (!mainIsFront) showMainWindow();
}

void AppDelegate::deleteObsoleteLog() {
  if (!logDirectory_) return;
  std::error_code error;
  std::filesystem::directory_iterator it(*logDirectory_, error);
  if (error) return;
  const QDateTime now = QDateTime::currentDateTime();
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::string stem = name;
    // The age comes from the file name, not from the file's own times. The prefix and the last
    // extension are cut off and the rest has to match kLogTimeFormat; a name that does not match
    // is skipped, so other files in the folder stay.
    if (stem.rfind(kLogFilePrefix, 0) == 0) stem = stem.substr(std::char_traits<char>::length(kLogFilePrefix));
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(stem), QString::fromLatin1(kLogTimeFormat));
    if (!time.isValid()) continue;
    // The limit is strict: a log aged exactly 604800 seconds is kept, one second more and it goes.
    // The log this start has just named is seconds old and stays.
    if (time.secsTo(now) > kObsoleteLogAge) {
      QN_log(kModule, "Auto delete log: %s", stem.c_str());
      // A failed removal only lands in the error code and is ignored, so one file that cannot be
      // deleted does not stop the others.
      std::filesystem::remove(entry.path(), error);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Windows

std::vector<QWidget*> AppDelegate::windowControllers() const {
  std::vector<QWidget*> result;
  // A window deleted without a reported close leaves a null entry behind. Such entries are left
  // out here, so code that asks whether a window is open should use this list and not the size of
  // windowControllers_.
  for (const auto& window : windowControllers_)
    if (window) result.push_back(window);
  return result;
}

void AppDelegate::addQuitShortcut(QWidget* window) {
  // The property marks a window that already has the action, because showWindowController() comes
  // through here at each showing.
  if (!window || window->property("orvaloQuitShortcut").toBool()) return;
  window->setProperty("orvaloQuitShortcut", true);
  // One action is made on first use and shared by the windows; with the window context it fires
  // when a window it was added to is active.
  if (!quitShortcutAction_) {
    quitShortcutAction_ = new QAction(tr("Quit Orvalo"), this);
    quitShortcutAction_->setObjectName(QStringLiteral("quitShortcutAction"));
    // The desktop's binding for Quit; a keyboard scheme with none (the Windows scheme, which qt6ct takes unless
    // told otherwise) keeps Ctrl+Q.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) keys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    quitShortcutAction_->setShortcuts(keys);
    quitShortcutAction_->setShortcutContext(Qt::WindowShortcut);
    connect(quitShortcutAction_, &QAction::triggered, this, [this] {
      // With an unlocked vault this returns Cancel and shows the question; the alert's own
      // callback then ends the process if the user agrees.
      if (applicationShouldTerminate(true) == TerminateReply::Now) services_.process->terminate();
    });
  }
  window->addAction(quitShortcutAction_);
}

void AppDelegate::showWindowController(QWidget* window) {
  if (!window) return;
  // A window is listed once, however often it is shown. windowWillClose() takes it off the list,
  // so a window shown again after closing is listed anew.
  const bool known = std::any_of(windowControllers_.begin(), windowControllers_.end(),
                                 [window](const QPointer<QWidget>& w) { return w == window; });
  if (!known) {
    windowControllers_.emplace_back(window);
    window->installEventFilter(this);
  }
  addQuitShortcut(window);
  note("showWindow " + window->objectName().toStdString());
  // The task-bar entry has to come back before the window does: after 0.1 s the entry is restored,
  // and 0.2 s later, about 0.3 s in total, the window comes forward. Until then it is only listed.
  // The guarded pointer covers a window deleted during the wait.
  if (dockIconHidden_) {
    QPointer<QWidget> guarded(window);
    services_.process->after(0.1, [this, guarded, alive = lifetime_.weak()] {
      if (!alive) return;
      setDockIconHidden(false);
      services_.process->after(0.2, [guarded, alive] {
        if (alive && guarded) VTMBringWindowToFront(guarded);
      });
    });
    return;
  }
  if (!launching_) {
    VTMBringWindowToFront(window);
  } else {
    window->show();  // during start-up windows appear without being brought forward
  }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // A close, or a hide by the program (a dialog that ends hides its window without a close event).
  if (event->type() == QEvent::Close || (event->type() == QEvent::Hide && !event->spontaneous())) {
    // One closing can bring both a close and a hide event. The second finds the window no longer
    // listed, so the closing steps run once. The event itself is passed on in either case.
    if (auto* window = qobject_cast<QWidget*>(watched)) windowWillClose(window);
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::windowWillClose(QWidget* window) {
  // The loop walks a copy because it erases from windowControllers_, and the handlers it calls may
  // show windows and so add to it.
  const auto snapshot = windowControllers_;
  for (const auto& candidate : snapshot) {
    if (!candidate || candidate != window) continue;
    windowControllers_.erase(std::remove(windowControllers_.begin(), windowControllers_.end(), candidate),
                             windowControllers_.end());
    note("windowClosed " + window->objectName().toStdString());
    if (window == preferencesWindow_) {
      // The window is still handling the event that led here, so its deletion is left to the event
      // loop. With the pointer cleared, the next showPreferencesWindow() makes a new window.
      preferencesWindow_->deleteLater();
      preferencesWindow_ = nullptr;
    }
    if (mainWindow_ && window == mainWindow_->window()) {
      // Closing the main window counts as declining the unlock, so the waiting handlers get false.
      // As after an unlock, the list is emptied before they run.
      if (unlockActions_) {
        auto actions = std::move(*unlockActions_);
        unlockActions_.reset();
        for (auto& action : actions) action(false);
      }
      // The timer remembers the generation of this closing. If the closing makes it 5 and the
      // window is shown again, the counter moves to 6; when the hour is over the timer finds 6
      // instead of 5 and leaves the window alone.
      const std::uint64_t generation = ++mainWindowReleaseGeneration_;
      mainWindowReleasePending_ = true;
      services_.process->after(kMainWindowReleaseDelay, [this, generation, alive = lifetime_.weak()] {
        if (!alive || generation != mainWindowReleaseGeneration_ || !mainWindowReleasePending_) return;
        releaseMainWindowController();
      });
    }
  }
  // The check waits 0.1 s and then looks at the list afresh, so a window opened right after this
  // one closed keeps the task-bar entry in place.
  services_.process->after(0.1, [this, alive = lifetime_.weak()] {
    if (!alive) return;
    const std::int64_t mode = services_.groupDefaults->integerForKey("DockIconMode");
    if (windowControllers().empty() && setupCompleted() && (mode == 0 || mode == 2)) setDockIconHidden(true);
  });
}

void AppDelegate::releaseMainWindowController() {
  QN_log(kModule, "releaseMainWindowController");
  note("releaseMainWindowController");
  ++mainWindowReleaseGeneration_;
  mainWindowReleasePending_ = false;
  if (!mainWindow_) return;
  QWidget* window = mainWindow_->window();
  if (window) {
    // With the filter gone, close() does not run windowWillClose(), which would start another
    // release timer. The list entry is therefore erased by hand below.
    window->removeEventFilter(this);
    window->close();
  }
  windowControllers_.erase(std::remove(windowControllers_.begin(), windowControllers_.end(), QPointer<QWidget>(window)),
                           windowControllers_.end());
  mainWindow_.reset();
}

void AppDelegate::showMainWindow() {
  if (!setupCompletedFlag_) return;
  // Read before the window appears, since afterwards Orvalo itself would be in front and the way
  // back to the user's application would be lost.
  setPreviousFrontmostApplication(services_.workspace->frontmostApplication());
  if (!mainWindow_) mainWindow_ = services_.windows->makeMainWindow();
  if (!mainWindow_) return;
  // Makes a release timer from an earlier closing stale, so the window is not taken away while in
  // use.
  ++mainWindowReleaseGeneration_;
  mainWindowReleasePending_ = false;
  showWindowController(mainWindow_->window());
  mainWindow_->chooseFirstResponder();
  services_.process->after(0.5, [this, alive = lifetime_.weak()] {
    if (!alive || !mainWindow_) return;
    // A fallback for a desktop that has not made the application active after half a second: the
    // main window is then at least raised above the others.
    if (services_.process->isActive() || !mainWindow_->window()) return;
    QWidget* main = mainWindow_->window();
    main->raise();
    // A sheet opened on the window meanwhile (a browser's pairing code) stays above it.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top != main && top->isVisible() && top->parentWidget() && top->parentWidget()->window() == main)
        top->raise();
  });
}

void AppDelegate::showMainWindowWithItem(const std::string& itemUUID) {
  showMainWindow();
  if (mainWindow_ && !itemUUID.empty()) mainWindow_->showItem(itemUUID);
}

void AppDelegate::showMainWindowAndSearch() {
  showMainWindow();
  // statusMenuWillOpen() fills this value, so the search uses what the latest look at the front
  // application or its page found.
  if (mainWindow_) mainWindow_->searchWithText(openMainWithSearchValue_);
}

void AppDelegate::showPreferencesWindow() {
  // Without an unlocked vault no window is made, so askAccessibilityPermissions() may then find
  // none to switch and does nothing further.
  if (!setupCompletedFlag_ || storeState() != kShellStoreUnlocked) return;
  if (!preferencesWindow_) preferencesWindow_ = services_.windows->makePreferencesWindow();
  showWindowController(preferencesWindow_);
}

void AppDelegate::askAccessibilityPermissions() {
  showPreferencesWindow();
  switchPreferencesWindowTo("accessibility");
}

void AppDelegate::switchPreferencesWindowTo(const std::string& tab) {
  if (!preferencesWindow_) return;
  note("preferences.switchTo " + tab);
  if (auto* preferences = qobject_cast<VTMPreferencesWindowController*>(preferencesWindow_.data()))
    preferences->switchTo(tab);
}

void AppDelegate::showDiagnosticWindow() {
  if (!diagnosticWindow_) diagnosticWindow_ = services_.windows->makeDiagnosticWindow();
  showWindowController(diagnosticWindow_);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) showMainWindow();
  return true;
}

bool AppDelegate::setDockIconHidden(bool hidden) {
  // false means that the state was already as asked, not that the change failed.
  if (hidden == dockIconHidden_) return false;
  dockIconHidden_ = hidden;
  QN_log(kModule, "Set dock icon hidden: %d", hidden ? 1 : 0);
  note(std::string("dock.hidden ") + (hidden ? "1" : "0"));
  return true;
}

// DockIconMode combines two choices. Modes 1 and 3 keep the task-bar entry, other values hide it
// while no window is listed; modes 2 and 3 remove the status item, other values keep it. So mode 0
// has a status item and an entry only while windows are open, and mode 3 has the entry alone.
void AppDelegate::resetDockIconState() {
  const std::int64_t mode = services_.groupDefaults->integerForKey("DockIconMode");
  if (mode == 1 || mode == 3) {
    setDockIconHidden(false);
  } else {
    setDockIconHidden(windowControllers().empty());
  }
  if (mode == 2 || mode == 3) {
    if (services_.statusItem->exists()) services_.statusItem->remove();
  } else if (!services_.statusItem->exists()) {
    buildStatusMenu();
    services_.statusItem->create(statusMenu_);
  }
}

void AppDelegate::buildStatusMenu() {
  // The menu is built once and outlives the status item: when the item is removed and created
  // again, it gets the same menu with its actions and connections.
  if (statusMenu_) return;
  statusMenu_ = new QMenu;
  statusMenu_->setObjectName(QStringLiteral("statusMenu"));
  statusMenu_->setAccessibleName(tr("Orvalo"));
  showMainAction_ = statusMenu_->addAction(tr("Open Orvalo"), this, [this] { showMainWindow(); });
  showMainAction_->setObjectName(QStringLiteral("showMainWindowMenuItem"));
  searchAction_ = statusMenu_->addAction(QString(), this, [this] { showMainWindowAndSearch(); });
  searchAction_->setObjectName(QStringLiteral("openMainWithSearchMenuItem"));
  // Hidden until statusMenuWillOpen() has found something to search for.
  searchAction_->setVisible(false);
  statusMenu_->addSeparator();
  preferencesAction_ = statusMenu_->addAction(tr("Preferences…"), this, [this] { showPreferencesWindow(); });
  preferencesAction_->setObjectName(QStringLiteral("preferencesMenuItem"));
  statusMenu_->addSeparator();
  // Quitting from the menu is not questioned (only Ctrl+Q is).
  quitMenuAction_ = statusMenu_->addAction(tr("Quit Orvalo"), this, [this] {
    if (applicationShouldTerminate(false) == TerminateReply::Now) services_.process->terminate();
  });
  quitMenuAction_->setObjectName(QStringLiteral("quitMenuItem"));
  // The entries are brought up to date whenever the menu is about to show, so a change of the lock
  // state needs no update of its own.
  connect(statusMenu_, &QMenu::aboutToShow, this, [this] { statusMenuWillOpen(); });
}

void AppDelegate::validateStatusMenu() {
  const bool unlocked = storeState() == kShellStoreUnlocked;
  showMainAction_->setEnabled(true);
  preferencesAction_->setEnabled(unlocked);
  quitMenuAction_->setEnabled(true);
}

std::string AppDelegate::domainForBundleIdentifier(const std::string& bundleIdentifier) {
  // The identifier's dot-separated parts in reverse order read like a host name.
  std::vector<std::string> parts;
  std::string part;
  for (char c : bundleIdentifier) {
    if (c == '.') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  std::string reversed;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!reversed.empty()) reversed.push_back('.');
    reversed += *it;
  }
  // "com.Example.App" is split into three parts, joined backwards as "App.Example.com" and
  // lower-cased to "app.example.com" before its registered domain is looked up. An identifier for
  // which none is found gives an empty string.
  return registeredDomain(lower(reversed)).value_or("");
}

void AppDelegate::statusMenuWillOpen() {
  buildStatusMenu();
  validateStatusMenu();
  const auto app = services_.workspace->frontmostApplication();
  // Hidden before anything else is checked, because the entry left from the last opening may name
  // another application, and several paths below return early or wait for an answer.
  searchAction_->setVisible(false);
  if (!app || storeState() != kShellStoreUnlocked || app->isThisProcess ||
      isBundleIdentifierInBlacklist(app->bundleIdentifier))
    return;
  const std::string domain = domainForBundleIdentifier(app->bundleIdentifier);
  if (app->browserCode == 0) {
    searchAction_->setText(tr("Search Item for %1").arg(QString::fromStdString(app->localizedName)));
    searchAction_->setVisible(true);
    openMainWithSearchValue_ = domain;
    return;
  }
  // Safari's page cannot be read here (no scripting); a bridge browser is asked for its page.
  if (app->browserCode == -2) return;
  // The answer may come after the menu has closed. The guarded action also stands in for the
  // delegate: the destructor deletes the menu and its actions with it, so a late answer finds null
  // and touches nothing.
  QPointer<QAction> action(searchAction_);
  services_.workspace->requestCurrentURL(*app, [this, action](std::optional<std::string> url) {
    if (!url || !action) return;
    const auto parsed = URLWithStringAllowsNumberSign(*url);
    const auto pageDomain = parsed ? registeredDomain(*parsed) : std::nullopt;
    if (!pageDomain) return;
    openMainWithSearchValue_ = *pageDomain;
    action->setText(tr("Search Item for %1").arg(QString::fromStdString(*pageDomain)));
    action->setVisible(true);
  });
}

void AppDelegate::searchFromBrowserURL(const std::string& url) {
  // Stored before the notification below, so its observers already find the new address. An
  // address without a registered domain is still remembered and announced, and the search text
  // becomes empty.
  previousBrowserURL_ = url;
  const auto parsed = URLWithStringAllowsNumberSign(url);
  const auto domain = parsed ? registeredDomain(*parsed) : std::nullopt;
  if (mainWindow_) mainWindow_->searchWithText(domain.value_or(""));
  services_.notificationCenter->post(kVTMAppDelegatePreviousRunningApplicationDidUpdate);
}

void AppDelegate::wakeupWithShortcutOrApp(const std::optional<ShellRunningApplication>& app) {
  QN_log(kModule, "Wakeup from app: %s", app ? app->bundleIdentifier.c_str() : "(none)");
  note("wakeup");
  // The caller's application is remembered before showMainWindow() changes what is in front.
  setPreviousFrontmostApplication(app);
  const std::string domain = app ? domainForBundleIdentifier(app->bundleIdentifier) : std::string();
  showMainWindow();
  // The address belongs to an earlier wake-up. It stays empty unless the browser answers the
  // request below.
  previousBrowserURL_.reset();
  const bool autoSearch = services_.groupDefaults->boolForKey("AutoSearchForGlobalShortcut");
  if (!autoSearch || !app || storeState() != kShellStoreUnlocked || app->isThisProcess ||
      isBundleIdentifierInBlacklist(app->bundleIdentifier))
    return;
  if (app->browserCode == -2) return;  // Safari's page cannot be read here
  if (app->browserCode != 0) {
    // The window is already open while the browser is asked; without an answer the search is left
    // as it is.
    services_.workspace->requestCurrentURL(*app, [this, alive = lifetime_.weak()](
                                                     std::optional<std::string> url) {
      if (alive && url) searchFromBrowserURL(*url);
    });
    return;
  }
  // An ordinary application is searched for only when there are logins for its domain, so waking
  // up from an unrelated program does not leave the user in front of an empty list.
  if (!domain.empty() && services_.workspace->hasLoginsForDomain(domain) && mainWindow_)
    mainWindow_->searchWithText(domain);
}

void AppDelegate::setPreviousFrontmostApplication(const std::optional<ShellRunningApplication>& app) {
  // Orvalo itself and the Dock do not replace the remembered application, so
  // activatePreviousFrontmostApplication() leads back to where the user came from.
  if (app && (app->isThisProcess || app->bundleIdentifier == "com.apple.Dock")) return;
  // Process id and bundle identifier both have to agree, since the system can give an old process
  // id to a new program. An unchanged application neither renews the watch nor posts the
  // notification.
  const bool same = (!app && !previousFrontmost_) ||
                    (app && previousFrontmost_ && app->pid == previousFrontmost_->pid &&
                     app->bundleIdentifier == previousFrontmost_->bundleIdentifier);
  if (same) return;
  previousFrontmost_ = app;
  services_.workspace->watchTermination(app ? app->pid : 0);
  services_.notificationCenter->post(kVTMAppDelegatePreviousRunningApplicationDidUpdate);
}

void AppDelegate::didActivateApplication() {
  // No application in front (the desktop itself, a window that names no process) keeps the one remembered.
  if (auto app = services_.workspace->frontmostApplication()) setPreviousFrontmostApplication(app);
}

void AppDelegate::didTerminateApplication(long pid) {
  if (previousFrontmost_ && previousFrontmost_->pid == pid) setPreviousFrontmostApplication(std::nullopt);
}

void AppDelegate::activatePreviousFrontmostApplication() {
  if (previousFrontmost_) services_.workspace->activateApplication(*previousFrontmost_);
}

bool AppDelegate::isBundleIdentifierInBlacklist(const std::string& bundleIdentifier) {
  // rfind() from position 0 is a prefix test. "com.apple.finder" is on the list,
  // "com.apple.Safari" is the one exception, and "com.applet.tool" does not match because the
  // prefix ends with a dot.
  return bundleIdentifier.rfind("com.apple.", 0) == 0 && bundleIdentifier != "com.apple.Safari";
}

// ---------------------------------------------------------------------------------------------------------
// URLs, files, quitting, panic, relaunch

void AppDelegate::handleURL(const QString& urlText) {
  const QUrl url(urlText, QUrl::StrictMode);
  // The scheme is compared exactly as written (QUrl would lower-case it).
  const bool ourScheme = urlText.startsWith(QStringLiteral("orvalo:")) && url.isValid();
  // A sign-in redirect carries a one-time code: the query never reaches the log.
  QN_log(kModule, "Handle URL: %s",
         url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toUtf8().constData());
  // The Dropbox sign-in comes back on our scheme too ("orvalo://dropbox-auth"): it goes to the sign-in below.
  const bool dropboxRedirect = ourScheme && url.host() == QStringLiteral("dropbox-auth");
  if (ourScheme && !dropboxRedirect) {
    QN_log(kModule, "Path: %s", url.path().toUtf8().constData());
    QString source;
    for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
      if (item.first.toLower() == QStringLiteral("source")) source = item.second;
    if (url.path() == QStringLiteral("/launch") && source.contains(QStringLiteral("extension"))) {
      QN_log(kModule, "Launch by extension");
      note("url.launchByExtension");
      appLaunchedByExtension_ = true;
    } else {
      note("url.ignored");
    }
    return;
  }
  // What is not an ordinary URL of our scheme is offered to the Dropbox sign-in. Text it does not
  // recognise ends here without bringing the application forward; success, cancellation and
  // failure all activate it.
  switch (services_.dropbox->handleRedirect(urlText)) {
    case ShellDropboxRedirect::Result::NotRedirect:
      note("url.notRedirect");
      return;
    case ShellDropboxRedirect::Result::Success:
      QN_log(kModule, "Success! User is logged into Dropbox.");
      // The client is reloaded before the sign-in is reported as finished, so whatever waits for
      // it starts with the new one.
      services_.dropbox->reloadClient();
      finishDropboxSignIn(true);
      break;
    case ShellDropboxRedirect::Result::Cancelled:
      QN_log(kModule, "Authorization flow was manually canceled by user!");
      finishDropboxSignIn(false);
      break;
    case ShellDropboxRedirect::Result::Failed:
      QN_log(kModule, "Error: the Dropbox sign-in failed");
      finishDropboxSignIn(false);
      break;
  }
  services_.process->activate();
}

void AppDelegate::handleArguments(const QStringList& arguments) {
  bool acted = false;
  bool hidden = false;
  for (const QString& argument : arguments) {
    if (argument == QStringLiteral("--hidden")) {
      hidden = true;
      continue;
    }
    if (argument.startsWith(QLatin1Char('-')) || argument.isEmpty()) continue;  // options not ours
    const QUrl url(argument, QUrl::StrictMode);
    const bool looksLikeURL = !argument.startsWith(QLatin1Char('/')) && url.isValid() && !url.scheme().isEmpty() &&
                              url.scheme().size() > 1;  // "C:" style and plain names are paths
    if (looksLikeURL && url.isLocalFile()) {
      openFile(url.toLocalFile());
    } else if (looksLikeURL) {
      handleURL(argument);
    } else {
      openFile(QFileInfo(argument).absoluteFilePath());
    }
    acted = true;
  }
  // A start without a file or URL counts as reopening the application and shows the main window,
  // unless "--hidden" was given. An option that is not ours does not count as something done.
  if (!acted && !hidden) applicationShouldHandleReopen(false);
}

bool AppDelegate::openFile(const QString& path) {
  const QString extension = QFileInfo(path).suffix().toLower();
  note("openFile " + extension.toStdString());
  if (extension == QStringLiteral("orvalodb")) {
    // Opening waits for the event loop, so true is returned before it is known whether a window
    // can be made for the folder.
    QTimer::singleShot(0, this, [this, path] { openVaultFolder(path); });
    return true;
  }
  if (extension == QStringLiteral("orvalobackup")) {
    QWidget* window = services_.windows->makeBackupWindow(path.toStdString());
    if (!window) return false;
    window->setAttribute(Qt::WA_DeleteOnClose);  // nothing reopens a read-only window
    showWindowController(window);
    return true;
  }
  if (extension == QStringLiteral("orvaloexport")) {
    askToImportExportFile(path);
    return true;
  }
  return false;
}

void AppDelegate::openVaultFolder(const QString& path) {
  // Equal Index contents mean that the folder holds the vault already in use, so the main window
  // is enough. If either file is missing, unreadable or over the size limit, the comparison fails
  // and the folder opens in a backup window.
  std::optional<QByteArray> current;
  if (const auto folder = services_.dataManager->vaultFolderPath())
    current = readSmallFile(QString::fromStdString(*folder) + QStringLiteral("/Index"));
  const auto opened = readSmallFile(path + QStringLiteral("/Index"));
  if (current && opened && *current == *opened) {
    showMainWindow();
    return;
  }
  if (QWidget* window = services_.windows->makeBackupWindow(path.toStdString())) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    showWindowController(window);
  }
}

void AppDelegate::askToImportExportFile(const QString& path) {
  showMainWindow();
  QWidget* parent = mainWindow_ ? mainWindow_->window() : nullptr;
  const QString name = QFileInfo(path).fileName();
  // The question is a sheet, so the import runs later from its button and reads the check box
  // then. The main window is looked up again for the result, because the one used as parent may
  // have been released by that time.
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Do you want to import items in %1?").arg(name), QString(), static_cast<QWidget*>(nullptr),
      tr("Import"), [this, path](ZNMSheetModal& modal) {
        const bool skip = modal.checkBoxButton() && modal.checkBoxButton()->isChecked();
        const std::string message = services_.dataManager->importExportFile(path.toStdString(), skip);
        QWidget* window = mainWindow_ ? mainWindow_->window() : nullptr;
        VTMShowAlertMessage(window, tr("Import Completed"), QString::fromStdString(message));
        return true;
      });
  sheet->addButtonWithTitle(tr("Cancel"), nullptr, true);
  QCheckBox* box = sheet->addCheckBoxButton();
  box->setText(tr("Skip Existed"));
  box->setChecked(true);
  box->setAccessibleName(tr("Skip Existed"));
  QNAPresenters::sheets().presentSheet(parent, sheet);
}

bool AppDelegate::continueUserActivity(const std::optional<std::string>& itemUUID) {
  QN_log(kModule, "continueUserActivity");
  if (!itemUUID) return false;
  showMainWindow();
  // With a locked vault the window is shown but the item is not opened, nor is it remembered for
  // after the unlock. The request counts as handled in both cases.
  if (storeState() == kShellStoreUnlocked && mainWindow_) mainWindow_->showItem(*itemUUID);
  return true;
}

// Now lets the caller end the process; Cancel tells it not to, because the answer to the question
// will do so later. The question is asked only for the keyboard shortcut and only with an unlocked
// vault.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(bool viaQuitShortcut) {
  if (!viaQuitShortcut) return TerminateReply::Now;
  if (!setupCompletedFlag_ || storeState() != kShellStoreUnlocked) return TerminateReply::Now;
  showMainWindow();
  QNAAlert alert;
  alert.messageText = tr("Quit Orvalo?");
  alert.informativeText = tr("Orvalo needs running in the background to work with the browser extensions.");
  alert.buttonTitles = {tr("Quit"), tr("Cancel")};
  note("quit.confirm");
  QNAPresenters::alerts().presentAlert(mainWindow_ ? mainWindow_->window() : nullptr, alert,
                                       [this, alive = lifetime_.weak()](int button) {
                                         if (!alive) return;
                                         // The second request comes from the sheet and goes through.
                                         if (button == 0 && applicationShouldTerminate(false) == TerminateReply::Now)
                                           services_.process->terminate();
                                       });
  return TerminateReply::Cancel;
}

void AppDelegate::applicationWillTerminate() {
  QN_log(kModule, "applicationWillTerminate");
  note("applicationWillTerminate");
  // Decrypted attachments must not outlive the run. An empty path is skipped, and a failed removal
  // is ignored so that quitting goes on.
  const std::string folder = services_.dataManager->attachmentDecryptDirectoryPath();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  services_.groupDefaults->synchronize();
}

void AppDelegate::showPanicAlertAndExit(const std::optional<orv::Error>& error) {
  const orv::Error shown = error.value_or(orv::Error("VTStoreErrorDomain", 0, "The vault could not be written."));
  auto process = services_.process;
  // Queued, so the call returns at once and the alert appears on the delegate's thread, whichever
  // thread reported the error. The process service is copied beforehand, so the alert's callback,
  // which ends the process for whatever button is pressed, does not need the delegate.
  QMetaObject::invokeMethod(
      this,
      [process, shown] {
        QNAAlert alert;
        alert.style = QNAAlert::Style::Critical;
        alert.messageText =
            tr("Orvalo encountered a panic error! Please contact support for more information.");
        alert.informativeText = tr("%1\n(%2, Code: %3)")
                                    .arg(QString::fromStdString(shown.localizedDescription),
                                         QString::fromStdString(shown.domain), QString::number(shown.code));
        QNAPresenters::alerts().presentAlert(nullptr, alert, [process](int) { process->exit(0); });
      },
      Qt::QueuedConnection);
}

void AppDelegate::relaunch() {
  // The bridge stops before the new instance starts, so that the two do not compete for its port.
  services_.bridge->stopServer();
  services_.process->launchNewInstance();
  services_.process->exit(0);
}

void AppDelegate::tellSecuritySettingsUnavailable(const std::string& reason) {
  QN_log(kModule, "Security settings unavailable: %s", reason.c_str());
  note("alert.securitySettingsUnavailable");
  QNAAlert alert;
  alert.style = QNAAlert::Style::Warning;
  alert.messageText = tr("Your security settings could not be loaded");
  alert.informativeText =
      tr("Orvalo keeps its security settings sealed with a key in your login keyring, and the keyring could not "
         "be used (%1). Until it can, every item asks for your master password before it is filled, revealed or "
         "used to sign, and changes to these settings are not saved.\n\nUnlock your login keyring (or start a "
         "Secret Service such as GNOME Keyring) and restart Orvalo.")
          .arg(QString::fromStdString(reason));
  QNAPresenters::alerts().presentAlert(nullptr, alert, [](int) {});
}

// ---------------------------------------------------------------------------------------------------------
// Verification

void AppDelegate::performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion,
                                                      QWidget* parentWindow, const QString& reason) {
  // Needs no prompt, so the completion runs before this method returns; callers have to be ready
  // for that.
  if (method == VTVerificationMethod::none) {
    completion(true);
    return;
  }
  // A method that is not available on this machine falls through to the master password instead of
  // failing or letting the request pass.
  const bool watch = method == VTVerificationMethod::watch && services_.unlocker->watchAuthenticationAvailable();
  const bool biometrics =
      method == VTVerificationMethod::biometrics && services_.unlocker->biometricsAuthenticationAvailable();
  if (watch || biometrics) {
    startLocalAuthentication(method, std::move(completion), parentWindow);
    return;
  }
  // The prompt of an application in the background could stay behind other windows, so the
  // application is activated first.
  if (!services_.process->isActive()) services_.process->activate();
  verifyMasterPasswordWithCompletionBlock(std::move(completion), parentWindow, reason);
}

void AppDelegate::performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                                    const std::string& programPath,
                                                    std::function<void(bool)> completion) {
  const QString key = QString::fromStdString(keyTitle);
  // The prompt names the asking program by its path, or says that it is unknown when the path is
  // empty, so the user can judge the request.
  const QString reason =
      programPath.empty()
          ? tr("An unknown program asks to sign with the SSH key of “%1”. Enter your master password to allow it.")
                .arg(key)
          : tr("“%1” asks to sign with the SSH key of “%2”. Enter your master password to allow it.")
                .arg(QString::fromStdString(programPath), key);
  performVerificationActionWithMethod(method, std::move(completion), nullptr, reason);
}

void AppDelegate::startLocalAuthentication(VTVerificationMethod method, std::function<void(bool)> completion,
                                           QWidget* parent) {
  const bool watch = method == VTVerificationMethod::watch;
  const int policy = watch ? 3 : 1;
  const std::string reason = watch ? "perform Apple Watch authentication" : "perform biometrics authentication";
  // The parent may be closed while the system's prompt is open. The pointer is then null, and the
  // master-password fallback opens as a panel of its own.
  QPointer<QWidget> guardedParent(parent);
  const auto alive = lifetime_.weak();
  services_.localAuthentication->evaluate(
      policy, reason, [this, alive, completion, guardedParent](bool success, std::optional<long> errorCode) {
        if (errorCode)
          QN_logWithLevel("AppDelegate+Verification", QNLogLevelError, "ERROR (%s:%d): local authentication %ld",
                          "AppDelegate+Verification", __LINE__, *errorCode);
        // The answer is moved to the main thread before a window is touched or the completion
        // runs.
        orv::runOnMain(alive, [this, completion, guardedParent, success, errorCode] {
          // Asking for the password instead is not a refusal: the completion is handed on to the
          // master-password prompt and waits for its answer.
          if (errorCode && *errorCode == ShellLocalAuthentication::kUserFallback) {
            performVerificationActionWithMethod(VTVerificationMethod::masterPassword, completion, guardedParent);
            return;
          }
          completion(success);
        });
      });
}

void AppDelegate::verifyMasterPasswordWithCompletionBlock(std::function<void(bool)> completion,
                                                          QWidget* parentWindow, const QString& reason) {
  auto unlocker = services_.unlocker;
  runMasterPasswordSheet(
      [unlocker](orv::SecretString password, PasswordReply reply) {
        // This variant answers only yes or no, so no key is passed along and the completion below
        // ignores that argument.
        unlocker->verifyMasterPassword(std::move(password), [reply](bool valid) { reply(valid, std::nullopt); });
      },
      [completion = std::move(completion)](bool verified, const std::optional<orv::SecretBytes>&) {
        completion(verified);
      },
      parentWindow, reason);
}

void AppDelegate::verifyMasterPasswordGetKeyWithCompletionBlock(
    std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion, QWidget* parentWindow) {
  // Without a window to attach to, this variant refuses at once, where the yes-or-no variant above
  // opens a panel.
  if (!parentWindow) {
    completion(false, std::nullopt);
    return;
  }
  auto dataManager = services_.dataManager;
  runMasterPasswordSheet(
      [dataManager](orv::SecretString password, PasswordReply reply) {
        dataManager->verifyMasterPasswordGetKey(std::move(password), std::move(reply));
      },
      std::move(completion), parentWindow);
}

// Shared by both master-password checks. check tests a typed password and may return the key it
// opened; the key is kept in a shared cell only when the password is right, and the completion
// receives it only after a successful end, otherwise nullopt.
void AppDelegate::runMasterPasswordSheet(PasswordCheck check,
                                         std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion,
                                         QWidget* parentWindow, const QString& reason) {
  QNAPasswordSheetOptions options;
  options.title = tr("Master Password");
  options.subtitle = reason.isEmpty() ? tr("This action requires your master password.") : reason;
  options.confirmButtonTitle = tr("Continue");
  options.cancelButtonTitle = tr("Cancel");
  options.fieldTitle = tr("Master Password");
  options.fieldName = QStringLiteral("masterPasswordField");
  // Who asks stays in view.
  const QString wrong = tr("Wrong master password. Please try again.");
  options.wrongPasswordSubtitle = reason.isEmpty() ? wrong : wrong + QStringLiteral("\n") + reason;
  // The key the right password opened, for the completion.
  auto key = std::make_shared<std::optional<orv::SecretBytes>>();
  auto sheet = QNAMakePasswordSheet(
      options,
      [check, key](orv::SecretString password, std::function<void(bool)> answer) {
        check(std::move(password), [key, answer](bool valid, const std::optional<orv::SecretBytes>& opened) {
          if (valid) *key = opened;
          answer(valid);
        });
      },
      [key, completion = std::move(completion)](bool verified) {
        completion(verified, verified ? *key : std::nullopt);
      });
  QLineEdit* field = sheet->textField();
  QPointer<QLineEdit> guardedField(field);
  if (!parentWindow) {
    // Without a parent the prompt becomes a window of its own, named so that it can be told from
    // attached sheets.
    sheet->setUtilityWindow(true);
    if (QWidget* window = sheet->window()) window->setObjectName(QStringLiteral("verificationPanel"));
  }
  QNAPresenters::sheets().presentSheet(parentWindow, sheet);
  QWidget* shown = sheet->window();
  if (!shown || !shown->isVisible()) {
    // Nothing the user could answer: refuse at once.
    QN_log(kModule, "The master-password prompt could not be shown");
    sheet->cancelOperation();
    return;
  }
  if (!parentWindow) {
    // A panel is not held by anyone else: it lives until its window ends.
    auto held = std::make_shared<std::shared_ptr<ZNMSheetModal>>(sheet);
    // The signal comes from the sheet's own dialog, so the reference is dropped by a zero timer
    // after the signal has returned; dropping it here could destroy the sheet while its code is
    // still running.
    QObject::connect(sheet->window(), &QDialog::finished, sheet->window(),
                     [held] { QTimer::singleShot(0, [held] { held->reset(); }); });
    // Listing the panel like other windows gives it the quit shortcut and keeps the task-bar entry
    // while it is open.
    showWindowController(shown);
  }
  // The prompt takes the keyboard: its window comes forward and the field has the focus, also once the
  // window manager has mapped it.
  VTMBringWindowToFront(shown);
  field->setFocus();
  // By the time this runs the prompt may already have ended, hence the guarded pointer; a disabled
  // field is left alone.
  QTimer::singleShot(0, field, [guardedField] {
    if (!guardedField || !guardedField->isEnabled()) return;
    guardedField->activateWindow();
    guardedField->setFocus();
  });
}
