/*
 * Builds the right-click menu for vault items and carries out its entries. A click arrives as a
 * row or as a list of items and ends as the items kept in rightClickItems_, which the entries'
 * handlers read when triggered. The row-based actions turn rows into items and then run the same
 * item-based code as the menu. Changes to the store pass the target's read-only check first, and
 * favouriting or archiving several items skips those already in the wanted state. An event filter
 * on the menu filled last swaps Archive and Delete while Alt is held.
 */
#include "mainwindow/menus/VTMItemContextMenu.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <algorithm>
#include <climits>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "mainwindow/sidebar/VTMSidebarItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTMItemContextMenu";

// The whole-number value of the text when printing that number gives the same text back, else 0.
long long intValueStrictly(const std::string& text) {
  // Eleven characters is the length of "-2147483648", the longest int in decimal, so longer text
  // is refused before std::stoll could go out of range.
  if (text.empty() || text.size() > 11) return 0;
  std::size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return 0;
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return 0;
  const long long value = std::stoll(text);
  if (value < INT_MIN || value > INT_MAX) return 0;
  // Printing the number back rejects other spellings: "09" parses to 9, prints as "9" and so
  // counts as no number. A plain "0" also gives 0, so a caller cannot tell it from a failed parse.
  return std::to_string(value) == text ? value : 0;
}

}  // namespace

VTMItemContextMenu::VTMItemContextMenu(VTMItemActionTarget& target, QObject* parent)
    : QObject(parent), target_(target) {
  // The menu has no parent widget, so the destructor deletes it. The target is held by reference
  // and must outlive this object.
  menu_ = new QMenu();
  menu_->setObjectName(QStringLiteral("tableViewMenu"));
  menu_->setAccessibleName(tr("Item actions"));
}

VTMItemContextMenu::~VTMItemContextMenu() {
  // The menu filled last may belong to the list and outlive this object, so the filter and
  // connections come off it. Doing so before the delete also keeps the destroyed handler from
  // running when that menu is menu_.
  if (filledMenu_) {
    filledMenu_->removeEventFilter(this);
    filledMenu_->disconnect(this);
  }
  delete menu_;
}

QMenu* VTMItemContextMenu::tableViewMenuForRow(int row) {
  if (row < 0 || !target_.itemAtRow(row)) return nullptr;
  menuWillOpen(row);
  return menu_;
}

QAction* VTMItemContextMenu::addAction(QMenu& menu, const QString& title, const QString& name) {
  QAction* action = menu.addAction(title);
  action->setObjectName(name);
  return action;
}

QAction* VTMItemContextMenu::actionNamed(const QString& objectName) const {
  // The cast holds because filledMenu_ is only set from a QMenu and is cleared when that menu is
  // destroyed. Before the first fill the lookup uses menu_.
  QMenu* menu = filledMenu_ ? static_cast<QMenu*>(filledMenu_) : menu_;
  for (QAction* action : menu->actions())
    if (action->objectName() == objectName) return action;
  return nullptr;
}

void VTMItemContextMenu::menuWillOpen(int clickedRow) {
  menu_->clear();
  fillMenu(*menu_, clickedRow);
}

void VTMItemContextMenu::fillMenu(QMenu& menu, int clickedRow) {
  // A negative row passes this test and means the selection as it stands. With rows 2 and 5
  // selected, a click on 5 acts on {2, 5}, a click on 7 on {7}, and -1 on {2, 5}.
  if (clickedRow >= 0 && !target_.itemAtRow(clickedRow)) return;
  std::vector<int> rows = target_.selectedRows();
  if (clickedRow >= 0 && std::find(rows.begin(), rows.end(), clickedRow) == rows.end()) rows = {clickedRow};
  rightClickItemIndexes_ = rows;
  fillWithItems(menu, itemsForRows(rows));
}

void VTMItemContextMenu::fillMenuForItems(QMenu& menu, const Items& items) {
  // Returning here leaves the menu and the items of the previous fill untouched. The row list is
  // emptied below because items handed over directly come without rows.
  if (items.empty()) return;
  rightClickItemIndexes_.clear();
  fillWithItems(menu, items);
}

void VTMItemContextMenu::fillWithItems(QMenu& menu, const Items& items) {
  rightClickItems_ = items;
  if (filledMenu_ && filledMenu_ != &menu) {
    filledMenu_->removeEventFilter(this);
    filledMenu_->disconnect(this);
  }
  filledMenu_ = &menu;
  menu.installEventFilter(this);
  // The same menu can be filled again and again; without this, each fill would add another pair of
  // the connections below.
  menu.disconnect(this);
  connect(&menu, &QMenu::aboutToHide, this, [this] { setAlternateShown(false); });
  // The signal comes from the QObject destructor, when the QMenu part is already gone, so
  // filledMenu_ is a QObject pointer and is only compared here.
  connect(&menu, &QObject::destroyed, this, [this](QObject* gone) {
    if (filledMenu_ == gone) filledMenu_ = nullptr;
  });

  QAction* open = addAction(menu, tr("Open in New Window"), QStringLiteral("openInNewWindow"));
  open->setEnabled(validate(VTMItemAction::openInNewWindow));
  connect(open, &QAction::triggered, this, [this] { openItemsInNewWindow(rightClickItems_); });
  menu.addSeparator();

  QAction* favorite = nullptr;
  QAction* archive = nullptr;
  if (items.size() == 1) {
    QAction* duplicate = addAction(menu, tr("Duplicate"), QStringLiteral("duplicateItem"));
    duplicate->setEnabled(validate(VTMItemAction::duplicateItem));
    connect(duplicate, &QAction::triggered, this, [this] { duplicateFirstItem(rightClickItems_); });
    menu.addSeparator();
    favorite = addAction(menu, tr("Favorite"), QStringLiteral("favorite"));
    favorite->setCheckable(true);
    favorite->setChecked(!items.empty() && items[0]->favIdx() != 0);
    favorite->setEnabled(validate(VTMItemAction::toggleFavorited));
    connect(favorite, &QAction::triggered, this, [this] { toggleFavorited(); });
    menu.addSeparator();
    archive = addAction(menu, tr("Archive"), QStringLiteral("archive"));
    archive->setCheckable(true);
    archive->setChecked(!items.empty() && items[0]->archived());
    archive->setEnabled(validate(VTMItemAction::toggleArchive));
    connect(archive, &QAction::triggered, this, [this] { toggleArchive(); });
  } else {
    // std::all_of is true for an empty list, hence the extra test. With three items of which two
    // are favourites the entry is unchecked, and choosing it marks only the third.
    const bool allFavorites =
        !items.empty() && std::all_of(items.begin(), items.end(), [](const auto& item) { return item->favIdx() != 0; });
    favorite = addAction(menu, tr("Favorite"), QStringLiteral("favorite"));
    favorite->setCheckable(true);
    favorite->setChecked(allFavorites);
    favorite->setEnabled(validate(allFavorites ? VTMItemAction::unfavoriteAll : VTMItemAction::favoriteAll));
    // The direction is captured when the menu is filled, so a click does what the check mark
    // showed even if an item changes while the menu is open.
    connect(favorite, &QAction::triggered, this, [this, allFavorites] {
      allFavorites ? unfavoriteItems(rightClickItems_) : favoriteItems(rightClickItems_);
    });
    menu.addSeparator();
    const bool allArchived =
        !items.empty() && std::all_of(items.begin(), items.end(), [](const auto& item) { return item->archived(); });
    archive = addAction(menu, tr("Archive"), QStringLiteral("archive"));
    archive->setCheckable(true);
    archive->setChecked(allArchived);
    archive->setEnabled(validate(allArchived ? VTMItemAction::unarchiveAll : VTMItemAction::archiveAll));
    connect(archive, &QAction::triggered, this,
            [this, allArchived] { allArchived ? unarchiveItems(rightClickItems_) : archiveItems(rightClickItems_); });
  }
  QAction* remove = addAction(menu, tr("Delete"), QStringLiteral("deleteItemNow"));
  remove->setEnabled(validate(VTMItemAction::deleteItemNow));
  connect(remove, &QAction::triggered, this, [this] { deleteItemsNow(rightClickItems_); });
  archiveAction_ = archive;
  deleteAction_ = remove;
  // Alt may already be down when the menu is filled, and then no key press reaches the filter, so
  // the present key state is asked for.
  setAlternateShown(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier));
}

// The flag is set before the null test, so showsDeleteAlternate follows the request even when no
// menu is filled. In the Archived category both entries show and the flag stays false; elsewhere
// exactly one of the two shows.
void VTMItemContextMenu::setAlternateShown(bool shown) {
  const bool archivedCategory = target_.category() == VTMCategory::archived;
  alternateShown_ = shown && !archivedCategory;
  if (!archiveAction_ || !deleteAction_) return;
  // Outside the Archived category "Delete" is the Alt alternate of the item before it.
  archiveAction_->setVisible(archivedCategory || !alternateShown_);
  deleteAction_->setVisible(archivedCategory || alternateShown_);
}

bool VTMItemContextMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == filledMenu_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Alt) {
      setAlternateShown(event->type() == QEvent::KeyPress);
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

VTMItemContextMenu::Items VTMItemContextMenu::itemsForRows(const std::vector<int>& rows) const {
  // Sorting a copy puts the items in list order whatever order the caller used, so the first one,
  // which duplicateFirstItem takes, is the topmost. Rows without an item are skipped.
  std::vector<int> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::shared_ptr<VTItem>> items;
  for (int row : sorted)
    if (auto item = target_.itemAtRow(row)) items.push_back(std::move(item));
  return items;
}

bool VTMItemContextMenu::validate(VTMItemAction action) {
  auto store = target_.store();
  if (!store || store->state() != VTStoreStateUnlocked) return false;
  const bool hasSelection = !target_.selectedRows().empty();
  switch (action) {
    case VTMItemAction::duplicateItem:
    case VTMItemAction::archiveAll:
    case VTMItemAction::unarchiveAll:
    case VTMItemAction::deleteItem:
    case VTMItemAction::deleteItemNow: return hasSelection && !target_.isEditing();
    case VTMItemAction::editItem: return hasSelection;
    default: return true;
  }
}

// ---- Actions

void VTMItemContextMenu::openInNewWindow(const std::vector<int>& rows) { openItemsInNewWindow(itemsForRows(rows)); }
void VTMItemContextMenu::duplicateItem(const std::vector<int>& rows) { duplicateFirstItem(itemsForRows(rows)); }
void VTMItemContextMenu::favoriteAll(const std::vector<int>& rows) { favoriteItems(itemsForRows(rows)); }
void VTMItemContextMenu::unfavoriteAll(const std::vector<int>& rows) { unfavoriteItems(itemsForRows(rows)); }
void VTMItemContextMenu::archiveAll(const std::vector<int>& rows) { archiveItems(itemsForRows(rows)); }
void VTMItemContextMenu::unarchiveAll(const std::vector<int>& rows) { unarchiveItems(itemsForRows(rows)); }
void VTMItemContextMenu::deleteItemNow(const std::vector<int>& rows) { deleteItemsNow(itemsForRows(rows)); }

void VTMItemContextMenu::openItemsInNewWindow(const Items& items) {
  for (const auto& item : items) target_.openItemInNewWindow(item);
}

// A number counts only after a space: "Mail 2" gives "Mail 3", while "2024" gives "2024 2" and
// "Mail 09" gives "Mail 09 2". "Mail 0" becomes "Mail 0 2", because 0 stands for no number.
std::string VTMItemContextMenu::duplicateTitle(const std::optional<std::string>& title) {
  const std::string text = title.value_or("");
  const std::size_t space = text.rfind(' ');
  const std::string last = space == std::string::npos ? text : text.substr(space + 1);
  const long long number = intValueStrictly(last);
  if (number != 0 && space != std::string::npos) return text.substr(0, space) + " " + std::to_string(number + 1);
  return text + " 2";
}

std::shared_ptr<VTItem> VTMItemContextMenu::duplicateOfItem(const VTItem& item, const std::string& title) {
  auto copy = VTItem::deserializeFromDictionary(item.jsonDictionaryForStore());
  copy->setTitle(title);
  copy->setUuid(std::nullopt);
  copy->setCreatedAt(0);
  copy->setUpdatedAt(0);
  copy->setImportSourceUUID(std::nullopt);
  return copy;
}

void VTMItemContextMenu::duplicateFirstItem(const Items& items) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  if (items.empty()) return;
  auto store = target_.store();
  if (!store) return;
  store->addItem(duplicateOfItem(*items[0], duplicateTitle(items[0]->title())));
}

void VTMItemContextMenu::changeItems(const std::vector<std::shared_ptr<VTItem>>& items, bool batch,
                                     void (VTStore::*operation)(const std::shared_ptr<VTItem>&)) {
  auto store = target_.store();
  // An empty list stops here, so no batch is opened without a change in it.
  if (!store || items.empty()) return;
  if (batch) store->beginBatchOperations();
  for (const auto& item : items) (store.get()->*operation)(item);
  if (batch) store->endBatchOperations();
}

void VTMItemContextMenu::favoriteItems(const Items& all) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  Items items;
  for (const auto& item : all)
    if (item->favIdx() == 0) items.push_back(item);
  changeItems(items, true, &VTStore::markItemFavorited);
}

void VTMItemContextMenu::unfavoriteItems(const Items& all) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  Items items;
  for (const auto& item : all)
    if (item->favIdx() != 0) items.push_back(item);
  changeItems(items, true, &VTStore::unmarkItemFavorited);
}

void VTMItemContextMenu::archiveItems(const Items& all) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  Items items;
  for (const auto& item : all)
    if (!item->archived()) items.push_back(item);
  // The batch choice counts the items handed in, not those left by the filter: of three items with
  // two already archived, the single change still runs in a batch.
  changeItems(items, all.size() >= 2, &VTStore::archiveItem);
}

void VTMItemContextMenu::unarchiveItems(const Items& all) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  Items items;
  for (const auto& item : all)
    if (item->archived()) items.push_back(item);
  changeItems(items, all.size() >= 2, &VTStore::unarchiveItem);
}

void VTMItemContextMenu::toggleFavorited() {
  if (target_.inReadonlyModeAndShowAlert() || rightClickItems_.empty()) return;
  auto item = rightClickItems_.front();
  auto store = target_.store();
  if (!item || !store) return;
  // The direction comes from the item's state at the click, not from the check mark set when the
  // menu was filled.
  if (item->favIdx() != 0)
    store->unmarkItemFavorited(item);
  else
    store->markItemFavorited(item);
}

void VTMItemContextMenu::toggleArchive() {
  if (target_.inReadonlyModeAndShowAlert() || rightClickItems_.empty()) return;
  auto item = rightClickItems_.front();
  auto store = target_.store();
  if (!item || !store) return;
  if (item->archived())
    store->unarchiveItem(item);
  else
    store->archiveItem(item);
}

void VTMItemContextMenu::deleteItemsNow(const Items& items) {
  if (target_.inReadonlyModeAndShowAlert()) return;
  // The items are fixed now: a list that changes while the question is open changes nothing here.
  if (items.empty()) return;
  QNAAlert alert;
  QString name;
  if (items.size() == 1) {
    name = QString::fromStdString(items[0]->title().value_or(""));
    alert.informativeText = tr("This item will be deleted immediately. You can't undo this action.");
  } else {
    name = tr("%1 items").arg(static_cast<long>(items.size()));
    alert.informativeText = tr("These items will be deleted immediately. You can't undo this action.");
  }
  alert.messageText = tr("Do you want to delete %1 permanently?").arg(name);
  alert.buttonTitles = {tr("Delete"), tr("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  alert.style = QNAAlert::Style::Warning;
  // The question does not keep the store alive; if the store is gone when the answer comes,
  // nothing happens. The callback captures no this, so it does not need this object to exist any
  // more.
  std::weak_ptr<VTStore> weakStore = target_.store();
  QNAPresenters::alerts().presentAlert(target_.window(), alert, [weakStore, items](int button) {
    // Buttons are numbered in the order of buttonTitles, so 0 is Delete and any other answer
    // leaves the items alone.
    if (button != 0) return;
    auto store = weakStore.lock();
    if (!store) return;
    QN_log(kModule, "Deleting %zu items for good", items.size());
    const bool batch = items.size() >= 2;
    if (batch) store->beginBatchOperations();
    for (const auto& item : items) store->deleteItem(item);
    if (batch) store->endBatchOperations();
  });
}
