// The crash-report switch and the local reports, the help links, and the menu items that follow the lock.
#include <QAction>
#include <QMenu>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/ShellFixture.h"
#include "shell/tasks/ShellCrashReporter.h"

namespace fs = std::filesystem;

// Drives the application delegate and a local crash reporter and checks the traces they leave. The
// fixture's tests call a delegate method or trigger a menu action, then read the shared log, where
// one text entry stands for one call to an outside service. The reporter tests do without the
// fixture: they use real folders under HOME, each with its own name, and look at the files written
// there, once after plain calls and once after a child process has died by a signal.
class CommonTaskSwitchesTest : public ShellFixture {};

TEST_F(CommonTaskSwitchesTest, HelpLinksOpenTheirPages) {
  const struct {
    void (AppDelegate::*open)();
    const char* url;
  } cases[] = {{&AppDelegate::openWebsite, "https://orvalo.app/"},
               {&AppDelegate::openPrivacyPolicy, "https://orvalo.app/privacy-policy"},
               {&AppDelegate::openTerms, "https://orvalo.app/terms"},
               {&AppDelegate::openHelpCenter, "https://orvalo.app/links/help-center"},
               {&AppDelegate::openTwitter, "https://orvalo.app/links/twitter"},
               {&AppDelegate::openAppAutoFillingPage, "https://orvalo.app/links/app-auto-fill"}};
  for (const auto& c : cases) {
    // Cleared for each case, so comparing with a one-entry list also shows that the call did
    // nothing else that is logged.
    log->clear();
    (delegate.get()->*c.open)();
    EXPECT_EQ(log->entries(), std::vector<std::string>{std::string("workspace.openURL ") + c.url});
  }
}

TEST_F(CommonTaskSwitchesTest, HelpMenuAndCheckForUpdatesAreOffWhileTheVaultIsLocked) {
  launch(/*withVault=*/true);
  QMenu* menu = delegate->helpMenu();
  QAction* check = delegate->checkForUpdatesMenuItem();
  EXPECT_EQ(check->text(), QStringLiteral("Check for Updates…"));
  EXPECT_TRUE(menu->actions().contains(check));
  auto enabledStates = [&] {
    // The menu is never popped up here, so the signal Qt sends before showing a menu is emitted by
    // hand; states refreshed at that moment are then current when read.
    Q_EMIT menu->aboutToShow();
    std::vector<bool> states;
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) states.push_back(action->isEnabled());
    return states;
  };
  for (bool enabled : enabledStates()) EXPECT_FALSE(enabled);

  unlockVault();
  for (bool enabled : enabledStates()) EXPECT_TRUE(enabled);
  log->clear();
  menu->findChild<QAction*>(QStringLiteral("helpCenterMenuItem"))->trigger();
  EXPECT_EQ(log->entries(), std::vector<std::string>{"workspace.openURL https://orvalo.app/links/help-center"});
  // Emptied so that the count of 1 below comes from the click alone, not from a fetch during
  // launch or unlock.
  services.updater->fetchedURLs_.clear();
  check->trigger();
  EXPECT_EQ(services.updater->fetchedURLs_.size(), 1u);
}

TEST_F(CommonTaskSwitchesTest, CrashReporterStartsUnlessSwitchedOffAndOnlyThenGetsExceptions) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    SetUp();
    // The switch has to be stored before the launch call that reads it. False expects both the
    // start and the forwarded exception in the log, true expects neither.
    services.groupDefaults->setBool("DisableCrashReporter", disabled);
    delegate->applicationWillFinishLaunching();
    delegate->reportException("NSRangeException: index 3 beyond bounds");
    EXPECT_EQ(log->contains("crashReporter.start"), !disabled);
    EXPECT_EQ(log->contains("crashReporter.notify NSRangeException: index 3 beyond bounds"), !disabled);
    TearDown();
  }
}

TEST(CrashReporterTest, ExceptionReportsStayLocalAndPrivate) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "reports-notify";
  ShellLocalCrashReporter reporter(folder.string(), /*installHandlers=*/false);
  reporter.notify("before start");
  EXPECT_FALSE(fs::exists(folder));

  reporter.start();
  reporter.notify("std::out_of_range: vector");
  ASSERT_TRUE(fs::exists(folder));
  // The mask keeps the nine read, write and execute bits, so a set-group-ID bit does not matter;
  // 0700 must remain here and 0600 for the report.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<fs::path> reports{fs::directory_iterator(folder), fs::directory_iterator()};
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream text;
  text << std::ifstream(reports[0]).rdbuf();
  EXPECT_EQ(text.str().rfind("Orvalo reported an exception: std::out_of_range: vector\n", 0), 0u);
}

TEST(CrashReporterDeathTest, FatalSignalLeavesAReportAndStillEndsTheProcess) {
  // Forked, not run again: the child keeps this process's private home.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path folder = fs::path(std::getenv("HOME")) / "reports-crash";
  EXPECT_DEATH(
      {
        ShellLocalCrashReporter reporter(folder.string(), true);
        reporter.start();
        std::raise(SIGABRT);
      },
      "");
  ASSERT_TRUE(fs::exists(folder));
  std::vector<fs::path> reports{fs::directory_iterator(folder), fs::directory_iterator()};
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename().string().rfind("crash-", 0), 0u);
  std::stringstream text;
  text << std::ifstream(reports[0]).rdbuf();
  // The line break belongs to the prefix: with SIGABRT as 6, "signal 6" must not be satisfied by
  // "signal 60".
  EXPECT_EQ(text.str().rfind("Orvalo crashed: signal " + std::to_string(SIGABRT) + "\n", 0), 0u);
}
