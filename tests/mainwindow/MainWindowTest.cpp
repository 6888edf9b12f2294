// The vault window on a fixture vault with one item of every kind: it opens on the unlocked vault with its
// pane limits and remembers its frame; the list's selection switches the detail pane (title rows and the
// footer never do); "+" shows the pane of each kind; the context menu reaches the store through the window;
// the search field's keys; the checks after an unlock (repair, master-password reminder, iCloud Drive
// notice); the password generator's new item; and the read-only refusal of a backup window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ModelTesters.h"
#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/MainWindowTestSupport.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/fields/VTMItemEditing.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/window/VTMItemStandaloneWindowController.h"
#include "mainwindow/window/VTMSearchField.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

using namespace mw_test;

namespace {

class MainWindowTest : public MainWindowTestBase {
 protected:
  void SetUp() override {
    MainWindowTestBase::SetUp();
    items = openFixtureVault(vault);
  }

  std::unique_ptr<VTMainWindowController> openWindow() {
    auto window = makeWindow(vault.store());
    window->show();
    drainEvents();
    EXPECT_GE(orv::test::attachModelTesters(window.get()), 2);  // the sidebar and the item list
    return window;
  }

  // The row of the item in the list, -1 when it is not shown.
  static int rowOf(VTMainWindowController& window, const ItemPtr& item) {
    return window.listController()->rowOfItem(*item);
  }

  FixtureVault vault;
  FixtureItems items;
};

TEST_F(MainWindowTest, OpensOnTheUnlockedVaultWithItsLimitsAndRemembersItsFrame) {
  auto window = openWindow();
  EXPECT_FALSE(window->isLocked());
  EXPECT_EQ(window->unlockerViewController(), nullptr);
  EXPECT_FALSE(window->backupViewMode());
  EXPECT_EQ(window->objectName(), QStringLiteral("mainWindow"));
  // Favorites is chosen first and its one item is shown in its pane.
  EXPECT_EQ(window->category(), VTMCategory::favorites);
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->item(), items.login);
  EXPECT_TRUE(window->searchField()->hasFocus() || QApplication::focusWidget() == nullptr);
  // No stored frame: 1000 x 600 in the middle of the screen.
  EXPECT_EQ(window->geometry().size(), QSize(1000, 600));

  QSplitter* split = window->splitView();
  ASSERT_EQ(split->count(), 3);
  // The sidebar's floor: 160, or the width at which every category's title shows whole.
  EXPECT_EQ(split->widget(0)->minimumWidth(),
            std::clamp(window->sidebarController()->view()->widthFittingCategoryTitles(), 160, 260));
  EXPECT_EQ(split->widget(1)->minimumWidth(), 220);
  EXPECT_EQ(split->widget(2)->minimumWidth(), 440);
  // Dragging the first divider towards the detail pane never takes it below its minimum.
  split->setSizes({600, 300, 100});
  drainEvents();
  EXPECT_GE(split->widget(2)->width(), 440);
  EXPECT_GE(window->minimumWidth(), split->widget(2)->mapTo(window.get(), QPoint()).x() + 440);

  // Moving and resizing the unlocked window is remembered, and the next window opens there.
  window->setGeometry(QRect(120, 90, 1100, 700));
  drainEvents();
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->mainWindowFrame().value_or(""), "{{120, 90}, {1100, 700}}");
  window.reset();
  auto again = openWindow();
  EXPECT_EQ(again->geometry(), QRect(120, 90, 1100, 700));

  // Maximised: the next window opens maximised (a relaunch).
  again->showMaximized();
  drainEvents();
  ASSERT_TRUE(again->isMaximized());
  again.reset();
  auto relaunched = openWindow();
  EXPECT_TRUE(relaunched->isMaximized());
}

TEST_F(MainWindowTest, SelectionSwitchesThePaneAndOnlyItemRowsSwitch) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::allItems);  // All Items: every kind, in letter sections
  drainEvents();
  VTMItemListController* list = window->listController();
  const std::map<VTItemKind, std::string> paneOfKind{
      {VTItemKind::Login, "VTLoginItemDetailViewController"},
      {VTItemKind::Password, "VTMPasswordItemDetailViewController"},
      {VTItemKind::BankCard, "VTMBankCardDetailViewController"},
      {VTItemKind::BankAccount, "VTBankAccountItemDetailViewController"},
      {VTItemKind::Identification, "VTMIdentificationDetailViewController"},
      {VTItemKind::SecureNote, "VTMSecureNoteDetailViewController"},
      {VTItemKind::SoftwareLicense, "VTMSoftwareLicenseItemDetailViewController"},
      {VTItemKind::Server, "VTMServerItemDetailViewController"},
  };
  for (const ItemPtr& item : items.all()) {
    SCOPED_TRACE(item->title().value_or(""));
    const int row = rowOf(*window, item);
    ASSERT_GE(row, 0);
    list->selectRow(row);
    drainEvents();
    VTItemDetailViewController* pane = window->itemDetailViewController();
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->objectName().toStdString(), paneOfKind.at(item->itemClass().kind()));
    EXPECT_EQ(pane->item(), item);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->parentWidget(), window->detailContainerView());
  }

  // An index past the rows (section titles and the footer are drawn within the item rows) switches nothing.
  const int selected = list->selectedRow();
  VTItemDetailViewController* pane = window->itemDetailViewController();
  const int pastRows = static_cast<int>(list->tableItems().size());
  for (int index : {pastRows, pastRows + 5, -2, -99}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(window->switchSelectItemToIndex(index, true));
    EXPECT_EQ(window->itemDetailViewController(), pane);
    EXPECT_EQ(list->selectedRow(), selected);
  }
  // -1 empties the pane.
  EXPECT_TRUE(window->switchSelectItemToIndex(-1, true));
  EXPECT_EQ(window->itemDetailViewController(), nullptr);
  EXPECT_EQ(list->selectedRow(), -1);

  // An item from outside the current list changes the category by its kind and clears the search.
  window->sidebarController()->changeCategory(VTMCategory::secureNotes);  // Secure Notes
  QTest::keyClicks(window->searchField(), QStringLiteral("zzz"));
  drainEvents();
  window->showItem(items.server);
  drainEvents();
  EXPECT_EQ(window->category(), VTMCategory::servers);
  EXPECT_TRUE(window->searchField()->text().isEmpty());
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->item(), items.server);
  EXPECT_EQ(list->selectedRow(), rowOf(*window, items.server));
}

TEST_F(MainWindowTest, PlusShowsThePaneOfEachKind) {
  auto window = openWindow();
  // Each entry's tag, the number its menu entry carries, and the pane it shows.
  struct Case {
    VTMNewItemTag tag;
    int number;
    std::string paneClass;
  };
  const std::vector<Case> cases{
      {VTMNewItemTag::login, -100, "VTLoginItemDetailViewController"},
      {VTMNewItemTag::bankCard, -101, "VTMBankCardDetailViewController"},
      {VTMNewItemTag::identification, -102, "VTMIdentificationDetailViewController"},
      {VTMNewItemTag::secureNote, -103, "VTMSecureNoteDetailViewController"},
      {VTMNewItemTag::password, -104, "VTMPasswordItemDetailViewController"},
      {VTMNewItemTag::softwareLicense, -105, "VTMSoftwareLicenseItemDetailViewController"},
      {VTMNewItemTag::bankAccount, -106, "VTBankAccountItemDetailViewController"},
      {VTMNewItemTag::server, -107, "VTMServerItemDetailViewController"},
  };
  for (const Case& c : cases) EXPECT_EQ(VTMNewItemTagFromIndex(c.number), c.tag) << c.number;
  // A list row, -1 and the numbers beside the tags name none.
  for (int index : {0, 3, -1, -99, -108, -1000}) EXPECT_EQ(VTMNewItemTagFromIndex(index), std::nullopt) << index;
  // The button opens its menu of the eight new-item entries.
  QTest::mouseClick(window->addButton(), Qt::LeftButton);
  drainEvents();
  QMenu* menu = window->addNewMenu();
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->actions().size(), 8);
  menu->hide();
  EXPECT_TRUE(alerts->presented().empty());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    QAction* entry = nullptr;
    for (QAction* action : menu->actions())
      if (action->data().toInt() == c.number) entry = action;
    ASSERT_TRUE(entry);
    entry->trigger();
    drainEvents();
    VTItemDetailViewController* pane = window->itemDetailViewController();
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->objectName().toStdString(), c.paneClass);
    EXPECT_EQ(pane->item(), nullptr);  // adding: no item yet
    EXPECT_EQ(window->listController()->selectedRow(), -1);
    // Adding cancelled: the pane hides.
    ASSERT_TRUE(pane->addNewCompletionHandler());
    pane->addNewCompletionHandler()(nullptr);
    EXPECT_FALSE(pane->isVisible());
  }

  // An item the pane saved is selected in the list of its kind.
  auto note = makeSecureNote();
  note->setTitle(std::string("Added note"));
  window->addNew(VTMNewItemTag::secureNote);
  vault.store()->addItem(note);
  window->itemDetailViewController()->addNewCompletionHandler()(note);
  drainEvents();
  EXPECT_EQ(window->category(), VTMCategory::secureNotes);
  EXPECT_EQ(window->listController()->selectedItem(), note);
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->item(), note);
  EXPECT_TRUE(sheets->sheets().empty());

  // A new server offers the SSH integration while it is not in place, until "Don't Show Again".
  bool integrated = false;
  services().isSSHIntegrationCompleted = [&] { return integrated; };
  services().performSSHIntegration = [&] { return integrated = true; };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    resetPresenters();
    auto server = makeServer();
    server->setUuid(std::nullopt);
    vault.store()->addItem(server);
    window->didAddItem(server);
    drainEvents();
    EXPECT_EQ(window->category(), VTMCategory::servers);
    if (round == 2) {
      EXPECT_TRUE(sheets->sheets().empty());
      break;
    }
    ASSERT_EQ(sheets->sheets().size(), 1u);
    EXPECT_EQ(sheets->last()->title(), QStringLiteral("Integrated with SSH"));
    sheets->last()->actionButtonPressed(round == 0 ? 1 : 2);  // "Not Now", then "Don't Show Again"
  }
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->suppressSSHIntegrationMessage());
  EXPECT_FALSE(integrated);
  VTUserDefaults::sharedDefaults()->setSuppressSSHIntegrationMessage(false);
}

TEST_F(MainWindowTest, ContextMenuReachesTheStoreThroughTheWindow) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::logins);  // Logins
  drainEvents();
  const int row = rowOf(*window, items.login);
  ASSERT_GE(row, 0);
  window->listController()->selectRow(row);
  QMenu* menu = window->itemContextMenu()->tableViewMenuForRow(row);
  ASSERT_TRUE(menu);
  // "Open in New Window" and a double click on the selected row open the item in a window of its own.
  window->itemContextMenu()->actionNamed(QStringLiteral("openInNewWindow"))->trigger();
  window->doubleClick(row);
  EXPECT_EQ(openedItems, (std::vector<ItemPtr>{items.login, items.login}));
  EXPECT_EQ(openedInBackupMode, (std::vector<bool>{false, false}));
  // The application's way to do it: the item's pane in a window of its own, on the item's store.
  auto application = VTMDefaultMainWindowServices(paneServices->context, nullptr, paneServices);
  application->showWindowController = services().showWindowController;
  application->openItemInNewWindow(items.login, vault.store(), false);
  ASSERT_EQ(shownWindows.size(), 1u);
  auto* itemWindow = qobject_cast<VTMItemStandaloneWindowController*>(shownWindows[0]);
  ASSERT_TRUE(itemWindow);
  EXPECT_TRUE(itemWindow->isWindow());
  ASSERT_TRUE(itemWindow->itemDetailViewController());
  EXPECT_EQ(itemWindow->itemDetailViewController()->item(), items.login);
  EXPECT_EQ(itemWindow->store(), vault.store());
  EXPECT_EQ(itemWindow->windowTitle().toStdString(), items.login->title().value_or(""));
  delete itemWindow;
  ASSERT_TRUE(window->itemContextMenu()->tableViewMenuForRow(row));
  QAction* archive = window->itemContextMenu()->actionNamed(QStringLiteral("archive"));
  ASSERT_TRUE(archive);
  archive->trigger();
  drainEvents();
  EXPECT_TRUE(vault.store()->itemWithUUID(*items.login->uuid())->archived());
  // The archived login left the list and its pane went with it.
  EXPECT_EQ(rowOf(*window, items.login), -1);
  EXPECT_TRUE(!window->itemDetailViewController() || window->itemDetailViewController()->item() != items.login);
  EXPECT_TRUE(alerts->presented().empty());
}

TEST_F(MainWindowTest, AnItemPaneMadeWhileLockedIsFilledByTheFirstItemAndShowsNothingElse) {
  // A login without notes, tags or attachments, first under Logins.
  auto plain = std::make_shared<VTLoginItem>();
  plain->setTitle(std::string("Aaa Plain"));
  plain->setUsername(std::string("plain-user"));
  plain->setPassword(std::string("plain-pass"));
  vault.store()->addItem(plain);
  drainEvents();
  vault.lock();
  auto window = openWindow();
  ASSERT_TRUE(window->isLocked());

  // Made ahead: hidden, no item, its rows made and let go in place.
  window->prepareItemPane();
  VTItemDetailViewController* prepared = window->itemDetailViewController();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->isVisibleTo(window.get()));
  EXPECT_EQ(prepared->item(), nullptr);
  EXPECT_TRUE(prepared->listCellViews().empty());
  const QList<VTMListCellView*> madeAhead = prepared->findChildren<VTMListCellView*>();
  EXPECT_GE(madeAhead.size(), 4);
  window->prepareItemPane();  // once only
  EXPECT_EQ(window->itemDetailViewController(), prepared);

  ASSERT_TRUE(vault.unlock());
  window->storeIsReady();
  window->sidebarController()->changeCategory(VTMCategory::logins);
  drainEvents();
  VTItemDetailViewController* pane = window->itemDetailViewController();
  ASSERT_EQ(pane, prepared);
  ASSERT_TRUE(pane->item());
  ASSERT_EQ(pane->item()->uuid(), plain->uuid());  // the vault's own copy, read by the unlock
  EXPECT_TRUE(pane->isVisible());
  QStringList titles;
  for (VTMListCellView* row : pane->listCellViews()) {
    titles << row->title();
    EXPECT_TRUE(madeAhead.contains(row)) << row->title().toStdString() << ": a row made again";
    EXPECT_TRUE(row->isVisible());
  }
  EXPECT_EQ(titles, (QStringList{QStringLiteral("Username"), QStringLiteral("Password"), QStringLiteral("Domains")}));
  auto* username = dynamic_cast<VTMLabeledTextFieldCellView*>(pane->listCellViews().front());
  ASSERT_TRUE(username);
  EXPECT_EQ(username->value(), QStringLiteral("plain-user"));
  EXPECT_EQ(pane->titleView()->property("text").toString(), QStringLiteral("Aaa Plain"));
  // Nothing of the rows the sample needed beyond these is shown.
  for (QWidget* shown : pane->findChildren<QWidget*>()) {
    if (!shown->isVisible()) continue;
    EXPECT_FALSE(qobject_cast<VTMTagCellView*>(shown)) << "a tags row";
    if (auto* label = qobject_cast<QLabel*>(shown)) {
      EXPECT_NE(label->text(), QStringLiteral("Notes"));
    }
  }
}

TEST_F(MainWindowTest, SearchFieldKeysMoveTheListAndReturnActsOnThePane) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::allItems);
  drainEvents();
  VTMSearchField* field = window->searchField();
  VTMItemListController* list = window->listController();
  window->chooseFirstResponder();

  // Typing filters the list; the options button shows only with text.
  EXPECT_FALSE(field->optionButton()->isVisible());
  QTest::keyClicks(field, QStringLiteral("a"));
  drainEvents();
  EXPECT_EQ(list->searchText(), QStringLiteral("a"));
  EXPECT_TRUE(field->optionButton()->isVisible());
  const int matched = static_cast<int>(list->tableItems().size());
  EXPECT_GT(matched, 0);

  // Down and Up move the selection while the field keeps the focus and its text.
  list->selectFirstItem();
  const int first = list->selectedRow();
  QTest::keyClick(field, Qt::Key_Down);
  drainEvents();
  EXPECT_GT(list->selectedRow(), first);
  QTest::keyClick(field, Qt::Key_Up);
  drainEvents();
  EXPECT_EQ(list->selectedRow(), first);
  EXPECT_EQ(field->text(), QStringLiteral("a"));
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->item(), list->selectedItem());

  // Return is the pane's return action (the login's input helper); other keys are typed.
  std::vector<ItemPtr> helped;
  paneServices->showInputHelper = [&](const ItemPtr& item, QWidget*) { helped.push_back(item); };
  field->clear();
  QTest::keyClicks(field, QStringLiteral("Example"));
  drainEvents();
  window->selectItem(items.login);
  drainEvents();
  QTest::keyClick(field, Qt::Key_Return);
  drainEvents();
  EXPECT_EQ(field->text(), QStringLiteral("Example"));
  EXPECT_EQ(helped.size(), 1u);

  // Clearing the field brings every item back and hides the options button.
  QTest::mouseClick(field->clearButton(), Qt::LeftButton);
  drainEvents();
  EXPECT_TRUE(list->searchText().isEmpty());
  EXPECT_FALSE(field->optionButton()->isVisible());
}

// A shown pane that takes another record of its kind is laid out for it before the window draws again: the
// turn of the loop that sets it leaves nothing of its layout for later, so it is drawn once, where it ends.
TEST_F(MainWindowTest, AShownPaneIsLaidOutForItsNextRecordBeforeTheWindowDraws) {
  // A second login whose rows differ from the first's: no domains, no password history, long notes.
  auto other = std::make_shared<VTLoginItem>();
  other->setTitle(std::string("Other Mail"));
  other->setUsername(std::string("bob@example.com"));
  other->setPassword(std::string("another password"));
  std::string notes;
  for (int line = 0; line < 12; ++line) notes += "Line " + std::to_string(line) + " of the notes.\n";
  other->setNotes(notes);
  vault.store()->addItem(other);
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::logins);
  drainEvents();
  VTMItemListController* list = window->listController();

  // Where every shown widget of the pane is, and how large.
  const auto layoutOf = [](QWidget* pane) {
    std::string rects;
    for (QWidget* child : pane->findChildren<QWidget*>()) {
      if (!child->isVisibleTo(pane)) continue;
      const QPoint at = child->mapTo(pane, QPoint());
      rects += child->objectName().toStdString() + " " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " +
               std::to_string(child->width()) + "x" + std::to_string(child->height()) + "\n";
    }
    return rects;
  };
  // Which hover strips of the pane show the pointer over them.
  const auto litStrips = [](QWidget* pane) {
    std::string lit;
    for (auto* strip : pane->findChildren<VTMListCellViewSegmentedButton*>()) {
      if (strip->isVisibleTo(pane) && strip->mouseRegion() >= 0) {
        const QPoint at = strip->mapTo(pane, QPoint());
        lit += std::to_string(at.x()) + "," + std::to_string(at.y()) + ": " + std::to_string(strip->mouseRegion()) + "\n";
      }
    }
    return lit;
  };
  for (const ItemPtr& first : {items.login, ItemPtr(other)}) {
    const ItemPtr next = first == items.login ? ItemPtr(other) : items.login;
    SCOPED_TRACE(next->title().value_or(""));
    // The pointer rests where the next record has its last hover strip, on a row that moves.
    list->selectRow(rowOf(*window, next));
    drainEvents();
    const auto strips = window->itemDetailViewController()->findChildren<VTMListCellViewSegmentedButton*>();
    auto last = std::find_if(strips.rbegin(), strips.rend(), [](auto* strip) { return strip->isVisible(); });
    ASSERT_NE(last, strips.rend());
    const QPoint resting = (*last)->mapTo(window.get(), QPoint(5, (*last)->height() / 2));
    list->selectRow(rowOf(*window, first));
    drainEvents();
    QTest::mouseMove(window->windowHandle(), resting);
    drainEvents();
    QPointer<VTItemDetailViewController> pane = window->itemDetailViewController();
    ASSERT_TRUE(pane && pane->isVisible());
    ASSERT_EQ(pane->item(), first);

    // The selection moves; the window's own turn of the loop sets the pane, and nothing else runs.
    list->selectRow(rowOf(*window, next));
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    ASSERT_EQ(window->itemDetailViewController(), pane.data()) << "a pane of the same kind is kept";
    ASSERT_EQ(pane->item(), next);
    const auto atOnce = layoutOf(pane);
    const auto litAtOnce = litStrips(pane);
    const int minimumWidth = window->detailContainerView()->minimumWidth();
    drainEvents();
    EXPECT_EQ(atOnce, layoutOf(pane));
    EXPECT_EQ(litAtOnce, litStrips(pane));
    EXPECT_FALSE(litAtOnce.empty()) << "the strip under the pointer";
    EXPECT_EQ(minimumWidth, window->detailContainerView()->minimumWidth());
  }
}

// A search without a match empties the pane (the pane is kept hidden, its secrets masked again); deleting
// back to the same item shows the same pane again, as a newly set one (masked, scrolled to the top), and a
// lock lets go of a pane put aside so.
TEST_F(MainWindowTest, APaneEmptiedByASearchComesBackForTheNextItemOfItsKind) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::logins);
  drainEvents();
  VTMItemListController* list = window->listController();
  VTMSearchField* field = window->searchField();
  window->chooseFirstResponder();
  list->selectFirstItem();
  drainEvents();
  QPointer<VTItemDetailViewController> pane = window->itemDetailViewController();
  ASSERT_TRUE(pane);
  ASSERT_EQ(pane->item(), items.login);
  const auto masked = pane->findChildren<VTMMaskedLabeledTextFieldCellView*>();
  ASSERT_FALSE(masked.empty());
  for (auto* row : masked) row->setRevealed(true);

  QTest::keyClicks(field, QStringLiteral("zq"));
  drainEvents();
  ASSERT_TRUE(list->tableItems().empty());
  EXPECT_EQ(window->itemDetailViewController(), nullptr);
  EXPECT_EQ(list->selectedRow(), -1);
  ASSERT_TRUE(pane) << "the pane was deleted";
  EXPECT_EQ(window->hiddenDetailViewController(), pane.data());
  EXPECT_FALSE(pane->isVisibleTo(window.get()));
  for (QWidget* child : window->detailContainerView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_FALSE(child->isVisibleTo(window.get())) << child->objectName().toStdString();
  // Nothing stays revealed in the hidden pane (its widgets can still be read over accessibility).
  for (auto* row : pane->findChildren<VTMMaskedLabeledTextFieldCellView*>()) {
    if (row->isVisibleTo(pane.data())) {
      EXPECT_FALSE(row->revealed()) << "hidden: " << row->title().toStdString();
    }
  }

  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Backspace);
  drainEvents();
  ASSERT_EQ(list->selectedItem(), items.login);
  ASSERT_TRUE(pane) << "the pane was deleted";
  EXPECT_EQ(window->itemDetailViewController(), pane.data());
  EXPECT_EQ(window->hiddenDetailViewController(), nullptr);
  EXPECT_TRUE(pane->isVisible());
  EXPECT_EQ(pane->item(), items.login);
  EXPECT_EQ(pane->scrollView()->verticalScrollBar()->value(), 0);
  for (auto* row : pane->findChildren<VTMMaskedLabeledTextFieldCellView*>()) {
    if (row->isVisibleTo(pane.data())) {
      EXPECT_FALSE(row->revealed()) << row->title().toStdString();
    }
  }

  // Put aside again, then the lock: the pane and its record go.
  QTest::keyClicks(field, QStringLiteral("zq"));
  drainEvents();
  ASSERT_EQ(window->hiddenDetailViewController(), pane.data());
  vault.lock();
  window->showUnlockViewAnimated(false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  drainEvents();
  EXPECT_EQ(window->hiddenDetailViewController(), nullptr);
  EXPECT_FALSE(pane) << "the pane put aside outlived the lock";
}

TEST_F(MainWindowTest, ChecksAfterAnUnlockRunTheFirstThatApplies) {
  using Clock = std::chrono::system_clock;
  const auto daysAgo = [](int days) { return orv::Date::fromTimePoint(Clock::now() - std::chrono::hours(24 * days)); };
  struct Case {
    const char* name;
    bool needRepair;
    int lastEntryDaysAgo;  // -1: never recorded
    bool reminderOff;
    std::int64_t syncChannel;
    const char* expected;  // "repair", "repair refused", "reminder", "icloud" or "none"
    bool cloudKit = true;  // this computer syncs with CloudKit
  };
  const std::vector<Case> cases{
      {"repair first", true, 40, false, 3, "repair"},
      // Nothing repaired (after a restore, until the relaunch): the sheet goes and the reason is told.
      {"a refused repair is told", true, 40, false, 3, "repair refused"},
      {"reminder after 30 days", false, 31, false, 3, "reminder"},
      {"no reminder within 30 days", false, 29, false, 1, "none"},
      {"reminder switched off", false, 60, true, 1, "none"},
      {"no entry recorded: the vault made today", false, -1, false, 1, "none"},
      {"iCloud Drive notice", false, 1, false, 3, "icloud"},
      // Without a CloudKit syncer the vault is never moved to CloudKit: sync would stop without a word.
      {"no iCloud Drive notice without CloudKit", false, 1, false, 3, "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPresenters();
    cloudKitSyncs = c.cloudKit;
    auto defaults = VTUserDefaults::sharedDefaults();
    defaults->setDisableMasterPasswordReminder(c.reminderOff);
    defaults->setSyncChannel(c.syncChannel);
    if (c.lastEntryDaysAgo < 0)
      defaults->setLastTimeInputMasterPassword(orv::Value());
    else
      defaults->setLastTimeInputMasterPassword(orv::Value(daysAgo(c.lastEntryDaysAgo)));
    int repairs = 0;
    std::function<void(std::optional<orv::Error>)> repairDone;
    services().dbNeedRepair = [&] { return c.needRepair; };
    services().repair = [&](std::function<void(std::optional<orv::Error>)> done) {
      ++repairs;
      repairDone = std::move(done);
    };
    auto window = openWindow();
    const std::string expected = c.expected;
    if (expected == "repair" || expected == "repair refused") {
      ASSERT_EQ(alerts->presented().size(), 1u);
      EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("The vault might be damaged"));
      EXPECT_EQ(alerts->presented()[0].buttonTitles, QStringList{QStringLiteral("Repair Now")});
      EXPECT_EQ(repairs, 0);
      alerts->answer(0);
      ASSERT_TRUE(sheets->last());
      EXPECT_EQ(sheets->last()->title(), QStringLiteral("Repairing"));
      EXPECT_EQ(repairs, 1);
      const bool refused = expected == "repair refused";
      repairDone(refused ? std::optional<orv::Error>(orv::simpleError("Please relaunch first.")) : std::nullopt);
      drainEvents();
      EXPECT_FALSE(sheets->last()->window() && sheets->last()->window()->isVisible());
      ASSERT_EQ(alerts->presented().size(), refused ? 2u : 1u);
      if (refused) {
        EXPECT_EQ(alerts->presented()[1].messageText, QStringLiteral("The vault could not be repaired."));
        EXPECT_EQ(alerts->presented()[1].informativeText, QStringLiteral("Please relaunch first."));
      }
    } else if (expected == "reminder") {
      EXPECT_TRUE(alerts->presented().empty());
      ASSERT_EQ(sheets->sheets().size(), 1u);
      EXPECT_EQ(sheets->last()->title(), QStringLiteral("Do you remember your Master Password?"));
    } else if (expected == "icloud") {
      EXPECT_TRUE(sheets->sheets().empty());
      ASSERT_EQ(alerts->presented().size(), 1u);
      EXPECT_EQ(alerts->presented()[0].buttonTitles, (QStringList{QStringLiteral("OK"), QStringLiteral("Not Now")}));
      alerts->answer(0);
      EXPECT_EQ(preferenceTabs, std::vector<std::string>{"sync"});
      EXPECT_EQ(syncChannelMoves, std::vector<VTSyncChannel>{VTSyncChannel::cloudKit});
      preferenceTabs.clear();
      syncChannelMoves.clear();
    } else {
      EXPECT_TRUE(alerts->presented().empty());
      EXPECT_TRUE(sheets->sheets().empty());
    }
    window.reset();
    drainEvents();
  }
}

TEST_F(MainWindowTest, TheReminderChecksThePasswordAndRecordsTheDate) {
  VTUserDefaults::sharedDefaults()->setLastTimeInputMasterPassword(
      orv::Value(orv::Date::fromTimePoint(std::chrono::system_clock::now() - std::chrono::hours(24 * 31))));
  std::vector<std::string> checked;
  std::function<void(bool)> answer;
  services().verifyMasterPassword = [&](orv::SecretString password, std::function<void(bool)> completion) {
    checked.emplace_back(password.data(), password.size());
    answer = std::move(completion);
  };
  auto window = openWindow();
  auto sheet = sheets->last();
  ASSERT_TRUE(sheet);
  auto* field = sheet->contentView()->findChild<QLineEdit*>(QStringLiteral("reminderPasswordField"));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Master Password"));

  // A wrong password: the sheet stays, says so, and keeps the typed text.
  field->setText(QStringLiteral("wrong"));
  sheet->actionButtonPressed(0);
  EXPECT_FALSE(field->isEnabled());
  ASSERT_TRUE(answer);
  answer(false);
  drainEvents();
  EXPECT_TRUE(field->isEnabled());
  EXPECT_EQ(field->text(), QStringLiteral("wrong"));
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("Wrong master password. Please try again."));

  // "Already Forgot?" explains over the sheet, which stays.
  sheet->actionButtonPressed(2);
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("Forgot your Master Password?"));

  // The right one records now and closes the sheet.
  field->setText(QStringLiteral("right"));
  sheet->actionButtonPressed(0);
  answer(true);
  drainEvents();
  EXPECT_EQ(checked, (std::vector<std::string>{"wrong", "right"}));
  const orv::Value recorded = VTUserDefaults::sharedDefaults()->lastTimeInputMasterPassword();
  ASSERT_TRUE(recorded.isDate());
  EXPECT_LT(orv::Date::now().unixTime() - recorded.date().unixTime(), 60.0);
}

TEST_F(MainWindowTest, TheGeneratorStoresARandomPasswordItem) {
  struct Case {
    std::optional<std::string> pageURL;
    std::optional<std::string> previousBrowserURL;
    std::string title;
    std::optional<std::string> urlField;
  };
  const std::vector<Case> cases{
      {std::string("https://accounts.example.co.uk/login"), std::nullopt, "Random Password - Example",
       std::string("https://accounts.example.co.uk/login")},
      {std::nullopt, std::string("https://shop.example.com/#cart"), "Random Password - Example",
       std::string("https://shop.example.com/#cart")},
      {std::string("file:///home/ann/page.html"), std::nullopt, "Random Password",
       std::string("file:///home/ann/page.html")},
      {std::nullopt, std::nullopt, "Random Password", std::nullopt},
  };
  auto window = openWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " " + c.pageURL.value_or("-"));
    resetPresenters();
    services().previousBrowserURL = [&] { return c.previousBrowserURL; };
    const std::size_t before = vault.store()->passwords().size();
    window->showGeneratePasswordModalWithPageURL(c.pageURL);
    auto sheet = sheets->last();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), QStringLiteral("Generate New Password"));
    EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Copy && Save"));  // shown as "Copy & Save"
    EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Discard"));
    EXPECT_EQ(window->passwordGeneratorModal(), sheet);
    sheet->actionButtonPressed(0);
    drainEvents();
    EXPECT_FALSE(window->passwordGeneratorModal());
    ASSERT_EQ(vault.store()->passwords().size(), before + 1);
    ASSERT_EQ(generated.size(), 1u);
    auto item = std::dynamic_pointer_cast<VTPasswordItem>(generated.back());
    generated.clear();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title().value_or(""), c.title);
    ASSERT_TRUE(item->password());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), *item->password());
    EXPECT_EQ(QApplication::clipboard()->mimeData()->data(QString::fromLatin1(kVTMConcealedType)), QByteArray("true"));
    if (c.urlField) {
      ASSERT_TRUE(item->customFields() && item->customFields()->size() == 1);
      EXPECT_EQ(item->customFields()->front().title().value_or(""), "URL");
      EXPECT_EQ(item->customFields()->front().value().value_or(""), *c.urlField);
    } else {
      EXPECT_FALSE(item->customFields() && !item->customFields()->empty());
    }
    // The new item is selected in the Passwords list.
    EXPECT_EQ(window->category(), VTMCategory::passwords);
    EXPECT_EQ(window->listController()->selectedItem(), item);
  }
  // "Discard" stores nothing.
  const std::size_t before = vault.store()->passwords().size();
  window->showGeneratePasswordModalWithPageURL(std::nullopt);
  sheets->last()->actionButtonPressed(1);
  drainEvents();
  EXPECT_EQ(vault.store()->passwords().size(), before);
  EXPECT_FALSE(window->passwordGeneratorModal());
}

}  // namespace

namespace {

// A stand-in editor for logins and passwords: it says whether it holds changes, takes a password item to
// convert, and on Done adds a new login (when adding) through the store it was given.
class StandInEditor : public QWidget, public VTMItemEditing {
 public:
  static inline std::shared_ptr<VTStore> store;
  static inline StandInEditor* last = nullptr;
  static inline bool changed = true;

  explicit StandInEditor(QWidget* parent) : QWidget(parent) { last = this; }
  ~StandInEditor() override {
    if (last == this) last = nullptr;
  }
  QWidget* editorView() override { return this; }
  void setItem(const std::shared_ptr<VTItem>& item) override { item_ = item; }
  void setCompletionHandler(std::function<void(bool, const std::shared_ptr<VTItem>&)> handler) override {
    handler_ = std::move(handler);
  }
  bool isContentChanged() const override { return changed; }
  void discard() override {
    ++discards;
    auto handler = handler_;
    handler(false, nullptr);
  }
  void done() override {
    auto handler = handler_;
    if (item_) {
      handler(false, item_);
      return;
    }
    auto login = std::make_shared<VTLoginItem>();
    login->setTitle(std::string("Converted"));
    if (converted) login->setPassword(converted->password());
    store->addItem(login);
    handler(true, login);
  }
  void configureEditingViewControllerWithPasswordItem(const std::shared_ptr<VTPasswordItem>& item) override {
    converted = item;
  }
  std::shared_ptr<VTPasswordItem> converted;
  int discards = 0;

 private:
  std::shared_ptr<VTItem> item_;
  std::function<void(bool, const std::shared_ptr<VTItem>&)> handler_;
};

class MainWindowEditingTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    StandInEditor::store = vault.store();
    StandInEditor::changed = true;
    paneServices->verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) {
      completion(true);
    };
    for (const auto& [name, itemClass] : {std::pair{"VTMLoginItemDetailEditViewController", &VTLoginItem::classInfo()},
                                          std::pair{"VTMPasswordItemDetailEditViewController", &VTPasswordItem::classInfo()}})
      VTMRegisterItemEditorClass(name, itemClass, [](QWidget* parent) -> VTMItemEditing* { return new StandInEditor(parent); });
  }
  void TearDown() override {
    StandInEditor::store.reset();
    MainWindowTest::TearDown();
  }
};

TEST_F(MainWindowEditingTest, UnsavedChangesAskBeforeTheSelectionOrTheLockMovesOn) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::allItems);
  drainEvents();
  VTMItemListController* list = window->listController();
  window->selectItem(items.login);
  drainEvents();
  window->itemDetailViewController()->editItem();
  ASSERT_TRUE(window->itemDetailViewController()->isEditing());

  // Another row while the editor holds changes: the question; "Cancel" puts the selection back.
  list->selectRow(rowOf(*window, items.server));
  drainEvents();
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("Are you sure you want to discard your changes?"));
  EXPECT_EQ(alerts->presented()[0].informativeText, QStringLiteral("The modifications won't be saved."));
  EXPECT_EQ(alerts->presented()[0].buttonTitles, (QStringList{QStringLiteral("Discard"), QStringLiteral("Cancel")}));
  alerts->answer(1);
  drainEvents();
  EXPECT_EQ(list->selectedItem(), items.login);
  EXPECT_EQ(window->itemDetailViewController()->item(), items.login);
  EXPECT_TRUE(window->itemDetailViewController()->isEditing());

  // The lock command while editing asks the editor to discard and does not lock.
  ASSERT_TRUE(StandInEditor::last);
  window->lockStore();
  EXPECT_EQ(mainStoreLocks, 0);
  EXPECT_FALSE(window->itemDetailViewController()->isEditing());

  // Editing again; "Discard" switches to the clicked row.
  window->itemDetailViewController()->editItem();
  list->selectRow(rowOf(*window, items.server));
  drainEvents();
  ASSERT_EQ(alerts->presented().size(), 2u);
  alerts->answer(0);
  drainEvents();
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->item(), items.server);
  EXPECT_EQ(list->selectedItem(), items.server);
  window->lockStore();
  EXPECT_EQ(mainStoreLocks, 1);
}

TEST_F(MainWindowEditingTest, ConvertingAPasswordMakesALoginOrGoesBack) {
  auto window = openWindow();
  auto password = std::dynamic_pointer_cast<VTPasswordItem>(items.password);
  ASSERT_TRUE(password);
  const std::string passwordUUID = *password->uuid();

  // Cancelled: the password item is selected again and stays.
  window->convertPasswordToLogin(password);
  drainEvents();
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(window->itemDetailViewController()->objectName(), QStringLiteral("VTLoginItemDetailViewController"));
  ASSERT_TRUE(StandInEditor::last);
  EXPECT_EQ(StandInEditor::last->converted, password);
  StandInEditor::last->discard();
  drainEvents();
  EXPECT_EQ(window->listController()->selectedItem(), password);
  EXPECT_TRUE(vault.store()->itemWithUUID(passwordUUID));

  // Saved: the login takes the password's place and is selected.
  window->convertPasswordToLogin(password);
  drainEvents();
  ASSERT_TRUE(StandInEditor::last);
  StandInEditor::last->done();
  drainEvents();
  EXPECT_FALSE(vault.store()->itemWithUUID(passwordUUID));
  auto selected = window->listController()->selectedItem();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->title().value_or(""), "Converted");
  EXPECT_EQ(window->category(), VTMCategory::logins);
  EXPECT_EQ(std::dynamic_pointer_cast<VTLoginItem>(selected)->password(), password->password());
}

}  // namespace
