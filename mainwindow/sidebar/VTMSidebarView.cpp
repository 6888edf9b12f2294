/*
 * Shows a tree of sidebar nodes as rows and passes what the user does with them to a controller.
 * The model wraps the nodes in indexes that carry the parent node's pointer, the delegate reads
 * its roles to measure and draw rows, and the view turns clicks, keys, menus and drags back into
 * nodes for the controller. The delegate and the view's width calculations share the same title
 * measurements, so they must change together. The view needs its model and controller in place
 * before installHeaderViews can put the button row on the tag group, and that call is needed again
 * after a model reset.
 */
#include "mainwindow/sidebar/VTMSidebarView.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <functional>

#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/sidebar/VTMItemDragType.h"
#include "mainwindow/sidebar/VTMSidebarController.h"

// The images live in the library's resource file, which a static library must register itself.
static void initSidebarResources() { Q_INIT_RESOURCE(sidebar); }

namespace {

QString sidebarImagePath(const QString& name) {
  // The static runs the registration once, on the first path asked for; the comma expression only
  // gives it a value to keep. Without the registration the ":/sidebar/" paths would not resolve.
  static const bool registered = (initSidebarResources(), true);
  (void)registered;
  return QStringLiteral(":/sidebar/%1.svg").arg(name);
}

// The colour of titles: black or white at 80 %.
VTMDynamicColor titleColor() { return VTMDynamicColor(QColor(0, 0, 0, 204), QColor(255, 255, 255, 204)); }
// The colour of the group headers: half as strong.
VTMDynamicColor headerColor() { return VTMDynamicColor(QColor(0, 0, 0, 128), QColor(255, 255, 255, 128)); }

QFont headerFont(const QFont& base) {
  QFont font = base;
  // A 10 point base gives 8.5 points; an 8 point base would give 6.8 and is held at 7.
  font.setPointSizeF(std::max(7.0, base.pointSizeF() * 0.85));
  font.setWeight(QFont::DemiBold);
  return font;
}

// Left edge of a row's image, and of its title.
constexpr int kImageX = 20;
constexpr int kImageSize = 16;
// The image ends at 20 + 16 = 36, which leaves 8 pixels before the title. With 16 pixels kept free
// on the right, a row 200 wide has 200 - 44 - 16 = 140 for a title beside an image.
constexpr int kTitleX = 44;
// The room a row's title has beside its picture (or from the left edge without one) in a row of that width.
int titleRoom(int rowWidth, bool hasIcon) { return rowWidth - (hasIcon ? kTitleX : kImageX) - 16; }

}  // namespace

// ---- VTMSidebarModel

VTMSidebarModel::VTMSidebarModel(QObject* parent) : QAbstractItemModel(parent) {}

// A reset makes attached views drop their index widgets and expansion state, so the header view
// has to be installed again afterwards.
void VTMSidebarModel::setSidebarItems(std::vector<VTMSidebarItemPtr> items) {
  beginResetModel();
  items_ = std::move(items);
  endResetModel();
}

// Takes the old rows out and puts the new ones in as two announced steps. The group's own row is
// not touched, so a header widget set on it stays. A group outside this model just gets its
// children, since there are no rows to announce.
void VTMSidebarModel::setSubitems(const VTMSidebarItemPtr& group, std::vector<VTMSidebarItemPtr> subitems) {
  if (!group) return;
  const QModelIndex parentIndex = indexForItem(group.get());
  if (!parentIndex.isValid()) {
    group->setSubitems(std::move(subitems));
    return;
  }
  const int oldCount = static_cast<int>(group->subitems().size());
  // Going from 3 children to 5 removes rows 0 to 2 and then inserts rows 0 to 4. An empty side is
  // skipped, because its last row would be -1, which is no valid range.
  if (oldCount > 0) {
    beginRemoveRows(parentIndex, 0, oldCount - 1);
    group->setSubitems({});
    endRemoveRows();
  }
  // The count has to be read before the vector is moved into the group. The begin and end calls
  // must enclose the change itself, since views compare rowCount before and after.
  const int newCount = static_cast<int>(subitems.size());
  if (newCount > 0) {
    beginInsertRows(parentIndex, 0, newCount - 1);
    group->setSubitems(std::move(subitems));
    endInsertRows();
  }
}

// The index holds the parent, so the node is found as the row-th entry in that parent's list. The
// pointer is a raw one: an index may be used only while its parent node lives.
VTMSidebarItemPtr VTMSidebarModel::itemForIndex(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return nullptr;
  const auto* parentItem = static_cast<const VTMSidebarItem*>(index.internalPointer());
  const auto& siblings = parentItem ? parentItem->subitems() : items_;
  // A row beyond the present list, as from an index older than the last change, gives null instead
  // of reading past the end.
  if (index.row() < 0 || index.row() >= static_cast<int>(siblings.size())) return nullptr;
  return siblings[static_cast<std::size_t>(index.row())];
}

// Searches the node's siblings for its row. The third tag of a group gets row 2 with the group as
// internal pointer; a top-level node gets a null pointer.
QModelIndex VTMSidebarModel::indexForItem(const VTMSidebarItem* item) const {
  if (!item) return {};
  const VTMSidebarItem* parentItem = item->parent();
  // A parent link alone does not prove that the node is shown here, because its group may not be
  // in items_. Checking upwards keeps such nodes from getting an index.
  if (parentItem && !indexForItem(parentItem).isValid()) return {};
  const auto& siblings = parentItem ? parentItem->subitems() : items_;
  for (std::size_t row = 0; row < siblings.size(); ++row)
    if (siblings[row].get() == item)
      return createIndex(static_cast<int>(row), 0, const_cast<VTMSidebarItem*>(parentItem));
  return {};
}

// An index's internal pointer is its parent node (null at the top level).
QModelIndex VTMSidebarModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid()) {
    if (row >= static_cast<int>(items_.size())) return {};
    return createIndex(row, 0, nullptr);
  }
  auto parentItem = itemForIndex(parent);
  // A row without children ends here too, since its list has size 0.
  if (!parentItem || row >= static_cast<int>(parentItem->subitems().size())) return {};
  return createIndex(row, 0, parentItem.get());
}

// The parent node is at hand in the index, but its row is not, so indexForItem looks that up.
// Top-level rows carry null and report no parent.
QModelIndex VTMSidebarModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const auto* parentItem = static_cast<const VTMSidebarItem*>(child.internalPointer());
  return parentItem ? indexForItem(parentItem) : QModelIndex();
}

int VTMSidebarModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(items_.size());
  if (parent.column() != 0) return 0;
  auto item = itemForIndex(parent);
  return item ? static_cast<int>(item->subitems().size()) : 0;
}

int VTMSidebarModel::columnCount(const QModelIndex&) const { return 1; }

bool VTMSidebarModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

// An index without a node yields an empty value in every role.
QVariant VTMSidebarModel::data(const QModelIndex& index, int role) const {
  auto item = itemForIndex(index);
  if (!item) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return item->title();
    // Tag titles can be cut in a narrow view, so the tooltip gives them whole; other rows have
    // none.
    case Qt::ToolTipRole: return item->isTag() ? QVariant(item->title()) : QVariant();
    case CategoryRole: return static_cast<std::int32_t>(item->category());
    case IconImageNameRole: return item->iconImageName();
    case IsGroupRole: return item->isGroup();
    case IsTagRow: return item->isTag();
    default: return {};
  }
}

Qt::ItemFlags VTMSidebarModel::flags(const QModelIndex& index) const {
  auto item = itemForIndex(index);
  if (!item) return Qt::NoItemFlags;
  // Enabled but not selectable: a header can still become the current row by keyboard, which
  // keyPressEvent relies on, yet cannot be selected.
  if (item->isGroup()) return Qt::ItemIsEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// ---- VTMSidebarHeaderView

VTMSidebarHeaderView::VTMSidebarHeaderView(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HeaderCellWithButton"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kImageX, 0, 12, 0);
  layout->setSpacing(4);
  label_ = new QLabel(title, this);
  label_->setObjectName(QStringLiteral("headerLabel"));
  label_->setFont(headerFont(font()));
  updateLabelColor();
  button_ = new QPushButton(tr("Hide"), this);
  button_->setObjectName(QStringLiteral("showButton"));
  button_->setFlat(true);
  button_->setFont(headerFont(font()));
  button_->setCursor(Qt::PointingHandCursor);
  // A click does not give the button focus. If it did, the focus test in leaveEvent would keep the
  // button shown after the pointer had gone.
  button_->setFocusPolicy(Qt::TabFocus);
  button_->setAccessibleName(tr("Show or hide tags"));
  button_->setProperty("tag", 1);
  layout->addWidget(label_);
  layout->addStretch(1);
  layout->addWidget(button_);
  setAttribute(Qt::WA_Hover);
  // Hiding it explicitly keeps it from appearing together with the row; showEvent then decides by
  // the pointer.
  button_->setVisible(false);
}

// Asks for the pointer's position directly, because the row may appear under a pointer that is
// already resting there. A focused button stays, as hiding it would take the focus away from the
// user.
void VTMSidebarHeaderView::updateButtonVisibility() {
  const bool inside = rect().contains(mapFromGlobal(QCursor::pos()));
  button_->setVisible(inside || button_->hasFocus());
}

void VTMSidebarHeaderView::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  button_->setVisible(true);
}

void VTMSidebarHeaderView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  button_->setVisible(button_->hasFocus());
}

// installHeaderViews creates the header without a parent, so colour and button are settled again
// once it is shown in the view.
void VTMSidebarHeaderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateLabelColor();
  updateButtonVisibility();
}

void VTMSidebarHeaderView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A change of appearance gives the title the other appearance's colour.
  if (event->type() == QEvent::PaletteChange) updateLabelColor();
}

void VTMSidebarHeaderView::updateLabelColor() {
  const QColor color = headerColor().effectiveColorForDark(inDarkMode(this));
  // An unchanged colour stops here, which spares the label a needless palette change on repeated
  // shows.
  if (label_->palette().color(QPalette::WindowText) == color) return;
  QPalette labelPalette = label_->palette();
  labelPalette.setColor(QPalette::WindowText, color);
  label_->setPalette(labelPalette);
}

// ---- VTMSidebarCellDelegate

void VTMSidebarCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  // Null when the option names no item view; a group title is then drawn as text and the focus
  // outline is left out.
  const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
  const bool dark = inDarkMode(option.widget);
  const QRect rect = option.rect;
  const QString title = index.data(Qt::DisplayRole).toString();
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);

  // This branch returns early and so needs its own restore to match the save above.
  if (index.data(VTMSidebarModel::IsGroupRole).toBool()) {
    // A header with a view of its own (the "Tags" group) draws itself.
    if (!view || !view->indexWidget(index)) {
      painter->setFont(headerFont(option.font));
      painter->setPen(headerColor().effectiveColorForDark(dark));
      painter->drawText(rect.adjusted(kImageX, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
    }
    painter->restore();
    return;
  }

  if (option.state & QStyle::State_Selected) {
    // The block is inset by 10 at the sides and 3 above and below: a row 30 high gets one of 24, a
    // tag row of 20 one of 14.
    const QRectF selection(rect.left() + 10, rect.top() + 3, rect.width() - 20, rect.height() - 6);
    QPainterPath path;
    path.addRoundedRect(selection, 8, 8);
    painter->fillPath(path, dark ? QColor(255, 255, 255, 31) : QColor(0, 0, 0, 13));
  }
  if (option.state & QStyle::State_HasFocus && view && view->hasFocus()) {
    // Keyboard focus: a thin outline in the accent colour around the row.
    const QRectF focus(rect.left() + 10.5, rect.top() + 3.5, rect.width() - 21, rect.height() - 7);
    QColor accent = option.palette.color(QPalette::Highlight);
    accent.setAlpha(160);
    // The rectangle's half-pixel offsets put this one-pixel line on whole pixels, so antialiasing
    // does not blur it. No brush is set, or the outline would cover the selection beneath.
    painter->setPen(QPen(accent, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(focus, 8, 8);
  }

  const QString iconName = index.data(VTMSidebarModel::IconImageNameRole).toString();
  int titleX = kImageX;
  if (!iconName.isEmpty()) {
    // In dark mode "sidebar-icon-all" becomes ":/sidebar/sidebar-icon-all-dark.svg", so an image
    // needs both variants in the resource file.
    const QString resource = sidebarImagePath(dark ? iconName + QStringLiteral("-dark") : iconName);
    // Centred vertically: in a row 30 high, (30 - 16) / 2 leaves 7 pixels above the image.
    const QRect imageRect(rect.left() + kImageX, rect.top() + (rect.height() - kImageSize) / 2, kImageSize, kImageSize);
    QNACachedIcon(resource).paint(painter, imageRect);
    titleX = kTitleX;
  }
  painter->setFont(option.font);
  painter->setPen(titleColor().effectiveColorForDark(dark));
  const QRect textRect(rect.left() + titleX, rect.top(), titleRoom(rect.width(), !iconName.isEmpty()), rect.height());
  painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                    option.fontMetrics.elidedText(title, Qt::ElideRight, textRect.width()));
  painter->restore();
}

// Group headers get the full row height like category rows. The width has a floor of 120 because
// the option's rectangle may be empty when the hint is asked for.
QSize VTMSidebarCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const bool tagRow = index.data(VTMSidebarModel::IsTagRow).toBool();
  const int width = std::max(option.rect.width(), 120);
  return QSize(width, tagRow ? kTagRowHeight : kRowHeight);
}

// ---- VTMSidebarView

int VTMSidebarView::widthFittingCategoryTitles() const {
  const QAbstractItemModel* source = model();
  if (!source) return 0;
  int widest = 0;
  // Held in a std::function so that the lambda can call itself. It walks the model and not the
  // laid-out rows, so rows in a folded group count as well.
  std::function<void(const QModelIndex&)> visit = [&](const QModelIndex& parent) {
    for (int row = 0; row < source->rowCount(parent); ++row) {
      const QModelIndex index = source->index(row, 0, parent);
      const bool category =
          !index.data(VTMSidebarModel::IsGroupRole).toBool() && !index.data(VTMSidebarModel::IsTagRow).toBool();
      if (category) {
        const bool hasIcon = !index.data(VTMSidebarModel::IconImageNameRole).toString().isEmpty();
        // A pixel to spare: the advance is rounded, and a text exactly as wide as its room may still be cut.
        const int advance = fontMetrics().horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 1;
        // titleRoom(0, true) is -60, the fixed space around a title with its sign turned, so
        // subtracting it adds 60. A title 100 pixels wide counts 101 with the spare one and asks
        // for a row of 161.
        widest = std::max(widest, advance - titleRoom(0, hasIcon));
      }
      visit(index);
    }
  };
  visit(QModelIndex());
  return widest + 2 * frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

// Elides the title to the room that paint would give it and sees whether the text changed. The row
// must be laid out, since its visual rectangle supplies the width.
bool VTMSidebarView::titleIsElided(const QModelIndex& index) const {
  const bool hasIcon = !index.data(VTMSidebarModel::IconImageNameRole).toString().isEmpty();
  const QString title = index.data(Qt::DisplayRole).toString();
  return fontMetrics().elidedText(title, Qt::ElideRight, titleRoom(visualRect(index).width(), hasIcon)) != title;
}

VTMSidebarView::VTMSidebarView(QWidget* parent) : QTreeView(parent) {
  setObjectName(QStringLiteral("sidebarView"));
  setAccessibleName(tr("Categories and tags"));
  setHeaderHidden(true);
  setRootIsDecorated(false);
  // Rows do not fold by the user's clicks or keys in the tree itself; folding goes through the
  // controller, from the header's button or keyPressEvent.
  setItemsExpandable(false);
  setExpandsOnDoubleClick(false);
  // The delegate places images and titles itself, so the tree must not shift child rows.
  setIndentation(0);
  // Tag rows are lower than the others; with uniform heights the tree would give all rows the
  // height of one.
  setUniformRowHeights(false);
  setAnimated(true);
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMouseTracking(true);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  // paintEvent outlines the target row instead.
  setDropIndicatorShown(false);
  // A view does not take ownership of its delegate, so the parent given here is what deletes it.
  setItemDelegate(new VTMSidebarCellDelegate(this));
  // The window's colour, with a little room above the first row.
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  viewport()->setBackgroundRole(QPalette::Window);
  setMinimumWidth(150);
  // Listening to the tree's signals keeps the button's text right whichever code folds or opens
  // the group.
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (auto* header = qobject_cast<VTMSidebarHeaderView*>(indexWidget(index))) header->button()->setText(tr("Hide"));
  });
  connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (auto* header = qobject_cast<VTMSidebarHeaderView*>(indexWidget(index))) header->button()->setText(tr("Show"));
  });
}

// Kept in a QPointer, which turns null when the controller is destroyed; the handlers below test
// it for that reason.
void VTMSidebarView::setSidebarController(VTMSidebarController* controller) { controller_ = controller; }

// Null for empty space, and also when the view's model is not a VTMSidebarModel.
VTMSidebarItemPtr VTMSidebarView::itemAt(const QPoint& viewportPoint) const {
  auto* sidebarModel = qobject_cast<VTMSidebarModel*>(model());
  if (!sidebarModel) return nullptr;
  return sidebarModel->itemForIndex(indexAt(viewportPoint));
}

VTMSidebarHeaderView* VTMSidebarView::tagsHeaderView() const {
  auto* sidebarModel = qobject_cast<VTMSidebarModel*>(model());
  if (!sidebarModel || !controller_ || !controller_->tagItem()) return nullptr;
  return qobject_cast<VTMSidebarHeaderView*>(indexWidget(sidebarModel->indexForItem(controller_->tagItem().get())));
}

// Needs the tag group to be in the model already, and does nothing otherwise.
void VTMSidebarView::installHeaderViews() {
  auto* sidebarModel = qobject_cast<VTMSidebarModel*>(model());
  if (!sidebarModel || !controller_ || !controller_->tagItem()) return;
  const QModelIndex index = sidebarModel->indexForItem(controller_->tagItem().get());
  if (!index.isValid()) return;
  auto* header = new VTMSidebarHeaderView(controller_->tagItem()->title());
  // The expanded and collapsed signals reach only a header that is in place, so the first text
  // comes from the present state.
  header->button()->setText(isExpanded(index) ? tr("Hide") : tr("Show"));
  // The lambda holds a QPointer copy, because the button can outlive the controller.
  QPointer<VTMSidebarController> controller = controller_;
  connect(header->button(), &QPushButton::clicked, this, [controller] {
    if (controller) controller->showButtonClicked();
  });
  // The view takes ownership of the header and deletes one set on this row earlier.
  setIndexWidget(index, header);
}

QMenu* VTMSidebarView::menuForPoint(const QPoint& viewportPoint) {
  if (!controller_) return nullptr;
  auto item = itemAt(viewportPoint);
  if (!item) return nullptr;
  return controller_->menuForItem(item, this);
}

void VTMSidebarView::contextMenuEvent(QContextMenuEvent* event) {
  QPoint point = event->pos();
  // A menu asked for by key belongs to the current row, wherever the pointer is, so the point
  // moves to that row's centre.
  if (event->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid())
    point = visualRect(currentIndex()).center();
  QMenu* menu = menuForPoint(point);
  if (!menu) {
    event->ignore();
    return;
  }
  event->accept();
  // exec returns only when the menu has closed, so it can be deleted right after.
  menu->exec(event->reason() == QContextMenuEvent::Keyboard ? viewport()->mapToGlobal(point) : event->globalPos());
  delete menu;
}

bool VTMSidebarView::isDropOnItem(const QPoint& viewportPoint) const {
  const QModelIndex index = indexAt(viewportPoint);
  if (!index.isValid()) return false;
  const QRect rect = visualRect(index);
  // The same band QAbstractItemView takes for "on the item": the middle of the row.
  const int margin = std::clamp(static_cast<int>(rect.height() / 5.5), 2, 12);
  // In a row 30 high the margin is 5, and offsets 5 to 24 from the top count as on the row; in a
  // tag row of 20 it is 3, giving 3 to 16.
  return viewportPoint.y() - rect.top() >= margin && rect.bottom() - viewportPoint.y() >= margin;
}

// Used both while dragging and on the drop, so the two follow the same rule. Over empty space the
// controller is asked with a null node.
Qt::DropAction VTMSidebarView::dropActionAt(const QPoint& viewportPoint) const {
  if (!controller_) return Qt::IgnoreAction;
  return controller_->validateDrop(itemAt(viewportPoint), isDropOnItem(viewportPoint));
}

// Only the data format is tested here, since the position is judged on each move. The drag
// handlers do not call the base class, whose drop would go to the model's dropMimeData.
void VTMSidebarView::dragEnterEvent(QDragEnterEvent* event) {
  if (!controller_ || !event->mimeData()->hasFormat(QString::fromLatin1(kVTMItemDragType))) {
    event->ignore();
    return;
  }
  event->accept();
}

void VTMSidebarView::dragMoveEvent(QDragMoveEvent* event) {
  const QPoint point = event->position().toPoint();
  const Qt::DropAction action = event->mimeData()->hasFormat(QString::fromLatin1(kVTMItemDragType))
                                    ? dropActionAt(point)
                                    : Qt::IgnoreAction;
  const QModelIndex target = action == Qt::IgnoreAction ? QModelIndex() : indexAt(point);
  // Repaints only when the target row changes, not on every move. A refused position gives an
  // invalid target, which clears the outline.
  if (QPersistentModelIndex(target) != dropTarget_) {
    dropTarget_ = target;
    viewport()->update();
  }
  if (action == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  // A source that offers only one action gets that one.
  event->setDropAction(event->possibleActions().testFlag(action) ? action : event->proposedAction());
  event->accept();
}

void VTMSidebarView::dragLeaveEvent(QDragLeaveEvent* event) {
  dropTarget_ = QPersistentModelIndex();
  viewport()->update();
  event->accept();
}

void VTMSidebarView::dropEvent(QDropEvent* event) {
  const QPoint point = event->position().toPoint();
  // Cleared before the verdict, so that the outline goes away after a refused drop too.
  dropTarget_ = QPersistentModelIndex();
  viewport()->update();
  const Qt::DropAction action = event->mimeData()->hasFormat(QString::fromLatin1(kVTMItemDragType))
                                    ? dropActionAt(point)
                                    : Qt::IgnoreAction;
  if (action == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  event->setDropAction(event->possibleActions().testFlag(action) ? action : event->proposedAction());
  event->accept();
  // controller_ is set here, because dropActionAt returns IgnoreAction without one.
  controller_->acceptDrop(itemAt(point), event->mimeData());
}

void VTMSidebarView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  // While the controller selects a row itself, reporting it back would make it handle its own
  // change as a user's choice. A change that only deselects is not reported either.
  if (!controller_ || controller_->isSelectingRow() || selected.indexes().isEmpty()) return;
  auto* sidebarModel = qobject_cast<VTMSidebarModel*>(model());
  if (!sidebarModel) return;
  // One index is enough: the view allows a single selected row, and the model has one column.
  controller_->shouldSelectItem(sidebarModel->itemForIndex(selected.indexes().first()));
}

// An invalid index is treated like a header, so empty space does not clear the selection.
QItemSelectionModel::SelectionFlags VTMSidebarView::selectionCommand(const QModelIndex& index,
                                                                     const QEvent* event) const {
  if (!index.isValid() || index.data(VTMSidebarModel::IsGroupRole).toBool()) return QItemSelectionModel::NoUpdate;
  return QTreeView::selectionCommand(index, event);
}

void VTMSidebarView::mousePressEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // NoUpdate protects only the selection; the base class would still make a pressed header the
  // current row. Stopping here keeps the current row as well.
  if (!index.isValid() || index.data(VTMSidebarModel::IsGroupRole).toBool()) {
    event->accept();
    return;
  }
  QTreeView::mousePressEvent(event);
}

void VTMSidebarView::keyPressEvent(QKeyEvent* event) {
  const QModelIndex current = currentIndex();
  if (controller_ && controller_->tagItem() && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
    auto* sidebarModel = qobject_cast<VTMSidebarModel*>(model());
    if (sidebarModel && sidebarModel->itemForIndex(current) == controller_->tagItem()) {
      // True for Left on an open group and for Right on a folded one, the two cases with something
      // to change. Right on an open group is accepted below without effect, so the tree does not
      // move the current row.
      if (isExpanded(current) == (event->key() == Qt::Key_Left)) controller_->showButtonClicked();
      event->accept();
      return;
    }
  }
  QTreeView::keyPressEvent(event);
}

void VTMSidebarView::updateGeometries() {
  // The base class must run first, as it would overwrite the margins set below.
  QTreeView::updateGeometries();
  // The tree sets the margins for its (hidden) header; a little room above the first row instead.
  setViewportMargins(0, kTopMargin, 0, 0);
}

void VTMSidebarView::paintEvent(QPaintEvent* event) {
  // The base class finishes its own painting before a second painter opens on the viewport, and
  // the outline then lies over the rows.
  QTreeView::paintEvent(event);
  // A persistent index turns invalid when its row is removed, so no outline is left for a row that
  // is gone.
  if (!dropTarget_.isValid()) return;
  // The row that takes the drop: an outline in the accent colour.
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRect rect = visualRect(dropTarget_);
  // Two pixels wide around an edge inset by 11, the line covers 10 to 12 and so lines up with the
  // sides of the selection block.
  painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect.left() + 11, rect.top() + 2, rect.width() - 22, rect.height() - 4), 7, 7);
}
