// Screenshots of the vault window on a fixture vault with one item of every kind: each category with its
// first item shown, a search, a new login being added, the "+" menu, the password generator, the locked
// window, and a backup window.
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/list/VTMItemListController.h"
#include <QLabel>

#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/window/VTMSearchField.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

// Starts from the default services and replaces the hooks that would let the surroundings change a
// picture: no repair is reported, showing another window controller does nothing, and the
// extension and SSH questions get fixed answers. The currentStore lambda holds its own shared_ptr,
// so the store lives at least as long as these services.
std::shared_ptr<VTMMainWindowServices> quietServices(const std::shared_ptr<VTStore>& store) {
  auto services = VTMDefaultMainWindowServices(makeRealShellContext(), nullptr, VTMWindowLayerPaneServices(makeRealShellContext()));
  VTMMainWindowServices& s = *services;
  s.currentStore = [store] { return store; };
  s.dbNeedRepair = [] { return false; };
  s.showWindowController = [](QWidget*) {};
  s.appLaunchedByExtension = [] { return false; };
  s.isSSHIntegrationCompleted = [] { return true; };
  auto defaults = VTUserDefaults::sharedDefaults();
  // These go to the shared defaults object rather than into the services, so they must be set
  // before a window is built.
  defaults->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
  defaults->setSyncChannel(1);
  defaults->setMainWindowFrame(std::nullopt);
  return services;
}

// The wait's result is dropped on purpose: a window that is not exposed in time is still
// photographed instead of ending the run.
void settle(QWidget* window) {
  (void)QTest::qWaitForWindowExposed(window);
  shots::settle();
}

// One window is carried through the states in sequence, so each step has to leave it ready for the
// next: the search is emptied, the menu hidden and the sheet closed before going on.
void shootWindow(shots::Shooter& s) {
  VTMInstallWindowLayer();
  mw_test::FixtureVault vault;
  auto store = vault.store();
  auto items = mw_test::addItemsOfEveryKind(store);
  // Gives the favorites category rows to list, so selectFirstItem has something to pick there.
  store->markItemFavorited(items.login);
  store->markItemFavorited(items.bankCard);
  auto services = quietServices(store);

  auto window = std::make_unique<VTMainWindowController>(store, services);
  window->setGeometry(80, 60, 1100, 680);
  window->show();
  settle(window.get());

  // Each number is cast straight to VTMCategory, so it must match that enum's value; the text ends
  // the picture's name, so {8, "all-items"} is saved as "window-all-items".
  const std::vector<std::pair<int, const char*>> categories{
      {1, "favorites"},   {8, "all-items"},  {2, "logins"},        {3, "credit-cards"},   {4, "identifications"},
      {5, "secure-notes"}, {6, "passwords"}, {13, "software-licenses"}, {14, "bank-accounts"}, {15, "servers"},
  };
  for (const auto& [category, name] : categories) {
    window->sidebarController()->changeCategory(static_cast<VTMCategory>(category));
    window->listController()->selectFirstItem();
    s.save(window.get(), QStringLiteral("window-%1").arg(QString::fromLatin1(name)));
  }

  // A search over all items.
  window->sidebarController()->changeCategory(VTMCategory::allItems);
  window->searchField()->setFocus();
  QTest::keyClicks(window->searchField(), QStringLiteral("ex"));
  // The list may put a search off, so the picture waits until its rows answer the typed "ex".
  shots::waitFor([&] { return !window->listController()->searchDeferred(); });
  s.save(window.get(), QStringLiteral("window-search"));
  window->searchField()->clear();
  window->listController()->searchFieldDidChange(QString());

  // The "+" menu and a new login.
  window->addButtonClick();
  (void)QTest::qWaitForWindowExposed(window->addNewMenu());
  s.save(window->addNewMenu(), QStringLiteral("window-add-menu"));
  window->addNewMenu()->hide();
  window->addNew(VTMNewItemTag::login);
  s.save(window.get(), QStringLiteral("window-adding-login"));
  window->switchSelectItemToIndex(-1, true);

  // At the default size (1000 x 600), a new card's editor: the window makes room for every field and "Done".
  window->setGeometry(80, 60, 1000, 600);
  // A resize can arrive late, and the editor should be laid out at 1000 x 600, not at the earlier
  // 1100 x 680.
  shots::waitFor([&] { return window->size() == QSize(1000, 600); });
  window->addNew(VTMNewItemTag::bankCard);
  s.save(window.get(), QStringLiteral("window-adding-card-default-size"));
  window->switchSelectItemToIndex(-1, true);
  window->setGeometry(80, 60, 1100, 680);
  shots::waitFor([&] { return window->size() == QSize(1100, 680); });

  // The password generator.
  window->generatePassword();
  shots::waitFor([&] {
    const auto& sheet = window->passwordGeneratorModal();
    return sheet && sheet->contentView() && sheet->contentView()->window()->isVisible();
  });
  // The wait above may end without a sheet, so the pointers are tested again.
  if (const auto& sheet = window->passwordGeneratorModal(); sheet && sheet->contentView()) {
    (void)QTest::qWaitForWindowExposed(sheet->contentView()->window());
    s.save(sheet->contentView()->window(), QStringLiteral("window-generator"));
    sheet->actionButtonPressed(1);
  }
  shots::waitFor([] { return shots::openSheet() == nullptr; });

  // Locked.
  vault.lock();
  window->showUnlockViewAnimated(false);
  shots::waitFor([&] { return !shots::animating(window.get()); });
  s.save(window.get(), QStringLiteral("window-locked"));
  // The window goes before the vault is unlocked, so no live window sees that change.
  window.reset();
  vault.unlock();

  // A backup window on a read-only second store of the vault.
  auto backupStore = vault.openSecondStore();
  if (backupStore) {
    backupStore->setReadonly(true);
    // The services are reused, so their currentStore still answers with the main store, not
    // backupStore.
    VTMainWindowController backup(backupStore, services, true);
    backup.show();
    settle(&backup);
    backup.sidebarController()->changeCategory(VTMCategory::allItems);
    backup.listController()->selectFirstItem();
    s.save(&backup, QStringLiteral("window-backup"));
    // Runs while the backup window still exists; it is destroyed at the closing brace.
    backupStore->lock();
  }
  shots::settle();
}

// Constructed during static initialization, which makes shootWindow known under the name "window"
// without a direct call.
shots::Registration registration("window", shootWindow);

}  // namespace
