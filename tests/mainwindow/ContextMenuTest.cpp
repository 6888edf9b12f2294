// The item list's context menu and the item actions: what the menu shows for one and for several items,
// the rows it acts on, the actions on the store (several items in one batch: one list update), duplicate,
// delete for good after the question, and the read-only refusal.
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QTest>

#include "mainwindow/ContextMenuTestTarget.h"
#include "mainwindow/menus/VTMItemContextMenu.h"

using namespace menus_test;

namespace {

class ContextMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    // Rows: three logins, a section title, a password item.
    for (const char* title : {"Alpha", "Beta", "Gamma"}) {
      auto login = makeLogin(title, std::string(title) + "@example.com", "pw");
      vault.store()->addItem(login);
      window.rows.push_back(login);
    }
    window.rows.push_back(nullptr);
    auto password = std::make_shared<VTPasswordItem>();
    password->setTitle("Delta");
    vault.store()->addItem(password);
    window.rows.push_back(password);
    notifications.reset();
  }
  void TearDown() override {
    QNAPresenters::setAlertPresenter(nullptr);
    orv::MainRunLoop::drain();
  }

  // The visible items of the menu, by title.
  QStringList visibleTitles() {
    QStringList titles;
    for (QAction* action : menu.tableViewMenu()->actions())
      if (action->isVisible() && !action->isSeparator()) titles << action->text();
    return titles;
  }
  std::shared_ptr<VTItem> row(int index) { return window.rows[static_cast<std::size_t>(index)]; }

  mw_test::FixtureVault vault;
  TestWindow window{vault.store()};
  VTMItemContextMenu menu{window};
  StoreNotifications notifications{vault.store()};
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
};

TEST_F(ContextMenuTest, MenuForOneItemAndTheDeleteAlternate) {
  EXPECT_EQ(menu.tableViewMenuForRow(-1), nullptr);
  EXPECT_EQ(menu.tableViewMenuForRow(3), nullptr);  // a section title
  EXPECT_EQ(menu.tableViewMenuForRow(9), nullptr);  // the footer row
  vault.store()->markItemFavorited(row(0));
  window.selection = {0};
  ASSERT_EQ(menu.tableViewMenuForRow(0), menu.tableViewMenu());
  EXPECT_EQ(visibleTitles(), (QStringList{"Open in New Window", "Duplicate", "Favorite", "Archive"}));
  EXPECT_TRUE(menu.actionNamed("favorite")->isChecked());
  EXPECT_FALSE(menu.actionNamed("archive")->isChecked());
  for (QAction* action : menu.tableViewMenu()->actions()) EXPECT_TRUE(action->shortcut().isEmpty());

  // Alt held turns "Archive" into "Delete".
  QTest::keyPress(menu.tableViewMenu(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_EQ(visibleTitles(), (QStringList{"Open in New Window", "Duplicate", "Favorite", "Delete"}));
  QTest::keyRelease(menu.tableViewMenu(), Qt::Key_Alt);
  EXPECT_EQ(visibleTitles().last(), "Archive");

  // A menu the list makes for each right click is filled the same way; a row without an item stays empty.
  {
    QMenu listMenu;
    menu.fillMenu(listMenu, 3);
    EXPECT_TRUE(listMenu.isEmpty());
    menu.fillMenu(listMenu, 0);
    EXPECT_EQ(listMenu.actions().size(), 8);  // four items, three separators, "Delete" hidden
    QTest::keyPress(&listMenu, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(menu.actionNamed("deleteItemNow")->isVisible());
    EXPECT_FALSE(menu.actionNamed("archive")->isVisible());
    QTest::keyRelease(&listMenu, Qt::Key_Alt);
    menu.actionNamed("favorite")->trigger();
    EXPECT_EQ(row(0)->favIdx(), 0);
  }
  // That menu is gone: the owned menu answers again.
  ASSERT_TRUE(menu.actionNamed("favorite"));
  EXPECT_EQ(menu.actionNamed("favorite")->parent(), menu.tableViewMenu());
  vault.store()->markItemFavorited(row(0));

  // In the Archived category "Delete" is an ordinary item, with or without Alt.
  window.categoryValue = VTMCategory::archived;
  menu.menuWillOpen(0);
  EXPECT_EQ(visibleTitles(), (QStringList{"Open in New Window", "Duplicate", "Favorite", "Archive", "Delete"}));
  QTest::keyPress(menu.tableViewMenu(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_EQ(visibleTitles().size(), 5);
  // Alt let go, so the tests after this one do not open their menus with it held.
  QTest::keyRelease(menu.tableViewMenu(), Qt::Key_Alt);
}

TEST_F(ContextMenuTest, MenuForSeveralItemsActsInOneBatch) {
  // Three selected items of which one is archived: "Archive" unticked, and choosing it archives the other two.
  vault.store()->archiveItem(row(1));
  window.selection = {0, 1, 2};
  menu.menuWillOpen(1);
  EXPECT_EQ(visibleTitles(), (QStringList{"Open in New Window", "Favorite", "Archive"}));
  EXPECT_FALSE(menu.actionNamed("archive")->isChecked());
  EXPECT_FALSE(menu.actionNamed("favorite")->isChecked());
  notifications.reset();
  menu.actionNamed("archive")->trigger();
  orv::MainRunLoop::drain();
  EXPECT_TRUE(row(0)->archived() && row(1)->archived() && row(2)->archived());
  EXPECT_EQ(notifications.lists, 1);
  EXPECT_EQ(notifications.itemUpdates, 1);
  EXPECT_TRUE(notifications.lastBatch);
  EXPECT_EQ(notifications.lastItems.size(), 2u);

  // All archived now: ticked, and choosing it unarchives them in one batch.
  menu.menuWillOpen(1);
  EXPECT_TRUE(menu.actionNamed("archive")->isChecked());
  notifications.reset();
  menu.actionNamed("archive")->trigger();
  orv::MainRunLoop::drain();
  EXPECT_FALSE(row(0)->archived() || row(1)->archived() || row(2)->archived());
  EXPECT_EQ(notifications.lists, 1);

  // Favourites the same way; favouriting un-archives, and all favourites show "Favorite" ticked.
  notifications.reset();
  menu.actionNamed("favorite")->trigger();
  orv::MainRunLoop::drain();
  EXPECT_EQ(notifications.itemUpdates, 1);
  EXPECT_EQ(notifications.lastItems.size(), 3u);
  menu.menuWillOpen(1);
  EXPECT_TRUE(menu.actionNamed("favorite")->isChecked());
  notifications.reset();
  menu.actionNamed("favorite")->trigger();
  orv::MainRunLoop::drain();
  EXPECT_EQ(notifications.itemUpdates, 1);
  EXPECT_TRUE(notifications.lastBatch);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row(i)->favIdx(), 0);

  // A list that hands over the items itself gets the same menu and the same batch.
  {
    QMenu listMenu;
    menu.fillMenuForItems(listMenu, {});
    EXPECT_TRUE(listMenu.isEmpty());
    menu.fillMenuForItems(listMenu, {row(0), row(4)});
    EXPECT_EQ(menu.rightClickItems(), (VTMItemContextMenu::Items{row(0), row(4)}));
    notifications.reset();
    menu.actionNamed("archive")->trigger();
    orv::MainRunLoop::drain();
    EXPECT_TRUE(row(0)->archived() && row(4)->archived());
    EXPECT_EQ(notifications.lists, 1);
    menu.unarchiveItems({row(0), row(4)});
  }

  // Open in New Window: one window per row, in row order.
  menu.menuWillOpen(1);
  menu.actionNamed("openInNewWindow")->trigger();
  EXPECT_EQ(window.opened, (std::vector<std::shared_ptr<VTItem>>{row(0), row(1), row(2)}));
}

TEST_F(ContextMenuTest, ClickOnAnUnselectedRowActsOnThatRowOnly) {
  window.selection = {0, 1};
  menu.menuWillOpen(2);
  EXPECT_EQ(menu.rightClickItemIndexes(), std::vector<int>{2});
  EXPECT_EQ(window.selection, (std::vector<int>{0, 1}));
  EXPECT_EQ(visibleTitles(), (QStringList{"Open in New Window", "Duplicate", "Favorite", "Archive"}));
  menu.actionNamed("archive")->trigger();
  EXPECT_TRUE(row(2)->archived());
  EXPECT_FALSE(row(0)->archived() || row(1)->archived());
  // The toggles always act on the first right-clicked item, whoever sends them.
  menu.toggleFavorited();
  EXPECT_NE(row(2)->favIdx(), 0);
  EXPECT_FALSE(row(2)->archived());
  EXPECT_EQ(row(0)->favIdx(), 0);
}

TEST_F(ContextMenuTest, GroupActionsBatchAsTheyShould) {
  struct Case {
    const char* what;
    std::vector<int> rows;
    void (VTMItemContextMenu::*action)(const std::vector<int>&);
    bool batch;
  };
  // Single rows: favourites always batch, archiving only for two rows or more.
  const std::vector<Case> cases = {
      {"favorite one", {0}, &VTMItemContextMenu::favoriteAll, true},
      {"unfavorite one", {0}, &VTMItemContextMenu::unfavoriteAll, true},
      {"archive one", {4}, &VTMItemContextMenu::archiveAll, false},
      {"unarchive one", {4}, &VTMItemContextMenu::unarchiveAll, false},
      {"archive two (delete:)", {0, 4}, &VTMItemContextMenu::deleteItem, true},
      {"unarchive two", {0, 4}, &VTMItemContextMenu::unarchiveAll, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notifications.reset();
    (menu.*c.action)(c.rows);
    orv::MainRunLoop::drain();
    EXPECT_EQ(notifications.itemUpdates, 1);
    EXPECT_EQ(notifications.lastBatch, c.batch);
    EXPECT_EQ(notifications.lists, c.batch ? 1 : 0);
  }
  // Archiving a favourite unfavourites it.
  vault.store()->markItemFavorited(row(2));
  menu.archiveAll({2});
  EXPECT_TRUE(row(2)->archived());
  EXPECT_EQ(row(2)->favIdx(), 0);
}

TEST_F(ContextMenuTest, DuplicateTitlesAndCopies) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> titles = {
      {"Mail", "Mail 2"},
      {"Mail 2", "Mail 3"},
      {"Mail 9", "Mail 10"},
      {"Mail 007", "Mail 007 2"},
      {"Mail 0", "Mail 0 2"},
      {"5", "5 2"},
      {"", " 2"},
      {std::nullopt, " 2"},
      {"Mail -3", "Mail -2"},
      {"Mail +4", "Mail +4 2"},
      {"Mail 4x", "Mail 4x 2"},
      {"Mail 99999999999", "Mail 99999999999 2"},
      {"Two  words 1", "Two  words 2"}};
  for (const auto& [title, expected] : titles)
    EXPECT_EQ(VTMItemContextMenu::duplicateTitle(title), expected) << title.value_or("(none)");

  auto original = std::dynamic_pointer_cast<VTLoginItem>(row(0));
  vault.store()->updateItem(original, [](VTItem& record) {
    record.setTags(std::vector<std::string>{"work"});
    record.setNotes("notes");
    record.setImportSourceUUID("SOURCE");
    record.setSecurityLevel(1);
  });
  vault.store()->markItemFavorited(original);
  window.selection = {0};
  menu.menuWillOpen(0);
  notifications.reset();
  menu.actionNamed("duplicateItem")->trigger();
  orv::MainRunLoop::drain();
  EXPECT_EQ(notifications.lists, 1);
  std::shared_ptr<VTLoginItem> copy;
  for (const auto& item : vault.store()->loginItems())
    if (item->title() == "Alpha 2") copy = std::dynamic_pointer_cast<VTLoginItem>(item);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->uuid(), original->uuid());
  EXPECT_TRUE(copy->uuid());
  EXPECT_NE(copy->createdAt(), 0);
  EXPECT_FALSE(copy->importSourceUUID());
  EXPECT_NE(copy->favIdx(), 0);  // a duplicate of a favourite is a favourite
  EXPECT_EQ(copy->username(), original->username());
  EXPECT_EQ(copy->password(), original->password());
  EXPECT_EQ(copy->domains(), original->domains());
  EXPECT_EQ(copy->tags(), original->tags());
  EXPECT_EQ(copy->notes(), "notes");
  EXPECT_EQ(copy->securityLevel(), 1);
}

TEST_F(ContextMenuTest, DeleteNowAsksFirstAndKeepsItsItems) {
  // One item: its title in the question; Cancel changes nothing.
  window.selection = {4};
  menu.menuWillOpen(4);
  menu.actionNamed("deleteItemNow")->trigger();
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "Do you want to delete Delta permanently?");
  EXPECT_EQ(alerts->presented()[0].informativeText,
            "This item will be deleted immediately. You can't undo this action.");
  EXPECT_EQ(alerts->presented()[0].buttonTitles, (QStringList{"Delete", "Cancel"}));
  alerts->answer(1);
  EXPECT_TRUE(vault.store()->itemWithUUID(*row(4)->uuid()));

  // Three items; the list changes while the question is open, the items asked about are deleted.
  window.selection = {0, 1, 2};
  menu.menuWillOpen(0);
  menu.actionNamed("deleteItemNow")->trigger();
  ASSERT_EQ(alerts->presented().size(), 2u);
  EXPECT_EQ(alerts->presented()[1].messageText, "Do you want to delete 3 items permanently?");
  EXPECT_EQ(alerts->presented()[1].informativeText,
            "These items will be deleted immediately. You can't undo this action.");
  const auto asked = std::vector<std::shared_ptr<VTItem>>{row(0), row(1), row(2)};
  window.rows = {row(4)};
  window.selection = {0};
  notifications.reset();
  alerts->answer(0);
  orv::MainRunLoop::drain();
  for (const auto& item : asked) EXPECT_FALSE(vault.store()->itemWithUUID(*item->uuid()));
  EXPECT_TRUE(vault.store()->itemWithUUID(*window.rows[0]->uuid()));
  EXPECT_EQ(notifications.lists, 1);
}

TEST_F(ContextMenuTest, ReadOnlyStoreRefusesChangesButOpensWindows) {
  vault.store()->setReadonly(true);
  window.selection = {0, 1};
  menu.menuWillOpen(0);
  for (const char* name : {"favorite", "archive", "deleteItemNow"}) menu.actionNamed(name)->trigger();
  menu.duplicateItem({0});
  menu.toggleArchive();
  EXPECT_EQ(window.readonlyAlerts, 5);
  EXPECT_TRUE(alerts->presented().empty());
  EXPECT_EQ(row(0)->favIdx(), 0);
  EXPECT_FALSE(row(0)->archived());
  EXPECT_EQ(vault.store()->allItemsIncludedArchived().size(), 4u);
  menu.actionNamed("openInNewWindow")->trigger();
  EXPECT_EQ(window.opened.size(), 2u);
  vault.store()->setReadonly(false);
}

}  // namespace
