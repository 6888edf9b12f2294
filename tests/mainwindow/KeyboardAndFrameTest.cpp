// What a keyboard user of the vault window meets: every shortcut of a window is one action (a key that two
// actions carry is "ambiguous" to Qt and does nothing), Ctrl+L locks, Tab runs through the fields of every
// editor as shown, top to bottom, and the window is wide enough for every editor it shows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ModelTesters.h"
#include "mainwindow/MainWindowTestSupport.h"
#include "mainwindow/editors/VTItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "vault/VTItemKinds.h"

using namespace mw_test;

namespace {

constexpr VTMNewItemTag kEveryNewItemTag[] = {
    VTMNewItemTag::login,    VTMNewItemTag::bankCard,        VTMNewItemTag::identification, VTMNewItemTag::secureNote,
    VTMNewItemTag::password, VTMNewItemTag::softwareLicense, VTMNewItemTag::bankAccount,    VTMNewItemTag::server};

// Qt's own warnings while a test runs (an ambiguous shortcut, a layout that cannot fit).
struct QtWarnings {
  QtWarnings() { previous = qInstallMessageHandler(&QtWarnings::handle); }
  ~QtWarnings() { qInstallMessageHandler(previous); }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) seen().push_back(text.toStdString());
    if (previous) previous(type, context, text);
  }
  static std::vector<std::string>& seen() {
    static std::vector<std::string> lines;
    return lines;
  }
  static bool contains(const std::string& part) {
    for (const std::string& line : seen())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  static inline QtMessageHandler previous = nullptr;
};

// Every action a key can fire in the window (the window's own, its menus', its widgets'), each once, by the
// key sequences it carries. Actions and shortcuts that only work while their own widget has the focus are
// left out: they cannot clash with the window's.
std::map<QString, std::set<QObject*>> shortcutsOf(QWidget* window) {
  std::map<QString, std::set<QObject*>> keys;
  std::vector<QWidget*> widgets{window};
  for (QWidget* child : window->findChildren<QWidget*>()) widgets.push_back(child);
  for (QWidget* widget : widgets) {
    for (QAction* action : widget->actions()) {
      if (action->shortcutContext() == Qt::WidgetShortcut) continue;
      for (const QKeySequence& key : action->shortcuts()) keys[key.toString()].insert(action);
    }
  }
  for (QShortcut* shortcut : window->findChildren<QShortcut*>()) {
    if (shortcut->context() == Qt::WidgetShortcut) continue;
    for (const QKeySequence& key : shortcut->keys()) keys[key.toString()].insert(shortcut);
  }
  return keys;
}

// The keys that more than one action carries, with the actions' names.
std::vector<std::string> clashesIn(QWidget* window) {
  std::vector<std::string> clashes;
  for (const auto& [key, owners] : shortcutsOf(window)) {
    if (owners.size() < 2) continue;
    std::string line = key.toStdString() + ":";
    for (QObject* owner : owners) {
      const auto* action = qobject_cast<QAction*>(owner);
      line += " [" + (action ? action->text() : owner->objectName()).toStdString() + "]";
    }
    clashes.push_back(line);
  }
  return clashes;
}

class KeyboardAndFrameTest : public MainWindowTestBase {
 protected:
  void SetUp() override {
    MainWindowTestBase::SetUp();
    items = openFixtureVault(vault);
    VTMRegisterItemEditors();
    QtWarnings::seen().clear();
  }

  std::unique_ptr<VTMainWindowController> openWindow() {
    auto window = makeWindow(vault.store());
    window->show();
    QApplication::setActiveWindow(window.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    drainEvents();
    EXPECT_GE(orv::test::attachModelTesters(window.get()), 2);  // the sidebar and the item list
    return window;
  }

  // The editor of a new item of the kind, laid over its pane in a window of its own.
  VTItemDetailEditViewController* newItemEditor(VTMNewItemTag tag) {
    auto holder = std::make_unique<QWidget>();
    holder->resize(640, 1100);
    VTItemDetailViewController* pane = VTMMakeDetailPaneForNewItemTag(tag, vault.store(), paneServices, holder.get());
    EXPECT_TRUE(pane);
    if (!pane) return nullptr;
    pane->setGeometry(holder->rect());
    holder->show();
    QApplication::setActiveWindow(holder.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(holder.get()));
    if (!pane->isEditing()) pane->startEditing();
    drainEvents();
    holders.push_back(std::move(holder));
    return dynamic_cast<VTItemDetailEditViewController*>(pane->editViewController());
  }

  FixtureVault vault;
  FixtureItems items;
  QtWarnings warnings;
  std::vector<std::unique_ptr<QWidget>> holders;
};

TEST_F(KeyboardAndFrameTest, EveryShortcutOfAWindowIsOneActionAndCtrlLLocks) {
  auto window = openWindow();
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_EQ(clashesIn(window.get()), std::vector<std::string>{}) << "the vault window";

  // With an editor open over the pane (a new login's).
  window->addNew(VTMNewItemTag::login);
  drainEvents();
  ASSERT_TRUE(window->itemDetailViewController());
  ASSERT_TRUE(window->itemDetailViewController()->isEditing());
  EXPECT_EQ(clashesIn(window.get()), std::vector<std::string>{}) << "the vault window while editing";
  window->itemDetailViewController()->discardEditing();
  drainEvents();

  // The item's own window.
  std::unique_ptr<VTItemDetailViewController> itemWindow(VTMMakeDetailPane({items.login}, vault.store(), paneServices, nullptr));
  ASSERT_TRUE(itemWindow);
  itemWindow->show();
  drainEvents();
  EXPECT_EQ(clashesIn(itemWindow.get()), std::vector<std::string>{}) << "an item's window";
  itemWindow.reset();

  // Ctrl+L as the keyboard sends it: the lock runs, and Qt has nothing to say about the key.
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
  QTest::keyClick(target, Qt::Key_L, Qt::ControlModifier);
  drainEvents();
  EXPECT_EQ(mainStoreLocks, 1);
  EXPECT_FALSE(QtWarnings::contains("Ambiguous")) << "Qt found two actions for a key";
  // The settings menu's Lock is that same action and shows the key.
  auto* lock = window->findChild<QAction*>(QStringLiteral("lockAction"));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
}

TEST_F(KeyboardAndFrameTest, TabRunsThroughEveryEditorsFieldsAsShown) {
  for (VTMNewItemTag tag : kEveryNewItemTag) {
    SCOPED_TRACE(static_cast<int>(tag));
    VTItemDetailEditViewController* editor = newItemEditor(tag);
    ASSERT_TRUE(editor);
    drainEvents();
    QWidget* title = editor->titleView();
    ASSERT_TRUE(title);
    title->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(title->hasFocus());

    // The fields as shown: each row's controls, rows top to bottom.
    std::vector<QWidget*> expected;
    for (VTMListCellView* row : editor->listCellViews())
      for (QWidget* view : row->keyViews())
        if (view->isVisibleTo(editor) && view->isEnabled()) expected.push_back(view);
    ASSERT_FALSE(expected.empty());

    std::vector<QWidget*> reached;
    for (std::size_t step = 0; step < expected.size(); ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      reached.push_back(QApplication::focusWidget());
    }
    // (A control that hands its focus to an inner editor, as the tag field does, counts as reached.)
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (reached[i] && expected[i]->isAncestorOf(reached[i])) continue;
      EXPECT_EQ(reached[i], expected[i]) << "Tab stop " << i + 1 << " reached "
                                         << (reached[i] ? reached[i]->objectName().toStdString() : "nothing")
                                         << ", expected " << expected[i]->objectName().toStdString() << " ("
                                         << expected[i]->accessibleName().toStdString() << ")";
    }
    // The rows come before the buttons of the header and the footer.
    for (const char* button : {"slevelSegment0", "addFieldButton", "saveButton"}) {
      auto* found = editor->findChild<QPushButton*>(QString::fromLatin1(button));
      ASSERT_TRUE(found) << button;
      EXPECT_EQ(std::count(reached.begin(), reached.end(), found), 0) << button << " before the fields";
    }
  }
  // The card's expiry and security code follow its number.
  VTItemDetailEditViewController* card = newItemEditor(VTMNewItemTag::bankCard);
  ASSERT_TRUE(card);
  auto* number = dynamic_cast<VTMLabeledTextFieldCellViewEditable*>(card->existingFieldForSection("cardNumber"));
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(card->existingFieldForSection("code"));
  ASSERT_TRUE(number && code);
  number->contentTextField()->setFocus(Qt::TabFocusReason);
  for (QLineEdit* next : {code->monthTextField(), code->yearTextField(), code->cvvTextField()}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
}

TEST_F(KeyboardAndFrameTest, TheWindowMakesRoomForEveryEditor) {
  auto window = openWindow();
  window->sidebarController()->changeCategory(VTMCategory::allItems);
  drainEvents();
  for (VTMNewItemTag tag : kEveryNewItemTag) {
    SCOPED_TRACE(static_cast<int>(tag));
    window->addNew(tag);
    drainEvents();
    ASSERT_TRUE(window->itemDetailViewController());
    auto* editor = dynamic_cast<VTItemDetailEditViewController*>(window->itemDetailViewController()->editViewController());
    ASSERT_TRUE(editor);
    // At the window's minimum width and at its default size, "Done" is inside the window and inside the editor.
    for (const QSize size : {QSize(window->minimumWidth(), 600), QSize(1000, 600)}) {
      window->resize(size);
      drainEvents();
      auto* done = editor->findChild<QPushButton*>(QStringLiteral("saveButton"));
      ASSERT_TRUE(done);
      const QRect inEditor(done->mapTo(editor, QPoint(0, 0)), done->size());
      EXPECT_LE(inEditor.right(), editor->width() - 1) << "window width " << window->width();
      const QRect inWindow(done->mapTo(window.get(), QPoint(0, 0)), done->size());
      EXPECT_LE(inWindow.right(), window->width() - 1) << "window width " << window->width();
      // Every field row fits the editor's width too.
      for (VTMListCellView* row : editor->listCellViews())
        EXPECT_LE(row->mapTo(editor, QPoint(row->width() - 1, 0)).x(), editor->width() - 1);
    }
    window->itemDetailViewController()->discardEditing();
    drainEvents();
  }
  EXPECT_FALSE(QtWarnings::contains("QLayout")) << "a layout could not fit";
}

}  // namespace
