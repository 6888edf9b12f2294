#pragma once
// What the vault-window tests share: scripted alerts and sheets, the window's services (handed to each window
// the test makes, as the application's installer does) replaced by recorders (the open vault is the test's
// store, asynchronous blocks run on the Qt loop), settings that keep the checks after an unlock quiet, and a
// wait on the Qt loop and the main queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/QtTestSupport.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellRealServices.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace mw_test {

// Runs the Qt loop and the main queue until nothing is left (a few rounds).
inline void drainEvents() { orv::test::qt::drain(); }

// Runs the Qt loop and the main queue until the condition holds; false after the bound (five minutes: an
// unlock derives its key, slow under the sanitizers).
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 300000) {
  return orv::test::qt::waitFor(condition, milliseconds);
}

class MainWindowTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    resetPresenters();
    paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
    // The application's context but no delegate: every entry that needs the vault manager, the unlock service
    // or a delegate is replaced below.
    windowServices = VTMDefaultMainWindowServices(paneServices->context, nullptr, paneServices);
    VTMMainWindowServices& s = services();
    s.currentStore = [this] { return currentStore; };
    s.dbNeedRepair = [] { return false; };
    s.repair = [](std::function<void(std::optional<orv::Error>)> done) { done(std::nullopt); };
    s.verifyMasterPassword = [](orv::SecretString, std::function<void(bool)> completion) { completion(false); };
    s.askMasterPassword = [](QWidget*, std::function<void(bool)> completion) { completion(false); };
    s.lockMainStore = [this] { ++mainStoreLocks; };
    s.showPreferences = [this](const std::string& tab) { preferenceTabs.push_back(tab); };
    s.syncChannelAvailable = [this](VTSyncChannel channel) { return channel != VTSyncChannel::cloudKit || cloudKitSyncs; };
    s.changeSyncChannelTo = [this](VTSyncChannel channel) { syncChannelMoves.push_back(channel); };
    s.showWindowController = [this](QWidget* window) { shownWindows.push_back(window); };
    s.previousBrowserURL = []() -> std::optional<std::string> { return std::nullopt; };
    s.rememberGeneratedPassword = [this](const std::shared_ptr<VTItem>& item) { generated.push_back(item); };
    s.appLaunchedByExtension = [] { return false; };
    s.clearAppLaunchedByExtension = [] {};
    s.isSSHIntegrationCompleted = [] { return true; };
    s.performSSHIntegration = [] { return true; };
    s.openItemInNewWindow = [this](const std::shared_ptr<VTItem>& item, const std::shared_ptr<VTStore>&, bool backup) {
      openedItems.push_back(item);
      openedInBackupMode.push_back(backup);
    };
    // Quiet checks after an unlock: the reminder was answered today, no iCloud Drive channel, no frame.
    auto defaults = VTUserDefaults::sharedDefaults();
    defaults->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
    defaults->setDisableMasterPasswordReminder(false);
    defaults->setSyncChannel(1);
    defaults->setMainWindowFrame(std::nullopt);
  }

  void TearDown() override {
    drainEvents();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
  }

  void resetPresenters() {
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
  }

  VTMMainWindowServices& services() { return *windowServices; }
  // A vault window on the store with the test's services.
  std::unique_ptr<VTMainWindowController> makeWindow(std::shared_ptr<VTStore> store) {
    return std::make_unique<VTMainWindowController>(std::move(store), windowServices);
  }
  // Fills the fixture vault with an item of every kind, the login a favourite, and makes it the open vault.
  FixtureItems openFixtureVault(FixtureVault& vault) {
    FixtureItems made = addItemsOfEveryKind(vault.store());
    vault.store()->markItemFavorited(made.login);
    drainEvents();
    useCurrentStore(vault.store());
    return made;
  }
  void useCurrentStore(std::shared_ptr<VTStore> store) { currentStore = std::move(store); }

  std::shared_ptr<VTMPaneServices> paneServices;
  std::shared_ptr<VTMMainWindowServices> windowServices;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
  std::shared_ptr<VTStore> currentStore;
  int mainStoreLocks = 0;
  std::vector<std::string> preferenceTabs;
  std::vector<VTSyncChannel> syncChannelMoves;
  bool cloudKitSyncs = true;  // this computer has the CloudKit channel's syncer
  std::vector<QWidget*> shownWindows;
  std::vector<std::shared_ptr<VTItem>> generated;
  std::vector<std::shared_ptr<VTItem>> openedItems;
  std::vector<bool> openedInBackupMode;
};

}  // namespace mw_test
