// The vault window driven as a user drives it: on the xcb platform of a virtual X display with a window
// manager, by real X input events (xdotool), where the offscreen tests deliver events straight to widgets.
// A click on a field row's hover buttons reaches them through the window; Ctrl+L locks; Tab runs through the
// card editor's fields; a sheet opens with its field taking the keyboard; Return presses the wizard import
// step's default button; keys typed into the search field while a long list prepares its search texts get
// their rows once the texts are ready; Ctrl+Shift+I opens the input helper; a Tab right after the focus moved
// on from a full month does not skip the year; an unlock clears the search it lands on Favorites with; the
// selected security level stands out in a dark palette and the sidebar shows its titles whole; a file chooser
// starts in the home folder, then in the last one; the item list's rows take clicks, a Shift-click, the wheel
// and the page keys where they are drawn. Qt's own warnings (an ambiguous shortcut, a layout that
// cannot fit) fail a case.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleFactory>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/MainWindowTestSupport.h"
#include "mainwindow/editors/VTItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMItemListOrder.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/window/VTMSearchField.h"
#include "shell/ShellRealServices.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "ui/ShotSupport.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"

using namespace mw_test;

namespace {

std::vector<std::string>& qtWarnings() {
  static std::vector<std::string> lines;
  return lines;
}
QtMessageHandler previousHandler = nullptr;
void recordWarning(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings().push_back(text.toStdString());
  if (previousHandler) previousHandler(type, context, text);
}

// Runs xdotool with the arguments; true when it succeeded.
bool xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0; }

// The pointer onto a point of the widget (root-window coordinates).
bool pointerTo(const QWidget* widget, QPoint local) {
  const QPoint global = widget->mapToGlobal(local);
  return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                  QString::number(global.y())});
}
bool clickAt(const QWidget* widget, QPoint local) {
  return pointerTo(widget, local) && xdotool({QStringLiteral("click"), QStringLiteral("1")});
}
// Waits until the X server has given the window the keyboard focus: Qt may call a new window active a moment
// before, and keys typed then reach the window before it. Gives up after two seconds (the checks that follow
// then say where the keys went).
void waitForKeyboardFocus(const QWidget* window) {
  const WId id = window->winId();
  (void)waitFor(
      [&] {
        QProcess focus;
        focus.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
        return focus.waitForFinished(2000) && focus.readAllStandardOutput().trimmed().toULongLong() == id;
      },
      2000);
}
// Keys pressed one after another: "Down Down Return".
bool key(const QString& keys) { return xdotool(QStringList{QStringLiteral("key")} + keys.split(QLatin1Char(' '))); }

class RealInputTest : public MainWindowTestBase {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs on a real X display";
    MainWindowTestBase::SetUp();
    items = openFixtureVault(vault);
    VTMRegisterItemEditors();
    // Every value reveals and copies without asking.
    paneServices->securityPolicy = [](std::int32_t) -> std::optional<VTItemSecurityPolicy> {
      return VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
    };
    paneServices->verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) {
      completion(true);
    };
    qtWarnings().clear();
    previousHandler = qInstallMessageHandler(&recordWarning);
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    for (const std::string& line : qtWarnings())
      EXPECT_EQ(line.find("Ambiguous"), std::string::npos) << line;
    for (const std::string& line : qtWarnings()) EXPECT_EQ(line.find("QLayout"), std::string::npos) << line;
    window.reset();
    MainWindowTestBase::TearDown();
  }

  // The vault window, shown, active and at the front.
  VTMainWindowController* openWindow() {
    window = makeWindow(vault.store());
    window->show();
    window->raise();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    drainEvents();
    return window.get();
  }

  FixtureVault vault;
  FixtureItems items;
  std::unique_ptr<VTMainWindowController> window;
};

TEST_F(RealInputTest, HoverButtonsOfAFieldRowCopyAndReveal) {
  openWindow();
  auto* pane = dynamic_cast<VTLoginItemDetailViewController*>(window->itemDetailViewController());
  ASSERT_TRUE(pane);
  VTMMaskedLabeledTextFieldCellView* row = pane->passwordTextField();
  ASSERT_TRUE(row);
  VTMListCellViewSegmentedButton* strip = row->segmentedButton();
  ASSERT_TRUE(strip && strip->valueView());
  ASSERT_FALSE(row->revealed());
  QApplication::clipboard()->setText(QStringLiteral("untouched"));

  // The pointer comes over the value: the strip shows its buttons.
  ASSERT_TRUE(pointerTo(strip->valueView(), strip->valueView()->rect().center()));
  ASSERT_TRUE(waitFor([&] { return strip->mouseRegion() >= 0; }, 5000)) << "the strip did not see the pointer";
  drainEvents();

  const auto buttonCentre = [&](int index) {
    return QPoint(static_cast<int>(strip->regionXOffset()[static_cast<std::size_t>(index)]) + 6, strip->height() / 2);
  };
  ASSERT_EQ(strip->regionXOffset().size(), 2u);
  const QPoint copy = buttonCentre(0), reveal = buttonCentre(1);
  ASSERT_TRUE(clickAt(strip, copy));
  EXPECT_TRUE(waitFor([] { return QApplication::clipboard()->text() == QLatin1String(kFixtureLoginPassword); }, 5000))
      << "Copy left the clipboard at " << QApplication::clipboard()->text().toStdString();
  // Once the window is under the pointer again (the copy's notice may float over it for a moment).
  EXPECT_TRUE(waitFor([&] {
    QWidget* under = QApplication::widgetAt(strip->mapToGlobal(reveal));
    return under && under->window() == window.get();
  }, 5000));
  ASSERT_TRUE(clickAt(strip, reveal));
  EXPECT_TRUE(waitFor([&] { return row->revealed(); }, 5000)) << "Reveal did not show the password";
}

TEST_F(RealInputTest, CtrlLLocksTheWindow) {
  openWindow();
  ASSERT_TRUE(key(QStringLiteral("ctrl+l")));
  EXPECT_TRUE(waitFor([&] { return mainStoreLocks == 1; }, 5000)) << "Ctrl+L did not lock";
}

TEST_F(RealInputTest, TabRunsFromTheCardNumberThroughExpiryAndSecurityCode) {
  openWindow();
  window->addNew(VTMNewItemTag::bankCard);
  drainEvents();
  ASSERT_TRUE(window->itemDetailViewController());
  auto* editor = dynamic_cast<VTItemDetailEditViewController*>(window->itemDetailViewController()->editViewController());
  ASSERT_TRUE(editor);
  ASSERT_TRUE(waitFor([&] { return editor->titleView()->hasFocus(); }, 5000)) << "the editor opens on its title";

  // From the title, Tab goes to the first field.
  auto* number = dynamic_cast<VTMLabeledTextFieldCellViewEditable*>(editor->existingFieldForSection("cardNumber"));
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(editor->existingFieldForSection("code"));
  ASSERT_TRUE(number && code);
  ASSERT_TRUE(key(QStringLiteral("Tab")));
  EXPECT_TRUE(waitFor([&] { return number->contentTextField()->hasFocus(); }, 5000))
      << "Tab from the title reached " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");

  // Number, month, year, code: what is typed lands in each.
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("4111")}));
  for (QLineEdit* next : {code->monthTextField(), code->yearTextField(), code->cvvTextField()}) {
    ASSERT_TRUE(key(QStringLiteral("Tab")));
    EXPECT_TRUE(waitFor([&] { return next->hasFocus(); }, 5000))
        << next->objectName().toStdString() << " skipped; focus on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("123")}));
  EXPECT_TRUE(waitFor([&] { return code->cvvTextField()->text() == QStringLiteral("123"); }, 5000));
  EXPECT_EQ(number->contentTextField()->text(), QStringLiteral("4111"));
  window->itemDetailViewController()->discardEditing();
  drainEvents();
}

// Ctrl+N, the kind chosen in the menu by the keyboard, with the keyboard on the sidebar before: the new item's
// editor owns the keyboard once shown, whatever the closing menu gives the focus back to, and Return from a
// field presses its Done.
TEST_F(RealInputTest, ANewItemChosenFromTheMenuByKeyboardTakesTheKeysAndReturnSavesIt) {
  openWindow();
  VTMSidebarView* sidebar = window->sidebarController()->view();
  ASSERT_TRUE(sidebar && sidebar->model() && sidebar->model()->rowCount() > 0);
  ASSERT_TRUE(clickAt(sidebar->viewport(), sidebar->visualRect(sidebar->model()->index(0, 0)).center()));
  ASSERT_TRUE(waitFor([&] { return sidebar->hasFocus(); }, 5000)) << "the click did not focus the sidebar";

  ASSERT_TRUE(key(QStringLiteral("ctrl+n")));
  ASSERT_TRUE(waitFor([&] { return window->addNewMenu()->isVisible(); }, 5000)) << "Ctrl+N opened no menu";
  // Login, Password, Secure Note, Credit Card.
  ASSERT_TRUE(key(QStringLiteral("Down Down Down Down Return")));
  VTItemDetailEditViewController* editor = nullptr;
  ASSERT_TRUE(waitFor([&] {
    auto* pane = window->itemDetailViewController();
    editor = pane ? dynamic_cast<VTItemDetailEditViewController*>(pane->editViewController()) : nullptr;
    return editor && editor->isVisible();
  }, 5000)) << "no editor opened";
  // What is typed next replaces the title's "New Card".
  auto* title = qobject_cast<QLineEdit*>(editor->titleView());
  ASSERT_TRUE(title);
  ASSERT_TRUE(key(QStringLiteral("ctrl+a")));
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("Keyed")}));
  EXPECT_TRUE(waitFor([&] { return title->text() == QStringLiteral("Keyed"); }, 5000))
      << "the title holds " << title->text().toStdString() << "; the focus is on "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  EXPECT_FALSE(sidebar->hasFocus());
  // Return from the field presses Done, the default button: the card is saved and the editor closes.
  QPointer<VTItemDetailEditViewController> open(editor);
  ASSERT_TRUE(key(QStringLiteral("Return")));
  EXPECT_TRUE(waitFor([&] { return !open || !open->isVisible(); }, 5000)) << "Return did not press Done";
  auto* pane = window->itemDetailViewController();
  ASSERT_TRUE(pane && pane->item());
  EXPECT_EQ(pane->item()->title().value_or(""), "Keyed");
}

TEST_F(RealInputTest, ASheetOpensWithItsFieldTakingTheKeyboard) {
  openWindow();
  QNAPresenters::setSheetPresenter(nullptr);  // the real sheets
  auto* content = new QWidget;
  content->setFixedSize(300, 40);
  auto* field = new QLineEdit(content);
  field->setObjectName(QStringLiteral("sheetField"));
  field->setGeometry(10, 8, 280, 24);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(QStringLiteral("Master Password"),
                                                  QStringLiteral("This action requires your master password."),
                                                  content, QStringLiteral("Continue"),
                                                  [](ZNMSheetModal&) { return true; });
  sheet->addButtonWithTitle(QStringLiteral("Cancel"), [](ZNMSheetModal&) { return true; });
  sheet->setCancelOperationBlock([](ZNMSheetModal&) { return true; });  // as the master-password prompt's
  QNAPresenters::sheets().presentSheet(window.get(), sheet);
  ASSERT_TRUE(sheet->window());
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet->window()));
  waitForKeyboardFocus(sheet->window());
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("abc")}));
  EXPECT_TRUE(waitFor([&] { return field->text() == QStringLiteral("abc"); }, 5000))
      << "typing went to " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing")
      << ", the field holds \"" << field->text().toStdString() << '"';
  // Escape cancels the sheet.
  ASSERT_TRUE(key(QStringLiteral("Escape")));
  EXPECT_TRUE(waitFor([&] { return !sheet->window() || !sheet->window()->isVisible(); }, 5000));
}

// A list of kDeferredSearchItems or more prepares its items' search texts after a reload on the thread pool,
// held here so the preparation is certain to be waiting: keys typed into the search field meanwhile reach it
// through the window, and the list shows their rows once the texts are ready. The window does not paint while
// the pool is held (the raster engine draws on the pool too).
TEST_F(RealInputTest, KeysTypedWhileALongListPreparesItsSearchTextsGetTheirRows) {
  vault.store()->beginBatchOperations();
  for (int i = 0; i < static_cast<int>(VTMItemListController::kDeferredSearchItems); ++i) {
    auto login = std::make_shared<VTLoginItem>();
    login->setTitle("Item " + std::to_string(i));
    vault.store()->addItem(login);
  }
  vault.store()->endBatchOperations();
  drainEvents();
  openWindow();
  VTMItemListController* list = window->listController();
  VTMSearchField* field = window->searchField();
  ASSERT_TRUE(list && field);
  // Once through, so the first search's set-up is done before the list's pool is held.
  list->searchFieldDidChange(QStringLiteral("warm"));
  ASSERT_TRUE(waitFor([&] { return !list->searchDeferred(); }, 5000));
  list->searchFieldDidChange(QString());
  ASSERT_TRUE(clickAt(field, field->rect().center()));
  ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }, 5000)) << "the click did not focus the search field";

  window->setUpdatesEnabled(false);
  orv::test::qt::HeldThreadPool pool(VTMItemListPool());
  list->reloadData();
  const std::size_t all = list->tableItems().size();
  ASSERT_GE(all, VTMItemListController::kDeferredSearchItems);

  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("item 2047")}));
  ASSERT_TRUE(waitFor([&] { return list->searchText() == QStringLiteral("item 2047"); }, 5000))
      << "the list has the text " << list->searchText().toStdString();
  EXPECT_EQ(field->text(), QStringLiteral("item 2047"));
  EXPECT_TRUE(list->searchDeferred());
  EXPECT_EQ(list->tableItems().size(), all) << "the rows wait for the search texts";

  pool.release();
  window->setUpdatesEnabled(true);
  ASSERT_TRUE(waitFor([&] { return !list->searchDeferred(); }, 5000));
  std::vector<std::string> titles;
  for (const auto& row : list->tableItems()) titles.push_back(row.item->title().value_or(""));
  EXPECT_EQ(titles, std::vector<std::string>{"Item 2047"});
}

// The item list places its rows itself: clicks, a Shift-click, the wheel and the page, Home and End keys, sent
// through the X server, land on the rows drawn under them, and the current row stays in view.
TEST_F(RealInputTest, TheListsRowsTakeClicksTheWheelAndThePageKeys) {
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  vault.store()->beginBatchOperations();
  for (const char letter : std::string("ACEGJ"))
    for (int i = 0; i < 12; ++i) {
      auto login = std::make_shared<VTLoginItem>();
      login->setTitle(std::string(1, letter) + " row " + std::to_string(10 + i));
      vault.store()->addItem(login);
      logins.push_back(login);
    }
  vault.store()->endBatchOperations();
  drainEvents();
  openWindow();
  window->selectItem(logins.front(), true);
  drainEvents();
  VTMItemListController* list = window->listController();
  QListView* table = window->tableView();
  ASSERT_TRUE(list && table);
  QWidget* viewport = table->viewport();
  const auto titleAt = [&](int row) { return list->itemAtRow(row) ? list->itemAtRow(row)->title().value_or("") : ""; };
  const auto rowTitled = [&](const std::string& title) {
    for (int row = 0; row < static_cast<int>(list->tableItems().size()); ++row)
      if (titleAt(row) == title) return row;
    return -1;
  };
  // The middle of the row's item, below a section title it carries.
  const auto itemPoint = [&](int row) { return table->visualRect(table->model()->index(row, 0)).bottomLeft() + QPoint(60, -10); };
  const auto inView = [&](int row) { return viewport->rect().contains(table->visualRect(table->model()->index(row, 0))); };

  const int from = rowTitled("C row 19");
  const int to = rowTitled("E row 12");
  ASSERT_GE(from, 0);
  ASSERT_GT(to, from);
  table->scrollTo(table->model()->index(from, 0), QAbstractItemView::PositionAtTop);
  drainEvents();
  ASSERT_TRUE(clickAt(viewport, itemPoint(from)));
  ASSERT_TRUE(waitFor([&] { return list->selectedRow() == from; }, 5000)) << "selected " << titleAt(list->selectedRow());
  ASSERT_TRUE(inView(to));
  ASSERT_TRUE(pointerTo(viewport, itemPoint(to)) && xdotool({QStringLiteral("keydown"), QStringLiteral("shift")}) &&
              xdotool({QStringLiteral("click"), QStringLiteral("1")}) &&
              xdotool({QStringLiteral("keyup"), QStringLiteral("shift")}));
  ASSERT_TRUE(waitFor([&] { return list->selectedRows().size() > 1; }, 5000));
  std::vector<int> expected;
  for (int row = from; row <= to; ++row) expected.push_back(row);
  EXPECT_EQ(list->selectedRows(), expected) << "a Shift-click selects from the row clicked before";

  // The wheel scrolls, and a click then lands on the row drawn under the pointer.
  const int before = table->verticalScrollBar()->value();
  ASSERT_TRUE(pointerTo(viewport, viewport->rect().center()) && xdotool({QStringLiteral("click"), QStringLiteral("5")}));
  ASSERT_TRUE(waitFor([&] { return table->verticalScrollBar()->value() > before; }, 5000)) << "the wheel did not scroll";
  drainEvents();
  const QPoint point = viewport->rect().center();
  const int under = table->indexAt(point).row();
  ASSERT_GE(under, 0);
  ASSERT_TRUE(clickAt(viewport, point));
  ASSERT_TRUE(waitFor([&] { return list->selectedRows() == std::vector<int>{under}; }, 5000))
      << "selected " << titleAt(list->selectedRow()) << ", under the pointer " << titleAt(under);

  // End, Home and the page keys move the current row and keep it in view.
  const int rows = static_cast<int>(list->tableItems().size());
  ASSERT_TRUE(key(QStringLiteral("End")));
  ASSERT_TRUE(waitFor([&] { return list->selectedRow() == rows - 1; }, 5000)) << "at " << titleAt(list->selectedRow());
  EXPECT_TRUE(inView(rows - 1));
  ASSERT_TRUE(key(QStringLiteral("Home")));
  ASSERT_TRUE(waitFor([&] { return list->selectedRow() == 0; }, 5000)) << "at " << titleAt(list->selectedRow());
  EXPECT_EQ(table->verticalScrollBar()->value(), 0);
  ASSERT_TRUE(key(QStringLiteral("Next")));
  ASSERT_TRUE(waitFor([&] { return list->selectedRow() > 0; }, 5000));
  const int paged = list->selectedRow();
  EXPECT_TRUE(inView(paged)) << "the page down left " << titleAt(paged) << " out of view";
  EXPECT_GT(table->visualRect(table->model()->index(paged, 0)).bottom(), viewport->height() / 2)
      << "a page down moves about a page";
  ASSERT_TRUE(key(QStringLiteral("Prior")));
  ASSERT_TRUE(waitFor([&] { return list->selectedRow() == 0; }, 5000)) << "at " << titleAt(list->selectedRow());
}

TEST_F(RealInputTest, ReturnOnTheWizardImportStepContinues) {
  VTMWizardWindowController wizard(std::make_shared<VTMWizardServices>(nullptr, makeRealShellContext()));
  wizard.show();
  wizard.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
  wizard.switchToView(wizard.importView());
  wizard.importView()->setFocus();
  drainEvents();
  ASSERT_TRUE(key(QStringLiteral("Return")));
  EXPECT_TRUE(waitFor([&] { return wizard.currentView() == wizard.extensionView(); }, 5000))
      << "Return did not press Continue";
}

TEST_F(RealInputTest, CtrlShiftIOpensTheInputHelperOfTheLoginShown) {
  std::vector<std::shared_ptr<VTItem>> opened;
  paneServices->showInputHelper = [&](const std::shared_ptr<VTItem>& item, QWidget*) { opened.push_back(item); };
  openWindow();
  auto* pane = dynamic_cast<VTLoginItemDetailViewController*>(window->itemDetailViewController());
  ASSERT_TRUE(pane) << "the window opens on the fixture's login";
  ASSERT_TRUE(key(QStringLiteral("ctrl+shift+i")));
  ASSERT_TRUE(waitFor([&] { return !opened.empty(); }, 5000)) << "Ctrl+Shift+I opened no input helper";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]->uuid(), pane->item()->uuid());
}

TEST_F(RealInputTest, ATabRightAfterTheFocusMovedOnFromAFullMonthOrYearStaysInTheNextField) {
  openWindow();
  window->addNew(VTMNewItemTag::bankCard);
  drainEvents();
  auto* editor =
      dynamic_cast<VTItemDetailEditViewController*>(window->itemDetailViewController()->editViewController());
  ASSERT_TRUE(editor);
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(editor->existingFieldForSection("code"));
  ASSERT_TRUE(code);
  ASSERT_TRUE(clickAt(code->monthTextField(), code->monthTextField()->rect().center()));
  ASSERT_TRUE(waitFor([&] { return code->monthTextField()->hasFocus(); }, 5000));
  // Month, Tab, year, Tab, code: as a user types them, whatever the focus did by itself meanwhile.
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("12")}));
  ASSERT_TRUE(key(QStringLiteral("Tab")));
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("2029")}));
  ASSERT_TRUE(key(QStringLiteral("Tab")));
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("123")}));
  EXPECT_TRUE(waitFor([&] { return code->cvvTextField()->text() == QStringLiteral("123"); }, 5000))
      << "the code holds " << code->cvvTextField()->text().toStdString();
  EXPECT_EQ(code->monthTextField()->text(), QStringLiteral("12"));
  EXPECT_EQ(code->yearTextField()->text(), QStringLiteral("2029"));
  // A Tab in a field the user came to by Tab moves on as always.
  ASSERT_TRUE(key(QStringLiteral("shift+Tab")));
  ASSERT_TRUE(waitFor([&] { return code->yearTextField()->hasFocus(); }, 5000));
  ASSERT_TRUE(key(QStringLiteral("Tab")));
  EXPECT_TRUE(waitFor([&] { return code->cvvTextField()->hasFocus(); }, 5000));
  window->itemDetailViewController()->discardEditing();
  drainEvents();
}

TEST_F(RealInputTest, AnUnlockLandsOnFavoritesWithoutTheSearchTypedBefore) {
  openWindow();
  VTMSearchField* field = window->searchField();
  ASSERT_TRUE(clickAt(field, field->rect().center()));
  ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }, 5000));
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("bank")}));
  ASSERT_TRUE(waitFor([&] { return window->listController()->searchText() == QStringLiteral("bank"); }, 5000));
  // One row found: the count says so in the singular.
  ASSERT_TRUE(waitFor([&] { return window->listController()->tableItems().size() == 1; }, 5000));
  EXPECT_EQ(window->listController()->footerText(), QStringLiteral("1 Item Matched"));

  // What the unlock runs once the vault is open again.
  window->storeIsReady();
  drainEvents();
  EXPECT_EQ(window->category(), VTMCategory::favorites);
  EXPECT_EQ(field->text(), QString());
  EXPECT_EQ(window->listController()->searchText(), QString());
  EXPECT_FALSE(window->listController()->noDataView()->isVisible()) << "Favorites shows no search's empty result";
}

namespace {
// The colour the screen shows a few pixels inside the widget's left edge, half way down.
QColor screenColourInside(const QWidget* widget) {
  const QPoint at = widget->mapToGlobal(QPoint(6, widget->height() / 2));
  const QImage shot = widget->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
  return shot.pixelColor(0, 0);
}

int colourDistance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}
}  // namespace

TEST_F(RealInputTest, InADarkPaletteTheSelectedSecurityLevelStandsOutAndTheSidebarShowsItsTitlesWhole) {
  const QPalette before = QApplication::palette();
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(shots::darkPalette());
  openWindow();
  drainEvents();
  // The sidebar at the window's first size and at its smallest: no category's title is cut (the fixture has
  // every kind).
  VTMSidebarView* sidebar = window->sidebarController()->view();
  const auto cutTitles = [&] {
    std::vector<std::string> cut;
    std::function<void(const QModelIndex&)> visit = [&](const QModelIndex& parent) {
      for (int row = 0; row < sidebar->model()->rowCount(parent); ++row) {
        const QModelIndex index = sidebar->model()->index(row, 0, parent);
        if (!index.data(VTMSidebarModel::IsGroupRole).toBool() && !index.data(VTMSidebarModel::IsTagRow).toBool() &&
            sidebar->titleIsElided(index))
          cut.push_back(index.data().toString().toStdString());
        visit(index);
      }
    };
    visit(QModelIndex());
    return cut;
  };
  std::vector<std::string> cut = cutTitles();
  EXPECT_TRUE(cut.empty()) << "cut at the sidebar's width " << sidebar->width() << ": " << cut.front();
  // The divider after the sidebar dragged to the left as far as it goes.
  QSplitterHandle* handle = window->splitView()->handle(1);
  ASSERT_TRUE(handle);
  const QPoint grip = handle->mapToGlobal(handle->rect().center());
  const auto pointer = [](QPoint at) {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                    QString::number(at.y())});
  };
  ASSERT_TRUE(pointer(grip));
  ASSERT_TRUE(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
  for (int step = 1; step <= 4; ++step) ASSERT_TRUE(pointer(grip - QPoint(40 * step, 0)));
  ASSERT_TRUE(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
  drainEvents();
  QWidget* sidebarPart = window->splitView()->widget(0);
  ASSERT_TRUE(waitFor([&] { return sidebarPart->width() == sidebarPart->minimumWidth(); }, 5000))
      << "the sidebar is " << sidebarPart->width() << " wide, at least " << sidebarPart->minimumWidth();
  cut = cutTitles();
  EXPECT_TRUE(cut.empty()) << "cut at the sidebar's smallest width " << sidebar->width() << ": " << cut.front();

  window->itemDetailViewController()->editItem();
  drainEvents();
  auto* editor =
      dynamic_cast<VTItemDetailEditViewController*>(window->itemDetailViewController()->editViewController());
  ASSERT_TRUE(editor);
  QPushButton* selected = nullptr;
  std::vector<QPushButton*> others;
  for (int segment = 0; segment < 3; ++segment) {
    QPushButton* button = editor->slevelSegmentButton(segment);
    (button->isChecked() ? selected : others.emplace_back(button)) = button;
  }
  ASSERT_TRUE(selected && others.size() == 2u);
  // What the screen shows: the selected button apart from the others by far more than a shade.
  ASSERT_TRUE(waitFor([&] { return selected->isVisible() && !selected->visibleRegion().isEmpty(); }, 5000));
  QTest::qWait(200);
  const QColor on = screenColourInside(selected);
  for (QPushButton* other : others) {
    const QColor off = screenColourInside(other);
    EXPECT_GE(colourDistance(on, off), 90) << "selected " << on.name().toStdString() << ", "
                                           << other->text().toStdString() << " " << off.name().toStdString();
  }
  window->itemDetailViewController()->discardEditing();
  drainEvents();
  QApplication::setPalette(before);
}

TEST_F(RealInputTest, AFileChooserStartsInTheHomeFolderThenInTheLastOne) {
  const QString home = QDir::homePath();
  const QString elsewhere = QDir::temp().filePath(QStringLiteral("orvalo-chooser-cwd"));
  const QString folder = QDir(home).filePath(QStringLiteral("Chosen"));
  ASSERT_TRUE(QDir().mkpath(elsewhere) && QDir().mkpath(folder));
  QFile file(QDir(folder).filePath(QStringLiteral("vault.csv")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(elsewhere));  // started from a shell in some folder
  QNARealFileChooserPresenter chooser;
  const auto openChooser = [&](std::optional<std::string>& chosen, bool& answered) -> QFileDialog* {
    QNAFileChooserOptions options;
    options.title = QStringLiteral("Choose");
    chooser.chooseFile(nullptr, options, [&](std::optional<std::string> path) {
      chosen = std::move(path);
      answered = true;
    });
    QFileDialog* dialog = nullptr;
    (void)waitFor(
        [&] {
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
          return dialog != nullptr;
        },
        5000);
    return dialog;
  };
  std::optional<std::string> chosen;
  bool answered = false;
  // However the case ends: no chooser left open, the working folder as it was.
  struct Restore {
    QString folder;
    ~Restore() {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) d->reject();
      drainEvents();
      QDir::setCurrent(folder);
    }
  } restore{previous};
  QFileDialog* dialog = openChooser(chosen, answered);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(home).canonicalPath());
  // The file picked by its path typed into the name field, as a user does.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  waitForKeyboardFocus(dialog);
  ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("Chosen/vault.csv")}));
  ASSERT_TRUE(key(QStringLiteral("Return")));
  ASSERT_TRUE(waitFor([&] { return answered; }, 5000)) << "the chooser was not answered";
  ASSERT_TRUE(chosen);
  EXPECT_EQ(QFileInfo(QString::fromStdString(*chosen)).canonicalFilePath(), QFileInfo(file).canonicalFilePath());

  answered = false;
  dialog = openChooser(chosen, answered);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder).canonicalPath());
  dialog->reject();
  ASSERT_TRUE(waitFor([&] { return answered; }, 5000));
  EXPECT_FALSE(chosen);
}

}  // namespace
