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
#include <QWindow>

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

using shots::shootMenu;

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
    const QPoint pointer = header->mapToGlobal(header->rect().center());
    QCursor::setPos(pointer);
    shots::waitFor([&] { return QCursor::pos() == pointer; });
    QEnterEvent enter(QPointF(header->rect().center()), QPointF(header->rect().center()),
                      QPointF(header->mapToGlobal(header->rect().center())));
    QApplication::sendEvent(header, &enter);
  }
  s.save(&window, "sidebar-tag-hover");
  // The view animates a folding; the shot wants where it ends, so it folds at once here.
  sidebar.view()->setAnimated(false);
  if (header) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(header, &leave);
    header->button()->setVisible(true);
    header->button()->click();
  }
  s.save(&window, "sidebar-tags-folded");
  if (header) header->button()->click();
  shots::settle();
  sidebar.view()->setAnimated(true);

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
  shots::shootSheet(s, "sidebar-rename-sheet");
  shots::closeSheets();
  // The delete question may run a loop of its own: a timer looks for it from inside that loop too, saves it
  // once it shows and answers it.
  QTimer look;
  look.setInterval(10);
  QObject::connect(&look, &QTimer::timeout, [&] {
    QMessageBox* box = shots::openAlert();
    if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
    look.stop();
    s.save(box, "sidebar-delete-question");
    box->reject();
  });
  look.start();
  sidebar.deleteTagCategory("Work");
  if (!shots::waitFor([&] { return !look.isActive(); })) std::printf("FAILED no question for sidebar-delete-question\n");
  look.stop();
  shots::waitFor([] { return shots::openAlert() == nullptr; });
}

shots::Registration registration("sidebar", shootSidebar);

}  // namespace
