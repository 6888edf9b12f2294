#pragma once
// The rows of the vault window's item list and the model the table view draws them from (VTMItemListModel).
// The list controller (VTMItemListController) makes the rows and hands them to the model.
#include <QAbstractListModel>
#include <QString>
#include <memory>
#include <vector>

#include "mainwindow/sidebar/VTMSidebarItem.h"

class VTItem;
struct VTMPaneServices;

// The drag type of items dragged out of the list.
inline constexpr const char* kVTMItemListDragType = "app.orvalo.types.item";

// One row of the list: an item. The first row of a section also carries the section's title, which the
// cell draws above the item; `section` numbers the row's section (-1 in a list without sections).
struct VTMItemListRow {
  std::shared_ptr<VTItem> item;
  QString sectionTitle;  // non-empty only on the first row of its section
  int section = -1;
  bool isItem() const { return item != nullptr; }
};

// A list's rows, shared (never changed once shared) between the model and the rows kept for recent search
// texts, so a keystroke hands rows over without copying 10,000 item references.
using VTMItemListRows = std::shared_ptr<std::vector<VTMItemListRow>>;

// The rows of the list, one per item. The section titles and the footer with the count are not rows of
// their own: the cell draws a section's title above the section's first row and the footer below the last
// row, and the row is that much taller. Role Qt::DisplayRole is the item's title (type-select jumps by
// title), the further roles below describe the row to the cell painter.
//
// The rows change by setRows, which moves from the old rows to the new ones by removals and insertions
// (so the view keeps its current row, selection and scroll position), or, when that would take many
// steps (a search keystroke that keeps a scattered few of 10,000 rows), by one reset. The rows are a
// shared vector: setRows takes the new one as it is, and the steps between the two go over references
// to their rows.
class VTMItemListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    SubtitleRole = Qt::UserRole + 1,  // QString: the subtitle the sort type asks for, or invalid (the cell's own)
    DoNotDrawSeparatorRole,           // bool
    FooterTextRole,                   // QString on the last row: the footer's label; invalid elsewhere or hidden
    SectionTitleRole,                 // QString: the title drawn above the row, empty for none
  };

  // services: the policies that decide whether a subtitle is masked.
  explicit VTMItemListModel(std::shared_ptr<VTMPaneServices> services, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Dragging rows out (to the sidebar): their UUIDs, UTF-8, one per line in row order, under
  // "app.orvalo.types.item". Copy and move are offered.
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override;

  // The rows as of the last completed change.
  const std::vector<VTMItemListRow>& rows() const { return *rows_; }
  // The item of a row; null for rows outside the list.
  std::shared_ptr<VTItem> itemAtRow(int row) const;
  // The row holding an item equal to this one (VTItem::isEqual), -1 when none.
  int rowOfItem(const VTItem& item) const;
  // The row holding this very object or a record with its UUID, -1 when none.
  int rowOfItemIdentity(const VTItem& item) const;
  // The row holding this very object, -1 when none.
  int rowOfItemObject(const VTItem* item) const;
  // The subtitle a row of the item shows under the sort type in force: the first domain ("No Domain"
  // without one) for logins sorted by domain, the change or creation date for the date sorts, else the
  // cell's own subtitle.
  QString subtitleForItem(const VTItem& item) const;
  // Whether the footer is drawn below this row (the last row while the footer's label shows).
  bool isFooterBelowRow(int row) const;
  // The row's height: the item, plus the section title above it and the footer below it.
  int rowHeight(int row) const;
  // Where the rows lie one below the other, as the list view places them (VTMMainItemTableView): a row's
  // top, the last row whose top is at or above a y (the first row above the first; -1 without rows) and
  // the height of all rows. Each is a binary search over the rows that carry a section title, so none
  // grows with the number of rows.
  int rowTop(int row) const;
  int rowAtY(int y) const;
  int contentHeight() const;
  // Changes whenever a row's height may have changed while no row came or went (a section title moved to
  // another row, the footer shown or hidden): the view lays the rows out again then.
  quint64 layoutVersion() const { return layoutVersion_; }
  // Steps the last setRows took: removals and insertions (0 with a reset), and whether it reset.
  bool lastUpdateWasReset() const { return lastUpdateWasReset_; }

  // More steps than this and setRows resets instead.
  static constexpr int kMaxIncrementalSteps = 48;

 private:
  friend class VTMItemListController;
  void setRows(VTMItemListRows rows, VTMSortType sortType);
  // The rows the view sees now: while setRows steps from the old rows to the new ones, the staged ones.
  int count() const { return static_cast<int>(staging_ ? stage_.size() : rows_->size()); }
  const VTMItemListRow& rowAt(int row) const {
    return staging_ ? *stage_[static_cast<std::size_t>(row)] : (*rows_)[static_cast<std::size_t>(row)];
  }
  // The rows to change in place (a copy first when they are shared).
  std::vector<VTMItemListRow>& mutableRows();
  void setFooter(const QString& text, bool hidden);
  void reloadRow(int row);
  void insertItemAtTop(const std::shared_ptr<VTItem>& item);
  void removeRowAt(int row);
  void emitRowChanged(int row);
  // The rows that carry a section title, ascending, for the rows the view sees now (count()).
  void setTitleRows(std::vector<int> rows);
  void removeTitleRows(int first, int last);
  void insertTitleRows(int first, int last, const std::vector<VTMItemListRow>& from);

  std::shared_ptr<VTMPaneServices> paneServices_;
  VTMItemListRows rows_ = std::make_shared<std::vector<VTMItemListRow>>();
  std::vector<const VTMItemListRow*> stage_;
  bool staging_ = false;
  mutable std::vector<QString> subtitles_;  // per row, made on first paint; null = not made yet
  VTMSortType sortType_ = VTMSortType::title;
  QString footerText_;
  bool footerLabelHidden_ = false;
  std::vector<int> titleRows_;
  quint64 layoutVersion_ = 0;
  int lastUpdateSteps_ = 0;
  bool lastUpdateWasReset_ = false;
};
