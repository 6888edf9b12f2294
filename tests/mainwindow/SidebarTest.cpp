// The sidebar: the rows a vault gets, what choosing a row chooses (category, tag, sort), the tag actions of
// the rows' context menu with their questions, items dropped from the list onto Favorites, Archived and a
// tag, and the refusals on a read-only vault. On real fixture vaults, with the outline shown offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/ModelTesters.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/sidebar/VTMItemDragType.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/ShellRealServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

using ItemPtr = std::shared_ptr<VTItem>;

std::vector<std::string> tagsOf(const ItemPtr& item) { return item->tags().value_or(std::vector<std::string>{}); }

QStringList titles(const std::vector<VTMSidebarItemPtr>& items) {
  QStringList out;
  for (const auto& item : items) out << item->title();
  return out;
}

// The store's list and item notifications (delivered on the main queue).
struct StoreNotifications {
  explicit StoreNotifications(const std::shared_ptr<VTStore>& store) {
    auto& center = orv::NotificationCenter::defaultCenter();
    list = center.addObserver(kVTStoreDidUpdateListNotification, store, [this](const orv::Notification&) { ++lists; });
    items = center.addObserver(kVTStoreDidUpdateItemsNotification, store,
                               [this](const orv::Notification&) { ++itemUpdates; });
  }
  void reset() {
    orv::MainRunLoop::drain();
    lists = itemUpdates = 0;
  }
  int lists = 0;
  int itemUpdates = 0;
  std::shared_ptr<orv::NotificationCenter::Token> list, items;
};

class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
    VTUserDefaults::sharedDefaults()->setSortOptionMap(orv::Value());
    window.resize(260, 700);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(label);
    layout->addWidget(sidebar->view());
    sidebar->setCategoryTitleLabel(label);
    EXPECT_GE(orv::test::attachModelTesters(&window), 1);
  }
  void TearDown() override {
    sidebar.reset();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    orv::MainRunLoop::drain();
  }

  ItemPtr addLogin(const std::string& title, std::vector<std::string> tags = {}) {
    auto login = std::make_shared<VTLoginItem>();
    login->setTitle(title);
    if (!tags.empty()) login->setTags(tags);
    vault.store()->addItem(login);
    return login;
  }
  // Builds the tree and shows it, as the window does when the store is ready.
  void showSidebar() {
    sidebar->reloadSidebar();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  VTMSidebarView* view() { return sidebar->view(); }
  QModelIndex indexOf(const VTMSidebarItemPtr& item) { return sidebar->model()->indexForItem(item.get()); }
  VTMSidebarItemPtr tagRow(const QString& tag) {
    for (const auto& row : sidebar->tagItem()->subitems())
      if (row->title() == tag) return row;
    return nullptr;
  }
  void click(const VTMSidebarItemPtr& item) {
    const QModelIndex index = indexOf(item);
    ASSERT_TRUE(index.isValid());
    view()->scrollTo(index);
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, view()->visualRect(index).center());
  }
  VTMSidebarItemPtr selectedRow() {
    const auto rows = view()->selectionModel()->selectedRows();
    return rows.isEmpty() ? nullptr : sidebar->model()->itemForIndex(rows.first());
  }
  // The store's tags after its notifications arrived.
  std::vector<std::string> storeTags() {
    orv::MainRunLoop::drain();
    return vault.store()->allTags();
  }

  mw_test::FixtureVault vault;
  QWidget window;
  QLabel* label = new QLabel(&window);
  std::unique_ptr<VTMSidebarController> sidebar =
      std::make_unique<VTMSidebarController>(vault.store(), makeRealShellContext());
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
};

TEST_F(SidebarTest, RowsOfAVaultAndTheOptionalKinds) {
  showSidebar();
  EXPECT_EQ(titles(sidebar->sidebarItems()),
            (QStringList{"All Items", "Favorites", "Recent Items", "Categories", "Tags"}));
  EXPECT_EQ(sidebar->sidebarItems()[3], sidebar->libraryItem());
  EXPECT_EQ(sidebar->sidebarItems()[4], sidebar->tagItem());
  EXPECT_EQ(sidebar->libraryItem()->category(), VTMCategory::group);
  // Without bank accounts, licences or servers: six category rows. Without tags: the header and no rows.
  EXPECT_EQ(titles(sidebar->libraryItem()->subitems()),
            (QStringList{"Logins", "Passwords", "Credit Cards", "Identifications", "Secure Notes", "Archived"}));
  EXPECT_TRUE(sidebar->tagItem()->subitems().empty());
  EXPECT_EQ(sidebar->model()->rowCount(indexOf(sidebar->tagItem())), 0);
  ASSERT_NE(view()->tagsHeaderView(), nullptr);
  EXPECT_EQ(view()->tagsHeaderView()->label()->text(), "Tags");
  EXPECT_TRUE(view()->isExpanded(indexOf(sidebar->libraryItem())));
  EXPECT_FALSE(sidebar->reloadCategoryItemsIfNecessary());

  // The category number, image and row height of every row.
  struct Row {
    const char* title;
    std::int32_t category;
    const char* image;
  };
  const Row rows[] = {{"All Items", 8, "sidebar-icon-all"},          {"Favorites", 1, "sidebar-icon-favorites"},
                      {"Recent Items", 1001, "sidebar-icon-recents"}, {"Logins", 2, "sidebar-icon-login"},
                      {"Passwords", 6, "sidebar-icon-password"},      {"Credit Cards", 3, "sidebar-icon-credit-card"},
                      {"Identifications", 4, "sidebar-icon-passport"}, {"Secure Notes", 5, "sidebar-icon-note"},
                      {"Archived", 7, "sidebar-icon-archived"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    auto item = sidebar->itemForCategory(static_cast<VTMCategory>(row.category));
    ASSERT_TRUE(item);
    EXPECT_EQ(static_cast<std::int32_t>(item->category()), row.category);
    EXPECT_EQ(item->title(), row.title);
    EXPECT_EQ(item->iconImageName(), row.image);
    EXPECT_EQ(view()->visualRect(indexOf(item)).height(), VTMSidebarCellDelegate::kRowHeight);
  }

  // The first server adds "Servers" before "Archived"; a bank account and a licence come before it.
  vault.store()->addItem(std::make_shared<VTServerItem>());
  EXPECT_TRUE(sidebar->reloadCategoryItemsIfNecessary());
  EXPECT_FALSE(sidebar->reloadCategoryItemsIfNecessary());
  EXPECT_EQ(titles(sidebar->libraryItem()->subitems()),
            (QStringList{"Logins", "Passwords", "Credit Cards", "Identifications", "Secure Notes", "Servers", "Archived"}));
  vault.store()->addItem(std::make_shared<VTSoftwareLicenseItem>());
  vault.store()->addItem(std::make_shared<VTBankAccountItem>());
  EXPECT_TRUE(sidebar->reloadCategoryItemsIfNecessary());
  EXPECT_EQ(titles(sidebar->libraryItem()->subitems()),
            (QStringList{"Logins", "Passwords", "Credit Cards", "Identifications", "Secure Notes", "Bank Accounts",
                         "Software Licenses", "Servers", "Archived"}));
  EXPECT_EQ(sidebar->previousExtendedTypes(),
            (std::vector<std::string>{*VTSoftwareLicenseItem::type(), *VTBankAccountItem::type(), *VTServerItem::type()}));
  EXPECT_EQ(sidebar->model()->rowCount(indexOf(sidebar->libraryItem())), 9);
  EXPECT_EQ(sidebar->itemForCategory(VTMCategory::servers)->iconImageName(), "sidebar-icon-servers");
}

TEST_F(SidebarTest, ChoosingARowChoosesCategoryTagAndSort) {
  addLogin("Mail", {"work", "home"});
  showSidebar();
  QSignalSpy spy(sidebar.get(), &VTMSidebarController::categoryDidChange);

  // Clicking rows as the user does.
  struct Case {
    VTMCategory category;
    const char* title;
    VTMSortType sort;
  };
  const Case cases[] = {{VTMCategory::allItems, "All Items", VTMSortType::title},
                        {VTMCategory::favorites, "Favorites", VTMSortType::title},
                        {VTMCategory::recentItems, "Recent Items", VTMSortType::listOrder},
                        {VTMCategory::logins, "Logins", VTMSortType::title},
                        {VTMCategory::passwords, "Passwords", VTMSortType::updatedAt},
                        {VTMCategory::creditCards, "Credit Cards", VTMSortType::title},
                        {VTMCategory::identifications, "Identifications", VTMSortType::identificationType},
                        {VTMCategory::secureNotes, "Secure Notes", VTMSortType::title},
                        {VTMCategory::archived, "Archived", VTMSortType::title}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    spy.clear();
    click(sidebar->itemForCategory(c.category));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<VTMCategory>(), c.category);
    EXPECT_EQ(spy.at(0).at(1).toString(), QString());
    EXPECT_EQ(spy.at(0).at(2).value<VTMSortType>(), c.sort);
    EXPECT_EQ(sidebar->category(), c.category);
    EXPECT_EQ(sidebar->effectiveSortType(), c.sort);
    EXPECT_FALSE(sidebar->selectedTag());
    EXPECT_EQ(label->text(), c.title);
    EXPECT_EQ(selectedRow(), sidebar->itemForCategory(c.category));
  }

  // A tag (the store's order: case-insensitive) sets selectedTag; a category afterwards clears it.
  ASSERT_EQ(titles(sidebar->tagItem()->subitems()), (QStringList{"home", "work"}));
  EXPECT_EQ(view()->visualRect(indexOf(tagRow("work"))).height(), VTMSidebarCellDelegate::kTagRowHeight);
  spy.clear();
  click(tagRow("work"));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<VTMCategory>(), VTMCategory::tag);
  EXPECT_EQ(spy.at(0).at(1).toString(), "work");
  EXPECT_EQ(sidebar->selectedTag(), std::optional<std::string>("work"));
  EXPECT_EQ(label->text(), "work");
  click(sidebar->itemForCategory(VTMCategory::logins));
  EXPECT_FALSE(sidebar->selectedTag());
  EXPECT_EQ(sidebar->category(), VTMCategory::logins);

  // The group headers choose nothing and keep the choice as it was.
  spy.clear();
  click(sidebar->libraryItem());
  click(sidebar->tagItem());
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(sidebar->shouldSelectItem(sidebar->libraryItem()));
  EXPECT_EQ(sidebar->category(), VTMCategory::logins);
  EXPECT_EQ(label->text(), "Logins");
  EXPECT_EQ(selectedRow(), sidebar->itemForCategory(VTMCategory::logins));

  // The keyboard moves through the rows the same way.
  view()->setFocus();
  spy.clear();
  QTest::keyClick(view(), Qt::Key_Down);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(sidebar->category(), VTMCategory::passwords);
}

TEST_F(SidebarTest, ChangeCategoryFromTheWindow) {
  addLogin("Mail", {"beta", "alpha"});
  showSidebar();
  QSignalSpy spy(sidebar.get(), &VTMSidebarController::categoryDidChange);

  sidebar->changeCategory(VTMCategory::identifications);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(selectedRow(), sidebar->itemForCategory(VTMCategory::identifications));
  EXPECT_EQ(label->text(), "Identifications");
  EXPECT_EQ(sidebar->effectiveSortType(), VTMSortType::identificationType);

  // Category 9 lands on the first tag.
  sidebar->changeCategory(VTMCategory::tag);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(sidebar->selectedTag(), std::optional<std::string>("alpha"));
  EXPECT_EQ(selectedRow(), tagRow("alpha"));

  // A category without a row (no servers yet): only the category changes, the label empties.
  sidebar->changeCategory(VTMCategory::servers);
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(sidebar->category(), VTMCategory::servers);
  EXPECT_EQ(label->text(), QString());

  // From a menu entry carrying the category.
  QAction action;
  action.setData(1001);
  sidebar->showCategoryWithMenuItem(&action);
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(sidebar->category(), VTMCategory::recentItems);
  EXPECT_EQ(sidebar->titleForCategory(VTMCategory::recentItems), "Recent Items");

  // A rebuild keeps the chosen row selected without choosing it again.
  sidebar->reloadSidebar();
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(selectedRow(), sidebar->itemForCategory(VTMCategory::recentItems));
}

TEST_F(SidebarTest, SortTypePerCategory) {
  struct Case {
    const char* what;
    orv::Value stored;  // the stored map, or null
    VTMCategory category;
    VTMSortType expected;
  };
  using S = VTMSortType;
  const Case cases[] = {
      {"nothing stored: identifications by type", orv::Value(), VTMCategory::identifications, S::identificationType},
      {"nothing stored: passwords by last change", orv::Value(), VTMCategory::passwords, S::updatedAt},
      {"nothing stored: recent items in list order", orv::Value(), VTMCategory::recentItems, S::listOrder},
      {"nothing stored: logins by title", orv::Value(), VTMCategory::logins, S::title},
      {"nothing stored: a tag by title", orv::Value(), VTMCategory::tag, S::title},
      {"stored sort kept", orv::Map{{"2", 1}}, VTMCategory::logins, S::firstDomain},
      {"stored by first domain outside logins", orv::Map{{"6", 1}}, VTMCategory::passwords, S::title},
      {"stored by type outside identifications", orv::Map{{"2", 4}}, VTMCategory::logins, S::title},
      {"stored by type in identifications", orv::Map{{"4", 4}}, VTMCategory::identifications, S::identificationType},
      {"stored title in identifications", orv::Map{{"4", 0}}, VTMCategory::identifications, S::title},
      {"recent items always in list order", orv::Map{{"1001", 0}}, VTMCategory::recentItems, S::listOrder},
      {"another category's choice", orv::Map{{"3", 2}}, VTMCategory::secureNotes, S::title},
      {"stored as text", orv::Map{{"3", "2"}}, VTMCategory::creditCards, S::updatedAt},
      {"stored list order", orv::Map{{"8", 5}}, VTMCategory::allItems, S::listOrder},
      {"stored number naming no sort: the default", orv::Map{{"6", 6}}, VTMCategory::passwords, S::updatedAt},
      {"stored negative number: the default", orv::Map{{"4", -1}}, VTMCategory::identifications, S::identificationType},
      {"stored number past 32 bits: the default", orv::Map{{"2", (std::int64_t{1} << 32) + 1}}, VTMCategory::logins, S::title},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VTUserDefaults::sharedDefaults()->setSortOptionMap(c.stored);
    EXPECT_EQ(sidebar->sortTypeForCategory(c.category), c.expected);
  }
  EXPECT_TRUE(VTMSidebarController::isSortChoiceVisible(S::firstDomain, VTMCategory::logins));
  EXPECT_FALSE(VTMSidebarController::isSortChoiceVisible(S::firstDomain, VTMCategory::passwords));
  EXPECT_TRUE(VTMSidebarController::isSortChoiceVisible(S::identificationType, VTMCategory::identifications));
  EXPECT_FALSE(VTMSidebarController::isSortChoiceVisible(S::identificationType, VTMCategory::logins));
  EXPECT_TRUE(VTMSidebarController::isSortChoiceVisible(S::updatedAt, VTMCategory::tag));

  // A chosen row uses the stored choice.
  VTUserDefaults::sharedDefaults()->setSortOptionMap(orv::Map{{"6", 0}});
  showSidebar();
  sidebar->changeCategory(VTMCategory::passwords);
  EXPECT_EQ(sidebar->effectiveSortType(), S::title);
}

TEST_F(SidebarTest, TagsRenamedAndDeletedThroughTheRowMenu) {
  auto mail = addLogin("Mail", {"work", "home"});
  auto bank = addLogin("Bank", {"work"});
  auto other = addLogin("Other", {"home"});
  showSidebar();
  sidebar->changeCategory(VTMCategory::logins);

  // The menu of a tag row is titled with the tag.
  std::unique_ptr<QMenu> menu(view()->menuForPoint(view()->visualRect(indexOf(tagRow("work"))).center()));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->title(), "work");
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "Delete");
  EXPECT_EQ(menu->actions()[1]->text(), "Rename");

  // Rename: the sheet shows the tag; an empty name keeps it open and changes nothing.
  menu->actions()[1]->trigger();
  auto sheet = sheets->last();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), "Rename Tag");
  EXPECT_EQ(sheet->subtitle(), "work");
  ASSERT_TRUE(sheet->textField());
  EXPECT_EQ(sheet->textField()->text(), "work");
  EXPECT_EQ(sheet->textField()->placeholderText(), "New Tag");
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), "Rename");
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), "Cancel");
  sheet->textField()->clear();
  sheet->actionButtonPressed(0);
  EXPECT_TRUE(sheet->window() && sheet->window()->isVisible());
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"home", "work"}));
  // A name: every item with the tag gets it, the others keep theirs; the rows follow the store.
  sheet->textField()->setText("office");
  sheet->actionButtonPressed(0);
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"home", "office"}));
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*mail->uuid())), (std::vector<std::string>{"home", "office"}));
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*bank->uuid())), (std::vector<std::string>{"office"}));
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*other->uuid())), (std::vector<std::string>{"home"}));
  EXPECT_EQ(titles(sidebar->tagItem()->subitems()), (QStringList{"home", "office"}));
  EXPECT_EQ(sidebar->model()->rowCount(indexOf(sidebar->tagItem())), 2);
  EXPECT_EQ(selectedRow(), sidebar->itemForCategory(VTMCategory::logins));  // the chosen row stays chosen

  // Cancel leaves the tag alone.
  sidebar->renameTagCategory("home");
  sheets->last()->actionButtonPressed(1);
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"home", "office"}));

  // Delete asks first; "Cancel" keeps the tag, "Delete" removes it from the items and keeps the items.
  click(tagRow("home"));
  menu.reset(view()->menuForPoint(view()->visualRect(indexOf(tagRow("home"))).center()));
  menu->actions()[0]->trigger();
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "Delete Tag");
  EXPECT_EQ(alerts->presented()[0].informativeText,
            "Are you sure to delete tag home? The tag will be removed from items and items won't be deleted.");
  EXPECT_EQ(alerts->presented()[0].buttonTitles, (QStringList{"Delete", "Cancel"}));
  alerts->answer(1);
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"home", "office"}));
  sidebar->deleteTagCategory("home");
  alerts->answer(0);
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"office"}));
  EXPECT_EQ(vault.store()->allItems().size(), 3u);
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*mail->uuid())), (std::vector<std::string>{"office"}));
  EXPECT_TRUE(tagsOf(vault.store()->itemWithUUID(*other->uuid())).empty());
  EXPECT_EQ(titles(sidebar->tagItem()->subitems()), (QStringList{"office"}));
  EXPECT_EQ(selectedRow(), nullptr);  // the chosen tag is gone

  // Renaming the tag on show keeps its items on show, under the new name.
  click(tagRow("office"));
  QSignalSpy chosen(sidebar.get(), &VTMSidebarController::categoryDidChange);
  sidebar->renameTagCategory("office");
  sheets->last()->textField()->setText("desk");
  sheets->last()->actionButtonPressed(0);
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"desk"}));
  EXPECT_EQ(sidebar->selectedTag(), std::optional<std::string>("desk"));
  EXPECT_EQ(selectedRow(), tagRow("desk"));
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0][1].toString(), "desk");
}

TEST_F(SidebarTest, RowMenusAndTheTagsButton) {
  auto mail = addLogin("Mail", {"work"});
  VTRecentlyUsedManager::sharedInstance()->usedItem(mail);
  showSidebar();
  ASSERT_TRUE(VTRecentlyUsedManager::sharedInstance()->recentItemUUIDs().has_value());

  // Recent Items: "Clear History" forgets the used items.
  std::unique_ptr<QMenu> menu(
      view()->menuForPoint(view()->visualRect(indexOf(sidebar->itemForCategory(VTMCategory::recentItems))).center()));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->title(), "Recent Items");
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Clear History");
  menu->actions()[0]->trigger();
  const auto recent = VTRecentlyUsedManager::sharedInstance()->recentItemUUIDs();
  EXPECT_TRUE(!recent || recent->empty());

  // Other rows, headers and the empty space below the rows have no menu.
  for (const auto& item : {sidebar->itemForCategory(VTMCategory::allItems), sidebar->itemForCategory(VTMCategory::logins), sidebar->libraryItem()})
    EXPECT_EQ(view()->menuForPoint(view()->visualRect(indexOf(item)).center()), nullptr) << item->title().toStdString();
  EXPECT_EQ(view()->menuForPoint(QPoint(20, view()->viewport()->height() - 3)), nullptr);

  // The header button folds and opens the tag rows; its title says what it will do.
  auto* header = view()->tagsHeaderView();
  ASSERT_TRUE(header);
  const QModelIndex tags = indexOf(sidebar->tagItem());
  EXPECT_TRUE(view()->isExpanded(tags));
  EXPECT_EQ(header->button()->text(), "Hide");
  header->button()->click();
  EXPECT_FALSE(view()->isExpanded(tags));
  EXPECT_EQ(header->button()->text(), "Show");
  EXPECT_FALSE(view()->visualRect(indexOf(tagRow("work"))).isValid());
  // A new tag arriving while folded keeps the group folded.
  addLogin("Bank", {"zeta"});
  orv::MainRunLoop::drain();
  EXPECT_EQ(titles(sidebar->tagItem()->subitems()), (QStringList{"work", "zeta"}));
  EXPECT_FALSE(view()->isExpanded(tags));
  header->button()->click();
  EXPECT_TRUE(view()->isExpanded(tags));
  EXPECT_EQ(header->button()->text(), "Hide");

  // The button shows only while the pointer is over the header.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(header->mapToGlobal(QPoint(5, 5))));
  QApplication::sendEvent(header, &enter);
  EXPECT_TRUE(header->button()->isVisible());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(header, &leave);
  EXPECT_FALSE(header->button()->isVisible());

  // From the keyboard: Left folds the group, Right opens it; elsewhere the keys move as usual.
  view()->setFocus();
  view()->setCurrentIndex(tags);
  QTest::keyClick(view(), Qt::Key_Left);
  EXPECT_FALSE(view()->isExpanded(tags));
  QTest::keyClick(view(), Qt::Key_Left);
  EXPECT_FALSE(view()->isExpanded(tags));
  QTest::keyClick(view(), Qt::Key_Right);
  EXPECT_TRUE(view()->isExpanded(tags));
  EXPECT_EQ(header->button()->text(), "Hide");
}

TEST_F(SidebarTest, ItemsDroppedOnFavoritesArchivedAndATag) {
  auto mail = addLogin("Mail", {"home"});
  auto bank = addLogin("Bank", {"work", "home"});
  auto shop = addLogin("Shop");
  showSidebar();
  const auto favorites = sidebar->itemForCategory(VTMCategory::favorites);
  const auto archived = sidebar->itemForCategory(VTMCategory::archived);
  const auto work = tagRow("work");

  // What a drop is offered.
  struct Case {
    VTMSidebarItemPtr row;
    bool onItem;
    Qt::DropAction expected;
  };
  const Case cases[] = {
      {favorites, true, Qt::MoveAction},  {archived, true, Qt::MoveAction},
      {work, true, Qt::CopyAction},       {favorites, false, Qt::IgnoreAction},
      {work, false, Qt::IgnoreAction},    {sidebar->itemForCategory(VTMCategory::allItems), true, Qt::IgnoreAction},
      {sidebar->itemForCategory(VTMCategory::logins), true, Qt::IgnoreAction}, {sidebar->libraryItem(), true, Qt::IgnoreAction},
      {nullptr, true, Qt::IgnoreAction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row ? c.row->title().toStdString() : "no row");
    EXPECT_EQ(sidebar->validateDrop(c.row, c.onItem), c.expected);
  }

  // Three items onto a tag one of them has: the other two get it and keep their tags; one list update.
  const std::int64_t bankUpdated = bank->updatedAt();
  StoreNotifications notifications(vault.store());
  notifications.reset();
  std::unique_ptr<QMimeData> data(VTMItemDragMimeData({*mail->uuid(), *bank->uuid(), *shop->uuid()}));
  EXPECT_TRUE(sidebar->acceptDrop(work, data.get()));
  orv::MainRunLoop::drain();
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*mail->uuid())), (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*bank->uuid())), (std::vector<std::string>{"work", "home"}));
  EXPECT_EQ(vault.store()->itemWithUUID(*bank->uuid())->updatedAt(), bankUpdated);
  EXPECT_EQ(tagsOf(vault.store()->itemWithUUID(*shop->uuid())), (std::vector<std::string>{"work"}));
  EXPECT_EQ(notifications.lists, 1);
  EXPECT_EQ(notifications.itemUpdates, 1);

  // Favorites and Archived, with a UUID the store no longer knows skipped.
  data.reset(VTMItemDragMimeData({*mail->uuid(), "00000000-0000-0000-0000-000000000000", *shop->uuid()}));
  EXPECT_TRUE(sidebar->acceptDrop(favorites, data.get()));
  EXPECT_NE(vault.store()->itemWithUUID(*mail->uuid())->favIdx(), 0);
  EXPECT_NE(vault.store()->itemWithUUID(*shop->uuid())->favIdx(), 0);
  EXPECT_EQ(vault.store()->itemWithUUID(*bank->uuid())->favIdx(), 0);
  data.reset(VTMItemDragMimeData({*bank->uuid()}));
  EXPECT_TRUE(sidebar->acceptDrop(archived, data.get()));
  EXPECT_TRUE(vault.store()->itemWithUUID(*bank->uuid())->archived());
  // Not onto All Items.
  EXPECT_FALSE(sidebar->acceptDrop(sidebar->itemForCategory(VTMCategory::allItems), data.get()));
}

// A real drag over the outline: the move offered over a row's middle, nothing between rows, the drop taken.
TEST_F(SidebarTest, DropEventsOnTheOutline) {
  auto mail = addLogin("Mail");
  showSidebar();
  std::unique_ptr<QMimeData> data(VTMItemDragMimeData({*mail->uuid()}));
  QWidget* viewport = view()->viewport();
  const QRect favorites = view()->visualRect(indexOf(sidebar->itemForCategory(VTMCategory::favorites)));
  const QRect allItems = view()->visualRect(indexOf(sidebar->itemForCategory(VTMCategory::allItems)));

  QDragEnterEvent enter(favorites.center(), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &enter);
  EXPECT_TRUE(enter.isAccepted());
  struct Case {
    const char* what;
    QPoint point;
    bool accepted;
  };
  const Case cases[] = {{"onto Favorites", favorites.center(), true},
                        {"between All Items and Favorites", QPoint(favorites.center().x(), favorites.top() + 1), false},
                        {"onto All Items", allItems.center(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDragMoveEvent move(c.point, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &move);
    EXPECT_EQ(move.isAccepted(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(move.dropAction(), Qt::MoveAction);
    }
  }
  QDropEvent drop(QPointF(favorites.center()), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_NE(vault.store()->itemWithUUID(*mail->uuid())->favIdx(), 0);

  // Something else than items is not taken.
  QMimeData text;
  text.setText(QString::fromStdString(*mail->uuid()));
  QDragEnterEvent other(favorites.center(), Qt::CopyAction, &text, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &other);
  EXPECT_FALSE(other.isAccepted());
}

TEST_F(SidebarTest, ReadOnlyVaultRefusesEveryChange) {
  auto mail = addLogin("Mail", {"work"});
  showSidebar();
  vault.store()->setReadonly(true);
  const auto work = tagRow("work");
  ASSERT_TRUE(work);

  // Drops are not offered, neither through the outline.
  for (const auto& row : {sidebar->itemForCategory(VTMCategory::favorites), sidebar->itemForCategory(VTMCategory::archived), work})
    EXPECT_EQ(sidebar->validateDrop(row, true), Qt::IgnoreAction) << row->title().toStdString();
  std::unique_ptr<QMimeData> data(VTMItemDragMimeData({*mail->uuid()}));
  EXPECT_FALSE(sidebar->acceptDrop(sidebar->itemForCategory(VTMCategory::favorites), data.get()));
  QDropEvent drop(QPointF(view()->visualRect(indexOf(sidebar->itemForCategory(VTMCategory::favorites))).center()), Qt::MoveAction,
                  data.get(), Qt::LeftButton, {});
  QApplication::sendEvent(view()->viewport(), &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_EQ(vault.store()->itemWithUUID(*mail->uuid())->favIdx(), 0);

  // The tag actions show the read-only alert and nothing else.
  sidebar->renameTagCategory("work");
  sidebar->deleteTagCategory("work");
  EXPECT_TRUE(sheets->sheets().empty());
  ASSERT_EQ(alerts->presented().size(), 2u);
  for (const auto& alert : alerts->presented()) {
    EXPECT_EQ(alert.messageText, "The vault is in read-only mode.");
    EXPECT_EQ(alert.informativeText, "Please export the item and import it to the main vault.");
  }
  EXPECT_EQ(storeTags(), (std::vector<std::string>{"work"}));

  // A window that answers the read-only check itself is asked instead.
  int asked = 0;
  sidebar->setReadonlyCheck([&asked] {
    ++asked;
    return true;
  });
  sidebar->deleteTagCategory("work");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(alerts->presented().size(), 2u);
}

TEST(SidebarDragTypeTest, PayloadRoundTrip) {
  std::unique_ptr<QMimeData> data(VTMItemDragMimeData({"A-1", "", "B-2"}));
  EXPECT_TRUE(data->hasFormat("app.orvalo.types.item"));
  EXPECT_EQ(VTMItemDragUUIDs(data.get()), (std::vector<std::string>{"A-1", "B-2"}));
  EXPECT_TRUE(VTMItemDragUUIDs(nullptr).empty());
  QMimeData text;
  text.setText("A-1");
  EXPECT_TRUE(VTMItemDragUUIDs(&text).empty());
}

}  // namespace
