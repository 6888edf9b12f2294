#pragma once
// The item list of the vault window: one column of rows drawn by VTItemCell over VTMItemListModel. A right
// click hands the clicked row to the menu hook (the item context menu) without changing the selection, and
// outlines that row while its menu is open, unless it is the selected row. Typing while the list has focus
// selects the first item whose title starts with the typed text; clicking a section title or the footer
// (drawn within the rows of their items) leaves the selection as it is. Item rows can be dragged out (the model gives the payload).
//
// Over a VTMItemListModel the rows are placed from the model's heights (VTMItemListModel::rowTop, rowAtY)
// instead of QListView's layout, which asks every row for its size whenever rows come or go: a row's
// rectangle, the row at a point, the rows to paint, select or page over are each found by a binary search,
// and laying the rows out after a change only sets the scroll range. Everything QListView would take from
// its own layout (the paint, the selection by rectangle, the cursor moves, scrolling to a row, the drag's
// picture, the accessibility events) is done here the way QListView does it in its list mode, without
// spacing, grid, wrapping or hidden rows, which the list does not use. Over any other model the view is a
// plain QListView.
//
// Main thread only.
#include <QListView>
#include <functional>

class QMenu;
class VTMItemListModel;

class VTMMainItemTableView : public QListView {
  Q_OBJECT

 public:
  explicit VTMMainItemTableView(QWidget* parent = nullptr);

  // The context menu for a right-clicked row (-1 below the rows); null or a menu without actions shows
  // nothing. The menu is not owned; it is shown with popup().
  using MenuHook = std::function<QMenu*(int clickedRow)>;
  void setMenuHook(MenuHook hook) { menuHook_ = std::move(hook); }
  // The row whose menu is open (-1 for none): the right-click outline is drawn around it when it is not the
  // selected row (drawsContextMenuHighlightForRow).
  int contextMenuRow() const { return contextMenuRow_; }
  bool drawsContextMenuHighlightForRow(int row) const;
  // The first selected row, -1 for none.
  int selectedRow() const;
  // Hands a key event to the list, as the search field does for the arrow keys.
  void keyDown(QKeyEvent* event) { keyPressEvent(event); }
  // Opens the context menu of the row as a right click there would (tests and the menu key).
  void showContextMenuForRow(int row, const QPoint& globalPos);

  void doItemsLayout() override;
  QRect visualRect(const QModelIndex& index) const override;
  QModelIndex indexAt(const QPoint& point) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  // The row's rectangle in the contents' coordinates, as QListView::rectForIndex gives it.
  QRect rectForIndex(const QModelIndex& index) const;

 Q_SIGNALS:
  // The visible area moved (scrolled or resized).
  void didScroll();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  // The arrow, page and Home/End keys pass over title rows and the footer, which cannot be selected.
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  // Qt looks for the row under the pointer after every scroll, asking the window system where the pointer
  // is (a round trip to the X server); with the pointer outside the list there is no such row to look for.
  void verticalScrollbarValueChanged(int value) override;
  void updateGeometries() override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  // The model whose heights place the rows, or null (QListView's own layout).
  const VTMItemListModel* rowsModel() const;
  // The rows a rectangle of the contents meets, first and last (first > last for none), as QListView's
  // list mode finds them; with doLayout a layout still due is made first.
  std::pair<int, int> rowsIn(const QRect& area, bool doLayout = true) const;
  QModelIndex lastRowIn(const QRect& area) const;
  QItemSelection selectionIn(const QRect& area) const;
  QModelIndex listMoveCursor(CursorAction cursorAction);
  void paintRows(QPaintEvent* event);

  MenuHook menuHook_;
  quint64 laidOutVersion_ = 0;
  int contextMenuRow_ = -1;
};
