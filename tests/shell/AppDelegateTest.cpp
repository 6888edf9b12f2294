// The delegate's start-up, windows, status item, wake-up, outside requests, quitting and panic, on stand-in
// services.
#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include <fstream>
#include <thread>

#include "kit/QNStorageHelper.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/foundation/Paths.h"
#include "common/TestSupport.h"
#include "shell/ShellFixture.h"

namespace {
using Entries = std::vector<std::string>;

// Only builds the path and creates nothing, so a test can check that start-up itself made the
// folder.
std::string logsFolder() { return orv::paths::logs() + "/app.orvalo.Orvalo"; }

// Creates the missing parent folders first, because an ofstream does not. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the delegate can read the
// whole text as soon as this returns.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Every application built here gets pid 4242, so a test that needs to tell processes apart must
// set its own pid. isThisProcess is left as it is; tests that stand for this program set it
// afterwards. In these tests the entries for browsers carry a negative browserCode, the others 0.
ShellRunningApplication app(const std::string& bundle, const std::string& name, int browserCode = 0) {
  ShellRunningApplication a;
  a.bundleIdentifier = bundle;
  a.localizedName = name;
  a.pid = 4242;
  a.browserCode = browserCode;
  return a;
}
}  // namespace

// Adds nothing to the fixture; the subclass gives these tests their own suite name. The services,
// the delegate and the call log they share come from ShellFixture.
class StartupTest : public ShellFixture {};

TEST_F(StartupTest, FreshHomeRunsTheOrderAndAsksForTheWizard) {
  // Must be set before launch, since the log folder and today's file are made during start-up.
  services.standardDefaults->setBool("LogEnabled", true);
  launch(/*withVault=*/false);

  // The services in the order the start-up must use them: the Dropbox client before the app group's folders,
  // those before the crash reporter (whose switch is a group default) and the security policies, the bridge
  // after them.
  const Entries expected = {
      "dropbox.setupClient",
      "dropbox.setUploadErrorAction",
      "crashReporter.start",
      "notifications.becomeDelegate",
      "sensitiveSettings.setSecurityPolicy 1",
      "sensitiveSettings.setSecurityPolicy 0",
      "sensitiveSettings.setSecurityPolicy -1",
      "bridge.start",
      "accessibility.setupIfGranted",
      "workspace.observe",
      "updater.setupUpdater",
      "notifications.registerForRemoteNotifications",
      // applicationDidFinishLaunching: no vault, so the wizard.
      "dataManager.setup",
      "windows.makeWizard",
  };
  // Compares the whole log, so an extra, missing or swapped call fails the test. A new start-up
  // step has to be added to the list at its exact place.
  EXPECT_EQ(log->entries(), expected);

  // The log folder and today's file; the app group's folders and defaults; the default policies.
  ASSERT_TRUE(delegate->logDirectory().has_value());
  EXPECT_EQ(*delegate->logDirectory(), logsFolder());
  EXPECT_TRUE(std::filesystem::is_directory(logsFolder()));
  EXPECT_TRUE(std::filesystem::is_directory(orv::paths::appGroupContainer() + "/Data"));
  EXPECT_EQ(delegate->localStoragePath(), orv::paths::appGroupContainer() + "/Data");
  for (const char* key : {"AutoBackup", "AutomaticallyUpdate", "BrowserSaveLogin", "BrowserAutoSubmit",
                          "BrowserAutoFillNotification", "FillSystemAppsAppleID", "AutoSearchForGlobalShortcut",
                          "FillThirdPartyApps"})
    EXPECT_TRUE(services.groupDefaults->boolForKey(key)) << key;
  EXPECT_FALSE(services.groupDefaults->boolForKey("ShowInMenuBar"));
  using P = ShellSecurityPolicy;
  // The vector is compared in order, so the policies must also be stored in the order 1, 0, -1.
  // Policy 1 asks for the master password here because biometrics are not switched on in this
  // test; the biometrics test below expects the other value for the same policy.
  const std::vector<std::pair<std::int32_t, P>> policies = {{1, P{false, VTVerificationMethod::masterPassword, false}},
                                                            {0, P{true, VTVerificationMethod::none, false}},
                                                            {-1, P{true, VTVerificationMethod::none, true}}};
  EXPECT_EQ(services.sensitiveSettings->stored_, policies);

  // The wizard is up; nothing else started.
  ASSERT_NE(delegate->wizardWindow(), nullptr);
  EXPECT_TRUE(delegate->wizardWindow()->isVisible());
  EXPECT_EQ(delegate->mainWindowController(), nullptr);
  EXPECT_FALSE(services.statusItem->exists());
  // Launching counts as over even though only the wizard is up, so the flag does not wait for a
  // vault.
  EXPECT_FALSE(delegate->launching());

  // The wizard made a vault and calls setup again: the rest of the shell comes up and the wizard goes.
  const std::size_t mark = log->entries().size();
  // Stands for the wizard having created the vault: setup looks for a store again on each call, so
  // the second call goes past the point where the first one stopped.
  services.dataManager->hasStore_ = true;
  EXPECT_TRUE(delegate->setup());
  // The log must hold exactly these entries after the mark. The shortcut entry ends in a space
  // with nothing after it because this test stores no GlobalShortcut, so an empty shortcut is
  // bound.
  const Entries afterWizard = {"dataManager.setup",      "unlocker.tryAutoUnlock",
                               "idle.setupIdleTimer",    "globalShortcut.bind ",
                               "windows.makeMainWindow", "mainWindow.chooseFirstResponder",
                               "statusItem.create",      "sshAgent.start"};
  EXPECT_EQ(entriesFrom(mark), afterWizard);
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
  EXPECT_EQ(delegate->wizardWindow(), nullptr);
  EXPECT_TRUE(delegate->setupCompleted());

  // A second setup changes nothing.
  const std::size_t mark2 = log->entries().size();
  // Setup can be called again once it is complete: it still returns true, but logs no call, so no
  // second window, status item or agent is made.
  EXPECT_TRUE(delegate->setup());
  EXPECT_TRUE(entriesFrom(mark2).empty());
}

TEST_F(StartupTest, FailedDropboxUploadIsNotifiedFromTheSyncersQueue) {
  delegate->applicationWillFinishLaunching();
  // Stops the test here if no action was installed, because the thread below would otherwise call
  // an empty function.
  ASSERT_TRUE(services.dropbox->uploadErrorAction_);
  std::thread syncer([&] { services.dropbox->uploadErrorAction_("Quota exceeded"); });
  // After the join the callback has fully returned, so the check that follows is not a race: the
  // notification is missing because it waits in the main thread's event queue, not because the
  // thread is late.
  syncer.join();
  EXPECT_FALSE(log->contains("notifications.post dropbox-upload-error: Sync Failed / Failed to upload changes to "
                             "Dropbox / Quota exceeded"));
  // Delivers the queued call on this thread, which stands for the main thread. Only now may the
  // notification be posted.
  QApplication::processEvents();
  EXPECT_TRUE(log->contains("notifications.post dropbox-upload-error: Sync Failed / Failed to upload changes to "
                            "Dropbox / Quota exceeded"));
}

TEST_F(StartupTest, LaunchedHiddenClosesTheMainWindow) {
  services.dataManager->hasStore_ = true;
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching(/*launchedHidden=*/true);
  // A hidden launch still builds the main window controller; only its window is not visible. Code
  // that needs the controller can therefore rely on it after such a launch.
  ASSERT_NE(delegate->mainWindowController(), nullptr);
  EXPECT_FALSE(delegate->mainWindowController()->window()->isVisible());
  EXPECT_FALSE(delegate->launching());
}

TEST_F(StartupTest, LoggingOffCreatesAndRemovesNothing) {
  launch(false);
  EXPECT_FALSE(delegate->logDirectory().has_value());
  // Checks the parent of the application's log folder, so not even the outer directory may be
  // created while logging is off.
  EXPECT_FALSE(std::filesystem::exists(orv::paths::logs()));
}

// All three files are written just now, so their modification times are the same age. The old one
// can only be recognised by the date in its name, which is why the name format here has to match
// the one the delegate reads.
TEST_F(StartupTest, OldLogFilesGoAtTheNextLaunch) {
  const auto name = [](int daysBack) {
    return "Orvalo-" +
           QDateTime::currentDateTime().addDays(-daysBack).toString(QStringLiteral("yyyy-MM-dd-HHmmss")).toStdString() +
           ".log";
  };
  // Eight days back must be deleted and one day back kept. The limit lies somewhere between them,
  // and this test does not fix it more closely.
  const std::string old = logsFolder() + "/" + name(8);
  const std::string recent = logsFolder() + "/" + name(1);
  // A file whose name does not follow the dated pattern has to survive the clean-up, whatever else
  // is removed from the folder.
  const std::string other = logsFolder() + "/notes.txt";
  for (const auto& path : {old, recent, other}) writeFile(path, "x");
  services.standardDefaults->setBool("LogEnabled", true);
  launch(false);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(StartupTest, SecurityPolicyDefaultsFollowBiometricsAndAreNeverOverwritten) {
  // Set before start-up because the default policies are chosen and stored there, once.
  services.unlocker->biometrics_ = true;
  delegate->applicationWillFinishLaunching();
  ASSERT_EQ(services.sensitiveSettings->stored_.size(), 3u);
  // Index 0 is policy 1, the first one stored. With biometrics available its verification is
  // biometrics instead of the master password.
  EXPECT_EQ(services.sensitiveSettings->stored_[0].second.sensitiveFieldsVerification,
            VTVerificationMethod::biometrics);

  // Already stored: the next start leaves them alone.
  delegate.reset();
  log->clear();
  // The new delegate gets the same services, so the three stored policies outlive the first
  // delegate as they would outlive a real restart. The log was cleared before it, so the loop
  // below sees the second start alone.
  delegate = std::make_unique<AppDelegate>(services);
  delegate->applicationWillFinishLaunching();
  EXPECT_EQ(services.sensitiveSettings->stored_.size(), 3u);
  // Looks for the name anywhere in each entry, because the logged text also has a prefix and the
  // policy's number.
  for (const auto& entry : log->entries()) EXPECT_EQ(entry.find("setSecurityPolicy"), std::string::npos) << entry;
}

TEST_F(StartupTest, RestoredAutomaticUnlockKeyUnlocksWithoutAPrompt) {
  launch(/*withVault=*/true, /*autoUnlocks=*/true);
  EXPECT_EQ(services.dataManager->storeState(), kShellStoreUnlocked);
  // No sheet and no alert means that the user was asked nothing on the way to the unlocked state.
  EXPECT_TRUE(sheets->sheets().empty());
  EXPECT_TRUE(alerts->presented().empty());
  ASSERT_NE(delegate->mainWindowController(), nullptr);
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
  EXPECT_TRUE(services.statusItem->exists());
  EXPECT_TRUE(log->contains("sshAgent.start"));
}

TEST_F(StartupTest, WizardRestoredKeyUnlocksOnce) {
  services.dataManager->hasStore_ = true;
  // The key is handed over before start-up, so that setup finds it and opens the store with it
  // instead of leaving the vault locked.
  delegate->setRestoredDBMasterKey(orv::SecretBytes(32, 7));
  delegate->applicationWillFinishLaunching();
  delegate->applicationDidFinishLaunching();
  EXPECT_TRUE(log->contains("unlocker.unlockMainStoreWithKey"));
  EXPECT_EQ(services.dataManager->storeState(), kShellStoreUnlocked);
}

TEST_F(StartupTest, LaunchByExtensionStaysWindowlessWhenUnlockedAndShowsTheWindowWhenLocked) {
  for (const bool autoUnlocks : {true, false}) {
    SCOPED_TRACE(autoUnlocks);
    // Each pass needs a fresh delegate and services, so the fixture is set up and torn down by
    // hand. GoogleTest also calls both around the test body, so SetUp and TearDown have to bear
    // being run again on the same object.
    SetUp();
    services.dataManager->hasStore_ = true;
    services.unlocker->autoUnlocks_ = autoUnlocks;
    delegate->applicationWillFinishLaunching();
    // The URL arrives between the two launch callbacks. The flag it sets must be there before
    // applicationDidFinishLaunching, which decides from it whether to show a window.
    delegate->handleArguments({QStringLiteral("orvalo:///launch?source=safari-extension")});
    delegate->applicationDidFinishLaunching();
    if (autoUnlocks) {
      EXPECT_EQ(delegate->mainWindowController(), nullptr);
      // The launch has used up the flag, so a later request to show the main window is not taken
      // for one made by an extension.
      EXPECT_FALSE(delegate->appLaunchedByExtension());
      EXPECT_TRUE(delegate->dockIconHidden());  // mode 0 and no window
    } else {
      ASSERT_NE(delegate->mainWindowController(), nullptr);
      EXPECT_TRUE(delegate->appLaunchedByExtension());  // left for the main window
      EXPECT_FALSE(delegate->dockIconHidden());
    }
    TearDown();
  }
}

TEST_F(StartupTest, RequestsWaitingForTheUnlockRunAfterItOrGetNoWhenTheWindowCloses) {
  // Without a vault, and with an unlocked one, the answer comes at once.
  std::vector<std::string> answers;
  // Builds a callback that appends its tag and the answer, so the vector shows who was answered,
  // with what and in which order. The answers are captured by reference and must outlive every
  // waiting request; the tag is a pointer to a string literal, which stays valid.
  auto record = [&answers](const char* tag) {
    return [&answers, tag](bool ok) { answers.push_back(std::string(tag) + (ok ? " yes" : " no")); };
  };
  // Called before any launch: with no vault there is nothing to wait for, so the answer is no and
  // comes before the call returns.
  delegate->tryUnlockMainVaultWithCompletionHandler(record("nostore"));
  EXPECT_EQ(answers, Entries{"nostore no"});

  launch(true);
  answers.clear();
  delegate->tryUnlockMainVaultWithCompletionHandler(record("a"));
  delegate->tryUnlockMainVaultWithCompletionHandler(record("b"));
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(delegate->hasPendingUnlockActions());

  const std::size_t mark = log->entries().size();
  unlockVault();
  // Posted by hand, as the delegate releases the waiting requests on this notification. From the
  // mark up to here, one sync of the SSH agent is the only service call logged.
  orv::NotificationCenter::defaultCenter().post("VTDataManagerMainStoreUnlocked");
  EXPECT_EQ(entriesFrom(mark), (Entries{"sshAgent.syncNow"}));
  EXPECT_TRUE(answers.empty());  // one turn of the main queue later
  QApplication::processEvents();
  // Both requests are answered, in the order in which they were made, and the queue is then empty.
  EXPECT_EQ(answers, (Entries{"a yes", "b yes"}));
  EXPECT_FALSE(delegate->hasPendingUnlockActions());
  // With the vault already open the request is not queued: the answer is there without another
  // turn of the event loop.
  delegate->tryUnlockMainVaultWithCompletionHandler(record("c"));
  EXPECT_EQ(answers.back(), "c yes");

  // Locked again: closing the main window answers the waiting requests with NO.
  services.dataManager->state_ = kShellStoreLocked;
  answers.clear();
  delegate->tryUnlockMainVaultWithCompletionHandler(record("d"));
  delegate->tryUnlockMainVaultWithCompletionHandler(record("e"));
  // Closing the window means that the user gave up unlocking. Unlike the yes answers, the no
  // answers come during the close itself, so no events are processed before the check.
  delegate->mainWindowController()->window()->close();
  EXPECT_EQ(answers, (Entries{"d no", "e no"}));
}

class WindowsTest : public ShellFixture {};

TEST_F(WindowsTest, WindowsAreHeldWhileShownAndTheMainWindowIsReleasedAfterAnHour) {
  launch(true, true);
  QWidget* main = delegate->mainWindowController()->window();
  EXPECT_EQ(delegate->windowControllers(), std::vector<QWidget*>{main});

  delegate->showDiagnosticWindow();
  ASSERT_EQ(delegate->windowControllers().size(), 2u);
  // Windows are listed in the order in which they were shown, so the diagnostics window comes
  // after the main window at index 1.
  QWidget* diagnostics = delegate->windowControllers()[1];
  diagnostics->close();
  EXPECT_EQ(delegate->windowControllers(), std::vector<QWidget*>{main});

  // Closed main window: released an hour later, unless it is shown again before.
  main->close();
  // The list holds shown windows only. It is empty at once, while the closed main window's
  // controller lives on until its hour is over.
  EXPECT_TRUE(delegate->windowControllers().empty());
  // Half of the hour passes, then the window is shown again. After another 3600 seconds, 5400
  // since the first close, the controller is still there, so showing the window has called off the
  // pending release.
  services.process->advance(1800);
  delegate->showMainWindow();
  services.process->advance(3600);
  EXPECT_NE(delegate->mainWindowController(), nullptr);
  delegate->mainWindowController()->window()->close();
  // The second close starts a full hour of its own: after 3599 seconds the controller exists, and
  // 2 seconds later, at 3601, it is gone. Widget pointers taken earlier, such as main, must not be
  // used after that.
  services.process->advance(3599);
  EXPECT_NE(delegate->mainWindowController(), nullptr);
  services.process->advance(2);
  EXPECT_EQ(delegate->mainWindowController(), nullptr);

  // The next wake-up builds a new one.
  const std::size_t mark = log->entries().size();
  services.globalShortcut->press();
  EXPECT_NE(delegate->mainWindowController(), nullptr);
  const Entries rebuilt = entriesFrom(mark);
  EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), "windows.makeMainWindow"), rebuilt.end());
}

TEST_F(WindowsTest, PreferencesOnlyWhileUnlockedAndDroppedWhenClosed) {
  launch(true);
  // While the vault is locked the request is dropped, not remembered: unlocking alone brings up no
  // preferences window, and the test has to ask again.
  delegate->showPreferencesWindow();
  EXPECT_EQ(delegate->preferencesWindow(), nullptr);
  unlockVault();
  delegate->showPreferencesWindow();
  ASSERT_NE(delegate->preferencesWindow(), nullptr);
  delegate->preferencesWindow()->close();
  EXPECT_EQ(delegate->preferencesWindow(), nullptr);
}

TEST_F(WindowsTest, DockAndStatusItemFollowTheMode) {
  struct Case {
    std::int64_t mode;
    bool statusItem;
    bool dockHiddenWithoutWindows;
  };
  // Modes 0 and 1 have the status item, 2 and 3 do not; with no window open, 0 and 2 hide the dock
  // icon. The value 7 is outside the range and must behave like mode 1.
  const Case cases[] = {{0, true, true}, {1, true, false}, {2, false, true}, {3, false, false}, {7, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    // Has to be in the group defaults before launch, because the status item is created, or left
    // out, during start-up.
    services.groupDefaults->setInteger("DockIconMode", c.mode);
    launch(true, true);
    EXPECT_EQ(services.statusItem->exists(), c.statusItem);
    EXPECT_FALSE(delegate->dockIconHidden());  // the main window is shown
    delegate->mainWindowController()->window()->close();
    // Closing the last window does not hide the icon at once. The decision is made a moment later,
    // so the mode shows its effect only after the clock has moved on by 0.1 seconds.
    EXPECT_FALSE(delegate->dockIconHidden());
    services.process->advance(0.1);
    EXPECT_EQ(delegate->dockIconHidden(), c.dockHiddenWithoutWindows);
    // Showing a window brings the icon back first, then the window 0.2 seconds later.
    delegate->showDiagnosticWindow();
    services.process->advance(0.1);
    EXPECT_FALSE(delegate->dockIconHidden());
    // Together with the step before, 0.3 seconds have passed since the request, which is beyond
    // the delay of 0.2 seconds for the window.
    services.process->advance(0.2);
    EXPECT_TRUE(delegate->windowControllers().back()->isVisible());
    // The preferences change the mode: the status item follows.
    services.groupDefaults->setInteger("DockIconMode", c.statusItem ? 3 : 0);
    delegate->resetDockIconState();
    EXPECT_EQ(services.statusItem->exists(), !c.statusItem);
    TearDown();
  }
}

TEST_F(WindowsTest, StatusMenuSearchEntryFollowsTheFrontApplication) {
  launch(true);
  QMenu* menu = delegate->statusMenu();
  ASSERT_NE(menu, nullptr);
  QAction* search = delegate->openMainWithSearchMenuItem();
  QAction* preferences = menu->findChild<QAction*>(QStringLiteral("preferencesMenuItem"));
  ASSERT_NE(preferences, nullptr);
  auto& front = services.workspace->frontmost_;

  // Locked: hidden; the preferences entry is disabled, opening the main window is not.
  front = app("org.gnome.gedit", "Text Editor");
  // The menu's entries are brought up to date when it opens. Each change of application or lock
  // state has to be followed by this call before the entries are checked.
  delegate->statusMenuWillOpen();
  EXPECT_FALSE(search->isVisible());
  EXPECT_FALSE(preferences->isEnabled());
  EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("showMainWindowMenuItem"))->isEnabled());

  unlockVault();
  struct Case {
    ShellRunningApplication front;
    bool visible;
    QString title;
    std::string value;
  };
  ShellRunningApplication self = app("app.orvalo.Orvalo", "Orvalo");
  // This program must not be offered as something to search for, so its entry stays hidden
  // although it has a name and a bundle identifier.
  self.isThisProcess = true;
  services.workspace->browserURL_ = "https://accounts.example.co.uk/login#top";
  // For a normal application the site comes from the first two parts of its bundle identifier,
  // reversed: org.gnome.gedit gives gnome.org. For Firefox it comes from the page's address:
  // accounts.example.co.uk becomes example.co.uk, as co.uk is a public suffix. Safari's entry
  // stays hidden although the workspace has an address to give.
  const Case cases[] = {
      {app("org.gnome.gedit", "Text Editor"), true, QStringLiteral("Search Item for Text Editor"), "gnome.org"},
      {self, false, {}, {}},
      {app("com.apple.mail", "Mail"), false, {}, {}},
      {app("com.apple.Safari", "Safari", -2), false, {}, {}},
      {app("org.mozilla.firefox", "Firefox", -3), true, QStringLiteral("Search Item for example.co.uk"),
       "example.co.uk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.bundleIdentifier);
    front = c.front;
    delegate->statusMenuWillOpen();
    EXPECT_EQ(search->isVisible(), c.visible);
    EXPECT_TRUE(preferences->isEnabled());
    if (!c.visible) continue;
    EXPECT_EQ(search->text(), c.title);
    EXPECT_EQ(delegate->openMainWithSearchValue(), c.value);
  }
  // The entry searches for that value.
  search->trigger();
  // The value left by the last row is used, so the Firefox row must stay at the end of the table.
  EXPECT_EQ(log->entries().back(), "mainWindow.search example.co.uk");
}

TEST_F(WindowsTest, WakeUpSearchesForTheSiteTheUserCameFrom) {
  launch(true, true);
  auto& front = services.workspace->frontmost_;
  services.workspace->domainWithLogins_ = "example.org";
  services.workspace->browserURL_ = "https://www.example.net/a";
  struct Case {
    ShellRunningApplication front;
    std::optional<std::string> search;
  };
  // org.example.notes gives example.org, the one domain that has logins here. org.gnome.gedit
  // gives gnome.org, which has none, so nothing is searched. Chrome's page gives example.net,
  // which is searched although it is not the domain with logins: a browser's site does not have to
  // pass that test.
  const Case cases[] = {
      {app("org.example.notes", "Notes"), "example.org"},   // stored logins for the domain
      {app("org.gnome.gedit", "Text Editor"), std::nullopt},  // none
      {app("com.apple.mail", "Mail"), std::nullopt},          // blacklisted
      {app("com.google.Chrome", "Chrome", -1), "example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.bundleIdentifier);
    front = c.front;
    const std::size_t mark = log->entries().size();
    services.globalShortcut->press();
    const Entries entries = entriesFrom(mark);
    EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
    const bool searched = std::find(entries.begin(), entries.end(), "mainWindow.search " + c.search.value_or("")) !=
                          entries.end();
    EXPECT_EQ(searched, c.search.has_value());
    // The application in front is remembered in each case, also where no search follows, since the
    // way back to it does not depend on a search.
    EXPECT_EQ(delegate->previousFrontmostApplication()->bundleIdentifier, c.front.bundleIdentifier);
  }
  // The full address is kept, not the shortened domain used for the search. It comes from the last
  // row, the browser.
  EXPECT_EQ(delegate->previousBrowserURL(), std::optional<std::string>("https://www.example.net/a"));

  // Switched off: no search.
  services.groupDefaults->setBool("AutoSearchForGlobalShortcut", false);
  front = app("org.example.notes", "Notes");
  const std::size_t mark = log->entries().size();
  services.globalShortcut->press();
  // rfind with position 0 tests whether the entry starts with this text, so a search for any value
  // at all is caught.
  for (const auto& entry : entriesFrom(mark)) EXPECT_EQ(entry.rfind("mainWindow.search", 0), std::string::npos);

  // The remembered application is cleared when it quits.
  delegate->didTerminateApplication(4242);
  EXPECT_FALSE(delegate->previousFrontmostApplication().has_value());
}

TEST_F(WindowsTest, TheApplicationInFrontIsFollowedAndForgottenWhenItQuits) {
  launch(true, true);
  int updates = 0;
  // Counts the notices of a change. One comes when the editor is remembered and one when it is
  // forgotten; events that change nothing must not send one.
  auto token = orv::NotificationCenter::defaultCenter().addObserver(kVTMAppDelegatePreviousRunningApplicationDidUpdate, {},
                                                          [&](const orv::Notification&) { ++updates; });
  ShellRunningApplication editor = app("org.gnome.gedit", "Text Editor");
  // Differs from the 4242 that app() gives to self, so the checks below show whose pid was kept.
  editor.pid = 501;
  ShellRunningApplication self = app("app.orvalo.Orvalo", "Orvalo");
  self.isThisProcess = true;
  // Each activation the desktop reports; this program itself and no application at all keep the one before.
  services.workspace->activate(editor);
  ASSERT_TRUE(delegate->previousFrontmostApplication());
  EXPECT_EQ(delegate->previousFrontmostApplication()->pid, 501);
  EXPECT_EQ(updates, 1);
  // The delegate has the workspace watch the remembered process for its end. The watched pid has
  // to follow the remembered application, and goes back to 0 when there is none.
  EXPECT_EQ(services.workspace->watchedPid_, 501);
  services.workspace->activate(self);
  services.workspace->activate(std::nullopt);
  EXPECT_EQ(delegate->previousFrontmostApplication()->pid, 501);
  EXPECT_EQ(updates, 1);
  // Brought back on request.
  delegate->activatePreviousFrontmostApplication();
  EXPECT_EQ(log->entries().back(), "workspace.activate org.gnome.gedit");
  // Another process's end changes nothing; its own end forgets it.
  services.workspace->terminate(777);
  EXPECT_TRUE(delegate->previousFrontmostApplication());
  services.workspace->terminate(501);
  EXPECT_FALSE(delegate->previousFrontmostApplication());
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(services.workspace->watchedPid_, 0);
}

TEST_F(WindowsTest, AnotherGlobalShortcutIsKeptOnlyWhenTheDesktopTakesIt) {
  services.standardDefaults->setString("GlobalShortcut", "Ctrl+Alt+O");
  launch(true, true);
  EXPECT_EQ(services.globalShortcut->bound_, "Ctrl+Alt+O");
  // The result is the reason for a refusal, so an empty optional means that the desktop took the
  // shortcut. Only then is the new one written to the defaults.
  EXPECT_FALSE(delegate->changeGlobalShortcut("Ctrl+Alt+P"));
  EXPECT_EQ(services.standardDefaults->stringForKey("GlobalShortcut"), std::optional<std::string>("Ctrl+Alt+P"));
  // Refused: the reason, and the one before stays bound and kept.
  EXPECT_EQ(delegate->changeGlobalShortcut("Ctrl+Alt+Del"),
            std::optional<std::string>("Another program already uses this shortcut."));
  EXPECT_EQ(services.globalShortcut->bound_, "Ctrl+Alt+P");
  EXPECT_EQ(services.standardDefaults->stringForKey("GlobalShortcut"), std::optional<std::string>("Ctrl+Alt+P"));
  // The bound one wakes the application.
  delegate->mainWindowController()->window()->close();
  services.globalShortcut->press();
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());
  // Cleared: none kept.
  EXPECT_FALSE(delegate->changeGlobalShortcut(""));
  // An empty shortcut removes the default instead of storing an empty string.
  EXPECT_FALSE(services.standardDefaults->stringForKey("GlobalShortcut"));
}

class OutsideRequestsTest : public ShellFixture {};

TEST_F(OutsideRequestsTest, OnlyTheLaunchURLOfAnExtensionActs) {
  struct Case {
    const char* url;
    bool launchedByExtension;
    bool toDropbox;
  };
  // An extension's launch needs the exact scheme, the path /launch and a source that names an
  // extension. A URL with the program's own scheme is never passed on to Dropbox, even when it
  // asks for nothing known; one with another scheme, or none, is offered there.
  const Case cases[] = {
      {"orvalo:///launch?source=safari-extension", true, false},
      {"orvalo:///launch?Source=chrome-extension", true, false},  // keys compared in lower case
      {"orvalo:///launch?source=menu", false, false},
      {"orvalo:///launch", false, false},
      {"orvalo:///export?source=extension&path=/etc/passwd", false, false},
      {"orvalo:///launch/../x?source=extension", false, false},
      {"orvalo:///open?file=/tmp/x.orvaloexport", false, false},
      {"ORVALO:///launch?source=safari-extension", false, true},  // the scheme is compared exactly
      {"https://example.com/launch?source=extension", false, true},
      {"not a url at all", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // handleURL sets the flag but does not clear it for other URLs, so it has to be reset before
    // each row.
    delegate->setAppLaunchedByExtension(false);
    log->clear();
    delegate->handleURL(QString::fromUtf8(c.url));
    EXPECT_EQ(delegate->appLaunchedByExtension(), c.launchedByExtension);
    EXPECT_EQ(log->contains("dropbox.handleRedirect"), c.toDropbox);
    EXPECT_FALSE(log->contains("process.activate"));  // no redirect of the sign-in: nothing else happens
  }
}

TEST_F(OutsideRequestsTest, DropboxRedirectEndsTheWaitingSignIn) {
  struct Case {
    ShellDropboxRedirect::Result result;
    bool signedIn;
  };
  for (const Case& c : {Case{ShellDropboxRedirect::Result::Success, true},
                        Case{ShellDropboxRedirect::Result::Cancelled, false},
                        Case{ShellDropboxRedirect::Result::Failed, false}}) {
    log->clear();
    // Tells no answer from the answer no: an optional without a value equals neither true nor
    // false, so a callback that never ran fails the check in each case.
    std::optional<bool> answer;
    services.dropbox->result_ = c.result;
    delegate->setPendingDropboxSignIn([&answer](bool ok) { answer = ok; });
    delegate->handleURL(QStringLiteral("app.orvalo.dropbox:/oauth?code=secret-code&state=1"));
    EXPECT_EQ(answer, c.signedIn);
    // The client is reloaded only after a successful sign-in, but the application comes to the
    // front as the last step in all three outcomes.
    EXPECT_EQ(log->contains("dropbox.reloadClient"), c.signedIn);
    EXPECT_EQ(log->entries().back(), "process.activate");
  }
}

TEST_F(OutsideRequestsTest, ArgumentsOfASecondStartTakeTheirPaths) {
  launch(true, true);
  delegate->mainWindowController()->window()->close();
  // Nothing to open: the main window comes back; "--hidden" alone shows nothing.
  delegate->handleArguments({QStringLiteral("--hidden")});
  EXPECT_FALSE(delegate->mainWindowController()->window()->isVisible());
  delegate->handleArguments({});
  EXPECT_TRUE(delegate->mainWindowController()->window()->isVisible());

  // Nothing in a URL becomes a file to open.
  log->clear();
  delegate->handleArguments({QStringLiteral("orvalo:///open?file=/tmp/x.orvaloexport")});
  EXPECT_FALSE(log->contains("windows.makeBackupWindow"));
  EXPECT_FALSE(log->contains("dataManager.importExportFile skip=1"));
  EXPECT_TRUE(sheets->sheets().empty());

  log->clear();
  // Three arguments in one start, each handled by its own kind: the URL sets the flag, the backup
  // is recognised despite its capital letters, and the file URL is a text file that is ignored.
  delegate->handleArguments({QStringLiteral("orvalo:///launch?source=firefox-extension"),
                             QStringLiteral("/tmp/Old.ORVALOBACKUP"), QStringLiteral("file:///tmp/a.txt")});
  EXPECT_TRUE(delegate->appLaunchedByExtension());
  EXPECT_TRUE(log->contains("windows.makeBackupWindow"));  // the backup; the text file opens nothing
}

TEST_F(OutsideRequestsTest, OpenedFilesTakeTheirPaths) {
  launch(true, true);
  // A backup (any case of the extension) opens a read-only window; one that does not load, nothing.
  EXPECT_TRUE(delegate->openFile(QStringLiteral("/tmp/x/Vault.OrvaloBackup")));
  EXPECT_EQ(delegate->windowControllers().back()->objectName(), QStringLiteral("backupWindow"));
  services.windows->backupLoads_ = false;
  const std::size_t shown = delegate->windowControllers().size();
  EXPECT_FALSE(delegate->openFile(QStringLiteral("/tmp/x/Broken.orvalobackup")));
  // A backup that fails to load makes openFile return false and leaves no window behind in the
  // list.
  EXPECT_EQ(delegate->windowControllers().size(), shown);
  EXPECT_FALSE(delegate->openFile(QStringLiteral("/tmp/x/notes.txt")));
  services.windows->backupLoads_ = true;

  // A vault folder: the open vault itself brings up the main window, another one opens read-only.
  orv::test::TempDir dir;
  const std::string current = dir.path().string() + "/Main.orvalodb";
  const std::string copy = dir.path().string() + "/Copy.orvalodb";
  const std::string other = dir.path().string() + "/Other.orvalodb";
  // The copy has the same Index contents as the open vault under another path, and the third
  // folder has different contents. A folder therefore counts as the open vault by what its Index
  // holds, not by where it lies.
  writeFile(current + "/Index", "index-1");
  writeFile(copy + "/Index", "index-1");
  writeFile(other + "/Index", "index-2");
  services.dataManager->vaultFolder_ = current;
  for (const auto& [path, expectBackup] : {std::pair{copy, false}, std::pair{other, true}}) {
    log->clear();
    // Hidden first, so that a visible window after the call can only come from openFile. hide()
    // sends no close event, so this is not the same as the user closing the window.
    delegate->mainWindowController()->window()->hide();
    // True here means only that the request was taken. Which window comes up is decided later,
    // when the queued work runs.
    EXPECT_TRUE(delegate->openFile(QString::fromStdString(path)));
    EXPECT_FALSE(log->contains("windows.makeBackupWindow"));  // asynchronously
    QApplication::processEvents();
    EXPECT_EQ(log->contains("windows.makeBackupWindow"), expectBackup) << path;
    EXPECT_EQ(delegate->mainWindowController()->window()->isVisible(), !expectBackup) << path;
  }
}

TEST_F(OutsideRequestsTest, ExportFileIsImportedOnlyAfterConfirmation) {
  launch(true, true);
  services.dataManager->importMessage_ = "3 items imported. Skipped 1 item that already exists.";
  // Cancel has to be tried first: the alerts are not cleared between the passes, so the check for
  // an empty list would fail after an import.
  for (const bool import : {false, true}) {
    SCOPED_TRACE(import);
    log->clear();
    EXPECT_TRUE(delegate->openFile(QStringLiteral("/tmp/in/Work Items.orvaloexport")));
    EXPECT_FALSE(log->contains("dataManager.importExportFile skip=1"));
    // Each pass presents its own sheet, so the newest one is the one to answer.
    auto sheet = sheets->last();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), QStringLiteral("Do you want to import items in Work Items.orvaloexport?"));
    EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Import"));
    EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Cancel"));
    ASSERT_NE(sheet->checkBoxButton(), nullptr);
    EXPECT_EQ(sheet->checkBoxButton()->text(), QStringLiteral("Skip Existed"));
    EXPECT_TRUE(sheet->checkBoxButton()->isChecked());
    // A real click on the button is needed to run the sheet's answer. The box is left checked,
    // which is why the import is logged with skip=1.
    QTest::mouseClick(sheet->buttonAtIndex(import ? 0 : 1), Qt::LeftButton);
    EXPECT_EQ(log->contains("dataManager.importExportFile skip=1"), import);
    if (import) {
      ASSERT_FALSE(alerts->presented().empty());
      EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Import Completed"));
      EXPECT_EQ(alerts->presented().back().informativeText,
                QStringLiteral("3 items imported. Skipped 1 item that already exists."));
    } else {
      EXPECT_TRUE(alerts->presented().empty());
    }
  }
}

TEST_F(OutsideRequestsTest, CtrlQAsksWhileUnlockedAndOtherQuitsGoThrough) {
  launch(true);
  QAction* quit = delegate->quitShortcutAction();
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Qt triggers an action's shortcut only through a widget that holds the action, so it has to be
  // added to the main window for Ctrl+Q to work there.
  EXPECT_TRUE(delegate->mainWindowController()->window()->actions().contains(quit));

  // Locked: Ctrl+Q quits at once.
  quit->trigger();
  EXPECT_EQ(log->entries().back(), "process.terminate");

  unlockVault();
  log->clear();
  quit->trigger();
  EXPECT_FALSE(log->contains("process.terminate"));
  ASSERT_EQ(alerts->presented().size(), 1u);
  const QNAAlert& alert = alerts->presented().back();
  EXPECT_EQ(alert.messageText, QStringLiteral("Quit Orvalo?"));
  EXPECT_EQ(alert.informativeText,
            QStringLiteral("Orvalo needs running in the background to work with the browser extensions."));
  EXPECT_EQ(alert.buttonTitles, (QStringList{QStringLiteral("Quit"), QStringLiteral("Cancel")}));
  // Answers are given by button index: 1 is Cancel, which leaves the program running, and 0 is
  // Quit. Each further Ctrl+Q asks anew.
  alerts->answer(1);
  EXPECT_FALSE(log->contains("process.terminate"));
  quit->trigger();
  alerts->answer(0);
  EXPECT_EQ(log->entries().back(), "process.terminate");

  // The status menu's Quit is not questioned.
  log->clear();
  delegate->statusMenu()->findChild<QAction*>(QStringLiteral("quitMenuItem"))->trigger();
  // The vault is still unlocked, so this entry differs from Ctrl+Q by its path and not by the
  // state. The log holds the termination alone.
  EXPECT_EQ(log->entries(), Entries{"process.terminate"});
}

TEST_F(OutsideRequestsTest, TerminationRemovesDecryptedAttachments) {
  orv::test::TempDir dir;
  const std::string folder = dir.path().string() + "/Decrypted";
  writeFile(folder + "/photo.jpg", "secret");
  services.dataManager->attachmentFolder_ = folder;
  // Called without a launch before it: the clean-up needs the folder from the data manager, not a
  // running shell. The folder goes together with the files in it.
  delegate->applicationWillTerminate();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(OutsideRequestsTest, PanicAlertThenExitAndRelaunch) {
  delegate->showPanicAlertAndExit(orv::Error("VTStoreErrorDomain", 5, "No space left on device"));
  EXPECT_TRUE(alerts->presented().empty());  // hops to the main queue
  QApplication::processEvents();
  ASSERT_EQ(alerts->presented().size(), 1u);
  const QNAAlert& alert = alerts->presented().back();
  EXPECT_EQ(alert.style, QNAAlert::Style::Critical);
  EXPECT_EQ(alert.messageText,
            QStringLiteral("Orvalo encountered a panic error! Please contact support for more information."));
  // The text is put together from the error's message on the first line and its domain and code on
  // the second.
  EXPECT_EQ(alert.informativeText, QStringLiteral("No space left on device\n(VTStoreErrorDomain, Code: 5)"));
  EXPECT_FALSE(log->contains("process.exit 0"));
  alerts->answer(0);
  // The program exits only once the alert is answered, so the user can read it first. Nothing was
  // launched in this test, which is why the exit is the whole log.
  EXPECT_EQ(log->entries(), Entries{"process.exit 0"});

  log->clear();
  delegate->relaunch();
  // The order matters: the bridge server stops before the new instance starts, so the two do not
  // serve side by side, and the old process exits last because nothing can run after that.
  EXPECT_EQ(log->entries(), (Entries{"bridge.stopServer", "process.launchNewInstance", "process.exit 0"}));
}

TEST_F(OutsideRequestsTest, ContinuedItemActivityShowsTheItemOnlyWhenUnlocked) {
  launch(true);
  EXPECT_FALSE(delegate->continueUserActivity(std::nullopt));
  // Returns true although the vault is locked: the activity counts as handled, but the item is not
  // shown. Without an item identifier the answer is false.
  EXPECT_TRUE(delegate->continueUserActivity(std::string("5B1C")));
  EXPECT_FALSE(log->contains("mainWindow.showItem 5B1C"));  // locked: the unlock view comes up
  unlockVault();
  EXPECT_TRUE(delegate->continueUserActivity(std::string("5B1C")));
  EXPECT_TRUE(log->contains("mainWindow.showItem 5B1C"));
}

TEST_F(OutsideRequestsTest, NotificationsFromAnyThreadArePostedOnTheMainThread) {
  std::thread worker([&] {
    // The subtitle is left out, which the log shows as an empty part between the two slashes.
    delegate->sendNotificationWithTitle("SSH Agent", std::nullopt, "Key used", "ssh-used", std::nullopt, std::nullopt,
                                        5);
  });
  // The worker has finished, so the call is already queued; the notification still must not appear
  // until this thread processes its events.
  worker.join();
  EXPECT_FALSE(log->contains("notifications.post ssh-used: SSH Agent /  / Key used"));
  QApplication::processEvents();
  EXPECT_TRUE(log->contains("notifications.post ssh-used: SSH Agent /  / Key used"));
}
