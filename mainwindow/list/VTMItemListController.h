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
#include <utility>
#include <vector>

#include "mainwindow/list/VTMItemListModel.h"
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
struct VTMItemListOrder;
struct VTMItemListSortKeys;
struct VTMPaneServices;
namespace orv {
struct Notification;
}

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
    if (descending != descending_) {
      invalidateOrder();
      dropAllItemsAhead();
    }
    descending_ = descending;
  }
  bool searchAllFields() const { return searchAllFields_; }
  void setSearchAllFields(bool on) {
    if (on != searchAllFields_) {
      invalidateOrder();
      dropAllItemsAhead();
    }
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
  // The store locked: every record goes (the items, the order with its search texts, the rows, the last
  // selected item; the workers preparing texts stop), without a selection change. The next reloadData after
  // the unlock fills the list again.
  void dropRecords();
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
  // Whether the All Items order made while Favorites shows is there and its search texts are all laid out
  // (tests and benchmarks wait for it).
  bool allItemsAheadReady() const;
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

 Q_SIGNALS:
  // The table's selection changed (by the user or by the list); the pane follows. row -1: none.
  void selectionDidChange(int row);
  // The list asks for another category (All Items for a search): the owner changes it (the window: the
  // sidebar's changeCategory, which sets the list's category and reloads it).
  void changeCategoryRequested(VTMCategory category);
  // The pane's item left the store: the window removes the pane.
  void removeDetailViewControllerRequested();
  // The rows were rebuilt (reapplySearch).
  void rowsDidReload();
  // The all-fields search needs the user verified with the method; the owner answers through the completion
  // (the window: with the panes' verification, VTMVerify). Unanswered, the search stays on the usual fields.
  void verificationRequested(VTVerificationMethod method, std::function<void(bool)> completion);
  // A double click on an item row.
  void rowDoubleClicked(int row);
  // The list put a text in the search (a search handed over by the application): the field shows it.
  void searchTextShouldChange(const QString& text);

 private:
  void buildViews();
  void buildSortMenu();
  void applyFooterAndPlaceholder(std::size_t itemCount);
  void onViewSelectionChanged();
  // Forward from the row after `row`, then backward from before `selectedAfterReload`, else none.
  void selectNextItemFrom(int row, int selectedAfterReload, bool notify);
  void notifySelectionIfChanged(const ItemPtr& previousItem);
  void removeRowKeepingSelection(int row, bool& selectionMoved);
  // Whether the category holds the item, as far as the item's own flags tell (the store's query of a kind's
  // category sees to the kind): the archive the archived items, Favorites the favourites, a tag the items with
  // the tag that are not archived, every other category the items that are not archived.
  bool categoryHolds(const VTItem& item) const;

  std::shared_ptr<VTStore> store_;
  std::shared_ptr<VTRecentlyUsedManager> recentlyUsedManager_;
  std::shared_ptr<VTMPaneServices> paneServices_;
  VTMItemListModel* model_ = nullptr;
  QMenu* sortMenu_ = nullptr;
  QMenu* searchMenu_ = nullptr;
  QAction* searchAllFieldsMenuItem_ = nullptr;
  struct Views;
  std::unique_ptr<Views> views_;
  std::unique_ptr<VTMItemListSortKeys> sortKeys_;
  // The items of the category sorted and sectioned, with the rows of the last search texts; dropped when
  // the items, the sort or the search mode change.
  std::unique_ptr<VTMItemListOrder> ordered_;
  // Counts the orders made: the texts workers lay side by side go only to the order they were read for.
  // Each order (the list's and the one made ahead) takes the next number of generations_.
  std::uint64_t generations_ = 0;
  std::uint64_t orderGeneration_ = 0;
  // The All Items order made on a worker while Favorites shows, with its search texts, so that the first
  // search (which turns Favorites to All Items) neither sorts nor reads every record on the main thread.
  // Taken only for the sort, direction and search mode it was made for and while no record changed since
  // it read them; dropped on any change of the records, the direction or the search mode, at the lock, and
  // when another category is reloaded.
  struct OrderAhead;
  std::unique_ptr<OrderAhead> ahead_;
  void prepareAllItemsAhead();
  // The one-time set-up of the main thread's first search and its first paint, from fixed texts only: the
  // keywords' break iterator and the glyphs of printable ASCII in the window's fonts (VTItemCell::warmUpGlyphs).
  void warmUpFirstSearch();
  void dropAllItemsAhead();
  bool takeAllItemsAhead();
  // Set to stop the workers that prepare the search texts of an earlier order.
  std::shared_ptr<std::atomic<bool>> preparationCancelled_;
  // The workers of the last order still preparing search texts.
  std::shared_ptr<std::atomic<int>> preparationsRunning_;
  // A typed text whose rows wait for the search texts being prepared (a long list only).
  bool searchDeferred_ = false;
  // The model's rows were made from ordered_ (so hold its record objects), not yet dropped.
  bool rowsShowOrder_ = false;

  const VTMItemListOrder& orderedItems();
  VTMItemListRows rowsForSearch(const QString& text);
  void prepareSearchTextsInBackground();
  // Starts the workers laying out the order's search texts; their flag to stop and their count.
  std::pair<std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<int>>> startSearchTextWorkers(
      VTMItemListOrder& order, std::uint64_t generation, bool allFields);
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
