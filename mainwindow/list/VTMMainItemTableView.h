#pragma once
// The item list of the vault window: one column of rows drawn by VTItemCell over VTMItemListModel. A right
// click hands the clicked row to the menu hook (the item context menu) without changing the selection, and
// outlines that row while its menu is open, unless it is the selected row. Typing while the list has focus
// selects the first item whose title starts with the typed text; clicking a section title or the footer
// (drawn within the rows of their items) leaves the selection as it is. Item rows can be dragged out (the model gives the payload).
//
// Main thread only.
#include <QListView>
#include <functional>

class QMenu;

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

 private:
  MenuHook menuHook_;
  int contextMenuRow_ = -1;
};
