// The vault window's lock cover over a real vault opened by the vault manager: the open vault's lock covers
// the main window (not a backup window) and the master password typed into the cover opens it again on
// Favorites; a backup archive opens in a read-only window behind its own cover, refuses every change
// with the read-only alert, locks and closes on its own, and leaves no unzipped copy behind; a vault folder
// opens in place and stays; what cannot be opened gives no window.
//
// The password key is derived once; each typed password costs one more derivation (slow under the
// sanitizers), so only the two cover tests type one.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/TestSupport.h"
#include "kit/QNStorageHelper.h"
#include "kitui/QNAMainQueueBridge.h"
#include "mainwindow/MainWindowTestSupport.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/editors/VTItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include <QLabel>

#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/window/VTMItemStandaloneWindowController.h"
#include "manager/VTDataManager.h"
#include "manager/VTDataManagerApplication.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellRealServices.h"
#include "shell/ShellUiSupport.h"
#include "shell/VTMUnlockViewController.h"
#include "vault/VTBackup.h"
#include "vault/VTItemKinds.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;
using namespace mw_test;

namespace {

constexpr const char* kPassword = "correct horse battery";

// The password's key and salt, derived once for the program.
struct PasswordKey {
  orv::Bytes salt;
  orv::Bytes key;
};
const PasswordKey& passwordKey() {
  static const PasswordKey made = [] {
    PasswordKey k;
    k.salt = orv::Bytes(16, 7);
    auto derived = VTVaultFormat::derivePasswordKey(kPassword, k.salt);
    if (derived) k.key.assign(derived->begin(), derived->end());
    return k;
  }();
  return made;
}

std::shared_ptr<VTStore> storeAt(const std::string& path) {
  return VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
}

// A vault in the folder sealed with the password, holding three logins; left locked.
void makeVault(const std::string& path) {
  fs::create_directories(path);
  auto store = storeAt(path);
  ASSERT_TRUE(store->createNewDatabaseWithPasswordKey(passwordKey().key, passwordKey().salt,
                                                      orv::newUUIDString()));
  for (const char* title : {"Alpha", "Bravo", "Charlie"}) {
    auto login = makeLogin();
    login->setTitle(std::string(title));
    login->setUuid(std::nullopt);
    store->addItem(login);
  }
  store->lock();
}

using shell_ui_test::StorageApplication;

void restartSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

class MainWindowLockTest : public MainWindowTestBase {
 protected:
  void SetUp() override {
    bridge = std::make_unique<QNAMainQueueBridge>();
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    restartSettings();
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    VTDataManager::setApplication(std::make_shared<StorageApplication>(root.str() + "/storage"));
    MainWindowTestBase::SetUp();
    ASSERT_FALSE(passwordKey().key.empty());
  }
  void TearDown() override {
    context.reset();
    MainWindowTestBase::TearDown();
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setApplication(nullptr);
    VTUnlocker::resetSharedInstanceForTesting();
    VTKeychain::setKeychain(nullptr);
    restartSettings();
    bridge.reset();
  }

  // Types the password into the window's cover and waits for the content to come back.
  static bool unlockWithPassword(VTMainWindowController& window) {
    VTMUnlockViewController* cover = window.unlockerViewController();
    if (!cover) return false;
    cover->masterPasswordTextField()->setText(QString::fromLatin1(kPassword));
    QTest::keyClick(cover->masterPasswordTextField(), Qt::Key_Return);
    return waitFor([&] { return !window.isLocked() && !window.unlockerViewController(); });
  }

  // The open vault of three logins, unlocked by the vault manager with the key; the real vault manager and
  // unlock service behind the window's services (context) from here on.
  void openVault() {
    auto manager = VTDataManager::sharedInstance();
    makeVault(*manager->dbPathForChannel(VTSyncChannel::local));
    VTUserDefaults::sharedDefaults()->setSyncChannel(1);
    VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
    manager->setup();
    ASSERT_TRUE(manager->currentStore());
    ASSERT_TRUE(VTUnlocker::sharedInstance()->unlockMainStoreWithKey(passwordKey().key));
    drainEvents();
    context = std::make_shared<ShellContext>(*makeRealShellContext());
    context->manager = [manager] { return manager; };
    services() = *VTMDefaultMainWindowServices(context, nullptr, paneServices);
    services().async = [](std::function<void()> block) { QTimer::singleShot(0, qApp, std::move(block)); };
  }

  // The unlocked window shown, on Logins.
  static void showLogins(VTMainWindowController& window) {
    window.show();
    drainEvents();
    ASSERT_FALSE(window.isLocked());
    window.sidebarController()->changeCategory(VTMCategory::logins);
    drainEvents();
  }

  orv::test::TempDir root;
  std::unique_ptr<QNAMainQueueBridge> bridge;
  std::shared_ptr<ShellContext> context;
};

TEST_F(MainWindowLockTest, TheOpenVaultsLockCoversOnlyTheMainWindowAndTheUnlockKeepsTheSelection) {
  ASSERT_NO_FATAL_FAILURE(openVault());
  auto manager = VTDataManager::sharedInstance();
  auto store = manager->currentStore();

  // A backup window beside it, on an unlocked read-only copy.
  const std::string copy = root.str() + "/copy.orvalodb";
  fs::copy(*manager->dbPathForChannel(VTSyncChannel::local), copy, fs::copy_options::recursive);
  auto backupStore = storeAt(copy);
  ASSERT_TRUE(backupStore->loadDatabaseWithError());
  ASSERT_TRUE(backupStore->unlockWithMasterKey(passwordKey().key).ok());
  backupStore->setReadonly(true);
  VTMainWindowController backup(backupStore, windowServices, true);
  backup.show();

  VTMainWindowController window(store, windowServices);
  ASSERT_NO_FATAL_FAILURE(showLogins(window));
  const auto logins = store->loginItems();
  const auto bravo = *std::find_if(logins.begin(), logins.end(),
                                   [](const auto& item) { return item->title() == std::string("Bravo"); });
  window.selectItem(bravo);
  drainEvents();
  ASSERT_TRUE(window.itemDetailViewController());
  EXPECT_EQ(window.itemDetailViewController()->item(), bravo);

  // The lock command locks the open vault; its notification brings the cover over the main window only.
  window.lockStore();
  ASSERT_TRUE(waitFor([&] { return window.isLocked(); }, 10000));
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  VTMUnlockViewController* cover = window.unlockerViewController();
  ASSERT_TRUE(cover);
  EXPECT_TRUE(cover->isVisible());
  EXPECT_FALSE(window.splitView()->isVisible());
  EXPECT_FALSE(window.toolbarView()->isVisible());
  EXPECT_FALSE(cover->backupViewMode());
  EXPECT_FALSE(backup.isLocked());
  EXPECT_EQ(backupStore->state(), VTStoreStateUnlocked);
  // Under the cover a screen reader finds no row of the sidebar (its tags among them) shown.
  QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(window.sidebarController()->view());
  ASSERT_TRUE(tree);
  for (int i = 0; i < tree->childCount(); ++i)
    EXPECT_TRUE(tree->child(i)->state().invisible) << "the sidebar shows " << tree->child(i)->text(QAccessible::Name).toStdString();
  // Frames taken while locked are not remembered.
  const auto frameBefore = VTUserDefaults::sharedDefaults()->mainWindowFrame();
  window.move(window.pos() + QPoint(30, 20));
  drainEvents();
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->mainWindowFrame(), frameBefore);

  // The password unlocks, on Favorites (none here, so no pane). The window had been opened by a browser
  // extension's launch, so it closes by itself once the unlock ended.
  bool launchedByExtension = true;
  services().appLaunchedByExtension = [&] { return launchedByExtension; };
  services().clearAppLaunchedByExtension = [&] { launchedByExtension = false; };
  ASSERT_TRUE(unlockWithPassword(window));
  EXPECT_FALSE(launchedByExtension);
  EXPECT_FALSE(window.isVisible());
  window.show();
  drainEvents();
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  EXPECT_TRUE(window.splitView()->isVisible());
  EXPECT_EQ(window.category(), VTMCategory::favorites);
  EXPECT_GT(window.sidebarController()->view()->model()->rowCount(), 0);
  EXPECT_FALSE(window.itemDetailViewController());
  EXPECT_FALSE(window.listController()->selectedItem());
  EXPECT_GE(window.minimumWidth(), 160 + 220 + 440);
  backupStore->lock();
}

// The lock leaves no record alive in the windows: the list's rows, its order and search texts, the pane,
// the menu's login commands and a record's own window let go of every record the unlock had read, so the
// store's block of records is wiped. The unlock shows the list again on Favorites.
TEST_F(MainWindowLockTest, TheLockLeavesNoRecordHeldByTheWindows) {
  ASSERT_NO_FATAL_FAILURE(openVault());
  auto store = VTDataManager::sharedInstance()->currentStore();

  VTMainWindowController window(store, windowServices);
  ASSERT_NO_FATAL_FAILURE(showLogins(window));
  VTMItemListController* list = window.listController();
  // Every record as the store holds it, watched from here on.
  std::vector<std::pair<std::string, std::weak_ptr<VTItem>>> records;
  std::shared_ptr<VTItem> alpha, bravo;
  for (const auto& item : store->allItems()) {
    records.emplace_back(item->title().value_or(""), item);
    if (item->title() == std::string("Alpha")) alpha = item;
    if (item->title() == std::string("Bravo")) bravo = item;
  }
  ASSERT_EQ(records.size(), 3u);
  ASSERT_TRUE(alpha && bravo);
  // A search over every row (its texts laid side by side), Bravo in the pane and behind the menu's login
  // commands, Alpha in a window of its own.
  list->setSearchText(QStringLiteral("a"));
  ASSERT_TRUE(waitFor([&] { return !list->searchDeferred(); }, 10000));
  ASSERT_EQ(list->allItems().size(), 3u);
  window.selectItem(bravo);
  drainEvents();
  ASSERT_TRUE(window.itemDetailViewController());
  ASSERT_EQ(window.itemDetailViewController()->item(), bravo);
  EXPECT_TRUE(window.mainMenu()->validate(VTMMainMenu::Command::copyUsername));
  // The application's way to open it (its services outlive the call).
  const auto application = VTMDefaultMainWindowServices(context, nullptr, paneServices);
  application->openItemInNewWindow(alpha, store, false);
  drainEvents();
  QPointer<VTMItemStandaloneWindowController> alphaWindow;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* opened = qobject_cast<VTMItemStandaloneWindowController*>(widget); opened && opened->item() == alpha)
      alphaWindow = opened;
  ASSERT_TRUE(alphaWindow);
  ASSERT_TRUE(alphaWindow->isVisible());
  alpha.reset();
  bravo.reset();

  // The lock command (the vault manager's lock, its notification on the main thread).
  window.lockStore();
  ASSERT_TRUE(waitFor([&] { return window.isLocked(); }, 10000));
  drainEvents();
  const auto held = [&] {
    std::string titles;
    for (const auto& [title, record] : records)
      if (!record.expired()) titles += " " + title;
    return titles;
  };
  // The search texts' workers may still be ending; what went with deleteLater is deleted as the
  // application's loop would.
  waitFor([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return held().empty();
  }, 5000);
  EXPECT_EQ(held(), "") << "records held after the lock";
  EXPECT_TRUE(list->allItems().empty());
  EXPECT_TRUE(list->tableItems().empty());
  EXPECT_FALSE(window.itemDetailViewController() && window.itemDetailViewController()->item());
  EXPECT_FALSE(alphaWindow) << "the record's own window stays open over the locked vault";

  // The unlock shows the list again, on Favorites as always; Logins lists the records the unlock read.
  ASSERT_TRUE(unlockWithPassword(window));
  drainEvents();
  EXPECT_EQ(window.category(), VTMCategory::favorites);
  window.sidebarController()->changeCategory(VTMCategory::logins);
  drainEvents();
  EXPECT_EQ(list->allItems().size(), 3u);
  EXPECT_EQ(std::count_if(list->tableItems().begin(), list->tableItems().end(),
                          [](const VTMItemListRow& row) { return row.isItem(); }),
            3);
}

// The idle lock over an editor with unsaved changes keeps the editor (and its record) under the cover, as
// it always did, for the unlock to ask about; the list lets go of its records all the same.
TEST_F(MainWindowLockTest, TheIdleLockKeepsAnEditorWithUnsavedChanges) {
  VTMRegisterItemEditors();
  ASSERT_NO_FATAL_FAILURE(openVault());
  paneServices->securityPolicy = [](std::int32_t) -> std::optional<VTItemSecurityPolicy> {
    return VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
  };
  auto store = VTDataManager::sharedInstance()->currentStore();
  VTMainWindowController window(store, windowServices);
  ASSERT_NO_FATAL_FAILURE(showLogins(window));
  window.listController()->selectFirstItem();
  drainEvents();
  VTItemDetailViewController* pane = window.itemDetailViewController();
  ASSERT_TRUE(pane && pane->item());
  pane->editItem();
  drainEvents();
  auto* editor = dynamic_cast<VTItemDetailEditViewController*>(pane->editViewController());
  ASSERT_TRUE(editor);
  editor->titleField()->clear();
  QTest::keyClicks(editor->titleField(), QStringLiteral("Renamed"));
  ASSERT_TRUE(pane->isContentChanged());

  VTUnlocker::sharedInstance()->softLockStore();
  ASSERT_TRUE(waitFor([&] { return window.isLocked(); }, 10000));
  drainEvents();
  EXPECT_TRUE(alerts->presented().empty()) << "the lock asked about the changes under the cover";
  EXPECT_EQ(window.itemDetailViewController(), pane);
  EXPECT_TRUE(pane->isContentChanged());
  EXPECT_EQ(editor->titleField()->text(), QStringLiteral("Renamed"));
  EXPECT_TRUE(window.listController()->allItems().empty());
  EXPECT_TRUE(window.listController()->tableItems().empty());
}

// A backup is unpacked off the main thread: the main loop keeps turning while a large one unpacks, and a zip
// bomb (1 GiB in one entry of a 1 MiB archive) is refused with nothing written.
TEST_F(MainWindowLockTest, ABackupUnpacksWithoutBlockingTheMainThread) {
  const std::string vaultPath = root.str() + "/large.orvalodb";
  makeVault(vaultPath);
  fs::create_directories(vaultPath + "/Attachments");
  ASSERT_TRUE(orv::writeFileAtomically(vaultPath + "/Attachments/LARGE", orv::Bytes(std::size_t{96} << 20, 0x5a)));
  const std::string archive = root.str() + "/Large.orvalobackup";
  ASSERT_TRUE(VTBackup::zipFolder(vaultPath, archive).ok());

  int turns = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    ++turns;
  });
  ticker.start(0);
  last = std::chrono::steady_clock::now();
  const auto started = last;
  std::unique_ptr<VTMainWindowController> window(VTMainWindowController::initWithOvbackup(archive, windowServices));
  const auto finished = std::chrono::steady_clock::now();
  const auto took = finished - started;
  longest = std::max(longest, finished - last);
  ticker.stop();
  ASSERT_TRUE(window);
  EXPECT_EQ(fs::file_size(*window->unzippedBackupPath() + "/Attachments/LARGE"), std::size_t{96} << 20);
  EXPECT_GT(turns, 0) << "the main loop stood still while the backup unpacked";
  std::printf("unpacking took %lld ms; the main loop's longest pause %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  window.reset();

  const std::string bomb = root.str() + "/Bomb.orvalobackup";
  int status = -1;
  orv::test::runCommand("python3 -c " +
                            orv::test::shellQuote("import sys, zipfile\n"
                                                  "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9)\n"
                                                  "with z.open('Trunk', 'w', force_zip64=False) as f:\n"
                                                  "  chunk = bytes(1 << 20)\n"
                                                  "  for _ in range(1024): f.write(chunk)\n"
                                                  "z.close()\n") +
                            " " + orv::test::shellQuote(bomb),
                        &status);
  ASSERT_EQ(status, 0);
  // The temporary folder is this test's own while the bomb is opened: other programs' files come and go in
  // the shared one.
  const std::string temporary = root.str() + "/tmp";
  fs::create_directories(temporary);
  const char* shared = std::getenv("TMPDIR");
  const std::string sharedTemporary = shared ? shared : "";
  setenv("TMPDIR", temporary.c_str(), 1);
  ASSERT_EQ(QNStorageHelper::temporaryDirectoryPath(), temporary);
  EXPECT_EQ(VTMainWindowController::initWithOvbackup(bomb, windowServices), nullptr);
  EXPECT_TRUE(fs::is_empty(temporary)) << "the refused archive left files behind";
  if (shared) {
    setenv("TMPDIR", sharedTemporary.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(MainWindowLockTest, ABackupOpensReadOnlyAndLeavesNothingBehind) {
  const std::string vaultPath = root.str() + "/source.orvalodb";
  makeVault(vaultPath);
  const std::string archive = root.str() + "/Orvalo Backup.ORVALOBACKUP";  // the extension in any case
  ASSERT_TRUE(VTBackup::zipFolder(vaultPath, archive).ok());

  VTMainWindowController* opened = VTMainWindowController::initWithOvbackup(archive, windowServices);
  ASSERT_TRUE(opened);
  std::unique_ptr<VTMainWindowController> window(opened);
  ASSERT_TRUE(window->unzippedBackupPath());
  const std::string unzipped = *window->unzippedBackupPath();
  EXPECT_TRUE(fs::exists(unzipped + "/Index"));
  EXPECT_TRUE(window->backupViewMode());
  EXPECT_TRUE(window->store()->readonly());
  window->show();
  drainEvents();
  ASSERT_TRUE(window->isLocked());
  EXPECT_TRUE(window->unlockerViewController()->backupViewMode());

  ASSERT_TRUE(unlockWithPassword(*window));
  // No check runs in a backup window, and its frame is not remembered.
  EXPECT_TRUE(alerts->presented().empty());
  EXPECT_TRUE(sheets->sheets().empty());
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->mainWindowFrame());
  window->sidebarController()->changeCategory(VTMCategory::logins);
  drainEvents();
  VTMItemListController* list = window->listController();
  ASSERT_EQ(list->allItems().size(), 3u);

  // Every change is refused with the read-only alert: "+", the context menu, the pane's actions.
  const auto refused = [&](const char* what, const std::function<void()>& attempt) {
    SCOPED_TRACE(what);
    resetPresenters();
    attempt();
    drainEvents();
    ASSERT_EQ(alerts->presented().size(), 1u);
    EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("The vault is in read-only mode."));
    EXPECT_EQ(alerts->presented()[0].informativeText,
              QStringLiteral("Please export the item and import it to the main vault."));
  };
  refused("plus", [&] { QTest::mouseClick(window->addButton(), Qt::LeftButton); });
  EXPECT_FALSE(window->addNewMenu()->isVisible());
  EXPECT_FALSE(window->itemDetailViewController() && !window->itemDetailViewController()->item());
  list->selectFirstItem();
  drainEvents();
  const int row = list->selectedRow();
  auto item = list->selectedItem();
  ASSERT_TRUE(item);
  refused("archive from the context menu", [&] {
    ASSERT_TRUE(window->itemContextMenu()->tableViewMenuForRow(row));
    window->itemContextMenu()->actionNamed(QStringLiteral("archive"))->trigger();
  });
  refused("favourite from the pane", [&] { window->itemDetailViewController()->toggleFavorited(); });
  refused("new item", [&] { window->addNew(VTMNewItemTag::password); });
  refused("generator", [&] { window->generatePassword(); });
  EXPECT_FALSE(window->passwordGeneratorModal());
  EXPECT_FALSE(window->store()->itemWithUUID(*item->uuid())->archived());
  EXPECT_EQ(window->store()->itemWithUUID(*item->uuid())->favIdx(), 0);

  // Lock locks only this store and closes the window; releasing it removes the unzipped copy only.
  window->lockStore();
  drainEvents();
  EXPECT_EQ(window->store()->state(), VTStoreStateLocked);
  EXPECT_FALSE(window->isVisible());
  window.reset();
  EXPECT_FALSE(fs::exists(unzipped));
  EXPECT_TRUE(fs::exists(archive));

  // A vault folder opens in place and stays when its window goes.
  std::unique_ptr<VTMainWindowController> inPlace(VTMainWindowController::initWithOvbackup(vaultPath, windowServices));
  ASSERT_TRUE(inPlace);
  EXPECT_FALSE(inPlace->unzippedBackupPath());
  EXPECT_TRUE(inPlace->backupViewMode());
  inPlace.reset();
  EXPECT_TRUE(fs::exists(vaultPath + "/Index"));
}

TEST_F(MainWindowLockTest, WhatCannotBeOpenedGivesNoWindow) {
  // A temporary folder of this test's own, so that what other tests running beside it put in the shared one
  // does not count.
  const std::string privateTemporary = root.str() + "/temporary";
  fs::create_directories(privateTemporary);
  const char* previous = std::getenv("TMPDIR");
  const std::string previousTemporary = previous ? previous : "";
  ::setenv("TMPDIR", privateTemporary.c_str(), 1);
  struct RestoreTemporary {
    std::string value;
    bool wasSet;
    ~RestoreTemporary() { wasSet ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{previousTemporary, previous != nullptr};
  const std::string garbage = root.str() + "/broken.orvalobackup";
  std::ofstream(garbage) << "not a zip archive";
  const std::string other = root.str() + "/vault.zip";
  std::ofstream(other) << "x";
  const std::string empty = root.str() + "/empty.orvalodb";
  fs::create_directories(empty);
  struct Case {
    std::string path;
    bool alert;
  };
  for (const Case& c : {Case{garbage, false}, Case{other, false}, Case{empty, true}}) {
    SCOPED_TRACE(c.path);
    resetPresenters();
    const std::string temporary = QNStorageHelper::temporaryDirectoryPath();
    ASSERT_EQ(temporary, privateTemporary);
    const auto before = fs::exists(temporary) ? std::distance(fs::directory_iterator(temporary), {}) : 0;
    EXPECT_EQ(VTMainWindowController::initWithOvbackup(c.path, windowServices), nullptr);
    drainEvents();
    EXPECT_EQ(alerts->presented().size(), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_FALSE(alerts->presented()[0].messageText.isEmpty());
    }
    const auto after = fs::exists(temporary) ? std::distance(fs::directory_iterator(temporary), {}) : 0;
    EXPECT_EQ(after, before);  // a failed unzip leaves no folder behind
  }
}

}  // namespace
