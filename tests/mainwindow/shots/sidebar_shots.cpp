// Screenshots of the sidebar: a vault with every optional kind and a few tags, Logins chosen; a tag chosen with
// the pointer over the "Tags" header (its button shown); the tags folded; a drag held over Favorites; the
// menus of a tag row and of Recent Items; the rename sheet and the delete question.
#include <QApplication>
#include <QCursor>
#include <QDragMoveEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/sidebar/VTMItemDragType.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

std::shared_ptr<VTItem> addItem(VTStore& store, std::shared_ptr<VTItem> item, const std::string& title,
                                std::vector<std::string> tags = {}) {
  item->setTitle(title);
  if (!tags.empty()) item->setTags(tags);
  store.addItem(item);
  return item;
}

void shootMenu(shots::Shooter& s, QMenu* menu, const QPoint& at, const QString& name) {
  menu->popup(at);
  (void)QTest::qWaitForWindowExposed(menu);
  s.save(menu, name);
  menu->hide();
}

void shootSidebar(shots::Shooter& s) {
  mw_test::FixtureVault vault;
  auto store = vault.store();
  auto mail = addItem(*store, std::make_shared<VTLoginItem>(), "Mail", {"Work", "Personal"});
  addItem(*store, std::make_shared<VTLoginItem>(), "Forum", {"Personal"});
  addItem(*store, std::make_shared<VTServerItem>(), "Build server", {"Work"});
  addItem(*store, std::make_shared<VTBankAccountItem>(), "Savings", {"Finance"});
  addItem(*store, std::make_shared<VTSoftwareLicenseItem>(), "Editor licence");
  orv::MainRunLoop::drain();

  // The sidebar beside a stand-in for the list, as the window places it.
  QWidget window;
  window.resize(520, 640);
  auto* layout = new QHBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  VTMSidebarController sidebar(store, makeRealShellContext());
  sidebar.view()->setFixedWidth(220);
  layout->addWidget(sidebar.view());
  auto* list = new QWidget(&window);
  list->setAutoFillBackground(true);
  list->setBackgroundRole(QPalette::Base);
  auto* listLayout = new QVBoxLayout(list);
  auto* title = new QLabel(list);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  listLayout->addWidget(title);
  listLayout->addStretch(1);
  layout->addWidget(list, 1);
  sidebar.setCategoryTitleLabel(title);
  sidebar.reloadSidebar();
  QCursor::setPos(0, 0);
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);
  sidebar.changeCategory(VTMCategory::logins);
  s.save(&window, "sidebar-logins");

  // A tag chosen, the pointer resting on the "Tags" header: its button shows.
  sidebar.changeCategory(VTMCategory::tag);
  auto* header = sidebar.view()->tagsHeaderView();
  if (header) {
    QCursor::setPos(header->mapToGlobal(header->rect().center()));
    QTest::qWait(50);
    QEnterEvent enter(QPointF(header->rect().center()), QPointF(header->rect().center()),
                      QPointF(header->mapToGlobal(header->rect().center())));
    QApplication::sendEvent(header, &enter);
  }
  s.save(&window, "sidebar-tag-hover");
  if (header) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(header, &leave);
    header->button()->setVisible(true);
    header->button()->click();
    QTest::qWait(400);  // the folding is animated
  }
  s.save(&window, "sidebar-tags-folded");
  if (header) {
    header->button()->click();
    QTest::qWait(400);
  }

  // A drag held over Favorites.
  sidebar.changeCategory(VTMCategory::allItems);
  std::unique_ptr<QMimeData> data(VTMItemDragMimeData({*mail->uuid()}));
  const QRect favorites = sidebar.view()->visualRect(sidebar.model()->indexForItem(sidebar.itemForCategory(VTMCategory::favorites).get()));
  QCursor::setPos(sidebar.view()->viewport()->mapToGlobal(favorites.center()));
  if (header) header->updateButtonVisibility();
  QDragEnterEvent enter(favorites.center(), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
  QApplication::sendEvent(sidebar.view()->viewport(), &enter);
  QDragMoveEvent move(favorites.center(), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
  QApplication::sendEvent(sidebar.view()->viewport(), &move);
  s.save(&window, "sidebar-drag-over-favorites");
  QDragLeaveEvent leave;
  QApplication::sendEvent(sidebar.view()->viewport(), &leave);

  // The row menus.
  for (const auto& [row, name] : {std::pair{sidebar.tagItem()->subitems().front(), QStringLiteral("sidebar-tag-menu")},
                                  std::pair{sidebar.itemForCategory(VTMCategory::recentItems), QStringLiteral("sidebar-recent-menu")}}) {
    const QRect rect = sidebar.view()->visualRect(sidebar.model()->indexForItem(row.get()));
    std::unique_ptr<QMenu> menu(sidebar.view()->menuForPoint(rect.center()));
    if (menu) shootMenu(s, menu.get(), sidebar.view()->viewport()->mapToGlobal(rect.center()), name);
  }

  // The rename sheet and the delete question, as the real presenters show them.
  sidebar.renameTagCategory("Work");
  QTest::qWait(100);
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<ZNMSheetModalWindow*>(top); dialog && dialog->isVisible()) {
      s.save(dialog, "sidebar-rename-sheet");
      dialog->reject();
    }
  }
  QTimer::singleShot(150, [&s] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
        s.save(box, "sidebar-delete-question");
        box->reject();
      }
    }
  });
  sidebar.deleteTagCategory("Work");
  QTest::qWait(400);
  orv::MainRunLoop::drain();
}

shots::Registration registration("sidebar", shootSidebar);

}  // namespace
