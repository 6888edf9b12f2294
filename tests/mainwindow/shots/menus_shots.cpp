// Screenshots of the item list's context menu (one item, one item with Alt held, several items), the main
// menu's File > Export and Item menus, and the question before deleting for good.
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "mainwindow/ContextMenuTestTarget.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"

namespace {

using shots::shootMenu;

void shootMenus(shots::Shooter& s) {
  mw_test::FixtureVault vault;
  auto store = vault.store();
  menus_test::TestWindow window(store);
  for (const char* title : {"Bank of Example", "Mail", "Forum"}) {
    auto login = menus_test::makeLogin(title, "ann@example.com", "secret");
    store->addItem(login);
    window.rows.push_back(login);
  }
  store->markItemFavorited(window.rows[1]);
  VTMItemContextMenu contextMenu(window);

  window.selection = {1};
  contextMenu.menuWillOpen(1);
  shootMenu(s, contextMenu.tableViewMenu(), QPoint(200, 200), "context-menu-one");
  contextMenu.menuWillOpen(1);
  contextMenu.setAlternateShown(true);
  shootMenu(s, contextMenu.tableViewMenu(), QPoint(200, 200), "context-menu-one-alt");
  window.selection = {0, 1, 2};
  contextMenu.menuWillOpen(0);
  shootMenu(s, contextMenu.tableViewMenu(), QPoint(200, 200), "context-menu-several");

  // The main menu on a window, with one login selected and its pane shown.
  VTMMainMenu mainMenu(window, contextMenu);
  QMainWindow host;
  host.setMenuBar(mainMenu.menuBar());
  host.setCentralWidget(new QWidget);
  host.resize(640, 360);
  host.show();
  (void)QTest::qWaitForWindowExposed(&host);
  auto login = std::dynamic_pointer_cast<VTLoginItem>(window.rows[1]);
  VTMLoginItemCommands pane(login, &host, std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext())));
  window.pane = &pane;
  window.selection = {1};
  s.save(&host, "main-menu-bar");
  for (const char* name : {"exportMenu", "itemMenu"}) {
    QMenu* menu = mainMenu.menuBar()->findChild<QMenu*>(name);
    if (menu) shootMenu(s, menu, host.mapToGlobal(QPoint(20, 30)), QString("main-menu-") + name);
  }

  // The question before deleting for good (the real alert).
  window.selection = {0, 1, 2};
  contextMenu.deleteItemNow({0, 1, 2});
  if (QMessageBox* box = shots::waitForAlert()) {
    s.save(box, "delete-now-question");
    box->buttons().last()->click();
  } else {
    std::printf("FAILED no question for delete-now-question\n");
  }
  shots::waitFor([] { return shots::openAlert() == nullptr; });
}

shots::Registration registration("menus", shootMenus);

}  // namespace
