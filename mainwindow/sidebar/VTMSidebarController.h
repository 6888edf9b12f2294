#pragma once
// The sidebar of the vault window: the outline of item categories and tags, which row is chosen, the sort
// that goes with it, the tag actions of the rows' context menu and the items dropped onto a row.
//
// The window's controller owns one on its store and its VTMSidebarView, calls reloadSidebar when the store
// is ready, reloadCategoryItemsIfNecessary after an item was added and changeCategory whenever it switches
// the category itself. When a row is chosen (by the user or by changeCategory) the sidebar sets category,
// selectedTag and effectiveSortType, shows the row's title in the category label and emits
// categoryDidChange; the window then empties a search the application put in, shows the sort choices that
// fit the category (isSortChoiceVisible), refreshes the sort menu and the placeholder, reloads the list and
// selects its first item.
//
// Every change through the sidebar is refused on a read-only store: drops are not offered and the tag
// actions show the read-only alert. Main thread only; the store applies each change on its own queue and
// reports back on the main thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/sidebar/VTMSidebarItem.h"
#include "shell/ShellContext.h"
#include "platform/foundation/NotificationCenter.h"

class QAction;
class QLabel;
class QMenu;
class QMimeData;
class QWidget;
class VTStore;
class VTMSidebarModel;
class VTMSidebarView;

class VTMSidebarController : public QObject {
  Q_OBJECT
 public:
  // context: the notification centre, the recently-used list and the defaults (the sort type per category).
  // view: the outline of the window's form; when null the controller makes one (view(), parentless until the
  // window places it). Observes "VTStoreDidUpdateTags" of the store from now on.
  VTMSidebarController(std::shared_ptr<VTStore> store, std::shared_ptr<const ShellContext> context,
                       VTMSidebarView* view = nullptr, QObject* parent = nullptr);
  ~VTMSidebarController() override;

  std::shared_ptr<VTStore> store() const { return store_; }
  VTMSidebarView* view() const;
  VTMSidebarModel* model() const { return model_; }

  // The label above the list that shows the chosen row's title (categoryTitleLabel); may be null.
  void setCategoryTitleLabel(QLabel* label);
  QLabel* categoryTitleLabel() const;
  // How the window refuses a change on a read-only store. The default shows the read-only alert on the
  // view's window when the store is read-only.
  void setReadonlyCheck(std::function<bool()> check) { readonlyCheck_ = std::move(check); }
  // True (after showing the alert) when the store is read-only.
  bool inReadonlyModeAndShowAlert();

  // ---- The tree ----
  // Builds the whole tree (All Items, Favorites, Recent Items, the "Categories" group, the "Tags" group),
  // reloads the outline and expands every node.
  void reloadSidebar();
  // Drops every row (the lock: the tags are the vault's); reloadSidebar builds them again.
  void clearSidebar();
  // False when the store's optional kinds are those the category rows were built for; else rebuilds the
  // category rows and answers true.
  bool reloadCategoryItemsIfNecessary();
  // The tag rows anew from the store's tags, in the store's order.
  void reloadTags();
  const std::vector<VTMSidebarItemPtr>& sidebarItems() const { return sidebarItems_; }
  const VTMSidebarItemPtr& libraryItem() const { return libraryItem_; }
  const VTMSidebarItemPtr& tagItem() const { return tagItem_; }
  const std::vector<std::string>& previousExtendedTypes() const { return previousExtendedTypes_; }
  // The first node in outline order (each top-level node, then its children) of the category; null for none.
  VTMSidebarItemPtr itemForCategory(VTMCategory category) const;
  // That node's title; empty for none.
  QString titleForCategory(VTMCategory category) const;

  // ---- The chosen row ----
  VTMCategory category() const { return category_; }
  // The chosen tag when category is 9, else nothing.
  const std::optional<std::string>& selectedTag() const { return selectedTag_; }
  // The sort type in force for the list, as the last choice of a row set it.
  VTMSortType effectiveSortType() const { return effectiveSortType_; }
  // Chooses a category: the first node of it (for 9 the first tag) is chosen as by the user and its row
  // selected; with no such node only the category is set and the label emptied.
  void changeCategory(VTMCategory category);
  // changeCategory with the action's data (a category number).
  void showCategoryWithMenuItem(QAction* action);
  // The choice of a row: false for a group header (nothing changes); else sets the choice, emits
  // categoryDidChange and answers true.
  bool shouldSelectItem(const VTMSidebarItemPtr& item);
  // True while the controller itself selects a row (the view then asks nothing).
  bool isSelectingRow() const { return selectingRow_; }

  // ---- The "Tags" group ----
  // Folds the group when it is open, else opens it.
  void showButtonClicked();
  bool tagsExpanded() const;

  // ---- Context menu of a row ----
  // A new menu for the node (the caller owns it): "Delete" and "Rename" for a tag, "Clear History" for
  // Recent Items, titled with the node's title; null for every other node.
  QMenu* menuForItem(const VTMSidebarItemPtr& item, QWidget* parent = nullptr);
  // Asks "Delete Tag" on the window; "Delete" removes the tag from every item.
  void deleteTagCategory(const std::string& tag);
  // The "Rename Tag" sheet; "Rename" with a non-empty name renames the tag on every item.
  void renameTagCategory(const std::string& tag);
  // Forgets the recently used items.
  void clearHistory();

  // ---- Items dropped from the list ----
  // The action a drop onto (onItem) or between rows at the node gets: move onto Favorites and Archived,
  // copy onto a tag, IgnoreAction for everything else and always on a read-only store.
  Qt::DropAction validateDrop(const VTMSidebarItemPtr& item, bool onItem) const;
  // Favourites, archives or tags the dropped items in one batch; UUIDs the store no longer knows are skipped.
  // True for a drop validateDrop allows.
  bool acceptDrop(const VTMSidebarItemPtr& item, const QMimeData* data);

  // ---- Sorting per category ----
  // 4 for Identifications, 5 for Recent Items, 2 for Passwords, else 0.
  static VTMSortType defaultSortTypeForCategory(VTMCategory category);
  // 0 for sort 1 outside Logins and for sort 4 outside Identifications; else the sort unchanged.
  static VTMSortType correctSortType(VTMSortType sort, VTMCategory category);
  // The sort a category is shown in: the stored choice (or the default), corrected; always 5 for Recent Items.
  VTMSortType sortTypeForCategory(VTMCategory category) const { return sortTypeForCategory(category, context_.get()); }
  // The same from the context's user defaults (the default sort without a context).
  static VTMSortType sortTypeForCategory(VTMCategory category, const ShellContext* context);
  // Whether the sort menu offers the choice in the category: 1 only in Logins, 4 only in Identifications.
  static bool isSortChoiceVisible(VTMSortType sortType, VTMCategory category);

 Q_SIGNALS:
  // A row was chosen; category, selectedTag (empty unless a tag) and effectiveSortType are set.
  void categoryDidChange(VTMCategory category, const QString& selectedTag, VTMSortType effectiveSortType);

 private:
  void reloadCategoryItems();
  void didUpdateTags();
  void reselectChosenRow();
  void showTitle(const QString& title);

  std::shared_ptr<VTStore> store_;
  std::shared_ptr<const ShellContext> context_;
  QPointer<VTMSidebarView> view_;
  VTMSidebarModel* model_ = nullptr;  // child of this
  QPointer<QLabel> categoryTitleLabel_;
  std::function<bool()> readonlyCheck_;
  std::shared_ptr<orv::NotificationCenter::Token> tagsObserver_;

  std::vector<VTMSidebarItemPtr> sidebarItems_;
  VTMSidebarItemPtr tagItem_;
  VTMSidebarItemPtr libraryItem_;
  std::vector<std::string> previousExtendedTypes_;
  VTMCategory category_ = VTMCategory::group;
  std::optional<std::string> selectedTag_;
  VTMSortType effectiveSortType_ = VTMSortType::title;
  bool selectingRow_ = false;  // set while the controller itself selects a row
};
