#pragma once
// What the editor tests share: a fixture vault with one item of every kind, scripted alerts, sheets and file
// choosers, the item panes that lay the editors over themselves, and small helpers to type into rows and wait
// for the main queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/QtTestSupport.h"
#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/editors/VTMLoginItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellRealServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace mw_test {

class EditorTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::MainRunLoop::adoptCurrentThreadAsMain();
    items = addItemsOfEveryKind(vault.store());
    drain();
    paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
    auto& services = *paneServices;
    services.securityPolicy = [](std::int32_t) -> std::optional<VTItemSecurityPolicy> {
      return VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
    };
    services.verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) { completion(true); };
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    choosers = std::make_shared<QNAScriptedFileChooserPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
    QNAPresenters::setFileChooserPresenter(choosers);
    VTMRegisterItemEditors();
  }
  void TearDown() override {
    windows.clear();
    drain();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
  }

  static void drain() {
    orv::MainRunLoop::drain();
    QCoreApplication::processEvents();
  }
  static bool waitFor(const std::function<bool()>& predicate) { return orv::test::qt::waitFor(predicate); }

  // The login pane in a window of its own: showing the item, or adding a new one (null).
  VTLoginItemDetailViewController* showLoginPane(const ItemPtr& item) {
    auto window = std::make_unique<QWidget>();
    window->resize(560, 1000);
    VTItemDetailViewController* pane = item ? VTMMakeDetailPane({item}, vault.store(), paneServices, window.get())
                                            : VTMMakeDetailPaneForNewItemTag(VTMNewItemTag::login, vault.store(), paneServices, window.get());
    auto* login = dynamic_cast<VTLoginItemDetailViewController*>(pane);
    EXPECT_TRUE(login);
    if (!login) return nullptr;
    login->setGeometry(0, 0, 560, 1000);
    login->setAddNewCompletionHandler([this](const ItemPtr& added) {
      addedItems.push_back(added);
      ++addCompletions;
    });
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    windows.push_back(std::move(window));
    return login;
  }
  // The pane's editor (opening it for an item shown).
  VTMLoginItemDetailEditViewController* loginEditorOf(VTItemDetailViewController* pane) {
    if (!pane) return nullptr;
    if (!pane->isEditing()) pane->startEditing();
    drain();
    auto* editor = dynamic_cast<VTMLoginItemDetailEditViewController*>(pane->editViewController());
    EXPECT_TRUE(editor);
    return editor;
  }
  // An editor on its own (no pane), with a recording completion handler.
  template <typename Editor>
  Editor* makeEditor(const ItemPtr& item) {
    auto window = std::make_unique<QWidget>();
    window->resize(560, 1000);
    auto* editor = VTItemDetailEditViewController::make<Editor>(window.get());
    editor->setStore(vault.store());
    editor->setItem(item);
    editor->setContext(paneServices->context);
    editor->setCompletionHandler([this](bool changed, const ItemPtr& saved) {
      completions.push_back({changed, saved});
    });
    editor->editorView()->setGeometry(0, 0, 560, 1000);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    windows.push_back(std::move(window));
    return editor;
  }

  // Types into a line edit as the user does (textEdited fires).
  static void typeInto(QLineEdit* field, const QString& text) {
    ASSERT_TRUE(field);
    field->selectAll();
    field->del();
    field->insert(text);
  }
  static void typeInto(QTextEdit* view, const QString& text) {
    ASSERT_TRUE(view);
    view->selectAll();
    view->textCursor().removeSelectedText();
    view->insertPlainText(text);
  }
  // The store's current record of the item.
  ItemPtr stored(const ItemPtr& item) const { return vault.store()->itemWithUUID(*item->uuid()); }

  struct Completion {
    bool changed;
    ItemPtr item;
  };
  FixtureVault vault;
  FixtureItems items;
  std::shared_ptr<VTMPaneServices> paneServices;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
  std::shared_ptr<QNAScriptedFileChooserPresenter> choosers;
  std::vector<Completion> completions;
  std::vector<ItemPtr> addedItems;
  int addCompletions = 0;
  std::vector<std::unique_ptr<QWidget>> windows;
};

}  // namespace mw_test
