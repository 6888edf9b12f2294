#include "mainwindow/list/VTMMainItemTableView.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <climits>
#include <cstdlib>

#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMItemListModel.h"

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
  const QModelIndex moved = rowsModel() ? listMoveCursor(cursorAction) : QListView::moveCursor(cursorAction, modifiers);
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
  if (rowsModel())
    paintRows(event);
  else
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

// The layout from the model's heights. QListView's own layout is left empty; every member below that reads
// geometry answers from the model instead, with QListView's list-mode rules (the rows one below the other
// from y = 0 at x = 0, as wide as the viewport).

const VTMItemListModel* VTMMainItemTableView::rowsModel() const {
  const auto* rows = qobject_cast<const VTMItemListModel*>(model());
  return rows && !rootIndex().isValid() && modelColumn() == 0 ? rows : nullptr;
}

void VTMMainItemTableView::doItemsLayout() {
  const VTMItemListModel* rows = rowsModel();
  if (!rows) {
    QListView::doItemsLayout();
    return;
  }
  // Showing the scroll bar resizes the viewport, which must not lay out once more meanwhile.
  const State oldState = state();
  setState(ExpandingState);
  laidOutVersion_ = rows->layoutVersion();
  resizeContents(viewport()->width(), rows->contentHeight());
  QAbstractItemView::doItemsLayout();  // the scroll range (updateGeometries) and a repaint
  setState(oldState);
}

void VTMMainItemTableView::updateGeometries() {
  // QListView sets the scroll bars from the contents' size.
  if (const VTMItemListModel* rows = rowsModel()) resizeContents(contentsSize().width(), rows->contentHeight());
  QListView::updateGeometries();
}

void VTMMainItemTableView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                       const QList<int>& roles) {
  QListView::dataChanged(topLeft, bottomRight, roles);
  // A section title moved or the footer came or went: the heights changed with no row added or removed.
  if (const VTMItemListModel* rows = rowsModel(); rows && rows->layoutVersion() != laidOutVersion_)
    scheduleDelayedItemsLayout();
}

QRect VTMMainItemTableView::rectForIndex(const QModelIndex& index) const {
  const VTMItemListModel* rows = rowsModel();
  if (!rows) return QListView::rectForIndex(index);
  if (!index.isValid() || index.model() != rows || index.parent().isValid() || index.column() != 0 ||
      index.row() >= rows->rowCount())
    return {};
  const_cast<VTMMainItemTableView*>(this)->executeDelayedItemsLayout();
  // The item's size as the delegate gives it for the contents' width.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect.setSize(contentsSize());
  int width = option.rect.width();
  if (QAbstractItemDelegate* delegate = itemDelegateForIndex(index)) width = delegate->sizeHint(option, index).width();
  return QRect(0, rows->rowTop(index.row()), width, rows->rowHeight(index.row()));
}

QRect VTMMainItemTableView::visualRect(const QModelIndex& index) const {
  if (!rowsModel()) return QListView::visualRect(index);
  QRect rect = rectForIndex(index);
  if (!rect.isValid()) return rect;
  // A row is as wide as the viewport, or its contents if they are wider.
  rect.setWidth(std::max(rect.width(), std::max(contentsSize().width(), viewport()->width())));
  return rect.translated(-horizontalOffset(), -verticalOffset());
}

std::pair<int, int> VTMMainItemTableView::rowsIn(const QRect& area, bool doLayout) const {
  const VTMItemListModel* rows = rowsModel();
  if (doLayout) const_cast<VTMMainItemTableView*>(this)->executeDelayedItemsLayout();
  const int count = rows->rowCount();
  // The rows from the one at the top edge (the first row above them all) to the last that starts above the
  // bottom edge: the last row also answers for a point on the bottom edge of the contents.
  if (count == 0 || area.right() < 0 || area.top() > rows->contentHeight()) return {0, -1};
  const int first = rows->rowAtY(area.top());
  if (rows->rowTop(first) > area.bottom()) return {0, -1};
  return {first, rows->rowAtY(area.bottom())};
}

QModelIndex VTMMainItemTableView::lastRowIn(const QRect& area) const {
  const auto [first, last] = rowsIn(area);
  return first <= last ? model()->index(last, 0) : QModelIndex();
}

QItemSelection VTMMainItemTableView::selectionIn(const QRect& area) const {
  QItemSelection selection;
  if (const auto [first, last] = rowsIn(area); first <= last) selection.select(model()->index(first, 0), model()->index(last, 0));
  return selection;
}

QModelIndex VTMMainItemTableView::indexAt(const QPoint& point) const {
  if (!rowsModel()) return QListView::indexAt(point);
  const QModelIndex index = lastRowIn(QRect(point.x() + horizontalOffset(), point.y() + verticalOffset(), 1, 1));
  return index.isValid() && visualRect(index).contains(point) ? index : QModelIndex();
}

void VTMMainItemTableView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!rowsModel()) {
    QListView::scrollTo(index, hint);
    return;
  }
  if (index.parent() != rootIndex() || index.column() != modelColumn()) return;
  const QRect rect = visualRect(index);
  const QRect area = viewport()->rect();
  if (hint == EnsureVisible && area.contains(rect)) {
    viewport()->update(rect);
    return;
  }
  const bool above = hint == EnsureVisible && rect.top() < area.top();
  const bool below = hint == EnsureVisible && rect.bottom() > area.bottom();
  int value = verticalScrollBar()->value();
  if (hint == PositionAtTop || above)
    value += rect.top();
  else if (hint == PositionAtBottom || below)
    value += std::min(rect.top(), rect.bottom() - area.height() + 1);
  else if (hint == PositionAtCenter)
    value += rect.top() - (area.height() - rect.height()) / 2;
  verticalScrollBar()->setValue(value);
}

void VTMMainItemTableView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  if (!rowsModel()) {
    QListView::setSelection(rect, command);
    return;
  }
  if (!selectionModel()) return;
  const auto enabled = [](const QModelIndex& index) { return index.isValid() && (index.flags() & Qt::ItemIsEnabled); };
  const QPoint offset(horizontalOffset(), verticalOffset());
  QItemSelection selection;
  if (rect.width() == 1 && rect.height() == 1) {
    // A click: the row under it.
    const QModelIndex at = lastRowIn(rect.translated(offset));
    if (enabled(at)) selection.select(at, at);
  } else if (state() == DragSelectingState) {
    // Dragging over the rows: those the rectangle meets.
    selection = selectionIn(rect.translated(offset));
  } else {
    // Shift-click or a shift-key move: from the row at one corner to the row at the other.
    const QModelIndex from = lastRowIn(QRect(rect.topLeft() + offset, QSize(1, 1)));
    const QModelIndex to = lastRowIn(QRect(rect.bottomRight() + offset, QSize(1, 1)));
    if (enabled(from) && enabled(to)) {
      QRect first = rectForIndex(from);
      QRect last = rectForIndex(to);
      if (first.bottom() < last.top())
        first.setBottom(last.top() - 1);
      else
        last.setBottom(first.top() - 1);
      selection.merge(selectionIn(first), QItemSelectionModel::Select);
      selection.merge(selectionIn(last), QItemSelectionModel::Select);
    }
  }
  selectionModel()->select(selection, command);
}

QRegion VTMMainItemTableView::visualRegionForSelection(const QItemSelection& selection) const {
  if (!rowsModel()) return QListView::visualRegionForSelection(selection);
  QRegion region;
  const QRect area = viewport()->rect();
  for (const QItemSelectionRange& range : selection) {
    if (!range.isValid() || range.parent() != rootIndex()) continue;
    const QRect rect(visualRect(model()->index(range.top(), 0)).topLeft(),
                     visualRect(model()->index(range.bottom(), 0)).bottomRight());
    if (area.intersects(rect)) region += rect;
  }
  return region;
}

QModelIndex VTMMainItemTableView::listMoveCursor(CursorAction cursorAction) {
  const int rows = model()->rowCount();
  const auto enabled = [&](int row) { return (model()->index(row, 0).flags() & Qt::ItemIsEnabled) != 0; };
  const QModelIndex current = currentIndex();
  if (!current.isValid()) {
    for (int row = 0; row < rows; ++row)
      if (enabled(row)) return model()->index(row, 0);
    return {};
  }
  // One row up or down: the next enabled row that way.
  if (cursorAction == MoveUp || cursorAction == MovePrevious) {
    for (int row = current.row() - 1; row >= 0; --row)
      if (enabled(row)) return model()->index(row, 0);
    return current;
  }
  if (cursorAction == MoveDown || cursorAction == MoveNext) {
    for (int row = current.row() + 1; row < rows; ++row)
      if (enabled(row)) return model()->index(row, 0);
    return current;
  }
  const QRect initial = rectForIndex(current);
  if (initial.isEmpty()) return model()->index(0, 0);
  // The row among those a rectangle meets whose centre is nearest the current row's.
  const auto closestIn = [&](const QRect& area) {
    const auto [first, last] = rowsIn(area);
    QModelIndex closest;
    int shortest = INT_MAX;
    for (int row = first; row <= last; ++row) {
      const QModelIndex candidate = model()->index(row, 0);
      const QRect at = rectForIndex(candidate);
      int distance = 0;
      if ((initial.center().x() >= at.x() && initial.center().x() < at.right()) ||
          (at.center().x() >= initial.x() && at.center().x() < initial.right()))
        distance = std::abs(at.center().y() - initial.center().y());
      else if ((initial.center().y() >= at.y() && initial.center().y() < at.bottom()) ||
               (at.center().y() >= initial.y() && at.center().y() < initial.bottom()))
        distance = std::abs(at.center().x() - initial.center().x());
      else
        distance = (at.center() - initial.center()).manhattanLength();
      if (distance < shortest) {
        shortest = distance;
        closest = candidate;
      }
    }
    return closest;
  };
  // A page: a probe a viewport's height away, moved back a pixel at a time until the row nearest it ends
  // within a viewport's height of the current row.
  const int pageHeight = viewport()->height();
  const int height = rowsModel()->contentHeight();
  QRect rect = initial;
  switch (cursorAction) {
    case MovePageUp: {
      if (rect.height() >= pageHeight) return listMoveCursor(MoveUp);
      rect.moveTop(rect.top() - pageHeight + 1);
      if (rect.top() < rect.height()) {
        rect.setTop(0);
        rect.setBottom(1);
      }
      QModelIndex found = current;
      bool none = true;
      while (none || rectForIndex(found).top() <= initial.bottom() - pageHeight || rect.top() <= 0) {
        rect.translate(0, 1);
        if (rect.bottom() <= 0) return current;
        const auto [first, last] = rowsIn(rect);
        none = first > last;
        found = closestIn(rect);
      }
      return found;
    }
    case MovePageDown: {
      if (rect.height() >= pageHeight) return listMoveCursor(MoveDown);
      rect.moveTop(rect.top() + pageHeight - 1);
      if (rect.bottom() > height - rect.height()) {
        rect.setTop(height - 1);
        rect.setBottom(height);
      }
      QModelIndex found = current;
      bool none = true;
      while (none || rectForIndex(found).bottom() >= pageHeight + initial.top() || rect.bottom() > height) {
        rect.translate(0, -1);
        if (rect.top() >= height) return current;
        const auto [first, last] = rowsIn(rect);
        none = first > last;
        found = closestIn(rect);
      }
      return found;
    }
    case MoveHome: return model()->index(0, 0);
    case MoveEnd: return model()->index(rows - 1, 0);
    default: return current;  // left and right: one column
  }
}

void VTMMainItemTableView::paintRows(QPaintEvent* event) {
  QAbstractItemDelegate* delegate = itemDelegate();
  if (!delegate) return;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  QPainter painter(viewport());
  const auto [first, last] = rowsIn(event->rect().translated(horizontalOffset(), verticalOffset()), false);
  const QModelIndex current = currentIndex();
  const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
  const QStyle::State state = option.state;
  const bool enabled = (state & QStyle::State_Enabled) != 0;
  const int maxWidth = std::max(viewport()->width(), contentsSize().width());
  for (int row = first; row <= last; ++row) {
    const QModelIndex index = model()->index(row, 0);
    option.rect = visualRect(index);
    option.rect.setWidth(std::min(maxWidth, option.rect.width()));
    option.state = state;
    if (selectionModel() && selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    if (enabled) {
      const bool rowEnabled = (index.flags() & Qt::ItemIsEnabled) != 0;
      if (!rowEnabled) option.state &= ~QStyle::State_Enabled;
      option.palette.setCurrentColorGroup(rowEnabled ? QPalette::Normal : QPalette::Disabled);
    }
    if (focus && current == index) {
      option.state |= QStyle::State_HasFocus;
      if (this->state() == EditingState) option.state |= QStyle::State_Editing;
    }
    // No mouse-over state: the cell draws none.
    if (QAbstractItemDelegate* rowDelegate = itemDelegateForIndex(index)) rowDelegate->paint(&painter, option, index);
  }
}

void VTMMainItemTableView::startDrag(Qt::DropActions supportedActions) {
  // QListView draws the drag's picture from the rows its own layout finds in the viewport: that layout is
  // made, once, for the drag.
  if (rowsModel()) QListView::doItemsLayout();
  QListView::startDrag(supportedActions);
}

void VTMMainItemTableView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (!rowsModel()) {
    QListView::currentChanged(current, previous);
    return;
  }
  // QListView's accessibility event, with the row as the child (no row is hidden).
  if (QAccessible::isActive() && current.isValid() && hasFocus()) {
    QAccessibleEvent focusEvent(this, QAccessible::Focus);
    focusEvent.setChild(current.row());
    QAccessible::updateAccessibility(&focusEvent);
  }
  QAbstractItemView::currentChanged(current, previous);
}

void VTMMainItemTableView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (!rowsModel()) {
    QListView::selectionChanged(selected, deselected);
    return;
  }
  if (QAccessible::isActive()) {
    const auto announce = [this](const QItemSelection& selection, QAccessible::Event type) {
      const QModelIndex first = selection.indexes().value(0);
      if (!first.isValid()) return;
      QAccessibleEvent event(this, type);
      event.setChild(first.row());
      QAccessible::updateAccessibility(&event);
    };
    announce(selected, QAccessible::SelectionAdd);
    announce(deselected, QAccessible::SelectionRemove);
  }
  QAbstractItemView::selectionChanged(selected, deselected);
}
