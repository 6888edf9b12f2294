/*
 * Builds the sidebar tree from the store, keeps track of the chosen row and turns menu actions and
 * drops into store changes. A choice runs through shouldSelectItem, which records category, tag
 * and sort type before it emits categoryDidChange. Rebuilding replaces the row objects, so the
 * choice is kept as a category and a tag name, and reselectChosenRow finds the matching row
 * afterwards. A flag marks selections the controller makes itself, so that they do not count as
 * new choices. Tag rows are rebuilt when the store's notification arrives.
 */
#include "mainwindow/sidebar/VTMSidebarController.h"

#include <QPointer>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/fields/VTMReadonlyAlert.h"
#include "mainwindow/sidebar/VTMItemDragType.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

constexpr const char* kModule = "VTMSidebarController";

VTMSidebarItemPtr makeItem(const QString& title, VTMCategory category, const char* icon = nullptr) {
  return std::make_shared<VTMSidebarItem>(title, category, icon ? QString::fromLatin1(icon) : QString());
}

// A stored sort choice read as a whole number, as a property-list value's integerValue reads it: numbers as
// they are, text by its leading digits (0 when there are none).
std::optional<std::int64_t> storedWholeNumber(const orv::Value& value) {
  // Null means no stored choice, which lets the caller fall back to the category's default. A
  // value that is neither number nor text gives 0 further down, and that counts as a choice.
  if (value.isNull()) return std::nullopt;
  if (value.isNumber()) return value.toInt();
  if (value.isString()) {
    const std::string& text = value.string();
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign is consumed at most, so "-3" gives -3, while "--3" stops at the second sign and
    // gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      number = number * 10 + (text[i] - '0');
      // Stopping at the first value beyond the 32-bit range keeps the next multiplication from
      // overflowing however long the text is. "99999999999" stops at 9999999999 and is then cut to
      // 2147483647; with a minus sign it ends as -2147483647.
      if (number > INT32_MAX) break;
    }
    number = std::min<long long>(number, INT32_MAX);
    return negative ? -number : number;
  }
  return 0;
}

}  // namespace

VTMSidebarController::VTMSidebarController(std::shared_ptr<VTStore> store, std::shared_ptr<const ShellContext> context,
                                           VTMSidebarView* view, QObject* parent)
    : QObject(parent), store_(std::move(store)), context_(std::move(context)), view_(view) {
  model_ = new VTMSidebarModel(this);
  // A view made here has no parent until the window places it; the destructor relies on that to
  // tell whether it still has to delete it.
  if (!view_) view_ = new VTMSidebarView();
  view_->setModel(model_);
  view_->setSidebarController(this);
  // The observer holds a guarded pointer, which turns null when the controller is destroyed, so a
  // late notification finds nothing to call.
  QPointer<VTMSidebarController> self(this);
  tagsObserver_ = context_->notifications().addObserver(
      kVTStoreDidUpdateTagsNotification, store_, [self](const orv::Notification& notification) {
        if (!self || !self->store_ || notification.object != self->store_) return;
        self->didUpdateTags();
      });
}

VTMSidebarController::~VTMSidebarController() {
  // The observer goes first, so no tag update starts a rebuild while the view is being detached.
  // The model is a child object and is deleted after this body, which is why the view has to let
  // go of it here.
  if (tagsObserver_) tagsObserver_->remove();
  if (view_) {
    view_->setSidebarController(nullptr);
    // The model goes with the controller; a view that outlives it shows nothing.
    view_->setModel(nullptr);
    // A view placed in a window belongs to its parent. If the window has already deleted it, the
    // guarded pointer is null and this block is skipped.
    if (!view_->parent()) delete view_.data();
  }
}

void VTMSidebarController::setCategoryTitleLabel(QLabel* label) { categoryTitleLabel_ = label; }
QLabel* VTMSidebarController::categoryTitleLabel() const { return categoryTitleLabel_; }
VTMSidebarView* VTMSidebarController::view() const { return view_; }

bool VTMSidebarController::inReadonlyModeAndShowAlert() {
  // A check set by the window replaces the default entirely, including the alert, so it has to
  // tell the user itself.
  if (readonlyCheck_) return readonlyCheck_();
  return VTMInReadonlyModeAndShowAlert(store_, view_ ? view_->window() : nullptr);
}

// ---- The tree

void VTMSidebarController::reloadSidebar() {
  auto allItems = makeItem(VTMLocalizedString("All Items"), VTMCategory::allItems, "sidebar-icon-all");
  auto favorites = makeItem(VTMLocalizedString("Favorites"), VTMCategory::favorites, "sidebar-icon-favorites");
  auto recents = makeItem(VTMLocalizedString("Recent Items"), VTMCategory::recentItems, "sidebar-icon-recents");
  // The group node must exist before reloadCategoryItems, which hangs its rows on libraryItem_;
  // the same holds for tagItem_ and reloadTags below.
  libraryItem_ = makeItem(VTMLocalizedString("Categories"), VTMCategory::group);
  reloadCategoryItems();
  tagItem_ = makeItem(VTMLocalizedString("Tags"), VTMCategory::group);
  reloadTags();
  sidebarItems_ = {allItems, favorites, recents, libraryItem_, tagItem_};
  model_->setSidebarItems(sidebarItems_);
  if (view_) {
    view_->installHeaderViews();
    view_->expandAll();
  }
  // The rows are new objects, so the earlier selection has to be found again by category or tag
  // name. This does not emit categoryDidChange, so a rebuild alone does not make the window reload
  // its list.
  reselectChosenRow();
}

void VTMSidebarController::clearSidebar() {
  // With the group nodes null, reloadCategoryItemsIfNecessary, reloadTags and didUpdateTags return
  // early, so a tag notification that arrives while the sidebar is empty brings no rows back. The
  // chosen category and tag are left as they are, and the next reloadSidebar can select them
  // again.
  libraryItem_ = nullptr;
  tagItem_ = nullptr;
  sidebarItems_.clear();
  model_->setSidebarItems({});
}

void VTMSidebarController::reloadCategoryItems() {
  std::vector<std::string> types = store_ ? store_->usedExtendedTypes() : std::vector<std::string>{};
  auto has = [&types](const std::string& type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  std::vector<VTMSidebarItemPtr> rows = {
      makeItem(VTMLocalizedString("Logins"), VTMCategory::logins, "sidebar-icon-login"),
      makeItem(VTMLocalizedString("Passwords"), VTMCategory::passwords, "sidebar-icon-password"),
      makeItem(VTMLocalizedString("Credit Cards"), VTMCategory::creditCards, "sidebar-icon-credit-card"),
      makeItem(VTMLocalizedString("Identifications"), VTMCategory::identifications, "sidebar-icon-passport"),
      makeItem(VTMLocalizedString("Secure Notes"), VTMCategory::secureNotes, "sidebar-icon-note"),
  };
  // Bank accounts, software licenses and servers get a row when the store reports their type as
  // used; the other rows are fixed. Archived is added after them so that it stays last.
  if (has(*VTBankAccountItem::type()))
    rows.push_back(makeItem(VTMLocalizedString("Bank Accounts"), VTMCategory::bankAccounts, "sidebar-icon-bank-accounts"));
  if (has(*VTSoftwareLicenseItem::type()))
    rows.push_back(makeItem(VTMLocalizedString("Software Licenses"), VTMCategory::softwareLicenses, "sidebar-icon-software-licenses"));
  if (has(*VTServerItem::type()))
    rows.push_back(makeItem(VTMLocalizedString("Servers"), VTMCategory::servers, "sidebar-icon-servers"));
  rows.push_back(makeItem(VTMLocalizedString("Archived"), VTMCategory::archived, "sidebar-icon-archived"));
  // The list is moved away here, after the last use of has, which refers to it. It is the baseline
  // the next reloadCategoryItemsIfNecessary compares with.
  previousExtendedTypes_ = std::move(types);
  model_->setSubitems(libraryItem_, std::move(rows));
}

bool VTMSidebarController::reloadCategoryItemsIfNecessary() {
  if (!libraryItem_) return false;
  const std::vector<std::string> types = store_ ? store_->usedExtendedTypes() : std::vector<std::string>{};
  // The comparison covers order as well as content, so the same types in another order also cause
  // a rebuild.
  if (types == previousExtendedTypes_) return false;
  reloadCategoryItems();
  // The group is opened again after its rows were replaced, and the selection restored, since the
  // old row objects are gone.
  if (view_) view_->expand(model_->indexForItem(libraryItem_.get()));
  reselectChosenRow();
  return true;
}

void VTMSidebarController::reloadTags() {
  if (!tagItem_) return;
  std::vector<VTMSidebarItemPtr> rows;
  if (store_)
    for (const auto& tag : store_->allTags()) rows.push_back(makeItem(QString::fromStdString(tag), VTMCategory::tag));
  // Read before the rows are replaced, because the answer comes from the view's present state. A
  // group the user folded is not opened again by a tag update.
  const bool expanded = tagsExpanded();
  model_->setSubitems(tagItem_, std::move(rows));
  if (view_ && expanded) view_->expand(model_->indexForItem(tagItem_.get()));
}

void VTMSidebarController::didUpdateTags() {
  // The notification can arrive before the first reloadSidebar or after clearSidebar, when there
  // is no group to fill.
  if (!tagItem_) return;
  reloadTags();
  reselectChosenRow();
}

VTMSidebarItemPtr VTMSidebarController::itemForCategory(VTMCategory category) const {
  // A top-level node is tested before its children, so the outline order decides between several
  // matches: asking for the tag category gives the first tag, and asking for the group category
  // gives the "Categories" header.
  for (const auto& top : sidebarItems_) {
    if (top->category() == category) return top;
    for (const auto& child : top->subitems())
      if (child->category() == category) return child;
  }
  return nullptr;
}

QString VTMSidebarController::titleForCategory(VTMCategory category) const {
  auto item = itemForCategory(category);
  return item ? item->title() : QString();
}

void VTMSidebarController::showTitle(const QString& title) {
  if (categoryTitleLabel_) categoryTitleLabel_->setText(title);
}

// Selects the row of the chosen category (or tag) again after a rebuild, without choosing it anew; clears
// the selection when the row is gone.
void VTMSidebarController::reselectChosenRow() {
  if (!view_ || !view_->selectionModel()) return;
  VTMSidebarItemPtr row;
  if (category_ == VTMCategory::tag && selectedTag_ && tagItem_) {
    // Tags share one category, so the title tells them apart. A tag that was deleted matches no
    // row, and the selection is cleared below.
    for (const auto& tag : tagItem_->subitems())
      if (tag->title().toStdString() == *selectedTag_) row = tag;
  } else if (category_ != VTMCategory::tag) {
    row = itemForCategory(category_);
    // The category starts out as group, and looking that up finds a header. Dropping it here
    // leaves nothing selected until a real row is chosen.
    if (row && row->isGroup()) row = nullptr;
  }
  // The flag has to surround the selection calls, since the view reads it through isSelectingRow
  // while they run. Without it, restoring a row could be taken for a new choice.
  selectingRow_ = true;
  if (row)
    view_->selectionModel()->setCurrentIndex(model_->indexForItem(row.get()), QItemSelectionModel::ClearAndSelect);
  else
    view_->selectionModel()->clearSelection();
  selectingRow_ = false;
}

// ---- The chosen row

void VTMSidebarController::changeCategory(VTMCategory category) {
  // Set before the lookup, so the category holds even when it has no row, as with Servers while
  // the store uses no server items. In that case the label is emptied and no signal is sent.
  category_ = category;
  auto item = itemForCategory(category);
  showTitle(item ? item->title() : QString());
  // The choice is made and announced here, before the row is highlighted. Selecting the row
  // afterwards runs under the flag, so the same choice is not announced twice.
  if (!item || !shouldSelectItem(item)) return;
  if (view_ && view_->selectionModel()) {
    selectingRow_ = true;
    view_->selectionModel()->setCurrentIndex(model_->indexForItem(item.get()), QItemSelectionModel::ClearAndSelect);
    selectingRow_ = false;
  }
}

void VTMSidebarController::showCategoryWithMenuItem(QAction* action) {
  if (action) changeCategory(static_cast<VTMCategory>(action->data().toInt()));
}

bool VTMSidebarController::shouldSelectItem(const VTMSidebarItemPtr& item) {
  // Returns before any state changes, so clicking a header leaves the earlier choice in force.
  if (!item || item->category() == VTMCategory::group) return false;
  category_ = item->category();
  if (item->isTag())
    selectedTag_ = item->title().toStdString();
  else
    selectedTag_.reset();
  showTitle(item->title());
  // Worked out after category_ is set and before the signal, so a slot that reads the accessors
  // sees the same values as the arguments it receives. Choosing the same row again emits again, as
  // nothing compares it with the earlier choice.
  effectiveSortType_ = sortTypeForCategory(category_);
  Q_EMIT categoryDidChange(category_, selectedTag_ ? QString::fromStdString(*selectedTag_) : QString(),
                         effectiveSortType_);
  return true;
}

// ---- The "Tags" group

bool VTMSidebarController::tagsExpanded() const {
  if (!view_ || !tagItem_) return false;
  // The index is looked up at each call because it is tied to the rows of the model, which
  // rebuilds replace.
  const QModelIndex index = model_->indexForItem(tagItem_.get());
  return index.isValid() && view_->isExpanded(index);
}

void VTMSidebarController::showButtonClicked() {
  if (!view_ || !tagItem_) return;
  const QModelIndex index = model_->indexForItem(tagItem_.get());
  if (!index.isValid()) return;
  if (view_->isExpanded(index))
    view_->collapse(index);
  else
    view_->expand(index);
}

// ---- Context menu

QMenu* VTMSidebarController::menuForItem(const VTMSidebarItemPtr& item, QWidget* parent) {
  if (!item) return nullptr;
  if (item->isTag()) {
    auto* menu = new QMenu(item->title(), parent);
    menu->setObjectName(QStringLiteral("tagMenu"));
    QAction* remove = menu->addAction(tr("Delete"));
    remove->setObjectName(QStringLiteral("deleteTagCategory"));
    QAction* rename = menu->addAction(tr("Rename"));
    rename->setObjectName(QStringLiteral("renameTagCategory"));
    // The tag is the menu's title.
    QPointer<VTMSidebarController> self(this);
    // The title is read when the action fires, so the menu's title must stay the bare tag name;
    // decorating it would send a different name to the store.
    connect(remove, &QAction::triggered, this, [self, menu] {
      if (self) self->deleteTagCategory(menu->title().toStdString());
    });
    connect(rename, &QAction::triggered, this, [self, menu] {
      if (self) self->renameTagCategory(menu->title().toStdString());
    });
    return menu;
  }
  if (item->category() == VTMCategory::recentItems) {
    auto* menu = new QMenu(item->title(), parent);
    menu->setObjectName(QStringLiteral("recentItemsMenu"));
    QAction* clear = menu->addAction(tr("Clear History"));
    clear->setObjectName(QStringLiteral("clearHistory"));
    connect(clear, &QAction::triggered, this, &VTMSidebarController::clearHistory);
    return menu;
  }
  return nullptr;
}

void VTMSidebarController::deleteTagCategory(const std::string& tag) {
  if (inReadonlyModeAndShowAlert()) return;
  QNAAlert alert;
  alert.messageText = tr("Delete Tag");
  alert.informativeText =
      tr("Are you sure to delete tag %1? The tag will be removed from items and items won't be deleted.")
          .arg(QString::fromStdString(tag));
  alert.buttonTitles = {tr("Delete"), tr("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  alert.style = QNAAlert::Style::Warning;
  // The answer may come after the vault was closed. A weak pointer keeps the open alert from
  // holding the store alive, and a store that is gone simply means nothing is deleted.
  std::weak_ptr<VTStore> weakStore = store_;
  QNAPresenters::alerts().presentAlert(view_ ? view_->window() : nullptr, alert, [weakStore, tag](int button) {
    // The number is a position in buttonTitles, where "Delete" is 0. Reordering the titles without
    // changing this test would make another button delete the tag.
    if (button != 0) return;
    if (auto store = weakStore.lock()) {
      QN_log(kModule, "Deleting a tag");
      store->deleteTag(tag);
    }
  });
}

void VTMSidebarController::renameTagCategory(const std::string& tag) {
  if (inReadonlyModeAndShowAlert()) return;
  const QString oldTag = QString::fromStdString(tag);
  std::weak_ptr<VTStore> weakStore = store_;
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Rename Tag"), oldTag,
      [oldTag](QLineEdit* field) {
        field->setText(oldTag);
        field->setPlaceholderText(tr("New Tag"));
        field->setAccessibleName(tr("New Tag"));
      },
      tr("Rename"),
      [weakStore, tag, self = QPointer<VTMSidebarController>(this)](ZNMSheetModal& modal) {
        const QString text = modal.textField() ? modal.textField()->text() : QString();
        // An empty name is turned down before the store or the selection is touched.
        if (text.isEmpty()) return false;
        auto store = weakStore.lock();
        if (!store) return true;
        // The list of the renamed tag follows it to its new name.
        const bool shown = self && self->category_ == VTMCategory::tag && self->selectedTag_ == tag;
        // Must come before renameTag: the store's tag notification rebuilds the rows and looks for
        // selectedTag_, and with the old name it would find none and clear the selection.
        if (shown) self->selectedTag_ = text.toStdString();
        store->renameTag(tag, text.toStdString());
        // The guarded pointer is tested again because the controller may have gone away during the
        // store call.
        if (shown && self) {
          self->showTitle(text);
          // While the rows still carry the old name this finds no match and clears the selection;
          // the rebuild after the tag notification then selects the renamed row.
          self->reselectChosenRow();
          Q_EMIT self->categoryDidChange(self->category_, text, self->effectiveSortType_);
        }
        return true;
      });
  sheet->addButtonWithTitle(tr("Cancel"), nullptr, true);
  QNAPresenters::sheets().presentSheet(view_ ? view_->window() : nullptr, sheet);
}

void VTMSidebarController::clearHistory() {
  if (auto manager = context_->recentlyUsed()) manager->clearAllHistory();
}

// ---- Drops

Qt::DropAction VTMSidebarController::validateDrop(const VTMSidebarItemPtr& item, bool onItem) const {
  // A drop between rows is ignored, as the rows have no order the user can change. The store is
  // tested for null before it is asked whether it is read-only.
  if (!item || !onItem || !store_ || store_->readonly()) return Qt::IgnoreAction;
  switch (item->category()) {
    case VTMCategory::favorites:
    case VTMCategory::archived: return Qt::MoveAction;
    case VTMCategory::tag: return Qt::CopyAction;
    default: return Qt::IgnoreAction;
  }
}

bool VTMSidebarController::acceptDrop(const VTMSidebarItemPtr& item, const QMimeData* data) {
  // Checked again at the drop itself, because the store may have become read-only since the drag
  // was last validated. It also ensures that item and store_ are not null for the lines below.
  if (validateDrop(item, true) == Qt::IgnoreAction) return false;
  const std::vector<std::string> uuids = VTMItemDragUUIDs(data);
  const VTMCategory category = item->category();
  const std::string tag = item->title().toStdString();
  // Paired with endBatchOperations after the loop. The skips inside use continue, so they still
  // reach it; an early return added here would leave the batch open.
  store_->beginBatchOperations();
  for (const auto& uuid : uuids) {
    auto record = store_->itemWithUUID(uuid);
    if (!record) continue;  // deleted while it was dragged
    if (category == VTMCategory::favorites) {
      store_->markItemFavorited(record);
    } else if (category == VTMCategory::archived) {
      store_->archiveItem(record);
    } else {
      const auto& tags = record->tags();
      // An item that already carries the tag is left alone, so dropping it twice does not cause a
      // second update.
      if (tags && std::find(tags->begin(), tags->end(), tag) != tags->end()) continue;
      // The tag is captured by value because the store may run the change after this function has
      // returned.
      store_->updateItem(record, [tag](VTItem& stored) { stored.addTag(tag); });
    }
  }
  store_->endBatchOperations();
  // True even if no UUID matched an item: the answer says the drop was allowed, not that something
  // changed.
  return true;
}

// ---- Sorting

VTMSortType VTMSidebarController::defaultSortTypeForCategory(VTMCategory category) {
  switch (category) {
    case VTMCategory::identifications: return VTMSortType::identificationType;
    case VTMCategory::recentItems: return VTMSortType::listOrder;
    case VTMCategory::passwords: return VTMSortType::updatedAt;
    default: return VTMSortType::title;
  }
}

VTMSortType VTMSidebarController::correctSortType(VTMSortType sort, VTMCategory category) {
  // Falls back to the title sort rather than the category's default. A stored firstDomain for
  // Passwords therefore gives title, not the updatedAt that Passwords has when nothing is stored.
  if (sort == VTMSortType::firstDomain && category != VTMCategory::logins) return VTMSortType::title;
  if (sort == VTMSortType::identificationType && category != VTMCategory::identifications) return VTMSortType::title;
  return sort;
}

VTMSortType VTMSidebarController::sortTypeForCategory(VTMCategory category, const ShellContext* context) {
  // Returns before the defaults are read, so a stored choice cannot change the order of the recent
  // items.
  if (category == VTMCategory::recentItems) return VTMSortType::listOrder;
  std::optional<VTMSortType> stored;
  if (auto defaults = context ? context->defaults() : nullptr) {
    // The map is keyed by the category's number as decimal text, so the choice for tags is looked
    // up under "9" and shared by the tag rows.
    const orv::Value map = defaults->sortOptionMap();
    if (map.isMap())
      if (const orv::Value* entry = map.map().find(std::to_string(static_cast<std::int32_t>(category))))
        if (auto number = storedWholeNumber(*entry)) stored = VTMSortTypeFromStored(*number);
  }
  // The correction is applied to stored and default values alike, so a choice saved for a category
  // it does not fit is not passed on to the list.
  return correctSortType(stored.value_or(defaultSortTypeForCategory(category)), category);
}

bool VTMSidebarController::isSortChoiceVisible(VTMSortType sortType, VTMCategory category) {
  // These two pairings mirror correctSortType. If they drift apart, the menu would offer a sort
  // that is then replaced by title, or hide one that is in force.
  if (sortType == VTMSortType::firstDomain) return category == VTMCategory::logins;
  if (sortType == VTMSortType::identificationType) return category == VTMCategory::identifications;
  return true;
}
