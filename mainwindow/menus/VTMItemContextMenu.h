#pragma once
// The item list's context menu and the actions on items it shares with the main menu: open in a window of
// its own, duplicate, favourite or unfavourite, archive or unarchive, and delete for good after a question.
// Changes to several items go through one store batch, so the list and the other observers update once.
//
// The main window controller answers VTMItemActionTarget (its store, window, rows, category, read-only check,
// editing state) and hands the list's right clicks to tableViewMenuForRow; the main menu calls the same
// actions with the selected rows. Main thread only; the store applies each change on its own queue.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QWidget;
class VTItem;
class VTStore;
enum class VTMCategory : std::int32_t;

// What the main window controller answers for the item actions.
class VTMItemActionTarget {
 public:
  virtual ~VTMItemActionTarget() = default;
  // The window's store (the current store, or a backup's read-only store).
  virtual std::shared_ptr<VTStore> store() = 0;
  virtual QWidget* window() = 0;
  // The item in a list row; null for -1, the footer row and a section title.
  virtual std::shared_ptr<VTItem> itemAtRow(int row) = 0;
  // The list's selected rows, ascending.
  virtual std::vector<int> selectedRows() = 0;
  // The chosen sidebar category.
  virtual VTMCategory category() = 0;
  // True (after showing the read-only alert) when the window shows a read-only store.
  virtual bool inReadonlyModeAndShowAlert() = 0;
  // Whether the item pane is editing.
  virtual bool isEditing() = 0;
  // Hands the edit command to the item pane.
  virtual void editItem() = 0;
  // Shows a stand-alone window on the item, with the window's backup view mode.
  virtual void openItemInNewWindow(const std::shared_ptr<VTItem>& item) = 0;
};

// The actions, as menu items name them.
enum class VTMItemAction {
  openInNewWindow,
  duplicateItem,
  toggleFavorited,
  favoriteAll,
  unfavoriteAll,
  toggleArchive,
  archiveAll,
  unarchiveAll,
  deleteItem,  // the standard Delete command: moves to the archive
  deleteItemNow,
  editItem,
};

class VTMItemContextMenu : public QObject {
  Q_OBJECT
 public:
  explicit VTMItemContextMenu(VTMItemActionTarget& target, QObject* parent = nullptr);
  ~VTMItemContextMenu() override;

  // The one context menu of the list (tableViewMenu).
  QMenu* tableViewMenu() const { return menu_; }
  // The menu for a right click on a row, filled for it; nullptr for -1, the footer and a section title.
  QMenu* tableViewMenuForRow(int row);
  // Refills the menu for a click on the row (menuWillOpen): the selected rows, or the clicked row alone when
  // it is not among them (the selection stays as it is).
  void menuWillOpen(int clickedRow);
  // The same into a menu the list makes for each right click (the list's menu provider); adds nothing for a
  // row without an item, so no menu shows there.
  void fillMenu(QMenu& menu, int clickedRow);
  const std::vector<int>& rightClickItemIndexes() const { return rightClickItemIndexes_; }
  // Whether the menu shows "Delete" in place of "Archive" (the Alt key held outside the Archived category).
  bool showsDeleteAlternate() const { return alternateShown_; }
  void setAlternateShown(bool shown);

  // The items of the menu filled last, for tests and screenshots (null when it does not hold them).
  QAction* actionNamed(const QString& objectName) const;

  using Items = std::vector<std::shared_ptr<VTItem>>;
  // The same for a list that hands over the items a right click acts on (the clicked row's item, or the
  // selected items when the clicked row is among them); adds nothing for no items.
  void fillMenuForItems(QMenu& menu, const Items& items);
  // The items the menu filled last acts on.
  const Items& rightClickItems() const { return rightClickItems_; }

  // ---- The actions, on the given rows (the items are taken when the action starts) ----
  void openInNewWindow(const std::vector<int>& rows);
  void duplicateItem(const std::vector<int>& rows);
  void favoriteAll(const std::vector<int>& rows);
  void unfavoriteAll(const std::vector<int>& rows);
  void archiveAll(const std::vector<int>& rows);
  void unarchiveAll(const std::vector<int>& rows);
  void deleteItem(const std::vector<int>& rows) { archiveAll(rows); }
  // Asks "Do you want to delete … permanently?" on the window; "Delete" removes the items for good.
  void deleteItemNow(const std::vector<int>& rows);
  // The same on items.
  void openItemsInNewWindow(const Items& items);
  void duplicateFirstItem(const Items& items);
  void favoriteItems(const Items& items);
  void unfavoriteItems(const Items& items);
  void archiveItems(const Items& items);  // in one batch for two items or more
  void unarchiveItems(const Items& items);
  void deleteItemsNow(const Items& items);
  // Always on the first right-clicked item, whoever sends them.
  void toggleFavorited();
  void toggleArchive();

  // Whether the action is enabled (validateMenuItem): nothing while the store is not unlocked; duplicate,
  // archive, unarchive, delete and delete now need a selected row and no open editor, edit a selected row.
  bool validate(VTMItemAction action);

  // The title of a duplicate: a trailing whole number counted up ("Mail 9" -> "Mail 10"), else " 2" added.
  static std::string duplicateTitle(const std::optional<std::string>& title);
  // The copy that duplicateItem adds: every field of the item, without uuid, times and import source.
  static std::shared_ptr<VTItem> duplicateOfItem(const VTItem& item, const std::string& title);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Items itemsForRows(const std::vector<int>& rows) const;
  void fillWithItems(QMenu& menu, const Items& items);
  // Runs the store changes inside one batch when `batch` is set.
  void changeItems(const std::vector<std::shared_ptr<VTItem>>& items, bool batch,
                   void (VTStore::*operation)(const std::shared_ptr<VTItem>&));
  QAction* addAction(QMenu& menu, const QString& title, const QString& name);

  VTMItemActionTarget& target_;
  QMenu* menu_ = nullptr;          // owned
  QObject* filledMenu_ = nullptr;  // the menu filled last (menu_ or the list's), while it exists
  std::vector<int> rightClickItemIndexes_;
  Items rightClickItems_;
  QPointer<QAction> archiveAction_;
  QPointer<QAction> deleteAction_;
  bool alternateShown_ = false;
};
