#include "mainwindow/list/VTMMainItemTableView.h"

#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "mainwindow/list/VTItemCell.h"

VTMMainItemTableView::VTMMainItemTableView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("tableView"));
  setAccessibleName(tr("Items"));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setUniformItemSizes(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragOnly);
  setDefaultDropAction(Qt::CopyAction);
}

namespace {
bool isSelectable(const QModelIndex& index) { return index.isValid() && (index.flags() & Qt::ItemIsSelectable); }
}  // namespace

QModelIndex VTMMainItemTableView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  const QModelIndex moved = QListView::moveCursor(cursorAction, modifiers);
  if (!model() || !moved.isValid() || isSelectable(moved)) return moved;
  const int rows = model()->rowCount(rootIndex());
  const int current = currentIndex().isValid() ? currentIndex().row() : -1;
  // Keep going the way the cursor went; at the end of the list, turn back to the nearest item row.
  const int step = cursorAction == MoveHome ? 1 : cursorAction == MoveEnd ? -1 : (moved.row() < current ? -1 : 1);
  for (int r = moved.row(); r >= 0 && r < rows; r += step)
    if (isSelectable(model()->index(r, 0, rootIndex()))) return model()->index(r, 0, rootIndex());
  for (int r = moved.row(); r >= 0 && r < rows; r -= step)
    if (isSelectable(model()->index(r, 0, rootIndex()))) return model()->index(r, 0, rootIndex());
  return currentIndex();
}

int VTMMainItemTableView::selectedRow() const {
  if (!selectionModel()) return -1;
  int first = -1;
  for (const QModelIndex& index : selectionModel()->selectedIndexes())
    if (first < 0 || index.row() < first) first = index.row();
  return first;
}

bool VTMMainItemTableView::drawsContextMenuHighlightForRow(int row) const {
  if (row < 0 || row != contextMenuRow_ || !model()) return false;
  return !(selectionModel() && selectionModel()->isSelected(model()->index(row, 0)));
}

void VTMMainItemTableView::mousePressEvent(QMouseEvent* event) {
  // A right click opens the context menu for the clicked row; the selection stays as it is.
  if (event->button() == Qt::RightButton) {
    event->accept();
    return;
  }
  // A section title or the footer (drawn in the rows of their items) cannot be selected: a click there
  // changes nothing.
  const QPoint at = event->position().toPoint();
  const QModelIndex index = indexAt(at);
  if (index.isValid() && (!isSelectable(index) || !VTItemCell::itemRect(visualRect(index), index).contains(at))) {
    event->accept();
    return;
  }
  QListView::mousePressEvent(event);
}

void VTMMainItemTableView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  showContextMenuForRow(index.isValid() ? index.row() : -1, event->globalPos());
  event->accept();
}

void VTMMainItemTableView::showContextMenuForRow(int row, const QPoint& globalPos) {
  if (!menuHook_) return;
  QMenu* menu = menuHook_(row);
  if (!menu || menu->actions().isEmpty()) return;
  contextMenuRow_ = row;
  viewport()->update();
  QPointer<VTMMainItemTableView> self(this);
  connect(
      menu, &QMenu::aboutToHide, this,
      [self] {
        if (!self) return;
        self->contextMenuRow_ = -1;
        self->viewport()->update();
      },
      Qt::SingleShotConnection);
  menu->popup(globalPos);
}

void VTMMainItemTableView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  Q_EMIT didScroll();
}

void VTMMainItemTableView::verticalScrollbarValueChanged(int value) {
  if (!viewport()->underMouse()) return;
  QListView::verticalScrollbarValueChanged(value);
}

void VTMMainItemTableView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  if (!drawsContextMenuHighlightForRow(contextMenuRow_)) return;
  const QModelIndex index = model()->index(contextMenuRow_, 0);
  const QRect rect = VTItemCell::itemRect(visualRect(index), index);
  if (!rect.isValid()) return;
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(palette().color(QPalette::Highlight));
  pen.setWidthF(2);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect).adjusted(9, 1, -9, -1), 7, 7);
}
