#pragma once
// The middle pane of the vault window: the items of the chosen category, the search over them, the six sort
// types, the letter and type sections, the count in the footer row, the placeholder of an empty list, the
// header line while scrolled, the sort menu and the search-options menu, and the updates on store
// notifications. The window controller owns one and forwards to it: the sidebar sets `category`,
// `selectedTag` and `effectiveSortType` and calls reloadData and selectFirstItem; the search field's edits
// come in through searchFieldDidChange; the pane of the selected item follows selectionDidChange.
//
// The rows live in one model (VTMItemListModel) over the category's items, one row per item, drawn by
// VTItemCell without a widget per row (section titles above their first rows, the footer below the last).
// The items are sorted and put in sections once per reload, sort change or item change (the "ordered
// items"); a search keystroke filters those, or, when the text only narrows the previous one, the previous
// rows, which are already in order; the rows of the last few texts are kept, so deleting back costs no
// filtering either. The model moves to the new rows by removals and insertions where that is short.
// After a reload the items' search texts are built on worker threads, so the main thread never waits
// for all of them at once: a text typed into a long list meanwhile takes its rows once they are built
// (the field shows the text at once).
//
// Main thread only. List updates are observed from any store (each reloads from the list's own store); item
// updates only from the list's own store, whose records are the rows. Those of the recently-used manager may
// arrive on another thread and are moved to the main thread.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/sidebar/VTMSidebarItem.h"
#include "platform/dispatch/MainThread.h"
#include "vault/VTVerificationMethod.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QWidget;
class QNALineView;
class VTItem;
class VTStore;
class VTRecentlyUsedManager;
class VTMMainItemTableView;
struct VTMPaneServices;
namespace orv {
struct Notification;
}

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

  std::shared_ptr<VTMPaneServices> paneServices_;
  VTMItemListRows rows_ = std::make_shared<std::vector<VTMItemListRow>>();
  std::vector<const VTMItemListRow*> stage_;
  bool staging_ = false;
  mutable std::vector<QString> subtitles_;  // per row, made on first paint; null = not made yet
  VTMSortType sortType_ = VTMSortType::title;
  QString footerText_;
  bool footerLabelHidden_ = false;
  int lastUpdateSteps_ = 0;
  bool lastUpdateWasReset_ = false;
};

class VTMItemListController : public QObject {
  Q_OBJECT

 public:
  using ItemPtr = std::shared_ptr<VTItem>;

  // The list over the store; builds its pane (listPane) with the sort button, the table, the header line and
  // the placeholder. services: the verification and policies of the panes. The recently-used manager defaults
  // to the shared one.
  explicit VTMItemListController(std::shared_ptr<VTStore> store, std::shared_ptr<VTMPaneServices> services,
                                 QObject* parent = nullptr,
                                 std::shared_ptr<VTRecentlyUsedManager> recentlyUsedManager = nullptr);
  ~VTMItemListController() override;

  const std::shared_ptr<VTStore>& store() const { return store_; }

  // ---- Views (made by the controller; the window places listPane in its split view) ----
  QWidget* listPane() const;
  VTMMainItemTableView* tableView() const;
  VTMItemListModel* model() const { return model_; }
  QLabel* categoryTitleLabel() const;
  QLabel* categorySubtitleLabel() const;
  QToolButton* sortButton() const;
  QMenu* sortMenu() const { return sortMenu_; }
  // The sort menu's entry of a sort type (its data() is the type).
  QAction* sortMenuAction(VTMSortType sortType) const;
  QNALineView* listLineView() const;
  QWidget* noDataView() const;
  QLabel* noDataLabel() const;
  QLabel* noDataIconView() const;
  QPushButton* noDataSearchButton() const;
  // The resource name of the placeholder's image ("icon-placeholder", ...).
  const QString& noDataImageName() const;
  // The search-options menu (for the search field's option button) and its all-fields entry.
  QMenu* searchMenu() const { return searchMenu_; }
  QAction* searchAllFieldsMenuItem() const { return searchAllFieldsMenuItem_; }

  // ---- State ----
  VTMCategory category() const { return category_; }
  void setCategory(VTMCategory category) {
    if (category != category_) invalidateOrder();
    category_ = category;
  }
  const std::string& selectedTag() const { return selectedTag_; }
  void setSelectedTag(const std::string& tag) { selectedTag_ = tag; }
  VTMSortType effectiveSortType() const { return effectiveSortType_; }
  void setEffectiveSortType(VTMSortType sortType) {
    if (sortType != effectiveSortType_) invalidateOrder();
    effectiveSortType_ = sortType;
  }
  bool descending() const { return descending_; }
  void setDescending(bool descending) {
    if (descending != descending_) invalidateOrder();
    descending_ = descending;
  }
  bool searchAllFields() const { return searchAllFields_; }
  void setSearchAllFields(bool on) {
    if (on != searchAllFields_) invalidateOrder();
    searchAllFields_ = on;
  }
  bool searchWithTextByUserCurrentActivity() const { return searchWithTextByUserCurrentActivity_; }
  void setSearchWithTextByUserCurrentActivity(bool flag) { searchWithTextByUserCurrentActivity_ = flag; }
  // The search text the rows are filtered by (the window's search field mirrors it).
  const QString& searchText() const { return searchText_; }
  const std::vector<ItemPtr>& allItems() const { return allItems_; }
  const std::vector<VTMItemListRow>& tableItems() const;
  // The footer's label text and whether it is hidden (while the placeholder shows).
  QString footerText() const;
  bool footerLabelHidden() const;

  // ---- Rows ----
  // Items of the category, then reapplySearch; nothing while the store is not unlocked.
  void reloadData();
  // Rows rebuilt from allItems: filter, sort, reverse, favourites first in a search, sections, footer,
  // placeholder, one model reset, the selection kept or moved on.
  void reapplySearch();
  // Sets the search text and rebuilds the rows at once, without the category switch of a typed search
  // (benchmarks, tests, and the window when it restores a text).
  void setSearchText(const QString& text);

  // ---- Store notifications (observed by the controller itself) ----
  void didUpdateList();
  void itemsDidUpdate(const orv::Notification& notification);
  void recentlyUsedManagerDidUpdate();

  // ---- Search field ----
  // The user changed the search text: Favorites turns to All Items for a non-empty text, then the rows (in
  // a list of kDeferredSearchItems or more whose search texts are still being prepared, once they are).
  void searchFieldDidChange(const QString& text);
  static constexpr std::size_t kDeferredSearchItems = 2048;
  // Whether typed text waits for its rows (the search texts being prepared).
  bool searchDeferred() const { return searchDeferred_; }
  // A search handed over by the application: All Items with the text; the next category change by the user
  // empties it.
  void searchWithTextByUserCurrentActivityText(const QString& text);
  // The all-fields entry: turning it on asks for verification by the level-1 policy's method first.
  void searchAllField();
  // Shows the search-options menu at the sender.
  void popUpSearchOptionMenu(QWidget* sender);

  // ---- Sort menu ----
  // A sort entry was chosen (its sort type): the same type reverses, another sorts afresh; stored per
  // category in the user defaults' sortOptionMap.
  void sortChanged(VTMSortType sortType);
  void reloadSortMenuCheckState();

  // ---- Placeholder and header line ----
  void configureNoDataView();
  // Draws the placeholder's pictures ahead, so that neither the first empty list nor the first search
  // keystroke of a session draws one from its SVG.
  static void prepareNoDataImages();
  void noDataSearchButtonClicked();
  void tableViewDidScroll();
  // Whether the header line is (or is turning) visible.
  bool listLineVisible() const;

  // ---- Selection ----
  // The first selected row (-1 for none) and all selected rows, ascending.
  int selectedRow() const;
  std::vector<int> selectedRows() const;
  ItemPtr itemAtRow(int row) const { return model_->itemAtRow(row); }
  ItemPtr selectedItem() const { return itemAtRow(selectedRow()); }
  int rowOfItem(const VTItem& item) const { return model_->rowOfItemIdentity(item); }
  // Selects the row (an item row; -1 clears) and scrolls it into view; selectionDidChange follows unless
  // `notify` is false (the window restoring a selection after a cancelled switch).
  void selectRow(int row, bool notify = true);
  // From the row after `row` forward the first item row; else from the row before the selected row
  // backward; else none (-1 stands for the selected row).
  void selectNextItemWithPreviousSelectedRow(int row);
  // The first item row, or nothing with no rows.
  void selectFirstItem();
  // The window's answer for its pane's item, asked by didUpdateList.
  void setDetailItemProvider(std::function<ItemPtr()> provider) { detailItemProvider_ = std::move(provider); }

  struct SortKeyCache;
  struct OrderedItems;

 Q_SIGNALS:
  // The table's selection changed (by the user or by the list); the pane follows. row -1: none.
  void selectionDidChange(int row);
  // The list asks for another category (All Items for a search): the sidebar's changeCategory.
  void changeCategoryRequested(VTMCategory category);
  // The pane's item left the store: the window removes the pane.
  void removeDetailViewControllerRequested();
  // The rows were rebuilt (reapplySearch).
  void rowsDidReload();
  // The all-fields search needs the user verified with the method; answer through the completion.
  // Without a receiver, the pane services' verification is used.
  void verificationRequested(VTVerificationMethod method, std::function<void(bool)> completion);
  // A double click on an item row.
  void rowDoubleClicked(int row);
  // The list put a text in the search (a search handed over by the application): the field shows it.
  void searchTextShouldChange(const QString& text);

 private:
  void buildViews();
  void buildSortMenu();
  void applyFooterAndPlaceholder(std::size_t itemCount);
  void verify(VTVerificationMethod method, std::function<void(bool)> completion);
  void onViewSelectionChanged();
  // The sidebar's category change when the window connected it, else the list's own.
  void changeCategory(VTMCategory category);
  // Forward from the row after `row`, then backward from before `selectedAfterReload`, else none.
  void selectNextItemFrom(int row, int selectedAfterReload, bool notify);
  void notifySelectionIfChanged(const ItemPtr& previousItem);
  void removeRowKeepingSelection(int row, bool& selectionMoved);

  std::shared_ptr<VTStore> store_;
  std::shared_ptr<VTRecentlyUsedManager> recentlyUsedManager_;
  std::shared_ptr<VTMPaneServices> paneServices_;
  VTMItemListModel* model_ = nullptr;
  QMenu* sortMenu_ = nullptr;
  QMenu* searchMenu_ = nullptr;
  QAction* searchAllFieldsMenuItem_ = nullptr;
  struct Views;
  std::unique_ptr<Views> views_;
  std::unique_ptr<SortKeyCache> sortKeys_;
  // The items of the category sorted and sectioned, with the rows of the last search texts; dropped when
  // the items, the sort or the search mode change.
  std::unique_ptr<OrderedItems> ordered_;
  // Set to stop the worker that prepares the search texts of the items of an earlier reload.
  std::shared_ptr<std::atomic<bool>> preparationCancelled_;
  // The workers of the last reload still preparing search texts.
  std::shared_ptr<std::atomic<int>> preparationsRunning_;
  // A typed text whose rows wait for the search texts being prepared (a long list only).
  bool searchDeferred_ = false;
  // The model's rows were made from ordered_ (so hold its record objects), not yet dropped.
  bool rowsShowOrder_ = false;

  const OrderedItems& orderedItems();
  VTMItemListRows rowsForSearch(const QString& text);
  void prepareSearchTextsInBackground();
  bool preparingSearchTexts() const;
  void searchTextsDidPrepare();
  void invalidateOrder();

  VTMCategory category_ = VTMCategory::group;
  std::string selectedTag_;
  std::vector<ItemPtr> allItems_;
  VTMSortType effectiveSortType_ = VTMSortType::title;
  bool descending_ = false;
  bool searchAllFields_ = false;
  bool searchWithTextByUserCurrentActivity_ = false;
  QString searchText_;
  bool ignoreSelectionChange_ = false;
  ItemPtr lastNotifiedItem_;
  std::function<ItemPtr()> detailItemProvider_;
  orv::LifetimeToken lifetime_;
  std::vector<std::shared_ptr<void>> observations_;
};
