// Screenshots of the vault window's item list on a fixture vault: All Items by title with its letter
// sections and a selected row, logins by website, identifications by type, a search, the empty Favorites
// placeholder and a search without results.
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

// Fills a vault with the fixture items and a few chosen logins, then takes one list controller
// through several categories, sort orders and searches, saving the same pane after each. Because
// the controller is reused, its state carries over from picture to picture, and showCategory
// resets what the next one needs. A login given an empty domain has its domains left unset, which
// is different from a list holding an empty string.
std::shared_ptr<VTItem> addLogin(VTStore& store, const std::string& title, const std::string& user,
                                 const std::string& domain) {
  auto login = std::make_shared<VTLoginItem>();
  login->setTitle(title);
  login->setUsername(user);
  login->setPassword(std::string("secret"));
  if (!domain.empty()) login->setDomains(std::vector<std::string>{domain});
  store.addItem(login);
  return login;
}

void shootList(shots::Shooter& s) {
  mw_test::FixtureVault vault;
  auto store = vault.store();
  mw_test::addItemsOfEveryKind(store);
  addLogin(*store, "Bank of Example", "ann", "bank.example");
  auto mail = addLogin(*store, "Mail", "ann@mail.example", "mail.example");
  addLogin(*store, "Forum", "", "forum.example");
  // A title that starts with a digit and no website, so both the letter sections and the sorting
  // by website have an item that does not fit the usual case.
  addLogin(*store, "3D Printer", "admin", "");
  auto passport = std::make_shared<VTIdentificationItem>();
  passport->setTitle("Passport");
  passport->setIdentificationType(std::string("Passport"));
  passport->setIdentificationNumber(std::string("P1234567"));
  store->addItem(passport);
  store->markItemFavorited(mail);
  orv::MainRunLoop::drain();

  VTMItemListController list(store, std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext())));
  QWidget* pane = list.listPane();
  pane->resize(340, 560);
  pane->show();
  (void)QTest::qWaitForWindowExposed(pane);
  // Keyboard focus on the table takes effect only in an active window. The result of the wait is
  // dropped, so the pictures are still taken where the window is never activated.
  pane->activateWindow();
  (void)QTest::qWaitForWindowActive(pane);

  // The search goes first, since text left from the previous picture would filter the next
  // category. Category and sort type are set before the reload, and the first row is selected only
  // once the rows are in place. The title label is filled by hand, as no sidebar is attached to do
  // it.
  auto showCategory = [&](VTMCategory category, const QString& title, VTMSortType sortType) {
    list.setSearchText(QString());
    list.setCategory(category);
    list.setEffectiveSortType(sortType);
    list.categoryTitleLabel()->setText(title);
    list.reloadSortMenuCheckState();
    list.configureNoDataView();
    list.reloadData();
    list.selectFirstItem();
  };

  showCategory(VTMCategory::allItems, "All Items", VTMSortType::title);
  // Replaces the helper's choice of the first row. The row number is looked up after the reload
  // because it depends on the category and the sort order.
  list.selectRow(list.rowOfItem(*mail));
  list.tableView()->setFocus();
  s.save(pane, "list-all-items");

  showCategory(VTMCategory::logins, "Logins", VTMSortType::firstDomain);
  s.save(pane, "list-logins-by-website");

  showCategory(VTMCategory::identifications, "Identifications", VTMSortType::identificationType);
  s.save(pane, "list-identifications-by-type");

  showCategory(VTMCategory::allItems, "All Items", VTMSortType::updatedAt);
  // Set after showCategory, which would clear it. The usernames of Bank of Example and Mail both
  // contain this text.
  list.setSearchText("ann");
  s.save(pane, "list-search");

  showCategory(VTMCategory::archived, "Archived", VTMSortType::title);
  s.save(pane, "list-archived-empty");

  showCategory(VTMCategory::secureNotes, "Secure Notes", VTMSortType::title);
  list.setSearchText("nothing like this");
  // The helper set up the placeholder while the search was still empty, so it is set up again now
  // that there is search text.
  list.configureNoDataView();
  s.save(pane, "list-no-search-result");
  pane->hide();
}

shots::Registration registration("list", shootList);

}  // namespace
