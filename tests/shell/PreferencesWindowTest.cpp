// The preferences window over a real vault manager, settings objects and the iCloud Drive syncer of the
// application's own syncer factory: every control writes its setting and a relaunch (fresh settings objects
// on the same files) shows it; the sync tab chooses a folder and moves the vault to it ("BeforeChangeSync"
// first, every record on the new channel, the folder holding it for a second device); a channel without a
// syncer is never chosen; the master password changes through its sheet. Also the autostart entry, the
// backup list and the diagnostics window.
#include <gtest/gtest.h>

#include <QKeySequenceEdit>
#include <QLabel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellRealServices.h"
#include "shell/ShellSyncers.h"
#include "shell/ShellUiSupport.h"
#include "shell/backup/VTMBackupWindowController.h"
#include "shell/diagnostics/VTMDiagnosticWindowController.h"
#include "shell/preferences/VTMChangePasswordView.h"
#include "shell/preferences/VTMLoginItem.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "ui_VTMBackupWindowController.h"
#include "ui_VTMDiagnosticWindowController.h"
#include "ui_VTMPreferencesWindowController.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace fs = std::filesystem;

namespace {

using shell_ui_test::StorageApplication;

// A minute: key derivations under the sanitizers.
template <typename Condition>
bool pumpUntil(Condition condition) {
  // Hands back the result of the wait, so the callers assert on it or test it: a wait that runs
  // out is then reported at the step that hung. Meant for work that finishes on another thread,
  // such as a key derivation or a sync.
  return shell_ui_test::waitFor(condition, 60000);
}

// Takes turns between the main run loop and Qt's event queue, because a block run by one can post
// work to the other. Five rounds let such short chains settle. The count is fixed and nothing is
// waited for, so a result that comes from a worker thread needs pumpUntil instead.
void pump() {
  for (int i = 0; i < 5; ++i) {
    orv::MainRunLoop::drain();
    QApplication::processEvents();
  }
}

// The delegate's side scripted: verification answers, recorded calls.
class ScriptedServices : public VTMPreferencesServices {
 public:
  // The base gets a real shell context; just the methods overridden below are scripted. A test
  // steers the window by setting the public fields and reads back what the window asked for from
  // the recorded vectors.
  ScriptedServices() : VTMPreferencesServices(nullptr, makeRealShellContext()) {}
  // The completion runs before this method returns, so the window's reaction already happens
  // inside the simulated click. A refused request is counted as well, which lets a test prove that
  // no question was asked by comparing the count before and after.
  void verifyMasterPassword(QWidget*, std::function<void(bool)> completion) override {
    ++verifications;
    completion(verifies);
  }
  void verifyMasterPasswordGetKey(QWidget*,
                                  std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion) override {
    // A refusal hands over no key at all. A success hands over 32 bytes of 0x5a, a recognizable
    // value that the autoUnlockButton case later expects to find as the stored master key. It has
    // nothing to do with the key of the vault that the fixture opened.
    ++verifications;
    if (!verifies) return completion(false, std::nullopt);
    completion(true, orv::SecretBytes(32, 0x5a));
  }
  void setupIdleTimer() override { calls.push_back("setupIdleTimer"); }
  void resetDockIconState() override { calls.push_back("resetDockIconState"); }
  void checkForUpdates() override { calls.push_back("checkForUpdates"); }
  void installExtension(const std::string& browser, QWidget*) override { calls.push_back("install " + browser); }
  void showBackups() override { calls.push_back("showBackups"); }
  void showWindowController(QWidget* window) override { window->show(); }
  QWidget* makeBackupViewer(const std::string& path) override {
    // The path is recorded and a bare widget stands in for the viewer. Nobody here keeps the
    // returned pointer, so the widget deletes itself when it is closed.
    opened.push_back(path);
    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    return window;
  }
  // Relaunching and quitting are recorded and not carried out, as the test process has to live on
  // to check them.
  void relaunch() override { calls.push_back("relaunch"); }
  void terminate() override { calls.push_back("terminate"); }
  void accessibilitySetupIfGranted() override { calls.push_back("accessibilitySetupIfGranted"); }
  bool isSSHIntegrationCompleted() override { return sshDone; }
  // The assignment is also the return value: it reports success and makes
  // isSSHIntegrationCompleted() answer true from then on. enableAccessibility() works the same way
  // with its own flag.
  bool performSSHIntegration() override { return sshDone = true; }
  bool accessibilityEnabled() override { return accessibility; }
  bool enableAccessibility() override { return accessibility = true; }
  bool notificationServerPresent() override { return notificationServer; }
  void revealInFileManager(const std::string& path) override { revealed.push_back(path); }
  // With both of these false the window has to hide or disable what depends on them;
  // SecurityControlsFollowTheirRules checks the box and the two policy items.
  bool biometricsAuthenticationAvailable() override { return false; }
  bool watchAuthenticationAvailable() override { return false; }
  std::string globalShortcut() override { return shortcut; }
  std::optional<std::string> changeGlobalShortcut(const std::string& typed) override {
    // Recorded before the decision, so a refused shortcut leaves a call too. An empty optional
    // means the shortcut is bound; a string is the reason for the refusal, and the old shortcut
    // then stays in place.
    calls.push_back("changeGlobalShortcut " + typed);
    if (typed == "Ctrl+Alt+Del") return std::string("Another program already uses this shortcut.");
    shortcut = typed;
    return std::nullopt;
  }

  std::string shortcut = "Ctrl+Alt+O";
  bool verifies = true;
  int verifications = 0;
  bool sshDone = false;
  bool accessibility = false;
  // True by default. A test that wants the "Grant Permission" state sets it to false before it
  // opens the window.
  bool notificationServer = true;
  // Calls in the order they came, some with their argument appended, such as "install " plus the
  // browser. Tests look at back() when the call must be the latest, and search the whole vector
  // when later steps may have added more.
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

// Stands for quitting and starting again: the shared settings objects are dropped and the next
// access builds them anew from their files. The defaults suites have to go as well, since group()
// reads them directly and would otherwise keep answering from the old instance.
void restartSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

// Looks the suite up at each call. A pointer kept across restartSettings() would still refer to
// the instance from before the relaunch.
std::shared_ptr<orv::UserDefaults> group() { return orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier); }

// Gives a test empty settings, an in-memory keychain, its own storage folder and scripted
// presenters. The members are public because the ControlCase functions reach them through a
// PreferencesWindowTest reference from outside the class.
class PreferencesWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    // HOME must be set and must point to a folder made for the tests: its .config, .local and
    // .cache are deleted before each test of this fixture.
    const fs::path home = std::getenv("HOME");
    std::error_code error;
    for (const char* folder : {".config", ".local", ".cache"}) fs::remove_all(home / folder, error);
    // The singletons are reset after the folders are gone, so that nothing read from the previous
    // test's files is carried into this one.
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    restartSettings();
    // Installed before the first use of the sensitive settings below, so the test works on this
    // keychain from the start and not on one left by an earlier test.
    keychain = std::make_shared<orv::InMemoryKeychain>();
    VTKeychain::setKeychain(keychain);
    // The policies the application stores at its first start (a level without one fails closed).
    VTSensitiveSettings::sharedSettings()->initSecurityPolicyIfNeeded(false).value();
    // The number goes up before it is used, so the first test gets "prefs-1". These folders are
    // not among those deleted above; the number is what keeps two tests of one process apart.
    root = home / ("prefs-" + std::to_string(++caseNumber));
    fs::create_directories(root);
    VTDataManager::setApplication(std::make_shared<StorageApplication>((root / "storage").string()));
    // The application's own factory: the folders are read from the settings each time a syncer is made.
    VTDataManager::setSyncerFactory(makeShellSyncerFactory(
        [] { return ShellSyncerSettings::fromDefaults(*group()); }, nullptr,
        orv::UserDefaults::withFile((root / "syncer-state.plist").string()), (root / "cache").string()));
    // The fixture keeps its own pointers to the presenters it installs globally. An alert or a
    // file chooser stays pending until the test calls answer(), which makes it possible to look at
    // the window while a question is open.
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    files = std::make_shared<QNAScriptedFileChooserPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
    QNAPresenters::setFileChooserPresenter(files);
    services = std::make_shared<ScriptedServices>();
    // The folder name contains a space, so the command in the autostart entry works only if it is
    // quoted.
    VTMLoginItem::setExecutableForTesting("/opt/Orvalo Test/bin/orvalo");
  }

  // The order matters: windows first, then running syncs and backups, then the store, and the
  // shared manager after those. Background work still uses the manager, the application object and
  // the folders, so it has to end before any of them is taken away.
  void TearDown() override {
    VTMBackupWindowController::resetSharedInstanceForTesting();
    // Runs what closing the window has posted while the manager and the presenters are still in
    // place.
    pump();
    for (VTSyncChannel channel : {VTSyncChannel::iCloudDrive, VTSyncChannel::cloudKit})
      if (auto s = VTDataManager::sharedInstance()->syncerForChannel(channel)) s->waitUntilSyncCompleted();
    // An automatic backup runs in the background; one still writing would otherwise outlive the
    // test that started it.
    VTDataManager::sharedInstance()->waitUntilBackupsIdle();
    if (auto store = VTDataManager::sharedInstance()->currentStore()) store->lock();
    // The manager goes before the factory and the application are cleared, so no live manager is
    // left without them.
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setSyncerFactory(nullptr);
    VTDataManager::setApplication(nullptr);
    VTUnlocker::resetSharedInstanceForTesting();
    VTKeychain::setKeychain(nullptr);
    restartSettings();
    // The override is global, like the presenters below, and would leak into tests outside this
    // fixture.
    VTMLoginItem::setExecutableForTesting(std::nullopt);
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
    // A last round for work posted by the resets above, so it runs here and not in the middle of
    // the next test.
    pump();
  }

  // A vault on the channel with the records, opened and unlocked by the vault manager.
  std::shared_ptr<VTStore> openVault(VTSyncChannel channel, const std::vector<std::string>& titles) {
    // The vault is first made on disk at the very path the manager uses for this channel, then
    // locked, and then opened a second time by the manager. The store used for making it is thus
    // never the one the window works on.
    auto manager = VTDataManager::sharedInstance();
    const std::string path = *manager->dbPathForChannel(channel);
    fs::create_directories(path);
    auto store = vault_test::createVault(path, key);
    for (const auto& title : titles) store->addItem(vault_test::makeLogin(title));
    store->saveTrunk();
    store->lock();
    // The channel and the set-up flag are stored ahead of setup(), which is meant to find a
    // finished installation. With the flag missing, the test would describe a first start.
    VTSyncChannelSaveToDefaults(channel);
    VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
    manager->setup();
    // Unlocks with the key itself and not with a typed password. An EXPECT is used because an
    // ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key.key));
    pump();
    // The result can be empty when the unlock above failed, so tests that use the store check it
    // first.
    return manager->currentStore();
  }

  // Returns a window that is ready to be clicked. Without the wait, the login box could still be
  // disabled, and Qt ignores a click on a disabled button. The caller owns the window and can
  // destroy it before a simulated relaunch.
  std::unique_ptr<VTMPreferencesWindowController> openWindow() {
    auto window = std::make_unique<VTMPreferencesWindowController>(services);
    window->show();
    // The login item is read off the main thread.
    EXPECT_TRUE(pumpUntil([&] { return window->ui()->launchAtLoginButton->isEnabled(); }));
    return window;
  }

  static inline int caseNumber = 0;
  fs::path root;
  // The key of the vault made by openVault(). The master password test overwrites its key bytes
  // with ones derived from a typed password.
  vault_test::TestKey key;
  std::shared_ptr<orv::InMemoryKeychain> keychain;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
  std::shared_ptr<QNAScriptedFileChooserPresenter> files;
  std::shared_ptr<ScriptedServices> services;
};

// Clicks a check box as a user does.
// Brings the tab that holds the widget to the front, as the user does before clicking in it.
void showTabOf(QWidget* widget) {
  // Climbs from the widget towards the window. A QTabWidget keeps its pages in an inner stacked
  // widget, so the tab widget is the grandparent of a page, not its parent; the loop condition
  // makes sure there is a parent to ask. indexOf() confirms that the widget reached is a page and
  // not some other child. A widget on no tab changes nothing.
  for (QWidget* at = widget; at && at->parentWidget(); at = at->parentWidget())
    if (auto* tabs = qobject_cast<QTabWidget*>(at->parentWidget()->parentWidget()); tabs && tabs->indexOf(at) >= 0) {
      tabs->setCurrentWidget(at);
      // Lets the page be shown and laid out, so that the size and position used for the click are
      // the real ones.
      QApplication::processEvents();
      return;
    }
}

// Clicks a button as a user does: on its tab, near its leading edge, where a check box has its box.
void click(QAbstractButton* button) {
  showTabOf(button);
  // A check box reacts on its box and label and not on the empty space behind them, so a click in
  // the middle of a stretched one could miss. A button 200 wide is hit at x = 8, one that is 10
  // wide at x = 5.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(std::min(8, button->width() / 2), button->height() / 2));
}

// Chooses the popup's item with the index as a user does (the activation, not only the current index).
void choose(QComboBox* popup, int index) {
  // setCurrentIndex() alone does not emit activated(), which Qt keeps for a choice by the user, so
  // the signal is sent by hand. Choosing the index that is already current still activates it; the
  // sync test relies on that.
  showTabOf(popup);
  popup->setCurrentIndex(index);
  Q_EMIT popup->activated(index);
}

// One control's round trip. Both stored and shown must answer false before change runs, or the
// test stops: a setting that already has the wanted value would prove nothing. They must not alter
// anything, since they are asked again after the relaunch.
struct ControlCase {
  const char* name;
  std::function<void(VTMPreferencesWindowController&, PreferencesWindowTest&)> change;
  std::function<bool()> stored;                                   // the setting holds the change
  std::function<bool(VTMPreferencesWindowController&)> shown;     // a new window shows it
};

}  // namespace

// Runs the table of controls over a single vault, each case in a window of its own and then in a
// second one after a relaunch. The cases build on each other, so their order counts: the
// hidden-launch case needs the login item switched on by the one before, and the auto-lock must be
// chosen before automatic unlock disables its popup.
TEST_F(PreferencesWindowTest, EveryControlWritesItsSettingAndARelaunchShowsIt) {
  openVault(VTSyncChannel::local, {"one"});
  // Asks the group defaults for the raw key that belongs to the property, not the property's own
  // getter, so the check covers the place where the value is written.
  auto boolKey = [](const char* property) {
    return [property] { return group()->boolForKey(VTUserDefaults::classKeyForPropertyName(property)); };
  };
  // The name is the object name in the form. findChild() gives null for an unknown name, so a
  // renamed control has to be renamed in the table too.
  auto checked = [](const char* name) {
    return [name](VTMPreferencesWindowController& w) { return w.findChild<QCheckBox*>(name)->isChecked(); };
  };
  // Suits settings that start out off: a single click must turn them on, and the check for an
  // unset value before the change makes sure of it.
  auto toggle = [](const char* name) {
    return [name](VTMPreferencesWindowController& w, PreferencesWindowTest&) { click(w.findChild<QCheckBox*>(name)); };
  };
  auto popupAt = [](const char* name, int index) {
    return [name, index](VTMPreferencesWindowController& w) {
      return w.findChild<QComboBox*>(name)->currentIndex() == index;
    };
  };
  auto choosing = [](const char* name, int index) {
    return [name, index](VTMPreferencesWindowController& w, PreferencesWindowTest&) {
      choose(w.findChild<QComboBox*>(name), index);
    };
  };
  // The lambdas that capture this or a name stay valid for the whole run, as the vector lives no
  // longer than the test body and the names are string literals.
  const std::vector<ControlCase> cases = {
      {"autoBackupButton", toggle("autoBackupButton"), boolKey("autoBackup"), checked("autoBackupButton")},
      {"automaticallyUpdateButton", toggle("automaticallyUpdateButton"), boolKey("automaticallyUpdate"),
       checked("automaticallyUpdateButton")},
      {"autoSearchForGlobalShortcutButton", toggle("autoSearchForGlobalShortcutButton"),
       boolKey("autoSearchForGlobalShortcut"), checked("autoSearchForGlobalShortcutButton")},
      {"browserSaveLoginButton", toggle("browserSaveLoginButton"), boolKey("browserSaveLogin"),
       checked("browserSaveLoginButton")},
      {"browserAutoSubmitButton", toggle("browserAutoSubmitButton"), boolKey("browserAutoSubmit"),
       checked("browserAutoSubmitButton")},
      {"browserAutoFillNotificationButton", toggle("browserAutoFillNotificationButton"),
       boolKey("browserAutoFillNotification"), checked("browserAutoFillNotificationButton")},
      {"fillThirdPartyAppsButton", toggle("fillThirdPartyAppsButton"), boolKey("fillThirdPartyApps"),
       checked("fillThirdPartyAppsButton")},
      // Its second choice, "Without a status icon", is mode 2.
      {"dockModePopUpButton", choosing("dockModePopUpButton", 1),
       [] { return group()->integerForKey("DockIconMode") == 2; }, popupAt("dockModePopUpButton", 1)},
      {"otpFillingModePopUpButton", choosing("otpFillingModePopUpButton", 1),
       [] { return group()->integerForKey("OtpFillingMode") == 1; }, popupAt("otpFillingModePopUpButton", 1)},
      {"defaultIconPopUpButton", choosing("defaultIconPopUpButton", 1),
       [] { return VTUserDefaults::sharedDefaults()->useFirstLetterAsDefaultIcon(); },
       popupAt("defaultIconPopUpButton", 1)},
      {"passwordReminderCheckButton", toggle("passwordReminderCheckButton"),
       [] { return VTUserDefaults::sharedDefaults()->disableMasterPasswordReminder(); },
       [](VTMPreferencesWindowController& w) { return !w.ui()->passwordReminderCheckButton->isChecked(); }},
      {"autoLockButton", choosing("autoLockButton", 2),
       [] { return VTSensitiveSettings::sharedSettings()->autoLockMinutes() == 5; }, popupAt("autoLockButton", 2)},
      {"autoUnlockButton", toggle("autoUnlockButton"),
       [] {
         // Three effects of one click: the flag is set, the key from ScriptedServices (32 times
         // 0x5a) is stored, and the auto-lock falls to 0 although the case before set it to 5
         // minutes.
         auto settings = VTSensitiveSettings::sharedSettings();
         return settings->autoUnlock() && settings->masterKey().isData() &&
                settings->masterKey().data() == orv::Bytes(32, 0x5a) && settings->autoLockMinutes() == 0;
       },
       [](VTMPreferencesWindowController& w) {
         return w.ui()->autoUnlockButton->isChecked() && !w.ui()->autoLockButton->isEnabled();
       }},
      {"policyAutoFill (High)",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest&) {
         // The grid addresses its rows by level: 1 is the High row here and -1, further down, the
         // Convenient one.
         w.switchTo("security");
         click(w.policyAutoFillBox(1));
       },
       [] {
         // The policy is optional; a level without one counts as not stored.
         auto policy = VTSensitiveSettings::sharedSettings()->securityPolicyForLevel(1);
         return policy && policy->allowsAutoFill();
       },
       [](VTMPreferencesWindowController& w) {
         w.switchTo("security");
         return w.policyAutoFillBox(1)->isChecked();
       }},
      {"policyHidden (Convenient) and its popup",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest&) {
         w.switchTo("security");
         // Shown as the first start stores it, the level's popup is disabled; hidden, it is enabled and chosen.
         EXPECT_FALSE(w.policyHiddenBox(-1)->isChecked());
         EXPECT_FALSE(w.policyVerificationPopup(-1)->isEnabled());
         // The box says hidden while the policy says revealed by default, so an unchecked box has
         // to go with a true value here.
         auto unhidden = VTSensitiveSettings::sharedSettings()->securityPolicyForLevel(-1);
         EXPECT_TRUE(unhidden && unhidden->revealedByDefault());
         click(w.policyHiddenBox(-1));
         pump();  // a master-password sheet would answer on the main queue
         EXPECT_TRUE(w.policyVerificationPopup(-1)->isEnabled());
         // Index 1 is the master password entry, as the stored check below confirms through the
         // policy's verification method.
         choose(w.policyVerificationPopup(-1), 1);
       },
       [] {
         auto policy = VTSensitiveSettings::sharedSettings()->securityPolicyForLevel(-1);
         return policy && !policy->revealedByDefault() &&
                policy->sensitiveFieldsVerification() == VTVerificationMethod::masterPassword;
       },
       [](VTMPreferencesWindowController& w) {
         w.switchTo("security");
         return w.policyHiddenBox(-1)->isChecked() && w.policyVerificationPopup(-1)->isEnabled() &&
                w.policyVerificationPopup(-1)->currentIndex() == 1;
       }},
      {"launchAtLoginButton", toggle("launchAtLoginButton"),
       [] {
         // Starts as the opposite of the expected answer. If isLaunchAtStartup() left the variable
         // alone, the check would fail and not pass by luck.
         bool hidden = true;
         return VTMLoginItem::isLaunchAtStartup(&hidden) && !hidden;
       },
       [](VTMPreferencesWindowController& w) {
         return w.ui()->launchAtLoginButton->isChecked() && w.ui()->launchAtLoginHiddenButton->isEnabled() &&
                !w.ui()->launchAtLoginHiddenButton->isChecked();
       }},
      {"launchAtLoginHiddenButton",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest&) {
         // Off and on again: the hidden box is disabled and unchecked, then enabled unchecked.
         click(w.ui()->launchAtLoginButton);
         EXPECT_FALSE(w.ui()->launchAtLoginHiddenButton->isEnabled());
         // Checked without pumping: the entry file has to be gone by the time the click returns.
         EXPECT_FALSE(fs::exists(VTMLoginItem::autostartEntryPath()));
         click(w.ui()->launchAtLoginButton);
         EXPECT_TRUE(w.ui()->launchAtLoginHiddenButton->isEnabled());
         EXPECT_FALSE(w.ui()->launchAtLoginHiddenButton->isChecked());
         click(w.ui()->launchAtLoginHiddenButton);
       },
       [] {
         // Starts at false for the same reason as in the case before, this time expecting true.
         bool hidden = false;
         return VTMLoginItem::isLaunchAtStartup(&hidden) && hidden;
       },
       [](VTMPreferencesWindowController& w) { return w.ui()->launchAtLoginHiddenButton->isChecked(); }},
      {"autoSaveExpectionDomainListTextView",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest&) {
         w.switchTo("browsers");
         // A host, a wildcard host, a URL with a path and a fragment, and a phrase (dropped).
         w.ui()->autoSaveExpectionDomainListTextView->setPlainText(
             "example.com\n*.example.org\nhttps://login.example.net/path#part\nnot a host name");
         // The loop closes the window once more afterwards; the second close finds the list
         // already saved.
         w.close();  // closing saves it
       },
       [] {
         // Four typed lines become three entries in their original order. The wildcard stays as
         // typed, the URL shrinks to its host login.example.net, and the phrase with spaces is
         // left out.
         return VTUserDefaults::sharedDefaults()->autoSaveExpectionDomainList() ==
                orv::Value(orv::Array{orv::Value("example.com"), orv::Value("*.example.org"),
                                      orv::Value("login.example.net")});
       },
       [](VTMPreferencesWindowController& w) {
         w.switchTo("browsers");
         return w.ui()->autoSaveExpectionDomainListTextView->toPlainText() ==
                QStringLiteral("example.com\n*.example.org\nlogin.example.net");
       }},
      {"appAutoFillExpectionListTableView",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest& test) {
         const std::string entry = (test.root / "editor.desktop").string();
         // The stream is a temporary that is destroyed at the end of this statement, so the file
         // is complete before the chooser hands over its path.
         std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=editor\n";
         for (int i = 0; i < 2; ++i) {  // the second add of the same application changes nothing
           // The click opens the file chooser and answer() then picks the file, so the two have to
           // come in this order. An answer without an open chooser would have nothing to go to.
           click(w.ui()->addAppButton);
           test.files->answer(entry);
         }
         click(w.ui()->addAppButton);
         test.files->answer(std::string("/usr/bin/true"));
       },
       [this] {
         // Three picks leave two entries, holding the full paths as chosen. The table below shows
         // names instead: the Name from the desktop entry, and the bare file name for a plain
         // program.
         return VTUserDefaults::sharedDefaults()->appAutoFillExpectionList() ==
                orv::Value(orv::Array{orv::Value((root / "editor.desktop").string()), orv::Value("/usr/bin/true")});
       },
       [](VTMPreferencesWindowController& w) {
         auto* model = w.ui()->appAutoFillExpectionListTableView->model();
         return model->rowCount() == 2 && model->index(0, 0).data().toString() == QStringLiteral("Text Editor") &&
                model->index(1, 0).data().toString() == QStringLiteral("true");
       }},
      {"chooseICloudDriveFolderButton",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest& test) {
         w.switchTo("sync");
         // The folder must exist before it is offered, as a real chooser returns an existing one.
         fs::create_directories(test.root / "drive");
         click(w.ui()->chooseICloudDriveFolderButton);
         test.files->answer((test.root / "drive").string());
       },
       [this] { return group()->stringForKey(kShellICloudDriveFolderKey) == (root / "drive").string(); },
       [this](VTMPreferencesWindowController& w) {
         w.switchTo("sync");
         return w.ui()->iCloudDriveFolderLabel->text() == QString::fromStdString((root / "drive").string());
       }},
      {"chooseCloudKitAccountFolderButton",
       [](VTMPreferencesWindowController& w, PreferencesWindowTest& test) {
         w.switchTo("sync");
         fs::create_directories(test.root / "account");
         click(w.ui()->chooseCloudKitAccountFolderButton);
         test.files->answer((test.root / "account").string());
       },
       [this] { return group()->stringForKey(kShellCloudKitAccountFolderKey) == (root / "account").string(); },
       [this](VTMPreferencesWindowController& w) {
         w.switchTo("sync");
         return w.ui()->cloudKitAccountFolderLabel->text() == QString::fromStdString((root / "account").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block destroys the first window before the settings are reset, so no window is
      // left working with objects from before the relaunch.
      auto window = openWindow();
      // An ASSERT here ends the whole test, not just this case, because the later cases may depend
      // on this one.
      ASSERT_FALSE(c.stored()) << "already set before the change";
      ASSERT_FALSE(c.shown(*window)) << "shown before the change";
      c.change(*window, *this);
      pump();
      // Checked first with the objects that made the change; the same check after
      // restartSettings() then shows that the change also reached the files.
      EXPECT_TRUE(c.stored());
      window->close();
    }
    // The relaunch: fresh settings objects over the same files.
    restartSettings();
    auto window = openWindow();
    EXPECT_TRUE(c.stored());
    EXPECT_TRUE(c.shown(*window));
    window->close();
  }
  // The policy grid asked for the master password once per window, and the Dock mode was applied.
  EXPECT_GE(services->verifications, 2);
  // Searched over all calls, since the later cases add more after it.
  EXPECT_NE(std::find(services->calls.begin(), services->calls.end(), "resetDockIconState"), services->calls.end());
  EXPECT_NE(std::find(services->calls.begin(), services->calls.end(), "setupIdleTimer"), services->calls.end());
}

// Feeds sequences to the shortcut field and compares three things after each: what the services
// have bound, what the field shows, and whether the error label is up.
TEST_F(PreferencesWindowTest, TheGlobalShortcutFieldBindsOrShowsWhyNot) {
  auto store = openVault(VTSyncChannel::local, {"Alpha"});
  ASSERT_TRUE(store);
  auto window = openWindow();
  QKeySequenceEdit* field = window->globalShortcutField();
  QLabel* error = window->globalShortcutErrorLabel();
  ASSERT_TRUE(field && error);
  EXPECT_EQ(field->keySequence().toString(QKeySequence::PortableText), QStringLiteral("Ctrl+Alt+O"));
  EXPECT_EQ(field->accessibleName(), QStringLiteral("Global shortcut"));
  // Visibility is asked relative to the window, so the answer does not depend on the window itself
  // being on screen.
  EXPECT_FALSE(error->isVisibleTo(window.get()));
  // kept is both the shortcut that stays bound and the text the field must show afterwards. The
  // cases run in order and each starts from what the one before left: the refused Ctrl+Alt+Del
  // falls back to the Ctrl+Alt+P bound just before.
  struct Case {
    QKeySequence typed;
    std::string kept;
    bool refused;
  };
  const Case cases[] = {
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P), "Ctrl+Alt+P", false},
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Delete), "Ctrl+Alt+P", true},  // the desktop refuses it
      {QKeySequence(QKeyCombination(Qt::CTRL | Qt::ALT, Qt::Key_K), QKeyCombination(Qt::Key_L)), "Ctrl+Alt+K", false},  // the first key stands
      {QKeySequence(), "", false},  // cleared: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toString().toStdString());
    field->setKeySequence(c.typed);
    // The sequence was put in without any key press, so the handler is called directly.
    window->globalShortcutDidChange();
    EXPECT_EQ(services->shortcut, c.kept);
    EXPECT_EQ(error->isVisibleTo(window.get()), c.refused);
    // The field is corrected to what is really bound. A two-step sequence of Ctrl+Alt+K and then L
    // ends as "Ctrl+Alt+K", and a refused one returns to the previous text.
    EXPECT_EQ(field->keySequence().toString(QKeySequence::PortableText).toStdString(), c.kept);
    if (c.refused) {
      EXPECT_TRUE(error->text().endsWith(QStringLiteral("Another program already uses this shortcut.")));
    }
  }
  // The same shortcut again asks nothing.
  const std::size_t before = services->calls.size();
  window->globalShortcutDidChange();
  EXPECT_EQ(services->calls.size(), before);
  window->close();
}

// Walks one window through refusal, consent and withdrawal. The steps share its state: the delay
// chosen at the start is what the cancelled automatic unlock has to leave alone, and what the
// accepted one then replaces.
TEST_F(PreferencesWindowTest, SecurityControlsFollowTheirRules) {
  openVault(VTSyncChannel::local, {"one"});
  auto window = openWindow();
  auto& ui = *window->ui();
  // Touch ID and Apple Watch do not exist here: their box is out of sight, their policy items disabled.
  EXPECT_FALSE(ui.unlockWithTouchIDButton->isVisible());
  window->switchTo("security");
  // The combo box itself cannot tell whether a single item is enabled; its item model can.
  auto* model = qobject_cast<QStandardItemModel*>(window->policyVerificationPopup(1)->model());
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->item(2)->isEnabled());
  EXPECT_FALSE(model->item(3)->isEnabled());
  // A cancelled sheet leaves automatic unlock off; the auto-lock stays.
  choose(ui.autoLockButton, 3);
  services->verifies = false;
  click(ui.autoUnlockButton);
  pump();
  EXPECT_FALSE(ui.autoUnlockButton->isChecked());
  EXPECT_FALSE(VTSensitiveSettings::sharedSettings()->autoUnlock());
  // Index 3 stands for 10 minutes, the delay chosen before the refused click. It must survive, as
  // automatic unlock sets the delay to 0 only when it is really switched on.
  EXPECT_EQ(VTSensitiveSettings::sharedSettings()->autoLockMinutes(), 10);
  // A cancelled sheet puts the policy grid back.
  const bool before = window->policyAutoFillBox(0)->isChecked();
  click(window->policyAutoFillBox(0));
  pump();
  EXPECT_EQ(window->policyAutoFillBox(0)->isChecked(), before);
  // A refused question does not count as a verification for this window.
  EXPECT_FALSE(window->masterPasswordVerified());
  // Automatic unlock on without a biometric requirement: the auto-lock goes to "Never" and is disabled.
  services->verifies = true;
  click(ui.autoUnlockButton);
  pump();
  EXPECT_TRUE(VTSensitiveSettings::sharedSettings()->autoUnlock());
  EXPECT_EQ(VTSensitiveSettings::sharedSettings()->autoLockMinutes(), 0);
  EXPECT_FALSE(ui.autoLockButton->isEnabled());
  // The items carry their delay in minutes as data, and 0 is the "Never" entry.
  EXPECT_EQ(ui.autoLockButton->currentData().toLongLong(), 0);
  // Off again: no question, the stored key goes.
  const int asked = services->verifications;
  click(ui.autoUnlockButton);
  EXPECT_EQ(services->verifications, asked);
  EXPECT_FALSE(VTSensitiveSettings::sharedSettings()->autoUnlock());
  // The key must not stay behind once the feature that needed it is off.
  EXPECT_TRUE(VTSensitiveSettings::sharedSettings()->masterKey().isNull());
  EXPECT_TRUE(ui.autoLockButton->isEnabled());
  window->close();
}

// A secret setting the disk refuses (a folder in the settings file's place) is reported with the window's
// error alert, and the control shows the stored value again.
TEST_F(PreferencesWindowTest, ASecretSettingThatIsNotWrittenIsShownAndTheControlGoesBack) {
  // Uses one settings object throughout, so the checks also show that its values in memory are not
  // left ahead of the file after a failed write.
  openVault(VTSyncChannel::local, {"one"});
  auto settings = VTSensitiveSettings::sharedSettings();
  const std::string file = VTSensitiveSettingsStorageProvider::localPath();
  auto window = openWindow();
  auto& ui = *window->ui();
  window->switchTo("security");
  services->verifies = true;
  // Moves the real file aside and puts a folder with something in it under the same name. A file
  // cannot be renamed over a folder, so the write fails even for a user with full rights, where
  // changed permissions might not stop it.
  auto blockWrites = [&] {
    fs::rename(file, file + ".aside");
    fs::create_directories(file + "/in-the-way");
  };
  // The folder has to go first, as the file cannot be moved back over it. Each blockWrites() needs
  // this before the next one, or the file set aside would not be where it is expected.
  auto allowWrites = [&] {
    fs::remove_all(file);
    fs::rename(file + ".aside", file);
  };
  // The ASSERT leaves just this lambda, so a missing alert is reported and the test goes on.
  // Answering at the end clears the alert, and the next call can then wait for a new one and not
  // find the old one.
  auto expectErrorAlert = [&] {
    ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
    EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Error"));
    EXPECT_FALSE(alerts->presented().back().informativeText.isEmpty());
    alerts->answer(0);
  };

  blockWrites();
  // The auto-lock popup goes back to the stored delay.
  const std::int64_t lockBefore = settings->autoLockMinutes();
  choose(ui.autoLockButton, 3);
  expectErrorAlert();
  EXPECT_EQ(settings->autoLockMinutes(), lockBefore);
  EXPECT_EQ(ui.autoLockButton->currentData().toLongLong(), lockBefore);
  // Automatic unlock stays off, and no key is stored.
  click(ui.autoUnlockButton);
  expectErrorAlert();
  EXPECT_FALSE(ui.autoUnlockButton->isChecked());
  EXPECT_FALSE(settings->autoUnlock());
  EXPECT_TRUE(settings->masterKey().isNull());
  // The policy grid shows the stored policy.
  const VTItemSecurityPolicy policyBefore = *settings->securityPolicyForLevel(0);
  click(window->policyAutoFillBox(0));
  expectErrorAlert();
  EXPECT_EQ(*settings->securityPolicyForLevel(0), policyBefore);
  EXPECT_EQ(window->policyAutoFillBox(0)->isChecked(), policyBefore.allowsAutoFill());

  // Turning automatic unlock off when the file cannot be written leaves it on, as stored.
  allowWrites();
  click(ui.autoUnlockButton);
  // The feature is switched on for real here, with the file writable, to have something that the
  // blocked write can then fail to remove.
  ASSERT_TRUE(pumpUntil([&] { return settings->autoUnlock(); }));
  blockWrites();
  click(ui.autoUnlockButton);
  expectErrorAlert();
  EXPECT_TRUE(ui.autoUnlockButton->isChecked());
  EXPECT_TRUE(settings->autoUnlock());
  // The flag and the key stay together: after the failed switch-off both are still there, and
  // automatic unlock remains usable as shown.
  EXPECT_TRUE(settings->masterKey().isData());
  allowWrites();
  // No step raised more than the one alert that was answered for it.
  EXPECT_FALSE(alerts->hasPending());
  window->close();
}

// Follows the change of password from the refused attempts to the re-sealed vault, and then a
// change whose automatic unlock key cannot be saved.
TEST_F(PreferencesWindowTest, TheMasterPasswordChangesThroughItsSheet) {
  // The vault is made with a typed password here, so the store checks the typed old one.
  auto manager = VTDataManager::sharedInstance();
  const std::string path = *manager->dbPathForChannel(VTSyncChannel::local);
  fs::create_directories(path);
  {
    auto store = vault_test::storeAt(path);
    // Derives the key from the typed password and the fixture's salt. The store made here then
    // matches "first password", and the same key, copied into the fixture, unlocks it through the
    // manager below.
    auto derived = VTVaultFormat::derivePasswordKey("first password", key.salt);
    ASSERT_TRUE(derived);
    key.key.assign(derived->begin(), derived->end());
    ASSERT_TRUE(store->createNewDatabaseWithPasswordKey(key.key, key.salt, orv::newUUIDString()));
    for (const char* title : {"Alpha", "Bravo", "Charlie"}) store->addItem(vault_test::makeLogin(title));
    store->saveTrunk();
    // Locked and released at the end of this block, before the manager opens the same folder.
    store->lock();
  }
  VTSyncChannelSaveToDefaults(VTSyncChannel::local);
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  manager->setup();
  ASSERT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key.key));
  pump();
  auto window = openWindow();
  window->switchTo("security");
  click(window->ui()->changeMasterPasswordButton);
  ZNMSheetModal* sheet = window->changePasswordSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("Change Master Password"));
  VTMChangePasswordView* view = window->changePasswordView();
  ASSERT_TRUE(view);
  // Presses the first button of the sheet, the one that carries out the change. The sheet pointer
  // stays valid through the refused attempts, since these leave the sheet open.
  auto confirm = [&] { sheet->actionButtonPressed(0); };
  // Gives an empty text when no alert has been shown yet, so a comparison fails cleanly and does
  // not read from an empty vector.
  auto lastAlert = [&] { return alerts->presented().empty() ? QString() : alerts->presented().back().messageText; };

  // Empty, then mismatched: refused at once, the sheet stays.
  confirm();
  EXPECT_EQ(lastAlert(), QStringLiteral("The new master password can't be empty."));
  alerts->answer(0);
  // The two new passwords differ in one character, the letter o against a zero.
  view->masterPasswordTextField()->setText(QStringLiteral("second password"));
  view->retypeMasterPasswordTextField()->setText(QStringLiteral("second passw0rd"));
  confirm();
  EXPECT_EQ(lastAlert(), QStringLiteral("The new password and confirmation password do not match."));
  alerts->answer(0);
  // A wrong current password: the vault is unchanged, the buttons come back.
  view->retypeMasterPasswordTextField()->setText(QStringLiteral("second password"));
  view->oldMasterPasswordTextField()->setText(QStringLiteral("not the password"));
  // The raw bytes are kept to show that a wrong current password does not lead to any rewrite of
  // the index.
  const auto indexBefore = orv::readFile(path + "/Index");
  confirm();
  // The password check runs in the background and the buttons are off meanwhile, so a second press
  // cannot start another change. This has to be read before pumping, which would let the check
  // finish.
  EXPECT_FALSE(sheet->buttonAtIndex(0)->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
  EXPECT_EQ(lastAlert(), QStringLiteral("The current master password is incorrect."));
  alerts->answer(0);
  EXPECT_TRUE(sheet->buttonAtIndex(0)->isEnabled());
  EXPECT_EQ(orv::readFile(path + "/Index"), indexBefore);
  // Another try starts from empty fields.
  for (QLineEdit* field :
       {view->oldMasterPasswordTextField(), view->masterPasswordTextField(), view->retypeMasterPasswordTextField()})
    EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
  // The right one: re-sealed under the new password, told so, the sheet gone. Returns the alert's
  // informative text.
  auto changeTo = [&](const char* from, const char* to) {
    // Fetches the view and the sheet afresh, because this lambda is used for two sheets opened one
    // after the other. It returns a value, so it reports with ADD_FAILURE and a marker text where
    // an ASSERT would not compile.
    VTMChangePasswordView* fields = window->changePasswordView();
    if (!fields || !window->changePasswordSheet()) {
      ADD_FAILURE() << "no sheet";
      return QStringLiteral("<no sheet>");
    }
    fields->oldMasterPasswordTextField()->setText(QString::fromUtf8(from));
    fields->masterPasswordTextField()->setText(QString::fromUtf8(to));
    fields->retypeMasterPasswordTextField()->setText(QString::fromUtf8(to));
    window->changePasswordSheet()->actionButtonPressed(0);
    if (!pumpUntil([&] { return alerts->hasPending(); })) {
      ADD_FAILURE() << "no alert";
      return QStringLiteral("<no alert>");
    }
    EXPECT_EQ(lastAlert(), QStringLiteral("The master password has been changed."));
    // Copied before the answer closes the alert. An empty text means the change went through
    // without a warning.
    const QString informative = alerts->presented().back().informativeText;
    alerts->answer(0);
    pump();
    EXPECT_EQ(window->changePasswordSheet(), nullptr);
    return informative;
  };
  EXPECT_TRUE(changeTo("first password", "second password").isEmpty());
  // The old password is refused, the new one opens the vault with every record.
  auto reopened = vault_test::storeAt(path);
  ASSERT_TRUE(reopened->loadDatabaseWithError());
  EXPECT_FALSE(vault_test::unlockWithPassword(reopened, "first password").success);
  EXPECT_TRUE(vault_test::unlockWithPassword(reopened, "second password").success);
  std::set<std::string> titles;
  // Collected in a set, as the order in which the store lists its records does not matter here.
  for (const auto& item : reopened->allItems()) titles.insert(item->title().value_or(""));
  EXPECT_EQ(titles, (std::set<std::string>{"Alpha", "Bravo", "Charlie"}));
  reopened->lock();

  // With the automatic unlock on and its key out of reach (a folder in the settings file's place): the
  // password changes, and the alert tells that the automatic unlock must be set up again.
  ASSERT_TRUE(VTSensitiveSettings::sharedSettings()->setAutoUnlock(true));
  const std::string settingsFile = VTSensitiveSettingsStorageProvider::localPath();
  fs::rename(settingsFile, settingsFile + ".aside");
  fs::create_directories(settingsFile + "/in-the-way");
  // The first sheet is gone after the successful change, so a new one has to be opened for
  // changeTo() to find.
  click(window->ui()->changeMasterPasswordButton);
  const QString warning = changeTo("second password", "third password");
  // Only the beginning is compared, so further text may follow the warning.
  EXPECT_TRUE(warning.startsWith(QString::fromUtf8(kVTDataManagerWarningAutoUnlockNotSaved))) << warning.toStdString();
  auto third = vault_test::storeAt(path);
  ASSERT_TRUE(third->loadDatabaseWithError());
  // The vault has the new password although the settings could not be written: the failure ends in
  // a warning and does not undo the change.
  EXPECT_TRUE(vault_test::unlockWithPassword(third, "third password").success);
  third->lock();
  window->close();
}

// Takes a local vault to the iCloud Drive channel through the tab's own controls, trying the ways
// that must not move it first. The single backup counted later depends on those attempts having
// made none.
TEST_F(PreferencesWindowTest, TheSyncTabMovesTheVaultToAChosenFolder) {
  auto store = openVault(VTSyncChannel::local, {"Alpha", "Bravo", "Charlie"});
  ASSERT_TRUE(store);
  auto window = openWindow();
  window->switchTo("sync");
  auto& ui = *window->ui();
  // Only "None" until a folder is chosen; no syncer, no sync button.
  EXPECT_EQ(ui.syncChannelPopupButton->count(), 1);
  EXPECT_FALSE(ui.syncButton->isEnabled());
  // A channel without its folder is never chosen: the vault stays, nothing is backed up.
  window->changeSyncChannelTo(VTSyncChannel::cloudKit);
  ASSERT_FALSE(alerts->presented().empty());
  EXPECT_EQ(alerts->presented().back().informativeText,
            QStringLiteral("This sync service is not set up on this computer."));
  alerts->answer(0);
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::local);

  // The iCloud Drive folder is chosen: the channel is offered (the only iCloud here).
  const fs::path drive = root / "drive";
  // The shared vault is expected below this Documents folder, not directly in the chosen one.
  fs::create_directories(drive / "Documents");
  click(ui.chooseICloudDriveFolderButton);
  files->answer(drive.string());
  ASSERT_EQ(ui.syncChannelPopupButton->count(), 2);
  EXPECT_EQ(ui.syncChannelPopupButton->itemText(1), QStringLiteral("iCloud Drive (Deprecated)"));
  // The same channel again asks nothing; the other one asks first, and "Cancel" keeps everything.
  choose(ui.syncChannelPopupButton, 0);
  EXPECT_FALSE(alerts->hasPending());
  choose(ui.syncChannelPopupButton, 1);
  ASSERT_TRUE(alerts->hasPending());
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Are you sure you want to change the sync service?"));
  // While the question is open the popup already shows the old channel again, so it never displays
  // a channel that is not in use.
  EXPECT_EQ(ui.syncChannelPopupButton->currentData().toLongLong(), static_cast<qlonglong>(VTSyncChannel::local));
  // Button 1 is "Cancel" and button 0, used below, is "Continue".
  alerts->answer(1);
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::local);
  // "Continue": the progress sheet, then the vault on the new channel, backed up first.
  choose(ui.syncChannelPopupButton, 1);
  alerts->answer(0);
  // The sheet is up as soon as the answer is given. Its disappearance is the sign that the move
  // has ended.
  ASSERT_TRUE(window->progressSheet());
  EXPECT_EQ(window->progressSheet()->title(), QStringLiteral("Moving Data"));
  ASSERT_TRUE(pumpUntil([&] { return window->progressSheet() == nullptr; }));
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::iCloudDrive);
  auto manager = VTDataManager::sharedInstance();
  int beforeChange = 0;
  // Exactly one archive may carry this label: the refused channel and the cancelled question
  // happened before it and must not have left a backup.
  for (const auto& archive : manager->allBackupArchives())
    if (archive.label() == std::optional<std::string>("BeforeChangeSync")) ++beforeChange;
  EXPECT_EQ(beforeChange, 1);
  EXPECT_TRUE(ui.syncButton->isEnabled());
  EXPECT_TRUE(ui.syncStatusLabel->text().startsWith(QStringLiteral("Last Updated: ")));
  // The folder cannot be exchanged under a channel that is in use.
  EXPECT_FALSE(ui.chooseICloudDriveFolderButton->isEnabled());
  // Fetched again, because the store from the start of the test belongs to the old channel.
  auto moved = manager->currentStore();
  ASSERT_TRUE(moved);
  std::set<std::string> titles;
  for (const auto& item : moved->allItems()) titles.insert(item->title().value_or(""));
  EXPECT_EQ(titles, (std::set<std::string>{"Alpha", "Bravo", "Charlie"}));
  // The chosen folder now holds the vault, as a second device sharing that folder sees it.
  auto syncer = manager->activeCloudSyncer();
  ASSERT_TRUE(syncer);
  std::promise<std::optional<orv::Error>> uploaded;
  // get() blocks this thread and does not run the main queue, so the completion has to arrive from
  // elsewhere. The promise is a local captured by reference; waiting for its value keeps it alive
  // until the callback has set it. An empty optional means that the upload had no error.
  syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& error) { uploaded.set_value(error); });
  EXPECT_FALSE(uploaded.get_future().get());
  const std::string shared = (drive / "Documents" / kVTDataManagerVaultFolderName).string();
  // Opened straight from the shared folder with the same key and without the manager, so nothing
  // cached on this side can help it.
  auto second = vault_test::openVault(shared, key.key);
  std::set<std::string> secondTitles;
  for (const auto& item : second->allItems()) secondTitles.insert(item->title().value_or(""));
  EXPECT_EQ(secondTitles, titles);
  second->lock();
  // Manual sync behind the spinner.
  click(ui.syncButton);
  // Read right after the click, before events are pumped; the spinner goes away when the sync is
  // done.
  EXPECT_TRUE(window->spinner());
  ASSERT_TRUE(pumpUntil([&] { return window->spinner() == nullptr; }));
  window->close();
}

// Works without the fixture, so it clears the entry itself at the start and puts the executable
// override back at the end. The path has a space and a dollar sign, the two characters that test
// the quoting.
TEST(LoginItemTest, TheAutostartEntryIsWrittenRewrittenAndRemoved) {
  VTMLoginItem::setExecutableForTesting("/opt/Orvalo Test/bin/orvalo$1");
  const std::string path = VTMLoginItem::autostartEntryPath();
  EXPECT_EQ(path, orv::paths::configHome() + "/autostart/app.orvalo.Orvalo.desktop");
  std::error_code ignored;
  fs::remove(path, ignored);
  // Preset to true to show that the call writes false when there is no entry.
  bool hidden = true;
  EXPECT_FALSE(VTMLoginItem::isLaunchAtStartup(&hidden));
  EXPECT_FALSE(hidden);
  EXPECT_FALSE(VTMLoginItem::setLaunchHidden(true));  // nothing without an entry
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(VTMLoginItem::setLaunchAtStartup(true));
  // Reads the file again at each use. A file that cannot be read gives an empty text, in which no
  // search succeeds.
  auto text = [&] {
    auto data = orv::readFile(path);
    return data ? std::string(data->begin(), data->end()) : std::string();
  };
  // A desktop entry escapes twice. Inside the quotes the dollar sign needs a backslash, and the
  // string value then doubles that backslash, so the file holds two of them before $1; the C++
  // literal needs four to say so.
  EXPECT_NE(text().find("Exec=\"/opt/Orvalo Test/bin/orvalo\\\\$1\"\n"), std::string::npos) << text();
  EXPECT_TRUE(VTMLoginItem::isLaunchAtStartup(&hidden));
  EXPECT_FALSE(hidden);
  ASSERT_TRUE(VTMLoginItem::setLaunchHidden(true));
  // The option stands after the closing quote, which makes it an argument and not part of the
  // program's path.
  EXPECT_NE(text().find("orvalo\\\\$1\" --hidden\n"), std::string::npos) << text();
  EXPECT_TRUE(VTMLoginItem::isLaunchAtStartup(&hidden));
  EXPECT_TRUE(hidden);
  ASSERT_TRUE(VTMLoginItem::setLaunchAtStartup(false));
  EXPECT_FALSE(fs::exists(path));
  // An entry the user wrote by hand under the same name is not ours: not reported, not removed.
  ASSERT_TRUE(orv::writeFileAtomically(path, orv::Bytes{'[', 'D', ']', '\n'}, 0644));
  EXPECT_FALSE(VTMLoginItem::isLaunchAtStartup(&hidden));
  // Switching off reports success here although the file stays: there is no entry of the
  // application's own left to remove.
  EXPECT_TRUE(VTMLoginItem::setLaunchAtStartup(false));
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path, ignored);
  VTMLoginItem::setExecutableForTesting(std::nullopt);
}

// Checks the buttons that change their text and go grey once their permission or integration is in
// place, each driven by a flag of ScriptedServices.
TEST_F(PreferencesWindowTest, ThePermissionsTheSSHButtonAndTheBackupButton) {
  openVault(VTSyncChannel::local, {"one"});
  // Set before the window opens, so that its first check already finds no server.
  services->notificationServer = false;
  auto window = openWindow();
  auto& ui = *window->ui();
  EXPECT_TRUE(ui.grantAccessibilityPermissionsButton->isEnabled());
  EXPECT_EQ(ui.notificationPermissionButton->text(), QStringLiteral("Grant Permission"));
  click(ui.notificationPermissionButton);
  ASSERT_TRUE(alerts->hasPending());
  alerts->answer(0);
  services->notificationServer = true;
  // The window is told to look again; changing the flag alone does not alter the button.
  window->checkNotificationPermission();
  EXPECT_EQ(ui.notificationPermissionButton->text(), QStringLiteral("Permission Granted"));
  EXPECT_FALSE(ui.notificationPermissionButton->isEnabled());
  click(ui.grantAccessibilityPermissionsButton);
  EXPECT_EQ(ui.grantAccessibilityPermissionsButton->text(), QStringLiteral("Accessibility Permissions Granted"));
  EXPECT_FALSE(ui.grantAccessibilityPermissionsButton->isEnabled());
  // The set-up that needs the permission must follow the grant, as the latest call.
  EXPECT_EQ(services->calls.back(), "accessibilitySetupIfGranted");
  EXPECT_EQ(ui.sshIntegrationButton->text(), QStringLiteral("Complete SSH Command Integration"));
  click(ui.sshIntegrationButton);
  ASSERT_TRUE(sheets->last());
  // The integration waits for the first button of its sheet; the click on the tab's button just
  // opens that sheet.
  sheets->last()->actionButtonPressed(0);
  EXPECT_EQ(ui.sshIntegrationButton->text(), QStringLiteral("SSH command Integrated"));
  EXPECT_FALSE(ui.sshIntegrationButton->isEnabled());
  click(ui.showBackupsButton);
  EXPECT_EQ(services->calls.back(), "showBackups");
  EXPECT_FALSE(ui.fillSystemAppsAppleIDButton->isVisible());
  EXPECT_FALSE(ui.installSafariExtensionButton->isVisible());
  window->close();
}

// A failed automatic backup is told in the backup list (not by an alert each run) until one is written.
TEST_F(PreferencesWindowTest, TheBackupListTellsOfAFailedAutomaticBackup) {
  // Makes one automatic backup fail and the next one succeed at the same fixed time, looking at
  // the list after each.
  openVault(VTSyncChannel::local, {"Alpha"});
  VTUserDefaults::sharedDefaults()->setAutoBackup(true);
  auto manager = VTDataManager::sharedInstance();
  // A fixed time makes the archive's name predictable, which is what allows the obstacle to be put
  // in place before the backup starts.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  VTDataManager::setWallClockForTesting([now] { return now; });
  // A folder in the way of the archive's partial file: the zip cannot be created.
  const fs::path archive = manager->backupFileFullnameWithDate(now, "Regular");
  // The partial file is the archive's name with a dot in front and ".partial" behind, in the same
  // folder. The folder made there is not empty, so it cannot simply be replaced.
  const fs::path blocker = archive.parent_path() / ("." + archive.filename().string() + ".partial");
  fs::create_directories(blocker / "in-the-way");
  manager->backupIfNecessary();
  // The backup runs in the background; its outcome has to be known before the window is opened.
  manager->waitUntilBackupsIdle();
  // Taken after the failed run, to check that opening the list does not add an alert about it.
  const std::size_t alertsBefore = alerts->presented().size();

  VTMBackupWindowController::show(services);
  VTMBackupWindowController* window = VTMBackupWindowController::sharedInstance();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  pump();
  // Still used after the second show(), which works because that call brings back the same shared
  // window and refreshes it.
  QLabel* label = window->ui()->automaticBackupFailureLabel;
  EXPECT_TRUE(label->isVisible());
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("The last automatic backup could not be written: ")))
      << label->text().toStdString();
  EXPECT_EQ(alerts->presented().size(), alertsBefore);

  // The next run writes it: the list shows the backup and no failure.
  fs::remove_all(blocker);
  // The clock has not moved, and still a backup is due: the failed run must not count as one.
  manager->backupIfNecessary();
  manager->waitUntilBackupsIdle();
  VTMBackupWindowController::show(services);
  pump();
  EXPECT_FALSE(label->isVisible());
  EXPECT_EQ(window->ui()->tableView->model()->rowCount(), 1);
  // Back to the real clock, as the override is global.
  VTDataManager::setWallClockForTesting(nullptr);
  window->close();
}

// Goes through the list's actions on two archives, with row 1, the older one, as the selected
// backup. The rows and archives() have the same order, which the comparisons of paths rely on.
TEST_F(PreferencesWindowTest, TheBackupListOpensRestoresAndReveals) {
  openVault(VTSyncChannel::local, {"Alpha"});
  auto manager = VTDataManager::sharedInstance();
  int second = 0;
  VTDataManager::setWallClockForTesting([&second] {
    // Each reading of the clock is a minute later than the one before: 1800000000, then
    // 1800000060, and so on. The two archives thus get different times and a definite order.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000 + 60 * second++));
  });
  ASSERT_TRUE(manager->backupNowWithLabel("").ok());
  ASSERT_TRUE(manager->backupNowWithLabel("Manual").ok());
  // The clock function refers to the local counter, so it must be removed while that counter still
  // exists.
  VTDataManager::setWallClockForTesting(nullptr);
  VTMBackupWindowController::show(services);
  VTMBackupWindowController* window = VTMBackupWindowController::sharedInstance();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  pump();
  auto& ui = *window->ui();
  auto* model = ui.tableView->model();
  ASSERT_EQ(model->rowCount(), 2);
  // Newest first, "Regular" for no label, a size.
  EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("Manual"));
  EXPECT_EQ(model->index(1, 1).data().toString(), QStringLiteral("Regular"));
  EXPECT_FALSE(model->index(0, 2).data().toString().isEmpty());
  EXPECT_FALSE(ui.openButton->isEnabled());
  EXPECT_FALSE(ui.restoreButton->isEnabled());
  // Reveal without a selection: the folder; with one: the file.
  click(ui.revealButton);
  // With no row selected there is no file to point at, so the backup folder is revealed.
  EXPECT_EQ(services->revealed.back(), manager->backupDirectoryPath());
  ui.tableView->selectRow(1);
  EXPECT_TRUE(ui.openButton->isEnabled());
  click(ui.revealButton);
  EXPECT_EQ(services->revealed.back(), window->archives()[1].fullPath());
  // A double click opens the backup like the open button.
  pump();
  // The rectangle is valid only once the table is laid out, hence the pump before it; an empty one
  // would send the clicks to the wrong place.
  const QRect cell = ui.tableView->visualRect(model->index(1, 0));
  ASSERT_FALSE(cell.isEmpty());
  // A view accepts a double click on a cell that was pressed before, so a plain click goes first,
  // as with a real mouse. Exactly one backup may open from the pair.
  QTest::mouseClick(ui.tableView->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(ui.tableView->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_EQ(services->opened.size(), 1u);
  EXPECT_EQ(services->opened.back(), window->archives()[1].fullPath());
  // Restore, cancelled at the confirmation: no "BeforeRestore" backup.
  auto beforeRestore = [&] {
    int count = 0;
    for (const auto& archive : manager->allBackupArchives())
      if (archive.label() == std::optional<std::string>("BeforeRestore")) ++count;
    return count;
  };
  ui.tableView->selectRow(1);
  click(ui.restoreButton);
  ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Restore Data with Backup"));
  alerts->answer(1);
  EXPECT_EQ(beforeRestore(), 0);
  // Continued: the progress sheet, the "BeforeRestore" backup, then the relaunch.
  click(ui.restoreButton);
  ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
  alerts->answer(0);
  // The progress sheet appears as soon as the confirmation is answered. The alert awaited next can
  // then only be the final one, as the confirmation is no longer pending.
  ASSERT_TRUE(window->progressSheet());
  EXPECT_EQ(window->progressSheet()->title(), QStringLiteral("Restoring"));
  ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Restore Completed"));
  EXPECT_EQ(beforeRestore(), 1);
  alerts->answer(0);
  // The relaunch comes after the closing alert has been answered, and is the latest recorded call.
  EXPECT_EQ(services->calls.back(), "relaunch");
}

// Drives the diagnostics window, which needs no vault: the two switches, the restart question on
// closing, and the reset with both of its answers.
TEST_F(PreferencesWindowTest, TheDiagnosticsSwitchTheLogAndResetTheSetUp) {
  // Gives the reset something to clear; without it the last check would hold from the start.
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  VTMDiagnosticWindowController window(services);
  window.show();
  auto& ui = *window.ui();
  EXPECT_FALSE(ui.logButton->isChecked());
  EXPECT_TRUE(ui.crashReportButton->isChecked());
  click(ui.logButton);
  // The log switch is kept in the standard defaults and not in the group suite that the other
  // settings here use.
  EXPECT_TRUE(orv::UserDefaults::standard()->boolForKey("LogEnabled"));
  click(ui.crashReportButton);
  // The box and the setting are opposites: unchecking the box sets the flag that disables the
  // reporter.
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->disableCrashReporter());
  // Closing after a change asks for a restart.
  window.close();
  ASSERT_TRUE(pumpUntil([&] { return alerts->hasPending(); }));
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Please restart Orvalo for the changes to take effect"));
  alerts->answer(0);
  window.show();
  // "Cancel" changes nothing; "Reset" clears the set-up and quits, leaving the vault files.
  click(ui.resetButton);
  alerts->answer(1);
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->setupCompleted());
  click(ui.resetButton);
  alerts->answer(0);
  // The cleared flag is read through fresh objects, as at the next start.
  restartSettings();
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->setupCompleted());
  EXPECT_EQ(services->calls.back(), "terminate");
  // hide() sends no close event, so it does not bring up the restart question by itself. An alert
  // that is still open is answered, so that nothing waits for this window once it is destroyed at
  // the end of the body.
  window.hide();
  if (alerts->hasPending()) alerts->answer(0);
}
