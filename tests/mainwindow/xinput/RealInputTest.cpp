// The vault window driven as a user drives it: on the xcb platform of a virtual X display with a window
// manager, by real X input events (xdotool), where the offscreen tests deliver events straight to widgets.
// A click on a field row's hover buttons reaches them through the window; Ctrl+L locks; Tab runs through the
// card editor's fields; a sheet opens with its field taking the keyboard; Return presses the wizard import
// step's default button; keys typed into the search field while a long list prepares its search texts get
// their rows once the texts are ready. Qt's own warnings (an ambiguous shortcut, a layout that cannot fit) fail a case.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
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
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/window/VTMSearchField.h"
#include "shell/ShellRealServices.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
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
  // Once through, so what painting asks of the pool is done before the pool is held.
  list->searchFieldDidChange(QStringLiteral("warm"));
  ASSERT_TRUE(waitFor([&] { return !list->searchDeferred(); }, 5000));
  list->searchFieldDidChange(QString());
  ASSERT_TRUE(clickAt(field, field->rect().center()));
  ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }, 5000)) << "the click did not focus the search field";

  window->setUpdatesEnabled(false);
  orv::test::qt::HeldThreadPool pool;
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

}  // namespace
