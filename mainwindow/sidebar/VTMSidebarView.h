#pragma once
// The sidebar outline and its parts: the model over the VTMSidebarItem tree, the tree view that lays it
// out, the delegate that draws rows and cells, and the header of the "Tags" group with its Show/Hide button.
//
// The view is plain until a VTMSidebarController takes it: the controller sets the model and answers the
// view's questions (context menu, drops, the choice of a row). Main thread only.
#include <QAbstractItemModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "mainwindow/sidebar/VTMSidebarItem.h"

class QLabel;
class QPushButton;
class VTMSidebarController;

// The tree of the controller's sidebarItems: the top level is sidebarItems, a node's children its subitems.
class VTMSidebarModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Role {
    CategoryRole = Qt::UserRole + 1,  // std::int32_t
    IconImageNameRole,                // QString, empty for tags and groups
    IsGroupRole,                      // bool
    IsTagRow,                         // bool
  };

  explicit VTMSidebarModel(QObject* parent = nullptr);

  // Shows a new top level (a model reset).
  void setSidebarItems(std::vector<VTMSidebarItemPtr> items);
  const std::vector<VTMSidebarItemPtr>& sidebarItems() const { return items_; }
  // Replaces the children of a top-level group, telling the views which rows went and came.
  void setSubitems(const VTMSidebarItemPtr& group, std::vector<VTMSidebarItemPtr> subitems);

  VTMSidebarItemPtr itemForIndex(const QModelIndex& index) const;
  QModelIndex indexForItem(const VTMSidebarItem* item) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<VTMSidebarItemPtr> items_;
};

// The header row of the "Tags" group: its title and a button that folds or opens the group, shown only while
// the pointer is over the row.
class VTMSidebarHeaderView : public QWidget {
  Q_OBJECT
 public:
  explicit VTMSidebarHeaderView(const QString& title, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  QPushButton* button() const { return button_; }
  // Shows or hides the button by where the pointer is now.
  void updateButtonVisibility();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateLabelColor();

  QLabel* label_ = nullptr;
  QPushButton* button_ = nullptr;
};

// Draws the rows: the selection as a rounded rectangle, an image and a title for category rows, the title
// alone for tag rows, and the header text of the "Categories" group. Row heights: 20 for tag rows, 30 else.
class VTMSidebarCellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  static constexpr int kRowHeight = 30;
  static constexpr int kTagRowHeight = 20;
};

class VTMSidebarView : public QTreeView {
  Q_OBJECT
 public:
  explicit VTMSidebarView(QWidget* parent = nullptr);

  // Set by the controller when it takes the view.
  void setSidebarController(VTMSidebarController* controller);
  VTMSidebarController* sidebarController() const { return controller_; }

  // The node of a row, null for none.
  VTMSidebarItemPtr itemAt(const QPoint& viewportPoint) const;
  // The header view of the "Tags" group while it is shown, else null.
  VTMSidebarHeaderView* tagsHeaderView() const;
  // The context menu for a right click at the point (viewport coordinates), null for none; the caller owns it.
  QMenu* menuForPoint(const QPoint& viewportPoint);
  // Whether a drop at the point lands on the row there rather than between two rows.
  bool isDropOnItem(const QPoint& viewportPoint) const;
  // Puts the header view of the "Tags" group in place (after the model changed).
  void installHeaderViews();
  // The view's width at which every category's title shows whole, room for a scroll bar included (tags,
  // which the user names, may still be cut).
  int widthFittingCategoryTitles() const;
  // Whether the row's title is cut short at the view's present width.
  bool titleIsElided(const QModelIndex& index) const;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  // A group header is never chosen: clicking it, or moving onto it with the keys, keeps the chosen row.
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;
  void mousePressEvent(QMouseEvent* event) override;
  // On the "Tags" header, Left folds the group and Right opens it (the keyboard's form of its button).
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void updateGeometries() override;

 private:
  static constexpr int kTopMargin = 6;
  Qt::DropAction dropActionAt(const QPoint& viewportPoint) const;

  QPointer<VTMSidebarController> controller_;
  QPersistentModelIndex dropTarget_;  // the row highlighted under a drag
};
