// The accessibility autofill on the accessibility double: the element wrapper's readings, which
// applications qualify, the chooser at a focused password field and the fill of the chosen login.
#include <gtest/gtest.h>

#include <atomic>

#include "autofill/BridgeTestSupport.h"
#include "autofill/VTAXApplication.h"
#include "autofill/VTMAXManager.h"
#include "platform/ax/AccessibilityDouble.h"

namespace {
using namespace std::chrono_literals;
using orv::ax::ElementDouble;
using orv::ax::Role;

// The tree is one window with four children of different roles, all of process 10. The reading
// checks go through the wrapper, so what is tested is the translation from the platform's roles to
// the AX names.
TEST(AXUIElement, ReadsRolesFramesChildrenAndKeepsPasswordsOutOfTheDescription) {
  auto window = std::make_shared<ElementDouble>(Role::Window, 10);
  auto label = window->add(std::make_shared<ElementDouble>(Role::Label, 10, "User name"));
  auto field = window->add(std::make_shared<ElementDouble>(Role::TextField, 10, "alice"));
  auto secret = window->add(std::make_shared<ElementDouble>(Role::PasswordField, 10, "hunter2"));
  auto image = window->add(std::make_shared<ElementDouble>(Role::Image, 10));
  // Among the five elements just this one gets extents, so the text field can stand for an element
  // without a place in the frame and size checks further down.
  secret->setFrame(orv::ax::Rect{10, 20, 200, 24});

  struct Case {
    std::shared_ptr<ElementDouble> element;
    std::optional<std::string> role;
    std::optional<std::string> subrole;
  };
  // A password field reads as a plain text field by its role; the subrole alone tells it apart.
  // Code that looks for password fields by role would take the user-name field too.
  for (const Case& c : {Case{window, "AXWindow", std::nullopt}, Case{label, "AXStaticText", std::nullopt},
                        Case{field, "AXTextField", std::nullopt}, Case{secret, "AXTextField", "AXSecureTextField"},
                        Case{image, "AXImage", std::nullopt}}) {
    VTAXUIElement wrapped(c.element);
    EXPECT_EQ(wrapped.role(), c.role);
    EXPECT_EQ(wrapped.subrole(), c.subrole);
  }
  EXPECT_EQ(VTAXUIElement::wrap(nullptr), nullptr);
  // No extents: the null rectangle and a zero size, not a zero rectangle.
  EXPECT_FALSE(VTAXUIElement(field).frame());
  EXPECT_EQ(VTAXUIElement(field).size().width, 0);
  ASSERT_TRUE(VTAXUIElement(secret).frame());
  EXPECT_EQ(VTAXUIElement(secret).size().height, 24);
  // No children: nothing, not an empty list; the order of children is kept; the parent is the window.
  EXPECT_FALSE(VTAXUIElement(field).children());
  auto children = VTAXUIElement(window).children();
  ASSERT_TRUE(children);
  // Order is label, text field, password field, image, as they were added, so index 1 below is the
  // field holding "alice".
  ASSERT_EQ(children->size(), 4u);
  EXPECT_EQ((*children)[1]->value(), "alice");
  // The parent comes back as a wrapper, so the comparison is made on the element it wraps and not
  // on the wrapper's address.
  EXPECT_TRUE(VTAXUIElement(field).parent()->element()->sameElement(*window));
  const std::string description = VTAXUIElement(secret).description();
  EXPECT_NE(description.find("AXSubrole = AXSecureTextField"), std::string::npos);
  // The password field's value must stay out of the text, while the plain field's value is
  // expected in it on the next line. Leaving values out altogether would pass here and fail there.
  EXPECT_EQ(description.find("hunter2"), std::string::npos);
  EXPECT_NE(VTAXUIElement(field).description().find("AXValue = alice"), std::string::npos);
}

// Each case feeds a block of NAME=value entries separated by NUL bytes and expects either the
// desktop entry it names or, where no entry counts, the name and path of the executable.
TEST(AXRunningApplication, DesktopEntryFromTheEnvironmentElseTheExecutable) {
  using namespace std::string_literals;
  struct Case {
    std::string environment;
    std::string identifier;
    std::string path;
  };
  for (const Case& c : {
           // The s suffix keeps the embedded NUL bytes; a plain literal turned into a string would
           // end at the first one. The cases that fall back to the executable are a path not
           // ending in .desktop, a longer variable name that merely contains the right one, a name
           // without a value, an empty block and an entry meant for another process.
           Case{"PATH=/bin\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Notes.desktop\0"s,
                "org.gnome.Notes", "/usr/share/applications/org.gnome.Notes.desktop"},
           Case{"BAMF_DESKTOP_FILE_HINT=/opt/app/com.example.App.desktop\0"s, "com.example.App",
                "/opt/app/com.example.App.desktop"},
           Case{"GIO_LAUNCHED_DESKTOP_FILE=/tmp/notes.txt\0"s, "notes-tool", "/usr/bin/notes-tool"},
           Case{"XGIO_LAUNCHED_DESKTOP_FILE=/a/b.desktop\0GIO_LAUNCHED_DESKTOP_FILE"s, "notes-tool",
                "/usr/bin/notes-tool"},
           Case{""s, "notes-tool", "/usr/bin/notes-tool"},
           Case{"GIO_LAUNCHED_DESKTOP_FILE=/a/org.gnome.Terminal.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=7\0"s,
                "notes-tool", "/usr/bin/notes-tool"},
           Case{"GIO_LAUNCHED_DESKTOP_FILE=/a/org.gnome.Notes.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=12\0"s,
                "org.gnome.Notes", "/a/org.gnome.Notes.desktop"},
       }) {
    SCOPED_TRACE(c.identifier);
    // Process 12 is asked about, so of the last two cases the one with
    // GIO_LAUNCHED_DESKTOP_FILE_PID=7 is ignored as inherited from a launcher, and the one with 12
    // is taken. Without a PID entry the desktop file counts as it stands.
    const VTAXRunningApplication app = VTAXRunningApplicationFromEnvironment(12, c.environment, "/usr/bin/notes-tool");
    EXPECT_EQ(app.bundleIdentifier, c.identifier);
    EXPECT_EQ(app.bundlePath, c.path);
    EXPECT_EQ(app.executablePath, "/usr/bin/notes-tool");
  }
  // This process, read from /proc.
  const VTAXRunningApplication self = VTAXRunningApplicationForProcess(static_cast<int>(::getpid()));
  EXPECT_TRUE(self.isThisProcess);
  // Falls back to the executable's name, so this holds while the test binary is called
  // test_autofill and runs without a desktop entry of its own in the environment.
  EXPECT_EQ(self.bundleIdentifier, "test_autofill");
}

// The application's side: choosers are recorded, the test answers them.
class ApplicationDouble : public VTAXApplication {
 public:
  struct Chooser : VTAXLoginChooser {
    std::string domain;
    std::optional<std::string> existingUsername;
    // Kept so that a test plays the user: calling it with a login is a choice, calling it with
    // nullptr is a cancel.
    ChooserCompletion completion;
    // Every placement is appended, so the count shows whether the chooser was moved at all and the
    // last entry shows where it is now.
    std::vector<std::pair<double, double>> points;
    bool closed = false;
    void setTopLeftPoint(double x, double y) override { points.emplace_back(x, y); }
    void close() override { closed = true; }
  };
  std::shared_ptr<VTStore> currentStore() override { return store; }
  std::shared_ptr<VTAXLoginChooser> makeLoginChooser(const std::string& domain,
                                                     const std::optional<std::string>& existingUsername,
                                                     ChooserCompletion completion) override {
    auto chooser = std::make_shared<Chooser>();
    chooser->domain = domain;
    chooser->existingUsername = existingUsername;
    chooser->completion = std::move(completion);
    // The double shares ownership, so a test can still read closed and call the completion after
    // the manager has let go of the chooser.
    choosers.push_back(chooser);
    return chooser;
  }
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) override { otpPanels.push_back(login); }
  bool typeIntoFocusedElement(const std::string& text) override {
    typed.push_back(text);
    // Reports the typing as done, so a fill that falls back to typing sees success.
    return true;
  }
  std::shared_ptr<VTStore> store;
  std::vector<std::shared_ptr<Chooser>> choosers;
  std::vector<std::shared_ptr<VTLoginItem>> otpPanels;
  std::vector<std::string> typed;
};

// A login window of another application: a label, a user-name field and a password field.
struct LoginWindow {
  explicit LoginWindow(int pid) {
    application = std::make_shared<ElementDouble>(Role::Application, pid);
    window = application->add(std::make_shared<ElementDouble>(Role::Window, pid));
    window->add(std::make_shared<ElementDouble>(Role::Label, pid, "User"));
    // The field starts with a name in it, which is what the chooser is expected to receive as
    // existingUsername.
    username = window->add(std::make_shared<ElementDouble>(Role::TextField, pid, "bob"));
    password = window->add(std::make_shared<ElementDouble>(Role::PasswordField, pid, ""));
    password->setFrame(orv::ax::Rect{100, 200, 180, 24});
    // The window is focused from the start but no element is, so activating the application alone
    // brings no chooser until focusPassword() runs.
    application->setFocusedWindow(window);
  }
  void focusPassword() {
    // Focus is recorded in two places, on the field and on the application. A test that moves it
    // by hand has to change both, and clear the flag on the old field.
    password->setFocused(true);
    application->setFocusedElement(password);
  }
  std::shared_ptr<ElementDouble> application, window, username, password;
};

class AXAutofill : public ::testing::Test {
 protected:
  void SetUp() override {
    app->store = vault_test::createVault((dir / "ax.orvalodb").string(), key);
    alice = addLogin("Example Alice", "alice", "alice-password");
    bob = addLogin("Example Bob", "bob", "bob-password");
    VTMAXManager::setApplication(app);
    manager = std::make_unique<VTMAXManager>(ax);
    // The process ids in these tests are invented, so their descriptions come from the identifiers
    // map instead of the running system. An id missing from the map becomes org.other.tool, for
    // which the vault has no login.
    manager->setRunningApplicationSource([this](int pid) {
      VTAXRunningApplication running;
      running.pid = pid;
      auto it = identifiers.find(pid);
      running.bundleIdentifier = it == identifiers.end() ? "org.other.tool" : it->second;
      running.bundlePath = "/usr/share/applications/" + running.bundleIdentifier + ".desktop";
      running.executablePath = "/usr/bin/" + running.bundleIdentifier;
      return running;
    });
    // Registering the application does not start anything; each test calls setupIfGranted()
    // itself, after arranging what it needs.
    ax->addApplication(kPid, login.application);
    identifiers[kPid] = "com.example.app";  // domain app.example.com
  }
  void TearDown() override {
    // The manager holds a lambda that reads identifiers through this fixture. That map is declared
    // after the manager and would be destroyed before it, so the manager has to go here first.
    manager.reset();
    // The application is set on the class and not on the instance, so it would otherwise carry
    // over into the next test.
    VTMAXManager::setApplication(nullptr);
  }

  std::shared_ptr<VTLoginItem> addLogin(const std::string& title, const std::string& username,
                                        const std::string& password) {
    auto item = vault_test::makeLogin(title);
    // Both logins carry the parent domain. The test application's domain is app.example.com, so it
    // qualifies through a subdomain match and not an exact one.
    item->setDomains(std::vector<std::string>{"example.com"});
    item->setUsername(username);
    item->setPassword(password);
    vault_test::insertIntoTrunk(app->store, item);
    return item;
  }
  // Runs every queued accessibility-thread block, then the main queue's.
  void settle() {
    // An empty sync returns once the blocks queued before it have run. Work can hop between the
    // two queues, a block on one posting to the other, so a single round may leave some behind; a
    // chain longer than three hops needs more rounds.
    for (int i = 0; i < 3; ++i) {
      ax->queue()->sync([] {});
      orv::MainRunLoop::drain();
    }
  }
  std::shared_ptr<VTAXProcess> process(int pid) {
    std::shared_ptr<VTAXProcess> found;
    // The process list belongs to the accessibility thread, so it is read there. The shared
    // pointer keeps the process alive for the caller even if the manager drops it afterwards.
    ax->queue()->sync([&] {
      for (auto& p : manager->processes())
        if (p->pid() == pid) found = p;
    });
    return found;
  }
  std::int64_t modeOf(int pid) {
    // Stays -1 when the manager knows no process with this id.
    std::int64_t mode = -1;
    auto p = process(pid);
    if (p) ax->queue()->sync([&] { mode = p->mode(); });
    return mode;
  }
  // Posting just queues the event; a test calls settle() before it looks at the outcome.
  void activate(int pid) { ax->post({orv::ax::EventKind::WindowActivated, pid, nullptr}); }
  void focus(int pid) { ax->post({orv::ax::EventKind::Focus, pid, nullptr}); }
  int processCount() {
    int n = 0;
    ax->queue()->sync([&] { n = static_cast<int>(manager->processes().size()); });
    return n;
  }

  static constexpr int kPid = 4242;
  // Declared first, so it is set up before the vault, the doubles and the manager, and torn down
  // after them.
  bridge_test::FreshSettings settings;
  orv::test::TempDir dir;
  vault_test::TestKey key;
  std::shared_ptr<ApplicationDouble> app = std::make_shared<ApplicationDouble>();
  std::shared_ptr<orv::ax::AccessibilityDouble> ax = std::make_shared<orv::ax::AccessibilityDouble>();
  std::unique_ptr<VTMAXManager> manager;
  std::map<int, std::string> identifiers;
  LoginWindow login{kPid};
  std::shared_ptr<VTLoginItem> alice, bob;
};

TEST_F(AXAutofill, SetsUpOnlyOnceAssistiveTechnologiesAreOn) {
  ax->enabled_ = false;
  manager->setupIfGranted();
  EXPECT_FALSE(manager->setupCompleted());
  ax->enabled_ = true;
  manager->setupIfGranted();
  manager->setupIfGranted();
  EXPECT_TRUE(manager->setupCompleted());
  // Setup was asked for three times: once refused, once carried out, once repeated. The count of 1
  // shows that the refused call started nothing and the repeated one did not start a second time.
  EXPECT_EQ(ax->starts, 1);
}

TEST_F(AXAutofill, FocusedPasswordFieldGetsTheChooserBelowItAndTheChoiceFillsBothFields) {
  manager->setupIfGranted();
  activate(kPid);
  activate(kPid);  // a second activation only looks again
  settle();
  EXPECT_EQ(processCount(), 1);
  EXPECT_EQ(modeOf(kPid), kVTAXProcessModeThirdParty);
  ASSERT_TRUE(manager->lastActivatedApplication());
  EXPECT_EQ(manager->lastActivatedApplication()->pid, kPid);
  EXPECT_TRUE(app->choosers.empty());  // no password field has the focus yet

  login.focusPassword();
  focus(kPid);
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  auto chooser = app->choosers[0];
  // The domain is the identifier with its labels reversed: com.example.app gives app.example.com.
  EXPECT_EQ(chooser->domain, "app.example.com");
  EXPECT_EQ(chooser->existingUsername, "bob");
  ASSERT_FALSE(chooser->points.empty());
  // The top edge 200 plus the height 24 gives 224, as y grows downwards.
  EXPECT_EQ(chooser->points.back(), std::make_pair(100.0, 224.0));  // the field's left edge, below it

  // Focus moves to another password field of the window: the same chooser moves below it.
  auto second = login.window->add(std::make_shared<ElementDouble>(Role::PasswordField, kPid, ""));
  second->setFrame(orv::ax::Rect{100, 260, 180, 24});
  login.password->setFocused(false);
  second->setFocused(true);
  login.application->setFocusedElement(second);
  focus(kPid);
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  // Again top plus height, 260 + 24 = 284, while the count of choosers stays at one.
  EXPECT_EQ(chooser->points.back(), std::make_pair(100.0, 284.0));

  // The choice fills the fields found when the chooser was made; no one-time-code panel without a URL.
  chooser->completion(alice);
  EXPECT_EQ(login.username->writes(), std::vector<std::string>{"alice"});
  EXPECT_EQ(login.password->writes(), std::vector<std::string>{"alice-password"});
  // The second field has the focus and the chooser sits below it, yet the fill goes to the first
  // one. Moving the chooser does not change its target.
  EXPECT_TRUE(second->writes().empty());
  EXPECT_TRUE(app->otpPanels.empty());
}

TEST_F(AXAutofill, OneTimeCodePanelFollowsAFillAndReadOnlyFieldsAreTyped) {
  bob->setOtpURL("otpauth://totp/Example:bob?secret=JBFHX9CSUMMI2IFV&issuer=Example");
  manager->setupIfGranted();
  login.focusPassword();
  login.username->setEnabled(false);
  // The field refuses a written value, so the password has to arrive as typed text instead.
  login.password->setAcceptsValue(false);  // a toolkit without editable text
  focus(kPid);                             // joins on its first focus change
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  app->choosers[0]->completion(bob);
  EXPECT_TRUE(login.username->writes().empty());  // disabled: left alone
  // The list holds the password alone: the disabled user-name field is not made up for by typing
  // the name.
  EXPECT_EQ(app->typed, std::vector<std::string>{"bob-password"});
  ASSERT_EQ(app->otpPanels.size(), 1u);
  EXPECT_EQ(app->otpPanels[0], bob);
}

TEST_F(AXAutofill, CancelFillsNothingAndDeactivationClosesTheChooser) {
  manager->setupIfGranted();
  login.focusPassword();
  activate(kPid);
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  // Deactivated: the application has no active window any more.
  login.application->setFocusedWindow(nullptr);
  ax->post({orv::ax::EventKind::WindowDeactivated, kPid, nullptr});
  settle();
  EXPECT_TRUE(app->choosers[0]->closed);
  // Losing the active window closes the chooser but keeps the process; it leaves the list when the
  // application is removed.
  EXPECT_EQ(processCount(), 1);
  // The completion can still arrive after the chooser was closed, and nullptr must then leave the
  // fields untouched.
  app->choosers[0]->completion(nullptr);
  EXPECT_TRUE(login.password->writes().empty());
  // Terminated: the process goes.
  ax->post({orv::ax::EventKind::ApplicationRemoved, kPid, nullptr});
  settle();
  EXPECT_EQ(processCount(), 0);
}

TEST_F(AXAutofill, ChooserStaysPutWhileItsFieldHasNoPlaceAndGoesWithItsProgram) {
  manager->setupIfGranted();
  login.focusPassword();
  activate(kPid);
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  auto chooser = app->choosers[0];
  ASSERT_EQ(chooser->points, (std::vector<std::pair<double, double>>{{100.0, 224.0}}));
  // The field's window is hidden or its program is ending: what its place reads is no place on the screen.
  const orv::ax::Rect nowhere[] = {{0, 0, 0, 0}, {-2147483648.0, -2147483648.0, 0, 0}, {-2147483648.0, 200, 180, 24},
                                   {100, 200, 0, 24}};
  // The last two frames each spoil one value, the left edge in one and the width in the other, so
  // a check that looks at the size alone or the position alone would let one of them through.
  for (const orv::ax::Rect& frame : nowhere) {
    login.password->setFrame(frame);
    ax->post({orv::ax::EventKind::Moved, kPid, nullptr});
    settle();
    // The count is compared rather than the last point, so even a repeated call with the old
    // position would show.
    EXPECT_EQ(chooser->points.size(), 1u) << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
  }
  // Back on the screen elsewhere: the chooser follows.
  login.password->setFrame(orv::ax::Rect{300, 100, 180, 24});
  ax->post({orv::ax::EventKind::Moved, kPid, nullptr});
  settle();
  // Follows the new frame at once: left edge 300, and 100 + 24 = 124.
  EXPECT_EQ(chooser->points.back(), std::make_pair(300.0, 124.0));
  EXPECT_FALSE(chooser->closed);
  // The program ends while the chooser shows: the chooser goes.
  ax->post({orv::ax::EventKind::ApplicationRemoved, kPid, nullptr});
  settle();
  EXPECT_TRUE(chooser->closed);
  EXPECT_EQ(processCount(), 0);
}

TEST_F(AXAutofill, PasswordFieldWithoutUserNameFieldFillsThePasswordOnly) {
  auto lone = std::make_shared<ElementDouble>(Role::Application, 77);
  auto window = lone->add(std::make_shared<ElementDouble>(Role::Window, 77));
  auto password = window->add(std::make_shared<ElementDouble>(Role::PasswordField, 77, ""));
  password->setFocused(true);
  lone->setFocusedWindow(window);
  lone->setFocusedElement(password);
  ax->addApplication(77, lone);
  // Reversed, this is other.example.com, which the logins for example.com match too.
  identifiers[77] = "com.example.other";
  manager->setupIfGranted();
  activate(77);
  settle();
  ASSERT_EQ(app->choosers.size(), 1u);
  // No user-name field gives no value at all, as opposed to the empty string an empty field could
  // give.
  EXPECT_EQ(app->choosers[0]->existingUsername, std::nullopt);
  app->choosers[0]->completion(alice);
  EXPECT_EQ(password->writes(), std::vector<std::string>{"alice-password"});
}

TEST_F(AXAutofill, ExcludedBrowserAndUnmatchedApplicationsAreNeverObserved) {
  // The user excluded the application by its desktop entry.
  VTUserDefaults::sharedDefaults()->setAppAutoFillExpectionList(
      orv::Value(orv::Array{orv::Value("/usr/share/applications/com.example.app.desktop")}));
  // A browser is recognised with a channel suffix such as .beta as well.
  identifiers[5001] = "com.google.Chrome.beta";
  identifiers[5002] = "org.unrelated.tool";
  ax->addApplication(5001, LoginWindow(5001).application);
  manager->setupIfGranted();
  login.focusPassword();
  // Three different reasons to stay out: kPid is on the user's list, 5001 is a browser, and 5002
  // has no login for its domain.
  for (int pid : {kPid, 5001, 5002}) activate(pid);
  settle();
  for (int pid : {kPid, 5001, 5002}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(modeOf(pid), kVTAXProcessModeNone);
    // Starts as true so that the check fails if the block did not set it.
    bool observed = true;
    auto p = process(pid);
    // Applications that do not qualify are still listed, with mode None, which is what allows them
    // to be judged again when the logins change.
    ASSERT_TRUE(p);
    ax->queue()->sync([&] { observed = p->observed(); });
    EXPECT_FALSE(observed);
  }
  // The password field of the excluded application has had the focus since before the activation,
  // so a missing chooser is due to the exclusion.
  focus(kPid);
  settle();
  EXPECT_TRUE(app->choosers.empty());

  // Logins for the other application's domain arrive: a list change makes it qualify.
  auto item = vault_test::makeLogin("Other");
  // org.unrelated.tool reversed is tool.unrelated.org, which falls under this domain.
  item->setDomains(std::vector<std::string>{"unrelated.org"});
  vault_test::insertIntoTrunk(app->store, item);
  orv::NotificationCenter::defaultCenter().post("VTStoreDidUpdateList");
  settle();
  EXPECT_EQ(modeOf(5002), kVTAXProcessModeThirdParty);
  // The second look at the list must not lift the user's exclusion, although logins for this
  // application's domain exist.
  EXPECT_EQ(modeOf(kPid), kVTAXProcessModeNone);
}

TEST_F(AXAutofill, LockedVaultQualifiesNoApplication) {
  // The matching logins and the identifier are the same as in the tests where this application
  // qualifies; the lock is the one difference.
  app->store->lock();
  manager->setupIfGranted();
  activate(kPid);
  settle();
  EXPECT_EQ(modeOf(kPid), kVTAXProcessModeNone);
}

}  // namespace
