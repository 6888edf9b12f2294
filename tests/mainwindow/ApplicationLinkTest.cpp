// The windows' default services reach the application through the link the composition root hands them:
// each entry calls the part of the application it names, and while the link points nowhere (no application
// yet, or the application gone) each entry does without.
#include <gtest/gtest.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/ShellDelegateLink.h"
#include "shell/ShellDoubles.h"
#include "shell/ShellRealServices.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "vault/VTItemKinds.h"

namespace {

// Builds the default services for panes, windows, preferences and wizard around one shared link,
// so a single setDelegate on that link connects or disconnects them all.
struct LinkedServices {
  LinkedServices() {
    // The panes come first because the window services take them as an argument. All members with
    // initialisers are ready by the time this body runs.
    panes = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(context, link));
    window = VTMDefaultMainWindowServices(context, link, panes);
  }
  std::shared_ptr<ShellCallLog> log = std::make_shared<ShellCallLog>();
  // The order of these members matters: preferences and wizard below are initialised from link and
  // context, and members are built in the order they are declared. Moved above them, they would
  // read pointers that do not exist yet.
  std::shared_ptr<ShellDelegateLink> link = std::make_shared<ShellDelegateLink>();
  std::shared_ptr<const ShellContext> context = makeRealShellContext();
  std::shared_ptr<VTMPaneServices> panes;
  std::shared_ptr<VTMMainWindowServices> window;
  std::shared_ptr<VTMPreferencesServices> preferences = std::make_shared<VTMPreferencesServices>(link, context);
  VTMWizardServices wizard{link, context};
};

// The returned callback writes through a reference, so the bool has to outlive it. The tests pass
// local variables and read them right after the call, which works only while the answer arrives
// before the call returns.
std::function<void(bool)> into(bool& answer) {
  return [&answer](bool verified) { answer = verified; };
}

TEST(ApplicationLinkTest, EachEntryCallsThePartOfTheApplicationItNames) {
  struct Route {
    const char* entry;
    std::function<void(LinkedServices&)> call;
    // The complete log in order, so an extra or a swapped call fails as well as a missing one.
    // Asking for the "sync" preferences, for example, has to show the window first and then switch
    // it.
    std::vector<std::string> calls;
  };
  const std::vector<Route> routes = {
      {"window.showPreferences", [](LinkedServices& s) { s.window->showPreferences("sync"); },
       {"app.showPreferencesWindow", "app.switchPreferencesWindowTo sync"}},
      {"window.showWindowController", [](LinkedServices& s) { s.window->showWindowController(nullptr); },
       {"app.showWindowController"}},
      {"panes.activatePrevious", [](LinkedServices& s) { s.panes->activatePreviousFrontmostApplication(); },
       {"app.activatePreviousFrontmostApplication"}},
      {"panes.showSecuritySettings", [](LinkedServices& s) { s.panes->showSecuritySettings(); },
       {"app.showPreferencesWindow", "app.switchPreferencesWindowTo security"}},
      {"preferences.setupIdleTimer", [](LinkedServices& s) { s.preferences->setupIdleTimer(); },
       {"app.setupIdleTimer"}},
      {"preferences.resetDockIconState", [](LinkedServices& s) { s.preferences->resetDockIconState(); },
       {"app.resetDockIconState"}},
      {"preferences.checkForUpdates", [](LinkedServices& s) { s.preferences->checkForUpdates(); },
       {"app.checkForUpdates"}},
      {"preferences.changeGlobalShortcut",
       [](LinkedServices& s) { EXPECT_FALSE(s.preferences->changeGlobalShortcut("Ctrl+Alt+P")); },
       {"app.changeGlobalShortcut Ctrl+Alt+P"}},
      {"preferences.makeBackupViewer", [](LinkedServices& s) { s.preferences->makeBackupViewer("/backups/one"); },
       {"app.makeBackupWindow /backups/one"}},
      {"preferences.relaunch", [](LinkedServices& s) { s.preferences->relaunch(); }, {"app.relaunch"}},
      {"preferences.accessibility", [](LinkedServices& s) { s.preferences->accessibilitySetupIfGranted(); },
       {"app.setupAccessibilityIfGranted"}},
      {"preferences.requestDropboxToken", [](LinkedServices& s) { s.preferences->requestDropboxToken(nullptr, [](bool) {}); },
       {"app.requestDropboxToken"}},
      {"wizard.requestDropboxToken", [](LinkedServices& s) { s.wizard.requestDropboxToken(nullptr, [](bool) {}); },
       {"app.setPendingDropboxSignIn"}},
      {"wizard.imports",
       [](LinkedServices& s) {
         s.wizard.importFromCSV(nullptr);
         s.wizard.importFrom1P(nullptr);
       },
       {"app.importFromCSV", "app.importFrom1P"}},
      {"wizard.installExtension",
       [](LinkedServices& s) {
         // The browser name has to reach the application unchanged, and one log entry per name
         // shows that none is dropped or merged.
         for (const char* browser : {"safari", "chrome", "edge", "firefox"}) s.wizard.installExtension(browser, nullptr);
       },
       {"app.installExtension safari", "app.installExtension chrome", "app.installExtension edge",
        "app.installExtension firefox"}},
      {"wizard.setUp",
       [](LinkedServices& s) {
         // Both answers come from the application, but only setup() leaves a log entry;
         // setupCompleted() is a plain query, so the expected calls do not list it.
         EXPECT_TRUE(s.wizard.setup());
         EXPECT_TRUE(s.wizard.setupCompleted());
         s.wizard.setRestoredDBMasterKey(orv::SecretBytes(32, 1));
         s.wizard.askAccessibilityPermissions();
       },
       {"app.setup", "app.setRestoredDBMasterKey", "app.askAccessibilityPermissions"}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.entry);
    // Fresh services for each route start with an empty log, so the comparison below sees only the
    // calls of this route.
    LinkedServices services;
    // Declared after the services and therefore destroyed before them, while the log and the link
    // it is connected to still exist.
    ShellApplicationDouble application(services.log);
    services.link->setDelegate(&application);
    route.call(services);
    EXPECT_EQ(services.log->entries(), route.calls);
  }
}

// Covers the other direction: answers and state that travel from the application back through the
// services. The values are set on the double directly and then read through the window, pane and
// preferences services.
TEST(ApplicationLinkTest, VerificationAndTheApplicationsStateComeFromTheApplication) {
  LinkedServices services;
  ShellApplicationDouble application(services.log);
  services.link->setDelegate(&application);
  application.previousBrowserURL_ = "https://example.com/login";
  application.appLaunchedByExtension_ = true;
  application.globalShortcut_ = "Ctrl+Alt+O";
  application.process_ = std::make_shared<ShellProcessDouble>(services.log);
  ShellRunningApplication firefox;
  firefox.bundleIdentifier = "org.mozilla.firefox";
  firefox.localizedName = "Firefox";
  // An optional value that is filled in here; its name, not its bundle identifier, is what the
  // panes are expected to report further down.
  application.previousFrontmost_ = firefox;

  // Runs with both answers, so a service that replied with a constant would fail in one of the two
  // rounds.
  for (bool verified : {true, false}) {
    application.verified_ = verified;
    // Each flag starts as the opposite of the expected answer, so a callback that is never called
    // fails the test too.
    bool asked = !verified, checked = !verified, keyed = !verified;
    services.window->askMasterPassword(nullptr, into(asked));
    services.panes->verify(VTVerificationMethod::masterPassword, into(checked), nullptr);
    // The callback also receives the key, which this test ignores; const auto& accepts it without
    // naming its type.
    services.preferences->verifyMasterPasswordGetKey(nullptr, [&keyed](bool ok, const auto&) { keyed = ok; });
    EXPECT_EQ(asked, verified);
    EXPECT_EQ(checked, verified);
    EXPECT_EQ(keyed, verified);
  }
  EXPECT_EQ(services.window->previousBrowserURL(), "https://example.com/login");
  EXPECT_TRUE(services.window->appLaunchedByExtension());
  // Clearing has to change the application's own flag, not a copy kept in the services, so the
  // double is read directly afterwards.
  services.window->clearAppLaunchedByExtension();
  EXPECT_FALSE(application.appLaunchedByExtension_);
  auto generated = std::make_shared<VTPasswordItem>();
  services.window->rememberGeneratedPassword(generated);
  // Shared pointers compare by address, so this asks for the very item that was handed over, not
  // for one with equal contents.
  EXPECT_EQ(application.generatedPasswords(), std::vector<std::shared_ptr<VTItem>>{generated});
  EXPECT_EQ(services.window->process(), application.process_);
  EXPECT_EQ(services.panes->previousFrontmostApplicationName(), QStringLiteral("Firefox"));
  EXPECT_EQ(services.preferences->globalShortcut(), "Ctrl+Alt+O");
}

// Once before the application is made and once after it is gone: the entries answer no, show windows
// themselves and report nothing.
TEST(ApplicationLinkTest, WithoutAnApplicationEachEntryDoesWithout) {
  // Both rounds share the checks below, since an application that has gone must look exactly like
  // one that was never there.
  for (bool hadApplication : {false, true}) {
    SCOPED_TRACE(hadApplication ? "the application is gone" : "no application yet");
    LinkedServices services;
    if (hadApplication) {
      auto application = std::make_unique<ShellApplicationDouble>(services.log);
      // These two values differ from the empty answers expected later, so anything the services
      // had stored from the application would show up.
      application->appLaunchedByExtension_ = true;
      application->previousBrowserURL_ = "https://example.com/";
      services.link->setDelegate(application.get());
      // Proves that the link did point to the application. Without this the second round could
      // pass without ever having been connected.
      ASSERT_EQ(ShellApplicationOf(services.link.get()), application.get());
    }
    // Nobody reset the link: the application was destroyed at the end of the block above, and its
    // end alone has to clear the pointer. Otherwise each call below would reach a dead object.
    EXPECT_EQ(ShellApplicationOf(services.link.get()), nullptr);

    // The flags start as true, so each service has to call back with false. A caller waiting for a
    // verification must get an answer even when there is nobody to ask.
    bool asked = true, checked = true, keyed = true;
    services.window->askMasterPassword(nullptr, into(asked));
    services.panes->verify(VTVerificationMethod::masterPassword, into(checked), nullptr);
    services.preferences->verifyMasterPasswordGetKey(nullptr, [&keyed](bool ok, const auto&) { keyed = ok; });
    EXPECT_FALSE(asked);
    EXPECT_FALSE(checked);
    EXPECT_FALSE(keyed);
    bool signedIn = true;
    services.wizard.requestDropboxToken(nullptr, into(signedIn));
    EXPECT_FALSE(signedIn);

    // With an application the request to show a window is passed on to it; without one the service
    // shows the widget itself, so the user still gets the window.
    QWidget first, second;
    services.window->showWindowController(&first);
    EXPECT_TRUE(first.isVisible());
    services.preferences->showWindowController(&second);
    EXPECT_TRUE(second.isVisible());

    EXPECT_FALSE(services.window->previousBrowserURL());
    EXPECT_FALSE(services.window->appLaunchedByExtension());
    EXPECT_EQ(services.window->process(), nullptr);
    EXPECT_EQ(services.window->helpMenu(), nullptr);
    EXPECT_FALSE(services.panes->previousFrontmostApplicationName());
    EXPECT_EQ(services.preferences->globalShortcut(), "");
    // Answers true although no application registers the shortcut; with the double connected, the
    // route test above expects false from the same call.
    EXPECT_TRUE(services.preferences->changeGlobalShortcut("Ctrl+Alt+P"));
    EXPECT_EQ(services.preferences->makeBackupViewer("/backups/one"), nullptr);
    EXPECT_FALSE(services.wizard.setup());
    EXPECT_FALSE(services.wizard.setupCompleted());
    // These calls return nothing that could be checked. They have to come back without touching
    // the missing application, and the empty log afterwards confirms that nothing reached the
    // double, in the second round included.
    services.window->showPreferences("security");
    services.window->rememberGeneratedPassword(std::make_shared<VTPasswordItem>());
    services.panes->activatePreviousFrontmostApplication();
    services.wizard.importFromCSV(nullptr);
    EXPECT_TRUE(services.log->entries().empty());
  }
}

}  // namespace
