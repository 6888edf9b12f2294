// Screenshots of the preferences window (every tab, the change-password sheet, the progress sheet), the
// backup list and the diagnostics window, over a real vault manager on a private folder with backups, and
// the wizard's sync page offering the folders, light and dark.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellRealServices.h"
#include "shell/ShellUiSupport.h"
#include "shell/backup/VTMBackupWindowController.h"
#include "shell/diagnostics/VTMDiagnosticWindowController.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "ui/ShotSupport.h"
#include "ui_VTMPreferencesWindowController.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace {

using shots::closeSheets;
using shots::openSheet;
using shots::shootSheet;

namespace fs = std::filesystem;

// The desktop as a fresh session has it: no accessibility bus, a notification server; windows shown plain.
class ShotServices : public VTMPreferencesServices {
 public:
  // The overrides below give fixed answers to questions that otherwise depend on the computer, so
  // the pictures do not vary with it.
  ShotServices() : VTMPreferencesServices(nullptr, makeRealShellContext()) {}
  bool accessibilityEnabled() override { return false; }
  bool notificationServerPresent() override { return true; }
  bool isSSHIntegrationCompleted() override { return false; }
  void showWindowController(QWidget* window) override { window->show(); }
  // Completes with success before returning, so an action that asks for the password first goes
  // straight on without a prompt.
  void verifyMasterPassword(QWidget*, std::function<void(bool)> completion) override { completion(true); }
  bool biometricsAuthenticationAvailable() override { return false; }
  bool watchAuthenticationAvailable() override { return false; }
};

// The wizard on a computer with no cloud folder chosen yet.
class NoCloudWizardServices : public VTMWizardServices {
 public:
  NoCloudWizardServices() : VTMWizardServices(nullptr, makeRealShellContext()) {}
  // Null for every channel, in line with the availability answers below.
  std::shared_ptr<QNCloudSyncerBase> syncerForChannel(VTSyncChannel) override { return nullptr; }
  bool cloudKitAvailable() override { return false; }
  bool iCloudAvailable() override { return false; }
  bool dropboxAvailable() override { return false; }
  bool biometricsAuthenticationAvailable() override { return false; }
  bool watchAuthenticationAvailable() override { return false; }
  bool setupCompleted() override { return true; }
  // Does nothing, so the wizard cannot end the screenshot run through this call.
  void terminate() override {}
};

// Prepares a real vault on disk, lets the shared manager and unlocker open it, makes three backups
// and then shows one window after another over that state. It runs twice in one process, light and
// dark, so the shared objects are reset both at the start and at the end. The order of the setup
// matters: storage location, vault files, saved settings, manager setup, unlock, backups, windows.
static shots::Registration registration("preferences", [](shots::Shooter& s) {
  // Static, so the folder outlives both passes; the counter gives each its own root, pass-1 and
  // then pass-2, and the second never meets the vault or backups of the first.
  static QTemporaryDir folder;
  static int pass = 0;
  const std::string root = (folder.path() + "/pass-" + QString::number(++pass)).toStdString();
  QNAMainQueueBridge bridge;
  QNAPresenters::setSheetPresenter(std::make_shared<QNARealSheetPresenter>());
  // Keeps the run away from the keychain of the user's session and starts each pass with an empty
  // one.
  VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  VTDataManager::resetSharedInstanceForTesting();
  VTUnlocker::resetSharedInstanceForTesting();
  VTSensitiveSettings::resetSharedSettingsForTesting();
  // Set after the reset and before the manager is first asked for, since the vault path is
  // requested from it right away.
  VTDataManager::setApplication(std::make_shared<shell_ui_test::StorageApplication>(root + "/storage"));
  auto services = std::make_shared<ShotServices>();

  // A vault with a few records and three backups, unlocked by the vault manager.
  auto manager = VTDataManager::sharedInstance();
  // Dereferenced without a check, so the local channel must have a path here.
  const std::string path = *manager->dbPathForChannel(VTSyncChannel::local);
  fs::create_directories(path);
  vault_test::TestKey key;
  {
    // The block ends the life of this store handle, saved and locked, before the manager opens the
    // same path.
    auto store = vault_test::createVault(path, key);
    for (const char* title : {"Mail", "Bank", "Router"}) store->addItem(vault_test::makeLogin(title));
    store->saveTrunk();
    store->lock();
  }
  // The channel and the completed flag are stored before setup, so they are in place when the
  // manager starts.
  VTSyncChannelSaveToDefaults(VTSyncChannel::local);
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  manager->setup();
  // The same key the vault was created with.
  VTUnlocker::sharedInstance()->unlockMainStoreWithKey(key.key);
  VTSensitiveSettings::sharedSettings()->initSecurityPolicyIfNeeded(false).value();
  VTSensitiveSettings::sharedSettings()->setAutoLockMinutes(15).value();
  VTUserDefaults::sharedDefaults()->setAutoSaveExpectionDomainList(
      orv::Value(orv::Array{orv::Value("bank.example.com"), orv::Value("*.intranet.example.org")}));
  VTUserDefaults::sharedDefaults()->setAppAutoFillExpectionList(orv::Value(orv::Array{orv::Value("/usr/bin/xterm")}));
  int minute = 0;
  // Each reading moves the clock on by one hour, despite the counter's name: 1797000000, then
  // 1797003600, then 1797007200 seconds. The backups thus get distinct times that repeat from run
  // to run, without waiting between them.
  VTDataManager::setWallClockForTesting([&minute] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797000000 + 3600 * minute++));
  });
  (void)manager->backupNowWithLabel("");
  (void)manager->backupNowWithLabel("BeforeChangeSync");
  (void)manager->backupNowWithLabel("");
  // The clock function refers to the local counter, so it must be removed before this function
  // returns.
  VTDataManager::setWallClockForTesting(nullptr);

  {
    VTMPreferencesWindowController window(services);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    // The button becomes enabled some time after the window is shown; a picture taken earlier
    // would show it greyed out.
    shell_ui_test::waitFor([&] { return window.ui()->launchAtLoginButton->isEnabled(); });
    // The name selects the tab and also ends the file name, so "sync" gives preferences-sync.
    for (const char* tab : {"general", "security", "sync", "browsers", "accessibility"}) {
      window.switchTo(tab);
      s.save(&window, QStringLiteral("preferences-%1").arg(QString::fromLatin1(tab)));
    }
    // The loop ended on the accessibility tab, so the sheet would otherwise open over that one.
    window.switchTo("security");
    window.changeMasterPassword();
    shootSheet(s, "preferences-change-password");
    // The sheet goes before the window it belongs to.
    closeSheets();
    window.close();
  }
  {
    VTMBackupWindowController::show(services);
    VTMBackupWindowController* backups = VTMBackupWindowController::sharedInstance();
    backups->resize(600, 360);
    (void)QTest::qWaitForWindowExposed(backups);
    // The second row; with three backups there is one above and one below the selection.
    backups->findChild<QTableView*>(QStringLiteral("tableView"))->selectRow(1);
    s.save(backups, "backups");
    backups->close();
    // The window is a shared instance, so without this the dark pass could meet the one made with
    // the services of the light pass.
    VTMBackupWindowController::resetSharedInstanceForTesting();
  }
  {
    VTMDiagnosticWindowController diagnostics(services);
    diagnostics.show();
    (void)QTest::qWaitForWindowExposed(&diagnostics);
    s.save(&diagnostics, "diagnostics");
    diagnostics.hide();
  }
  {
    VTMWizardWindowController wizard(std::make_shared<NoCloudWizardServices>());
    wizard.show();
    (void)QTest::qWaitForWindowExposed(&wizard);
    // Moves on from the introduction, where the wizard opens, to the page being photographed.
    wizard.introContinue();
    s.save(&wizard, "wizard-sync-folders");
  }
  // The vault is locked and pending backup work has finished before the manager is reset, so
  // nothing is still using it at that point.
  if (auto store = manager->currentStore()) store->lock();
  manager->waitUntilBackupsIdle();
  VTDataManager::resetSharedInstanceForTesting();
  VTUnlocker::resetSharedInstanceForTesting();
  VTSensitiveSettings::resetSharedSettingsForTesting();
  // Removes the presenter set at the start, so the shots registered after this one do not inherit
  // it.
  QNAPresenters::setSheetPresenter(nullptr);
});

}  // namespace
