// The item list of the vault window on fixture vaults: the items of each category, the search by several
// keywords, every sort order with its sections, the footer's count texts, the placeholder, the sort menu and
// its stored choice, the all-fields search behind verification, the updates on store notifications (also
// when a second store on the same vault folder made the change) and the selection kept across them; the
// model under QAbstractItemModelTester throughout, its updates row by row, and the rows of a search typed
// and deleted key by key equal to those of a list that computes them afresh, also for a text typed into a
// long list while its search texts are still being prepared.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <algorithm>
#include <random>
#include <tuple>
#include <functional>
#include <cctype>

#include <QAccessible>
#include <QAction>
#include <QDrag>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include "common/QtTestSupport.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMItemListOrder.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ShellRealServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

using ItemPtr = std::shared_ptr<VTItem>;

ItemPtr login(const std::string& title, const std::string& user = "", const std::string& domain = "",
              std::int64_t updatedAt = 0, std::int64_t createdAt = 0) {
  auto item = std::make_shared<VTLoginItem>();
  item->setTitle(title);
  if (!user.empty()) item->setUsername(user);
  item->setPassword(std::string("pw"));
  if (!domain.empty()) item->setDomains(std::vector<std::string>{domain});
  item->setUpdatedAt(updatedAt);
  item->setCreatedAt(createdAt);
  return item;
}

ItemPtr identification(const std::string& title, const std::optional<std::string>& type) {
  auto item = std::make_shared<VTIdentificationItem>();
  item->setTitle(title);
  item->setIdentificationType(type);
  return item;
}

class ItemListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
    auto& services = *paneServices;
    services.securityPolicy = [this](std::int32_t level) -> std::optional<VTItemSecurityPolicy> {
      if (level == 1) return VTItemSecurityPolicy(false, levelOneMethod, false);
      return VTItemSecurityPolicy(true, VTVerificationMethod::none, true);
    };
    services.verify = [this](VTVerificationMethod method, std::function<void(bool)> completion, QWidget*) {
      verifications.push_back(method);
      completion(verificationAnswer);
    };
    recent = std::make_shared<VTRecentlyUsedManager>(
        orv::UserDefaults::withFile(std::string(std::getenv("HOME")) + "/recent-list.plist"));
    list = std::make_unique<VTMItemListController>(vault.store(), paneServices, nullptr, recent);
    // What the window does for the list: the category changes it asks for, and its verification.
    QObject::connect(list.get(), &VTMItemListController::changeCategoryRequested, list.get(),
                     [this](VTMCategory category) {
                       list->setCategory(category);
                       list->reloadSortMenuCheckState();
                       list->reloadData();
                     });
    QObject::connect(list.get(), &VTMItemListController::verificationRequested, list.get(),
                     [this](VTVerificationMethod method, std::function<void(bool)> completion) {
                       VTMVerify(paneServices->verify, method, nullptr, std::move(completion));
                     });
    list->listPane()->resize(320, 600);
    tester = std::make_unique<QAbstractItemModelTester>(list->model(),
                                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
  }
  void TearDown() override {
    tester.reset();
    list.reset();
    orv::MainRunLoop::drain();
  }

  ItemPtr add(const ItemPtr& item) {
    vault.store()->addItem(item);
    return item;
  }
  // The pane shown at the height, the list of Logins by title with the focus.
  VTMMainItemTableView* showFocusedLogins(int height) {
    list->listPane()->resize(320, height);
    list->listPane()->show();
    show(VTMCategory::logins);
    list->tableView()->setFocus();
    return list->tableView();
  }
  // Sixty logins, "Item 100" to "Item 159", in the focused list 300 high, "Item 140" selected and the list
  // scrolled halfway.
  VTMMainItemTableView* showSixtyLoginsScrolled() {
    for (int i = 0; i < 60; ++i) add(login("Item " + std::to_string(100 + i)));
    orv::MainRunLoop::drain();
    auto* table = showFocusedLogins(300);
    list->selectRow(rowOf("Item 140"));
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() / 2);
    return table;
  }
  void show(VTMCategory category, VTMSortType sortType = VTMSortType::title) {
    list->setCategory(category);
    list->setEffectiveSortType(sortType);
    list->reloadSortMenuCheckState();
    list->configureNoDataView();
    list->reloadData();
    list->selectFirstItem();
  }
  // The rows: item titles, each section's title in brackets before its first item.
  static std::vector<std::string> rowsOf(const VTMItemListController& controller) {
    std::vector<std::string> out;
    for (const auto& row : controller.tableItems()) {
      if (!row.sectionTitle.isEmpty()) out.push_back("[" + row.sectionTitle.toStdString() + "]");
      out.push_back(row.item ? row.item->title().value_or("") : "<null>");
    }
    return out;
  }
  std::vector<std::string> rows() const { return rowsOf(*list); }
  // Logins "Item 0"... of a list long enough that typed text waits for its search texts, shown; searched once
  // through, so its first search's set-up is done before a test holds the list's pool.
  void showLongListOfLogins() {
    vault.store()->beginBatchOperations();
    for (int i = 0; i < static_cast<int>(VTMItemListController::kDeferredSearchItems); ++i)
      vault.store()->addItem(login("Item " + std::to_string(i), "user" + std::to_string(i)));
    vault.store()->endBatchOperations();
    orv::MainRunLoop::drain();
    show(VTMCategory::logins);
    list->searchFieldDidChange(QStringLiteral("warm"));
    ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
    list->searchFieldDidChange(QString());
  }
  std::string selectedTitle() const {
    const auto item = list->selectedItem();
    return item ? item->title().value_or("") : "<none>";
  }
  int rowOf(const std::string& title) const {
    const auto& items = list->tableItems();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].item && items[i].item->title() == title) return static_cast<int>(i);
    return -1;
  }

  mw_test::FixtureVault vault;
  std::shared_ptr<VTRecentlyUsedManager> recent;
  std::shared_ptr<VTMPaneServices> paneServices;
  std::unique_ptr<VTMItemListController> list;
  std::unique_ptr<QAbstractItemModelTester> tester;
  VTVerificationMethod levelOneMethod = VTVerificationMethod::masterPassword;
  bool verificationAnswer = true;
  std::vector<VTVerificationMethod> verifications;
};

TEST_F(ItemListTest, CategoriesListTheirItems) {
  add(login("Mail", "ann"));
  auto archived = add(login("Old", "bob"));
  vault.store()->archiveItem(archived);
  auto favourite = add(login("Bank", "carl"));
  vault.store()->markItemFavorited(favourite);
  auto tagged = add(identification("Passport", "Passport"));
  vault.store()->updateItem(tagged, [](VTItem& record) { record.setTags(std::vector<std::string>{"travel"}); });
  add(identification("Licence", "Driver"));
  orv::MainRunLoop::drain();

  struct Case {
    VTMCategory category;
    std::vector<std::string> titles;  // sorted by title, in list order
  };
  const Case cases[] = {
      {VTMCategory::logins, {"[B]", "Bank", "[M]", "Mail"}},
      {VTMCategory::identifications, {"[L]", "Licence", "[P]", "Passport"}},
      {VTMCategory::archived, {"[O]", "Old"}},
      {VTMCategory::favorites, {"Bank"}},
      {VTMCategory::allItems, {"[B]", "Bank", "[L]", "Licence", "[M]", "Mail", "[P]", "Passport"}},
      {VTMCategory::servers, {}},
      {static_cast<VTMCategory>(42), {}},  // a number no row has
  };
  for (const auto& c : cases) {
    show(c.category);
    EXPECT_EQ(rows(), c.titles) << "category " << static_cast<int>(c.category);
  }
  list->setSelectedTag("travel");
  show(VTMCategory::tag);
  EXPECT_EQ(rows(), (std::vector<std::string>{"[P]", "Passport"}));
  list->setSelectedTag("trave");
  show(VTMCategory::tag);
  EXPECT_TRUE(rows().empty()) << "a tag is matched exactly";
}

TEST_F(ItemListTest, SearchNeedsEveryKeywordAndPutsFavouritesFirst) {
  add(login("Work mail", "ann@work.example"));
  add(login("Home mail", "ann@home.example"));
  auto favourite = add(login("Work chat", "ann"));
  add(login("Bank", "bob"));
  vault.store()->markItemFavorited(favourite);
  auto noted = add(login("Forum", "zed"));
  vault.store()->updateItem(noted, [](VTItem& record) { record.setNotes(std::string("remember the mail server")); });
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);

  struct Case {
    const char* text;
    std::vector<std::string> rows;
    const char* footer;
  };
  const Case cases[] = {
      {"mail", {"[H]", "Home mail", "[W]", "Work mail"}, "2 Items Matched"},
      {"work mail", {"[W]", "Work mail"}, "1 Item Matched"},
      {"MAIL home", {"[H]", "Home mail"}, "1 Item Matched"},
      // Favourites come first within their section.
      {"work", {"[W]", "Work chat", "Work mail"}, "2 Items Matched"},
      {"ann", {"[H]", "Home mail", "[W]", "Work chat", "Work mail"}, "3 Items Matched"},
      {"work nothing", {}, "0 Items Matched"},
      // A doubled blank makes an empty keyword, which matches nothing.
      {"work  mail", {}, "0 Items Matched"},
      {"", {"[B]", "Bank", "[F]", "Forum", "[H]", "Home mail", "[W]", "Work chat", "Work mail"}, "5 Items"},
  };
  for (const auto& c : cases) {
    list->searchFieldDidChange(QString::fromUtf8(c.text));
    EXPECT_EQ(rows(), c.rows) << c.text;
    EXPECT_EQ(list->footerText().toStdString(), c.footer) << c.text;
  }

  // Favourites first also in a list without sections; the chosen order among them stays.
  list->sortChanged(VTMSortType::updatedAt);
  list->searchFieldDidChange("work");
  EXPECT_EQ(rows().front(), "Work chat");

  // Notes are searched only in all fields.
  list->searchFieldDidChange("server");
  EXPECT_TRUE(rows().empty());
  list->searchAllField();
  EXPECT_TRUE(list->searchAllFields());
  EXPECT_EQ(rows(), std::vector<std::string>{"Forum"});
}

TEST_F(ItemListTest, EverySortOrderAndSection) {
  add(login("beta", "u1", "zeta.example", 300, 10));
  add(login("Alpha", "u2", "alpha.example", 100, 30));
  add(login("alpine", "u3", "", 200, 20));
  add(login("9 lives", "u4", "Beta.example", 50, 40));
  add(login("\xc3\x89lan", "u5", "", 400, 5));              // "Élan": upper-cased É is outside A to Z
  add(login("\xe5\x8c\x97\xe4\xba\xac", "u6", "", 10, 1));  // "北京": sorted and sectioned by its reading "beijing"
  add(identification("Passport", "Passport"));
  add(identification("Card", "ID Card"));
  add(identification("Unknown", std::nullopt));
  auto favId = add(identification("Visa", "Passport"));
  vault.store()->markItemFavorited(favId);
  orv::MainRunLoop::drain();

  struct Case {
    VTMCategory category;
    VTMSortType sortType;
    bool descending;
    std::vector<std::string> rows;
  };
  const std::string beijing = "\xe5\x8c\x97\xe4\xba\xac";
  const std::string elan = "\xc3\x89lan";
  const Case cases[] = {
      // Title: the titles compared case-insensitively; the section comes from the first character of the sort
      // title ("beijing" for the Han title), items keep the list order within their section.
      {VTMCategory::logins,
       VTMSortType::title,
       false,
       {"[A]", "Alpha", "alpine", "[B]", "beta", beijing, "[#]", "9 lives", elan}},
      {VTMCategory::logins,
       VTMSortType::title,
       true,
       {"[#]", elan, "9 lives", "[B]", beijing, "beta", "[A]", "alpine", "Alpha"}},
      // First domain: logins without one fall under "#".
      {VTMCategory::logins,
       VTMSortType::firstDomain,
       false,
       {"[A]", "Alpha", "[B]", "9 lives", "[Z]", "beta", "[#]", "alpine", elan, beijing}},
      {VTMCategory::logins, VTMSortType::updatedAt, false, {elan, "beta", "alpine", "Alpha", "9 lives", beijing}},
      {VTMCategory::logins, VTMSortType::updatedAt, true, {beijing, "9 lives", "Alpha", "alpine", "beta", elan}},
      {VTMCategory::logins, VTMSortType::createdAt, false, {"9 lives", "Alpha", "alpine", "beta", elan, beijing}},
      // Identification types: one section per type in ascending order, "#" without a type.
      {VTMCategory::identifications,
       VTMSortType::identificationType,
       false,
       {"[#]", "Unknown", "[ID Card]", "Card", "[Passport]", "Passport", "Visa"}},
      {VTMCategory::identifications,
       VTMSortType::identificationType,
       true,
       {"[Passport]", "Visa", "Passport", "[ID Card]", "Card", "[#]", "Unknown"}},
      // Sort type 4 outside Identifications sorts by title without sections.
      {VTMCategory::logins,
       VTMSortType::identificationType,
       false,
       {"9 lives", "Alpha", "alpine", "beta", elan, beijing}},
      // Favorites never has sections.
      {VTMCategory::favorites, VTMSortType::title, false, {"Visa"}},
      {VTMCategory::favorites, VTMSortType::identificationType, false, {"Visa"}},
  };
  for (const auto& c : cases) {
    list->setDescending(c.descending);
    show(c.category, c.sortType);
    EXPECT_EQ(rows(), c.rows) << "category " << static_cast<int>(c.category) << " sort " << static_cast<int>(c.sortType) << " desc " << c.descending;
  }

  // The subtitles follow the sort type.
  list->setDescending(false);
  show(VTMCategory::logins, VTMSortType::firstDomain);
  auto subtitle = [&](const std::string& title) {
    return list->model()->index(rowOf(title), 0).data(VTMItemListModel::SubtitleRole).toString().toStdString();
  };
  EXPECT_EQ(subtitle("Alpha"), "alpha.example");
  EXPECT_EQ(subtitle("alpine"), "No Domain");
  show(VTMCategory::logins, VTMSortType::updatedAt);
  EXPECT_EQ(subtitle("beta"), VTItemCell::modificationDate(*list->itemAtRow(rowOf("beta"))).toStdString());
  show(VTMCategory::logins, VTMSortType::title);
  EXPECT_EQ(subtitle("beta"), "u1");
}

TEST_F(ItemListTest, SortMenuTogglesStoresAndNamesTheOrder) {
  add(login("A", "", "", 1, 3));
  add(login("B", "", "", 2, 2));
  add(login("C", "", "", 3, 1));
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);
  EXPECT_EQ(list->categorySubtitleLabel()->text(), "Sort by Title");
  EXPECT_TRUE(list->sortMenuAction(VTMSortType::title)->isChecked());

  list->sortChanged(VTMSortType::title);  // the entry that is on: reversed
  EXPECT_TRUE(list->descending());
  EXPECT_EQ(rows(), (std::vector<std::string>{"[C]", "C", "[B]", "B", "[A]", "A"}));

  list->sortChanged(VTMSortType::createdAt);  // another entry: ascending (newest first) again
  EXPECT_FALSE(list->descending());
  EXPECT_EQ(list->effectiveSortType(), VTMSortType::createdAt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(list->sortMenuAction(VTMSortType::createdAt)->isChecked());
  EXPECT_FALSE(list->sortMenuAction(VTMSortType::title)->isChecked());
  EXPECT_EQ(list->categorySubtitleLabel()->text(), "Sort by Creation Date");

  // The reversal carries over to another category; the choice is stored per category, not the reversal.
  list->sortChanged(VTMSortType::createdAt);
  show(VTMCategory::allItems, VTMSortType::createdAt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"C", "B", "A"}));
  const orv::Value stored = VTUserDefaults::sharedDefaults()->sortOptionMap();
  ASSERT_TRUE(stored.isMap());
  EXPECT_EQ(stored.map().get("2").toInt(), 3);  // the stored number of the creation-date sort
  EXPECT_FALSE(stored.map().contains("8"));

  // Choosing through the menu entry does the same.
  list->sortMenuAction(VTMSortType::updatedAt)->trigger();
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->sortOptionMap().map().get("8").toInt(), 2);
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->sortOptionMap().map().get("2").toInt(), 3);
}

TEST_F(ItemListTest, RecentItemsInUseOrder) {
  auto a = add(login("A"));
  auto b = add(login("B"));
  auto c = add(login("C"));
  orv::MainRunLoop::drain();
  recent->usedItem(a);
  recent->usedItem(c);
  recent->usedItem(b);
  show(VTMCategory::recentItems, VTMSortType::listOrder);
  EXPECT_EQ(rows(), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(list->categorySubtitleLabel()->text(), "Sort by Last Used Date");
  EXPECT_EQ(selectedTitle(), "B");

  recent->usedItem(a);  // used elsewhere: the list follows at once
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(selectedTitle(), "B");

  // Other categories do not reload on the recently-used list.
  show(VTMCategory::logins, VTMSortType::listOrder);
  const auto before = rows();
  recent->removeUsedItem(*b->uuid());
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(list->categorySubtitleLabel()->text(), "Sort by List Order");
}

TEST_F(ItemListTest, FooterAndPlaceholder) {
  struct Case {
    VTMCategory category;
    const char* search;
    const char* image;
    const char* text;
    bool button;
  };
  const Case cases[] = {
      {VTMCategory::recentItems, "", "icon-placeholder", "Recently used items here", false},
      {VTMCategory::archived, "", "icon-placeholder", "Archive obsolete items here", false},
      {VTMCategory::favorites, "", "icon-placeholder-favorite", "Add your favorites here", false},
      {VTMCategory::logins, "", "icon-placeholder", "Add item with + button or import from other password manager apps",
       false},
      {VTMCategory::logins, "x", "icon-placeholder-search", "No Search Result", true},
      {VTMCategory::archived, "x", "icon-placeholder-search", "No Search Result", false},
      {VTMCategory::allItems, "x", "icon-placeholder-search", "No Search Result", false},
  };
  list->listPane()->show();
  for (const auto& c : cases) {
    list->setSearchText(QString());
    show(c.category);
    list->setSearchText(QString::fromUtf8(c.search));
    list->configureNoDataView();
    EXPECT_TRUE(list->noDataView()->isVisible()) << static_cast<int>(c.category);
    EXPECT_TRUE(list->footerLabelHidden());
    EXPECT_EQ(list->noDataImageName().toStdString(), c.image);
    EXPECT_EQ(list->noDataLabel()->text().toStdString(), c.text);
    EXPECT_EQ(list->noDataSearchButton()->isVisible(), c.button) << static_cast<int>(c.category) << " " << c.search;
    if (c.button) {
      EXPECT_EQ(list->noDataSearchButton()->text(), "Search in All Categories");
    }
  }

  // One item: the count shows, in the singular, and the placeholder goes.
  list->setSearchText(QString());
  add(login("Solo"));
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);
  EXPECT_FALSE(list->noDataView()->isVisible());
  EXPECT_FALSE(list->footerLabelHidden());
  EXPECT_EQ(list->footerText(), "1 Item");
  // The footer is drawn below the last row, whose row is that much taller (and the section title above it).
  ASSERT_EQ(list->model()->rowCount(), 1);
  EXPECT_EQ(list->model()->index(0, 0).data(VTMItemListModel::FooterTextRole).toString(), "1 Item");
  EXPECT_EQ(list->model()->rowHeight(0),
            VTItemCell::kSectionRowHeight + VTItemCell::kItemRowHeight + VTItemCell::kFooterRowHeight);

  // The placeholder's button looks in All Items with the same text.
  list->searchFieldDidChange("solo");
  show(VTMCategory::secureNotes);
  list->configureNoDataView();
  ASSERT_TRUE(list->noDataSearchButton()->isVisible());
  QTest::mouseClick(list->noDataSearchButton(), Qt::LeftButton);
  EXPECT_EQ(list->category(), VTMCategory::allItems);
  EXPECT_EQ(rows(), (std::vector<std::string>{"[S]", "Solo"}));
  EXPECT_EQ(list->footerText(), "1 Item Matched");
}

TEST_F(ItemListTest, TypingInFavoritesSearchesAllItems) {
  auto fav = add(login("Starred"));
  vault.store()->markItemFavorited(fav);
  add(login("Plain"));
  orv::MainRunLoop::drain();
  std::vector<VTMCategory> requested;
  show(VTMCategory::favorites);
  list->searchFieldDidChange("a");
  EXPECT_EQ(list->category(), VTMCategory::allItems);
  EXPECT_EQ(rows(), (std::vector<std::string>{"[P]", "Plain", "[S]", "Starred"}));
  list->searchFieldDidChange("");
  EXPECT_EQ(list->category(), VTMCategory::allItems);

  // The category change is the owner's to make: it is asked for, once.
  QObject::connect(list.get(), &VTMItemListController::changeCategoryRequested, list.get(),
                   [&](VTMCategory category) { requested.push_back(category); });
  show(VTMCategory::favorites);
  list->searchFieldDidChange("p");
  EXPECT_EQ(requested, std::vector<VTMCategory>{VTMCategory::allItems});

  // A search handed over by the application: the field is told, the flag is set afterwards.
  QString shown;
  QObject::connect(list.get(), &VTMItemListController::searchTextShouldChange, list.get(),
                   [&](const QString& text) { shown = text; });
  list->searchWithTextByUserCurrentActivityText("star");
  EXPECT_EQ(shown, "star");
  EXPECT_EQ(requested.back(), VTMCategory::allItems);
  EXPECT_TRUE(list->searchWithTextByUserCurrentActivity());
  list->searchFieldDidChange("sta");
  EXPECT_FALSE(list->searchWithTextByUserCurrentActivity());
}

TEST_F(ItemListTest, AllFieldsSearchAsksForVerificationOnlyToTurnOn) {
  show(VTMCategory::logins);
  levelOneMethod = VTVerificationMethod::biometrics;
  verificationAnswer = false;
  list->searchAllField();
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::biometrics});
  EXPECT_FALSE(list->searchAllFields());

  verificationAnswer = true;
  list->searchAllFieldsMenuItem()->trigger();
  EXPECT_TRUE(list->searchAllFields());
  EXPECT_TRUE(list->searchAllFieldsMenuItem()->isChecked());
  EXPECT_EQ(verifications.size(), 2u);

  list->searchAllField();  // off again, without verification
  EXPECT_FALSE(list->searchAllFields());
  EXPECT_EQ(verifications.size(), 2u);
}

TEST_F(ItemListTest, SelectionKeptAcrossStoreNotifications) {
  auto a = add(login("Alpha"));
  auto b = add(login("Bravo"));
  auto c = add(login("Charlie"));
  auto d = add(login("Delta"));
  orv::MainRunLoop::drain();
  show(VTMCategory::allItems);
  std::vector<int> changes;
  QObject::connect(list.get(), &VTMItemListController::selectionDidChange, list.get(),
                   [&](int row) { changes.push_back(row); });

  list->selectRow(rowOf("Bravo"));
  EXPECT_EQ(selectedTitle(), "Bravo");
  changes.clear();

  // A new item above it: the list is rebuilt, Bravo stays selected on its new row.
  add(login("Aardvark"));
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"[A]", "Aardvark", "Alpha", "[B]", "Bravo", "[C]", "Charlie", "[D]", "Delta"}));
  EXPECT_EQ(selectedTitle(), "Bravo");
  EXPECT_TRUE(changes.empty()) << "the selected item did not change";

  // A change to the selected item reloads its row in place.
  vault.store()->updateItem(b,
                            [](VTItem& record) { static_cast<VTLoginItem&>(record).setUsername(std::string("new")); });
  orv::MainRunLoop::drain();
  EXPECT_EQ(selectedTitle(), "Bravo");
  EXPECT_EQ(list->model()->index(rowOf("Bravo"), 0).data(VTMItemListModel::SubtitleRole).toString(), "new");

  // The selected item removed: the first item at or after its old place.
  vault.store()->deleteItem(b);
  orv::MainRunLoop::drain();
  EXPECT_EQ(selectedTitle(), "Charlie");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), rowOf("Charlie"));

  // Archiving the selected item in All Items removes its row, selects the next one and keeps the count.
  const QString footer = list->footerText();
  vault.store()->archiveItem(c);
  orv::MainRunLoop::drain();
  EXPECT_EQ(selectedTitle(), "Delta");
  EXPECT_EQ(rowOf("Charlie"), -1);
  EXPECT_EQ(list->footerText(), footer);

  // The last item removed: the nearest item above.
  list->selectRow(rowOf("Delta"));
  vault.store()->deleteItem(d);
  orv::MainRunLoop::drain();
  EXPECT_EQ(selectedTitle(), "Alpha");

  // Nothing selected before a rebuild: the first item.
  list->selectRow(-1);
  list->reloadData();
  EXPECT_EQ(selectedTitle(), "Aardvark");
  (void)a;
}

TEST_F(ItemListTest, InPlaceUpdatesOfFavoritesArchivedAndTags) {
  auto a = add(login("Alpha"));
  auto b = add(login("Bravo"));
  vault.store()->markItemFavorited(a);
  orv::MainRunLoop::drain();

  show(VTMCategory::favorites);
  EXPECT_EQ(rows(), std::vector<std::string>{"Alpha"});
  vault.store()->markItemFavorited(b);  // no list update: inserted at the top in place
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"Bravo", "Alpha"}));
  EXPECT_EQ(list->footerText(), "1 Item") << "no recount in place";

  vault.store()->unmarkItemFavorited(b);
  vault.store()->unmarkItemFavorited(a);
  orv::MainRunLoop::drain();
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(list->footerLabelHidden()) << "the placeholder waits for the next rebuild";

  show(VTMCategory::archived);
  EXPECT_TRUE(rows().empty());
  vault.store()->archiveItem(a);
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), std::vector<std::string>{"Alpha"});
  vault.store()->unarchiveItem(a);
  orv::MainRunLoop::drain();
  EXPECT_TRUE(rows().empty());

  // A tag's list: an item that loses the tag leaves it in place, as an archived one does.
  for (const auto& item : {a, b})
    vault.store()->updateItem(item, [](VTItem& record) { record.setTags(std::vector<std::string>{"work"}); });
  orv::MainRunLoop::drain();
  list->setSelectedTag("work");
  show(VTMCategory::tag);
  EXPECT_EQ(rows(), (std::vector<std::string>{"[A]", "Alpha", "[B]", "Bravo"}));
  vault.store()->updateItem(a, [](VTItem& record) { record.setTags(std::vector<std::string>{"home"}); });
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"[B]", "Bravo"}));
  vault.store()->archiveItem(b);
  orv::MainRunLoop::drain();
  EXPECT_TRUE(rows().empty());
  vault.store()->unarchiveItem(b);
  orv::MainRunLoop::drain();

  // A batch's item notification is left to the list update that ends it.
  show(VTMCategory::allItems);
  const auto before = rows().size();
  vault.store()->beginBatchOperations();
  vault.store()->archiveItem(a);
  vault.store()->archiveItem(b);
  vault.store()->endBatchOperations();
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows().size(), before - 4);
}

TEST_F(ItemListTest, ChangeFromASecondStoreOnTheSameFolder) {
  add(login("Alpha"));
  add(login("Charlie"));
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);
  list->selectRow(rowOf("Charlie"));
  ItemPtr paneItem = list->selectedItem();
  list->setDetailItemProvider([&] { return paneItem; });
  int removals = 0;
  QObject::connect(list.get(), &VTMItemListController::removeDetailViewControllerRequested, list.get(),
                   [&] { ++removals; });

  auto second = vault.openSecondStore();
  ASSERT_TRUE(second);
  second->addItem(login("Bravo"));
  auto secondCharlie = second->itemWithUUID(*paneItem->uuid());
  ASSERT_TRUE(secondCharlie);
  second->updateItem(secondCharlie, [](VTItem& record) { record.setTitle(std::string("Charlie 2")); });
  orv::MainRunLoop::drain();

  EXPECT_TRUE(vault.store()->mergeMetadata());
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"[A]", "Alpha", "[B]", "Bravo", "[C]", "Charlie 2"}));
  EXPECT_EQ(selectedTitle(), "Charlie 2");
  EXPECT_EQ(removals, 0);

  // A favourite marked on the other device shows in Favorites once this store has merged it, as this
  // store's record: the other store's own notification changes nothing here.
  const auto alpha = list->itemAtRow(rowOf("Alpha"));
  show(VTMCategory::favorites);
  ASSERT_TRUE(rows().empty());
  second->markItemFavorited(second->itemWithUUID(*alpha->uuid()));
  orv::MainRunLoop::drain();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(vault.store()->mergeMetadata());
  orv::MainRunLoop::drain();
  ASSERT_EQ(rows(), std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(vault.store()->isItemInstanceBelongsToStore(list->itemAtRow(0)));
  show(VTMCategory::logins);
  list->selectRow(rowOf("Charlie 2"));

  // The pane's item deleted on the other device: the pane must go, the selection moves on.
  second->deleteItem(second->itemWithUUID(*paneItem->uuid()));
  orv::MainRunLoop::drain();
  EXPECT_TRUE(vault.store()->mergeMetadata());
  orv::MainRunLoop::drain();
  EXPECT_GE(removals, 1);
  EXPECT_EQ(selectedTitle(), "Bravo");
  second->lock();
}

TEST_F(ItemListTest, LockedStoreKeepsTheRows) {
  add(login("Alpha"));
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);
  vault.lock();
  list->reloadData();
  EXPECT_EQ(rows(), (std::vector<std::string>{"[A]", "Alpha"}));
  ASSERT_TRUE(vault.unlock());
}

TEST_F(ItemListTest, TypeSelectHeaderLineAndContextMenuRow) {
  for (const char* title : {"Apple", "Banana", "Blueberry", "Cherry", "Date", "Elder", "Fig", "Grape", "Honeydew",
                            "Kiwi", "Lemon", "Mango", "Nectarine", "Olive", "Peach", "Quince", "Raspberry"})
    add(login(title));
  orv::MainRunLoop::drain();
  auto* table = showFocusedLogins(300);

  // The header line shows while scrolled and hides at the top.
  EXPECT_FALSE(list->listLineVisible());
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
  EXPECT_TRUE(list->listLineVisible());
  table->verticalScrollBar()->setValue(0);
  EXPECT_FALSE(list->listLineVisible());

  // Typing jumps by title; section titles never match. A pause longer than the type-ahead interval starts a
  // new search: the interval is shortened here so the pause is a millisecond.
  const int typeAheadInterval = QApplication::keyboardInputInterval();
  QApplication::setKeyboardInputInterval(0);
  table->keyboardSearch("bl");
  EXPECT_EQ(selectedTitle(), "Blueberry");
  QElapsedTimer typed;
  typed.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return typed.elapsed() > QApplication::keyboardInputInterval(); }));
  table->keyboardSearch("f");
  EXPECT_EQ(selectedTitle(), "Fig");
  QApplication::setKeyboardInputInterval(typeAheadInterval);

  // A right click outlines the clicked row unless it is the selected one; the selection stays.
  QMenu menu;
  menu.addAction("Open");
  std::vector<int> asked;
  table->setMenuHook([&](int row) {
    asked.push_back(row);
    return &menu;
  });
  const int cherry = rowOf("Cherry");
  table->showContextMenuForRow(cherry, QPoint(10, 10));
  EXPECT_EQ(asked, std::vector<int>{cherry});
  EXPECT_TRUE(table->drawsContextMenuHighlightForRow(cherry));
  EXPECT_EQ(selectedTitle(), "Fig");
  menu.hide();
  EXPECT_EQ(table->contextMenuRow(), -1);
  const int fig = rowOf("Fig");
  table->showContextMenuForRow(fig, QPoint(10, 10));
  EXPECT_FALSE(table->drawsContextMenuHighlightForRow(fig));
  menu.hide();
}

TEST_F(ItemListTest, KeysClicksAndDragsPassOverTitleRows) {
  auto apple = add(login("Apple"));
  auto avocado = add(login("Avocado"));
  auto banana = add(login("Banana"));
  orv::MainRunLoop::drain();
  list->listPane()->resize(320, 600);
  list->listPane()->show();
  show(VTMCategory::logins);
  auto* table = list->tableView();
  table->setFocus();
  ASSERT_EQ(rows(), (std::vector<std::string>{"[A]", "Apple", "Avocado", "[B]", "Banana"}));
  EXPECT_EQ(selectedTitle(), "Apple");

  // The arrow keys step over the title row; at either end the selection stays on an item.
  struct Step {
    Qt::Key key;
    const char* selected;
  };
  const Step steps[] = {{Qt::Key_Down, "Avocado"}, {Qt::Key_Down, "Banana"}, {Qt::Key_Down, "Banana"},
                        {Qt::Key_Up, "Avocado"},   {Qt::Key_Up, "Apple"},    {Qt::Key_Up, "Apple"},
                        {Qt::Key_End, "Banana"},   {Qt::Key_Home, "Apple"}};
  for (const auto& step : steps) {
    QTest::keyClick(table, step.key);
    EXPECT_EQ(selectedTitle(), step.selected) << "key " << step.key;
  }

  // A click on a section title or the footer leaves the selection; a click on an item selects it.
  auto click = [&](int row, int dy) {
    const QRect rect = table->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(rect.center().x(), dy >= 0 ? rect.top() + dy : rect.bottom() + dy));
  };
  click(rowOf("Banana"), VTItemCell::kSectionRowHeight + 10);
  EXPECT_EQ(selectedTitle(), "Banana");
  click(0, 10);  // the title "A"
  EXPECT_EQ(selectedTitle(), "Banana");
  click(list->model()->rowCount() - 1, -10);  // the footer below Banana
  EXPECT_EQ(selectedTitle(), "Banana");
  click(rowOf("Avocado"), 10);
  EXPECT_EQ(selectedTitle(), "Avocado");

  // A drag carries the UUIDs of the rows, in row order, each once.
  QModelIndexList indexes;
  for (int row : {2, 0, 1, 0}) indexes << list->model()->index(row, 0);
  std::unique_ptr<QMimeData> data(list->model()->mimeData(indexes));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data(kVTMItemListDragType).toStdString(),
            *apple->uuid() + "\n" + *avocado->uuid() + "\n" + *banana->uuid());
  EXPECT_EQ(list->model()->mimeData({QModelIndex()}), nullptr);
}

// Archiving rows in place: a section's title goes to the next row of its section, or with its last row, so
// no title is ever left without a row (nor the footer's count below nothing). The count itself waits for
// the next rebuild, as for every in-place change.
TEST_F(ItemListTest, ArchivingInPlaceLeavesNoSectionTitleWithoutARow) {
  auto apple = add(login("Apple"));
  auto avocado = add(login("Avocado"));
  auto banana = add(login("Banana"));
  orv::MainRunLoop::drain();
  show(VTMCategory::logins);
  ASSERT_EQ(rows(), (std::vector<std::string>{"[A]", "Apple", "Avocado", "[B]", "Banana"}));
  const QString footer = list->footerText();

  vault.store()->archiveItem(apple);
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"[A]", "Avocado", "[B]", "Banana"}));
  vault.store()->archiveItem(banana);
  orv::MainRunLoop::drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"[A]", "Avocado"}));
  EXPECT_EQ(list->model()->index(0, 0).data(VTMItemListModel::FooterTextRole).toString(), footer)
      << "the footer moves up to the last row";
  vault.store()->archiveItem(avocado);
  orv::MainRunLoop::drain();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(list->model()->rowCount(), 0) << "nothing is drawn: no title, no count";
  EXPECT_EQ(list->footerText(), footer);
}

// Items that compare equal by the sort (created or changed in the same second, equal titles or domains)
// come in title order, then by UUID, whatever order the store delivers them in.
TEST_F(ItemListTest, EqualSortKeysHaveAStableOrder) {
  const std::vector<std::string> titles = {"Echo", "alpha", "Delta", "Bravo", "charlie", "Foxtrot"};
  for (const auto& title : titles) add(login(title, "u", "same.example", 500, 500));
  auto twinA = add(login("Twin", "a", "", 100, 100));
  auto twinB = add(login("Twin", "b", "", 100, 100));
  orv::MainRunLoop::drain();
  const std::vector<std::string> expected = {"alpha", "Bravo", "charlie", "Delta", "Echo", "Foxtrot", "Twin", "Twin"};
  for (const VTMSortType sort : {VTMSortType::createdAt, VTMSortType::updatedAt}) {
    show(VTMCategory::logins, sort);
    EXPECT_EQ(rows(), expected) << "sort " << static_cast<int>(sort);
  }
  // Equal titles: by UUID.
  show(VTMCategory::logins, VTMSortType::title);
  const std::string uuidA = *twinA->uuid();
  const std::string uuidB = *twinB->uuid();
  const auto twins = std::minmax(uuidA, uuidB);
  const int first = rowOf("Twin");
  ASSERT_GE(first, 0);
  EXPECT_EQ(*list->itemAtRow(first)->uuid(), twins.first);
  EXPECT_EQ(*list->itemAtRow(first + 1)->uuid(), twins.second);
}

// A long list is ordered in shares on several threads: its rows are those of one sort over every item (the
// title's case-insensitive key, equal titles by UUID; titles sharing their first 16 bytes; newer first in the
// date sorts), in their letter sections A to Z then "#", and reversed whole when descending.
TEST_F(ItemListTest, LongListOrderedInSharesAsOneSort) {
  const char* const prefixes[] = {"Account number 00 at example ", "account number 00 at Example ", "zeta ", "1st ",
                                  "_under ", "Mid "};
  std::vector<ItemPtr> items;
  vault.store()->beginBatchOperations();
  for (int i = 0; i < 6000; ++i) {
    const std::string title = i % 101 == 0 ? std::string("Twin title shared")
                                           : prefixes[(i * 7) % 6] + std::to_string((i * 7919) % 6007);
    items.push_back(add(login(title, "u", "", 1000 + i % 7, 2000 + i % 5)));
  }
  vault.store()->endBatchOperations();
  orv::MainRunLoop::drain();
  const auto lowered = [](const ItemPtr& item) {
    std::string key = item->title().value_or("");
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  };
  const auto sectionOf = [](const ItemPtr& item) {
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(item->title()->at(0))));
    return first >= 'A' && first <= 'Z' ? std::string(1, first) : std::string("#");
  };
  const auto expectedRows = [&](const std::function<std::int64_t(const VTItem&)>& newest, bool sections,
                                bool descending) {
    std::vector<ItemPtr> sorted = items;
    std::sort(sorted.begin(), sorted.end(), [&](const ItemPtr& a, const ItemPtr& b) {
      return std::make_tuple(-newest(*a), lowered(a), *a->uuid()) < std::make_tuple(-newest(*b), lowered(b), *b->uuid());
    });
    if (sections)
      std::stable_sort(sorted.begin(), sorted.end(), [&](const ItemPtr& a, const ItemPtr& b) {
        const auto rank = [&](const ItemPtr& item) { const auto s = sectionOf(item); return s == "#" ? 26 : s[0] - 'A'; };
        return rank(a) < rank(b);
      });
    if (descending) std::reverse(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    std::string section;
    for (const auto& item : sorted) {
      if (sections && sectionOf(item) != section) out.push_back("[" + (section = sectionOf(item)) + "]");
      out.push_back(*item->uuid());
    }
    return out;
  };
  const auto shownRows = [&] {
    std::vector<std::string> out;
    for (const auto& row : list->tableItems()) {
      if (!row.sectionTitle.isEmpty()) out.push_back("[" + row.sectionTitle.toStdString() + "]");
      out.push_back(row.item ? *row.item->uuid() : "<null>");
    }
    return out;
  };
  const auto none = [](const VTItem&) { return std::int64_t{0}; };
  show(VTMCategory::logins, VTMSortType::title);
  EXPECT_EQ(shownRows(), expectedRows(none, true, false));
  list->setDescending(true);
  list->reapplySearch();
  EXPECT_EQ(shownRows(), expectedRows(none, true, true));
  list->setDescending(false);
  show(VTMCategory::logins, VTMSortType::updatedAt);
  EXPECT_EQ(shownRows(), expectedRows([](const VTItem& item) { return item.updatedAt(); }, false, false));
  show(VTMCategory::logins, VTMSortType::createdAt);
  EXPECT_EQ(shownRows(), expectedRows([](const VTItem& item) { return item.createdAt(); }, false, false));
}

// Store changes reach the view row by row (no reset), so the current row, the selection, the scroll position
// and the focus stay; a search keystroke that keeps many scattered rows may reset, and the selection stays.
TEST_F(ItemListTest, UpdatesRowByRowKeepingCurrentRowScrollAndFocus) {
  auto* table = showSixtyLoginsScrolled();
  const int scroll = table->verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);

  QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
  add(login("Item 1000"));  // after "Item 100"
  orv::MainRunLoop::drain();
  QApplication::processEvents();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(selectedTitle(), "Item 140");
  EXPECT_EQ(table->currentIndex().row(), rowOf("Item 140"));
  EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
  EXPECT_TRUE(table->hasFocus());

  vault.store()->deleteItem(list->itemAtRow(rowOf("Item 1000")));
  orv::MainRunLoop::drain();
  QApplication::processEvents();
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(selectedTitle(), "Item 140");
  EXPECT_EQ(table->verticalScrollBar()->value(), scroll);

  // Narrowing to a few runs of rows ("item" and "14" in the title): removals only.
  list->searchFieldDidChange("item 14");
  EXPECT_EQ(resets.count(), 0);
  EXPECT_FALSE(list->model()->lastUpdateWasReset());
  EXPECT_EQ(selectedTitle(), "Item 140");
  std::vector<std::string> expected = {"[I]", "Item 114"};
  for (int i = 140; i < 150; ++i) expected.push_back("Item " + std::to_string(i));
  EXPECT_EQ(rows(), expected);
  list->searchFieldDidChange("");
  EXPECT_EQ(list->model()->rowCount(), 60);
  EXPECT_EQ(selectedTitle(), "Item 140");
  EXPECT_TRUE(table->hasFocus());
}

// Rows that come back in another order (a favourite a search puts first, then in its place again, a change
// of category) reach the view by the fewest removals and insertions that keep the rest in order, and those
// steps, replayed on a copy of the old rows, give exactly the new ones, whichever list is the longer.
TEST_F(ItemListTest, ReorderedRowsReachTheViewByTheFewestSteps) {
  for (int i = 0; i < 60; ++i) add(login("Item " + std::to_string(100 + i)));
  add(identification("Item ID", std::nullopt));
  orv::MainRunLoop::drain();
  show(VTMCategory::allItems);
  for (const char* title : {"Item 155", "Item 120"}) vault.store()->markItemFavorited(list->itemAtRow(rowOf(title)));
  orv::MainRunLoop::drain();

  // The rows the view was told about: each removal, insertion and reset replayed.
  std::vector<const VTItem*> replayed;
  const auto all = [&] {
    replayed.clear();
    for (int row = 0; row < list->model()->rowCount(); ++row) replayed.push_back(list->itemAtRow(row).get());
  };
  all();
  QObject::connect(list->model(), &QAbstractItemModel::modelReset, list.get(), all);
  QObject::connect(list->model(), &QAbstractItemModel::rowsAboutToBeRemoved, list.get(),
                   [&](const QModelIndex&, int first, int last) {
                     replayed.erase(replayed.begin() + first, replayed.begin() + last + 1);
                   });
  QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list.get(),
                   [&](const QModelIndex&, int first, int last) {
                     for (int row = first; row <= last; ++row)
                       replayed.insert(replayed.begin() + row, list->itemAtRow(row).get());
                   });
  QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);

  struct Step {
    std::optional<VTMCategory> category;  // shown first (its own steps are not counted)
    const char* search;
    int steps;  // removals and insertions the search takes
  };
  const std::vector<Step> steps = {
      // 61 rows to the 11 of "item 15" (115 and 150-159), the favourite 155 first: 100-114, 116-149, 155 and
      // the ID go, 155 comes back at the top.
      {std::nullopt, "item 15", 5},
      // Back to the 61 in title order: 155 goes from the top; 100-114, 116-149, 155 and the ID come.
      {std::nullopt, "", 5},
      // Every row matches, the favourites first: the two go and come back together at the top.
      {std::nullopt, "item", 3},
      {std::nullopt, "", 3},
      {VTMCategory::logins, "", 0},
      {VTMCategory::favorites, "", 0},
      // The 60 logins of "item 1", the favourites first; the ID goes.
      {VTMCategory::allItems, "item 1", 4},
      // Narrowed to 120 (first), 112 and 121-129: removals only.
      {VTMCategory::logins, "item 12", 3},
  };
  for (const auto& step : steps) {
    const std::string what = std::string(step.category ? "category, then " : "") + "\"" + step.search + "\"";
    if (step.category) show(*step.category);
    resets.clear();
    inserted.clear();
    removed.clear();
    list->searchFieldDidChange(QString::fromUtf8(step.search));
    std::vector<const VTItem*> expected;
    for (const auto& row : list->tableItems()) expected.push_back(row.item.get());
    EXPECT_EQ(replayed, expected) << what;
    EXPECT_EQ(resets.count(), 0) << what;
    EXPECT_EQ(inserted.count() + removed.count(), step.steps) << what;
  }
}

// Typing on within a word every item shares leaves the list as it is: the model keeps the very rows (no
// reset, removal or insertion), so the current row, the scroll position and the focus stay; a favourite,
// which a search puts first in its section, makes rows of their own.
TEST_F(ItemListTest, TypingWithinAWordEveryItemSharesKeepsTheRows) {
  auto* table = showSixtyLoginsScrolled();
  const int scroll = table->verticalScrollBar()->value();
  QApplication::processEvents();
  ASSERT_TRUE(table->hasFocus());
  const auto* all = &list->tableItems();
  const auto allRows = rows();

  QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
  for (const char* text : {"i", "it", "ite", "item", "item ", "item 1", "ite", ""}) {
    list->searchFieldDidChange(QString::fromUtf8(text));
    EXPECT_EQ(&list->tableItems(), all) << text;
    EXPECT_EQ(rows(), allRows) << text;
    EXPECT_EQ(list->footerText(), *text ? QStringLiteral("60 Items Matched") : QStringLiteral("60 Items")) << text;
  }
  EXPECT_EQ(resets.count() + inserted.count() + removed.count(), 0);
  EXPECT_EQ(selectedTitle(), "Item 140");
  EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
  EXPECT_TRUE(table->hasFocus());

  // The selected item filtered out: the selection takes the row at its old place (past the end here: the
  // last row) and stays with that item.
  list->searchFieldDidChange(QStringLiteral("item 15"));
  EXPECT_EQ(selectedTitle(), "Item 159");
  list->searchFieldDidChange(QStringLiteral("item"));
  EXPECT_EQ(selectedTitle(), "Item 159");

  vault.store()->markItemFavorited(list->itemAtRow(rowOf("Item 155")));
  orv::MainRunLoop::drain();
  list->searchFieldDidChange(QString());
  list->searchFieldDidChange(QStringLiteral("item"));
  VTMItemListController fresh(vault.store(), paneServices, nullptr, recent);
  fresh.setCategory(VTMCategory::logins);
  fresh.setSearchText(QStringLiteral("item"));
  fresh.reloadData();
  EXPECT_EQ(rows(), rowsOf(fresh));
  EXPECT_EQ(rows()[1], "Item 155") << "a favourite comes first in a search";
  EXPECT_EQ(selectedTitle(), "Item 159");
}

// The rows of every text typed and deleted key by key (narrowed from earlier rows, or taken from the kept
// ones) equal those of a list that computes them afresh, under every sort, with favourites and sections.
TEST_F(ItemListTest, IncrementalSearchMatchesAFreshList) {
  std::mt19937 random(39);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "mail", "bank", "9lives", "zulu"};
  for (int i = 0; i < 150; ++i) {
    auto item = add(login(std::string(words[random() % 8]) + " " + std::to_string(random() % 50),
                          std::string(words[random() % 8]), "", static_cast<std::int64_t>(random() % 5),
                          static_cast<std::int64_t>(random() % 5)));
    if (random() % 5 == 0) vault.store()->markItemFavorited(item);
  }
  orv::MainRunLoop::drain();
  VTMItemListController fresh(vault.store(), paneServices, nullptr, recent);
  const std::vector<std::string> texts = {"a", "al", "alp", "al", "a", "", "b", "ba", "ban", "bank", "bank 1",
                                          "bank 12", "bank 1", "bank ", "bank", "", "l", "li", "9", "a b", "a  b",
                                          "a b", "", "ZULU", "zulu 4", "zu", ""};
  for (const VTMSortType sort : {VTMSortType::title, VTMSortType::createdAt, VTMSortType::firstDomain}) {
    for (const bool descending : {false, true}) {
      list->setSearchText(QString());
      show(VTMCategory::logins, sort);
      list->setDescending(descending);
      for (const auto& text : texts) {
        list->searchFieldDidChange(QString::fromStdString(text));
        fresh.setCategory(VTMCategory::logins);
        fresh.setEffectiveSortType(sort);
        fresh.setDescending(descending);
        fresh.setSearchText(QString::fromStdString(text));
        fresh.reloadData();
        ASSERT_EQ(rows(), rowsOf(fresh)) << "sort " << static_cast<int>(sort) << " descending " << descending << " text '" << text
                                         << "'";
        ASSERT_EQ(list->footerText(), fresh.footerText());
        fresh.setCategory(VTMCategory::group);  // the next round computes afresh
      }
    }
  }
}

// A text typed into a long list while its search texts are being prepared returns at once with the rows as
// they were; the rows of the last text typed follow once the workers are done. The pool's threads are held
// meanwhile, so the preparation of the reload is certain to be waiting.
TEST_F(ItemListTest, TextTypedWhileSearchTextsArePreparedTakesItsRowsWhenTheyAre) {
  showLongListOfLogins();

  orv::test::qt::HeldThreadPool pool(VTMItemListPool());

  list->reloadData();
  const auto all = rows();
  list->searchFieldDidChange(QStringLiteral("item 204"));
  list->searchFieldDidChange(QStringLiteral("item 2047"));
  EXPECT_TRUE(list->searchDeferred());
  EXPECT_EQ(list->searchText(), QStringLiteral("item 2047"));
  EXPECT_EQ(rows(), all) << "the rows wait for the search texts";
  // Qt's own pool stays free meanwhile: an image drawn smoothly scaled, which Qt scales in shares on it and
  // waits for, is not held up behind the list's work.
  EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
  QImage large(1024, 1024, QImage::Format_ARGB32_Premultiplied);
  large.fill(Qt::red);
  EXPECT_EQ(large.scaled(700, 700, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(350, 350),
            QColor(Qt::red));

  pool.release();
  ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
  VTMItemListController fresh(vault.store(), paneServices, nullptr, recent);
  fresh.setCategory(VTMCategory::logins);
  fresh.setSearchText(QStringLiteral("item 2047"));
  fresh.reloadData();
  EXPECT_EQ(rows(), rowsOf(fresh));
  EXPECT_EQ(rows(), (std::vector<std::string>{"[I]", "Item 2047"}));
  EXPECT_EQ(list->footerText(), fresh.footerText());
}

// The workers done but their texts not yet handed to the main thread: a text typed then still waits for them
// (it would otherwise make every record's texts again itself), and has its rows once they arrive.
TEST_F(ItemListTest, TextTypedBeforeFinishedSearchTextsArriveWaitsForThem) {
  showLongListOfLogins();

  list->reloadData();
  const auto all = rows();
  VTMItemListPool()->waitForDone();  // the main thread has not taken what they sent yet
  list->searchFieldDidChange(QStringLiteral("item 2047"));
  EXPECT_TRUE(list->searchDeferred());
  EXPECT_EQ(rows(), all);

  ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
  EXPECT_EQ(rows(), (std::vector<std::string>{"[I]", "Item 2047"}));
}

// Once a long list's search texts are laid side by side, a record changed in place (no notification tells
// the list) is searched by its new texts on the next keystroke, and the texts of every other record still
// match as before.
TEST_F(ItemListTest, RecordChangedAfterItsTextsWereKeptIsSearchedByItsNewTexts) {
  showLongListOfLogins();
  // A text typed while the texts are prepared waits for them: once it has its rows, they are all kept.
  {
    orv::test::qt::HeldThreadPool pool(VTMItemListPool());
    list->reloadData();
    list->searchFieldDidChange(QStringLiteral("item 1"));
    ASSERT_TRUE(list->searchDeferred());
  }
  ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
  list->searchFieldDidChange(QString());

  const ItemPtr changed = list->tableItems().at(5).item;
  const std::string before = *changed->title();
  changed->setTitle("Renamed " + before);
  // The list keeps its order until a notification comes: the items matched, in any order, are compared.
  const auto matched = [](std::vector<std::string> shown) {
    shown.erase(std::remove_if(shown.begin(), shown.end(), [](const std::string& row) { return row.front() == '['; }),
                shown.end());
    std::sort(shown.begin(), shown.end());
    return shown;
  };
  const auto searchedAsAfresh = [&](const QString& text, bool allFields) {
    list->searchFieldDidChange(text);
    VTMItemListController fresh(vault.store(), paneServices, nullptr, recent);
    fresh.setCategory(VTMCategory::logins);
    fresh.setSearchAllFields(allFields);
    fresh.setSearchText(text);
    fresh.reloadData();
    EXPECT_EQ(matched(rows()), matched(rowsOf(fresh))) << text.toStdString() << " all fields " << allFields;
  };
  for (const QString& text : {QStringLiteral("renamed"), QString::fromStdString(before), QStringLiteral("item 204"),
                              QStringLiteral("renamed item"), QStringLiteral("user"), QStringLiteral("pw")})
    searchedAsAfresh(text, false);
  list->searchFieldDidChange(QStringLiteral("renamed"));
  EXPECT_EQ(matched(rows()), std::vector<std::string>{"Renamed " + before});

  // In all fields the order is made anew and its texts kept with those searched only there.
  list->setSearchAllFields(true);
  {
    orv::test::qt::HeldThreadPool pool(VTMItemListPool());
    list->searchFieldDidChange(QStringLiteral("pw"));
    list->searchFieldDidChange(QStringLiteral("item"));
    ASSERT_TRUE(list->searchDeferred());
  }
  ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
  changed->setNotes(std::string("A note written in place"));
  for (const QString& text : {QStringLiteral("w"), QStringLiteral("note written"), QStringLiteral("renamed")})
    searchedAsAfresh(text, true);
  list->searchFieldDidChange(QStringLiteral("note written"));
  EXPECT_EQ(matched(rows()), std::vector<std::string>{"Renamed " + before});
}

}  // namespace

// While Favorites shows, the order of All Items is made on workers with its search texts: the first search
// (which turns to All Items) takes it with its texts laid out, so its rows come at once even with the pool
// held, and they are a fresh search's. A record changed or added since, and the lock, drop it: the search
// after a change is a fresh one's, and after the lock no record is held by it.
TEST_F(ItemListTest, AllItemsOrderMadeWhileFavoritesShowsIsAFreshSearchsAndGoesWithChangesAndTheLock) {
  // All Items in its default sort, as this list (with no sidebar) shows it.
  paneServices->context->defaults()->setSortOptionMap(orv::Value(orv::Map()));
  showLongListOfLogins();
  for (const auto& item : vault.store()->allItems())
    if (item->title() == std::string("Item 1207") || item->title() == std::string("Item 33"))
      vault.store()->markItemFavorited(item);
  orv::MainRunLoop::drain();
  const auto freshRows = [&](const QString& text) {
    VTMItemListController fresh(vault.store(), paneServices, nullptr, recent);
    fresh.setCategory(VTMCategory::allItems);
    fresh.setSearchText(text);
    fresh.reloadData();
    return rowsOf(fresh);
  };
  const auto showFavoritesUntilAllItemsReady = [&] {
    list->searchFieldDidChange(QString());
    show(VTMCategory::favorites);
    ASSERT_EQ(rows().size(), 2u);
    ASSERT_TRUE(orv::test::qt::waitFor([&] { return list->allItemsAheadReady(); }));
  };

  // Taken: no text waits, the rows are those of a fresh search.
  ASSERT_NO_FATAL_FAILURE(showFavoritesUntilAllItemsReady());
  {
    orv::test::qt::HeldThreadPool pool(VTMItemListPool());
    list->searchFieldDidChange(QStringLiteral("item 12"));
    EXPECT_EQ(list->category(), VTMCategory::allItems);
    EXPECT_FALSE(list->searchDeferred()) << "the order made ahead has its texts";
    EXPECT_FALSE(list->allItemsAheadReady());
    EXPECT_EQ(rows(), freshRows(QStringLiteral("item 12")));
    list->searchFieldDidChange(QStringLiteral("item 120"));
    EXPECT_EQ(rows(), freshRows(QStringLiteral("item 120")));
  }

  // A record renamed (it sorts elsewhere now) or added after the order was made.
  const std::vector<std::function<void()>> changes = {
      [&] {
        for (const auto& item : vault.store()->allItems())
          if (item->title() == std::string("Item 1250"))
            vault.store()->updateItem(item, [](VTItem& record) { record.setTitle(std::string("Aaa item 1250")); });
      },
      [&] { add(login("Abc item 12 added", "someone")); },
  };
  for (std::size_t change = 0; change < changes.size(); ++change) {
    ASSERT_NO_FATAL_FAILURE(showFavoritesUntilAllItemsReady());
    changes[change]();
    orv::MainRunLoop::drain();
    list->searchFieldDidChange(QStringLiteral("item 12"));
    ASSERT_TRUE(orv::test::qt::waitFor([&] { return !list->searchDeferred(); }));
    EXPECT_EQ(rows(), freshRows(QStringLiteral("item 12"))) << "change " << change;
    const auto shown = rows();
    EXPECT_NE(std::find(shown.begin(), shown.end(), change == 0 ? "Aaa item 1250" : "Abc item 12 added"), shown.end())
        << "change " << change;
  }

  // The lock: the order made ahead lets go of every record with the list's rows.
  ASSERT_NO_FATAL_FAILURE(showFavoritesUntilAllItemsReady());
  std::vector<std::weak_ptr<VTItem>> records;
  for (const auto& item : vault.store()->allItems()) records.push_back(item);
  ASSERT_GT(records.size(), VTMItemListController::kDeferredSearchItems);
  vault.store()->lock();
  list->dropRecords();
  EXPECT_FALSE(list->allItemsAheadReady());
  const auto held = [&] {
    return std::count_if(records.begin(), records.end(), [](const auto& record) { return !record.expired(); });
  };
  EXPECT_TRUE(orv::test::qt::waitFor([&] {
    orv::MainRunLoop::drain();
    return held() == 0;
  }, 5000)) << held() << " records held after the lock";
}

// The list places its rows from the model's heights instead of QListView's layout of every row: a plain
// QListView over the same model with the same cell, laid out afresh after every change, is the reference.
// After inserts, removals, a reset, a moved section title and the footer's change, and scrolled, both give
// the same scroll range, rows' rectangles, row under each point, selection regions, scroll targets and the
// same picture and accessible cells, and a drag the same picture of its rows; the keys (arrows, page keys, Home/End, with and without Shift) and clicks with Shift or Ctrl
// move the cursor, select and scroll alike.
TEST_F(ItemListTest, RowsPlacedFromTheModelMatchAListViewLaidOutAfresh) {
  const char* titles[] = {"Apple",  "Apricot", "Avocado", "Banana", "Blackberry", "Blueberry", "Cherry",
                          "Date",   "Elder",   "Fig",     "Grape",  "Guava",      "Kiwi",      "Lemon",
                          "Lime",   "Mango",   "Melon",   "Olive",  "Peach",      "Pear",      "Plum",
                          "Quince", "Rhubarb", "Sloe",    "Tamarind"};
  for (const char* title : titles) add(login(title));
  orv::MainRunLoop::drain();
  auto* table = showFocusedLogins(300);
  table->clearFocus();

  // A view with only QListView's own placement: the reference.
  struct ReferenceView : QListView {
    using QListView::moveCursor;
    using QListView::rectForIndex;
  };
  ReferenceView reference;
  reference.setSelectionMode(table->selectionMode());
  reference.setSelectionBehavior(table->selectionBehavior());
  reference.setUniformItemSizes(false);
  reference.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  reference.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  reference.setFrameShape(QFrame::NoFrame);
  reference.setFont(table->font());
  reference.setModel(list->model());
  reference.setItemDelegate(new VTItemCell(paneServices, &reference));
  reference.setSelectionModel(table->selectionModel());  // the same selection drawn
  reference.resize(table->size());
  reference.show();
  QApplication::processEvents();
  auto* model = list->model();

  const auto expectSameLayout = [&](const std::string& when) {
    SCOPED_TRACE(when);
    QApplication::processEvents();
    reference.verticalScrollBar()->setValue(table->verticalScrollBar()->value());
    ASSERT_EQ(table->viewport()->size(), reference.viewport()->size());
    EXPECT_EQ(table->verticalScrollBar()->maximum(), reference.verticalScrollBar()->maximum());
    EXPECT_EQ(table->verticalScrollBar()->pageStep(), reference.verticalScrollBar()->pageStep());
    EXPECT_EQ(table->verticalScrollBar()->singleStep(), reference.verticalScrollBar()->singleStep());
    EXPECT_EQ(table->verticalScrollBar()->value(), reference.verticalScrollBar()->value());
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      EXPECT_EQ(table->visualRect(index), reference.visualRect(index)) << "row " << row;
      EXPECT_EQ(table->rectForIndex(index), reference.rectForIndex(index)) << "row " << row;
    }
    const int width = table->viewport()->width();
    for (int y = -3; y <= table->viewport()->height() + 3; y += 3)
      for (int x : {-1, 0, width / 2, width - 1, width})
        EXPECT_EQ(table->indexAt(QPoint(x, y)), reference.indexAt(QPoint(x, y))) << "at " << x << "," << y;
    if (model->rowCount() > 3) {
      QItemSelection ranges;
      ranges.select(model->index(0, 0), model->index(1, 0));
      ranges.select(model->index(3, 0), model->index(model->rowCount() - 1, 0));
      struct Access : QListView {
        static QRegion region(QListView* view, const QItemSelection& selection) {
          return (view->*&Access::visualRegionForSelection)(selection);
        }
      };
      EXPECT_EQ(Access::region(table, ranges), Access::region(&reference, ranges));
    }
    EXPECT_EQ(table->viewport()->grab().toImage(), reference.viewport()->grab().toImage());
    // The rows as accessibility reports them: each cell's name and place, and the cell under a point.
    QAccessibleInterface* ours = QAccessible::queryAccessibleInterface(table);
    QAccessibleInterface* theirs = QAccessible::queryAccessibleInterface(&reference);
    ASSERT_TRUE(ours && theirs && ours->tableInterface());
    ASSERT_EQ(ours->childCount(), theirs->childCount());
    const QPoint ourOrigin = table->viewport()->mapToGlobal(QPoint());
    const QPoint theirOrigin = reference.viewport()->mapToGlobal(QPoint());
    const auto place = [](QAccessibleInterface* cell, QPoint origin) {
      const QRect rect = cell->rect();
      return rect.isNull() ? rect : rect.translated(-origin);
    };
    for (int i = 0; i < ours->childCount(); ++i) {
      EXPECT_EQ(ours->child(i)->text(QAccessible::Name), theirs->child(i)->text(QAccessible::Name));
      EXPECT_EQ(place(ours->child(i), ourOrigin), place(theirs->child(i), theirOrigin)) << "cell " << i;
    }
    for (int y = 0; y < table->viewport()->height(); y += 20) {
      QAccessibleInterface* ourCell = ours->childAt(ourOrigin.x() + 5, ourOrigin.y() + y);
      QAccessibleInterface* theirCell = theirs->childAt(theirOrigin.x() + 5, theirOrigin.y() + y);
      EXPECT_EQ(ourCell ? ours->indexOfChild(ourCell) : -1, theirCell ? theirs->indexOfChild(theirCell) : -1)
          << "at " << y;
    }
  };

  expectSameLayout("shown");
  table->verticalScrollBar()->setValue(170);
  expectSameLayout("scrolled");
  list->selectRow(rowOf("Fig"));
  expectSameLayout("selected");
  add(login("Aardvark"));  // inserted before the first row: the title "A" moves to it
  add(login("Fennel"));
  orv::MainRunLoop::drain();
  expectSameLayout("inserted");
  vault.store()->deleteItem(list->itemAtRow(rowOf("Cherry")));  // a section of one row goes
  orv::MainRunLoop::drain();
  expectSameLayout("removed");
  list->searchFieldDidChange("e");
  ASSERT_FALSE(list->model()->lastUpdateWasReset());
  expectSameLayout("narrowed");
  list->searchFieldDidChange("");
  expectSameLayout("widened");
  list->searchFieldDidChange("zzz");
  expectSameLayout("no rows");
  list->searchFieldDidChange("");
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
  expectSameLayout("scrolled to the end with the footer");

  // Scrolling to rows, from the middle, by each hint.
  for (const auto hint : {QAbstractItemView::EnsureVisible, QAbstractItemView::PositionAtTop,
                          QAbstractItemView::PositionAtBottom, QAbstractItemView::PositionAtCenter}) {
    for (int row : {0, 3, model->rowCount() / 2, model->rowCount() - 1}) {
      table->verticalScrollBar()->setValue(400);
      reference.verticalScrollBar()->setValue(400);
      table->scrollTo(model->index(row, 0), hint);
      reference.scrollTo(model->index(row, 0), hint);
      EXPECT_EQ(table->verticalScrollBar()->value(), reference.verticalScrollBar()->value())
          << "hint " << hint << " row " << row;
    }
  }

  // The keys and clicks, on each view with its own selection from the same start.
  reference.setSelectionModel(new QItemSelectionModel(model, &reference));
  const auto start = [&](QAbstractItemView* view, int row, int scroll) {
    view->selectionModel()->setCurrentIndex(model->index(row, 0), QItemSelectionModel::ClearAndSelect);
    view->verticalScrollBar()->setValue(scroll);
  };
  const auto state = [&](QAbstractItemView* view) {
    std::vector<int> selected;
    for (const QModelIndex& index : view->selectionModel()->selectedIndexes()) selected.push_back(index.row());
    std::sort(selected.begin(), selected.end());
    return std::make_tuple(view->currentIndex().row(), selected, view->verticalScrollBar()->value());
  };
  const int last = model->rowCount() - 1;
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_Home, Qt::Key_End,
                            Qt::Key_Left, Qt::Key_Right}) {
    for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::NoModifier),
                                                  Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
      for (const int row : {0, 1, 4, last / 2, last - 1, last}) {
        for (const int scroll : {0, 250}) {
          start(table, row, scroll);
          start(&reference, row, scroll);
          for (int press = 0; press < 2; ++press) {
            QTest::keyClick(table, key, modifiers);
            QTest::keyClick(&reference, key, modifiers);
            EXPECT_EQ(state(table), state(&reference))
                << "key " << key << " modifiers " << modifiers << " from row " << row << " scrolled " << scroll;
          }
        }
      }
    }
  }
  // The picture a drag of the selected rows carries.
  {
    struct DragAccess : QListView {
      static QPixmap dragPicture(QListView* view) {
        (view->*&DragAccess::startDrag)(Qt::CopyAction);
        const auto drags = view->findChildren<QDrag*>();
        return drags.isEmpty() ? QPixmap() : drags.last()->pixmap();
      }
    };
    start(table, 3, 100);
    start(&reference, 3, 100);
    reference.clearFocus();  // the selection drawn as in a list without the focus, as the table is
    table->selectionModel()->select(model->index(4, 0), QItemSelectionModel::Select);
    reference.selectionModel()->select(model->index(4, 0), QItemSelectionModel::Select);
    const QPixmap ours = DragAccess::dragPicture(table);
    const QPixmap theirs = DragAccess::dragPicture(&reference);
    EXPECT_FALSE(ours.isNull());
    EXPECT_EQ(ours.toImage(), theirs.toImage());
  }
  // Clicks inside item areas (a click on a title or the footer selects nothing in the list by design).
  start(table, 2, 120);
  start(&reference, 2, 120);
  for (const auto& [row, modifiers] : std::vector<std::pair<int, Qt::KeyboardModifiers>>{
           {4, Qt::NoModifier}, {9, Qt::ShiftModifier}, {6, Qt::ControlModifier}, {1, Qt::ShiftModifier}}) {
    const QModelIndex index = model->index(row, 0);
    const QPoint at = VTItemCell::itemRect(table->visualRect(index), index).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, at);
    QTest::mouseClick(reference.viewport(), Qt::LeftButton, modifiers, at);
    EXPECT_EQ(state(table), state(&reference)) << "click on row " << row << " modifiers " << modifiers;
  }
}
