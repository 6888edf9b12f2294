#include "mainwindow/list/VTMItemListController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMItemListOrder.h"
#include "mainwindow/list/VTMItemListSearch.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

// The library is static: its resources are registered on first use.
static void initListResources() {
  static const bool loaded = [] {
    Q_INIT_RESOURCE(list);
    return true;
  }();
  (void)loaded;
}

namespace {

// The placeholder's pictures: the empty list's, a search's without a result, and Favorites'.
constexpr const char* kNoDataImage = "icon-placeholder";
// How long Favorites shows before the order of All Items is made ahead.
constexpr int kAllItemsAheadDelayMs = 300;
constexpr const char* kNoDataSearchImage = "icon-placeholder-search";
constexpr const char* kNoDataFavoriteImage = "icon-placeholder-favorite";

// The placeholder's picture, drawn from its SVG (the icon keeps what it drew at the size).
QPixmap noDataImage(const QString& name) { return QNACachedIcon(QStringLiteral(":/list/") + name).pixmap(QSize(96, 96)); }

QString countText(const char* format, std::size_t count) {
  QString text = VTMItemListController::tr(format);
  text.replace(QStringLiteral("%ld"), QString::number(count));
  return text;
}

}  // namespace

// ---- VTMItemListController ----

struct VTMItemListController::Views {
  QPointer<QWidget> pane;
  VTMMainItemTableView* tableView = nullptr;
  QLabel* categoryTitleLabel = nullptr;
  QLabel* categorySubtitleLabel = nullptr;
  QToolButton* sortButton = nullptr;
  QNALineView* listLineView = nullptr;
  QWidget* noDataView = nullptr;
  QLabel* noDataLabel = nullptr;
  QLabel* noDataIconView = nullptr;
  QPushButton* noDataSearchButton = nullptr;
  QString noDataImageName;
  QHash<QString, QPixmap> noDataPixmaps;
  double lineTarget = 0;
};

// The All Items order made ahead while Favorites shows (prepareAllItemsAhead).
struct VTMItemListController::OrderAhead {
  std::uint64_t generation = 0;
  VTMSortType sortType = VTMSortType::title;
  bool descending = false;
  bool allFields = false;
  // Stops the worker making the order.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Once made: the records (VTItem::changesOfAllRecords before they were read), their order and sort keys,
  // and the workers laying out its search texts.
  std::uint64_t checkedAt = 0;
  std::vector<ItemPtr> items;
  std::unique_ptr<VTMItemListOrder> order;
  std::unique_ptr<VTMItemListSortKeys> keys;
  std::shared_ptr<std::atomic<bool>> textsCancelled;
  std::shared_ptr<std::atomic<int>> textsRunning;

  void cancel() const {
    cancelled->store(true);
    if (textsCancelled) textsCancelled->store(true);
  }
};

VTMItemListController::VTMItemListController(std::shared_ptr<VTStore> store, std::shared_ptr<VTMPaneServices> services,
                                             QObject* parent, std::shared_ptr<VTRecentlyUsedManager> recentlyUsedManager)
    : QObject(parent),
      store_(std::move(store)),
      recentlyUsedManager_(recentlyUsedManager ? std::move(recentlyUsedManager)
                                               : services->context->recentlyUsed()),
      paneServices_(services ? std::move(services) : std::make_shared<VTMPaneServices>()),
      model_(new VTMItemListModel(paneServices_, this)),
      views_(std::make_unique<Views>()),
      sortKeys_(std::make_unique<VTMItemListSortKeys>()) {
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  (void)VTMItemListPool();  // made here, on the main thread
  initListResources();
  buildViews();
  buildSortMenu();

  searchMenu_ = new QMenu(tr("Search Options"));
  searchMenu_->setObjectName(QStringLiteral("searchMenu"));
  searchAllFieldsMenuItem_ = searchMenu_->addAction(tr("Search in All Fields"));
  searchAllFieldsMenuItem_->setObjectName(QStringLiteral("searchAllFieldsMenuItem"));
  searchAllFieldsMenuItem_->setCheckable(true);
  connect(searchAllFieldsMenuItem_, &QAction::triggered, this, [this] {
    searchAllFieldsMenuItem_->setChecked(searchAllFields_);
    searchAllField();
  });

  auto& center = paneServices_->context->notifications();
  const auto alive = lifetime_.weak();
  observations_.push_back(
      center.addObserver(kVTStoreDidUpdateListNotification, {}, [this, alive](const orv::Notification&) {
        if (alive) didUpdateList();
      }));
  // Rows are changed in place only by the records of the list's own store: another store's record (a backup
  // window's, another device's before the merge) must never become a row of this list.
  observations_.push_back(center.addObserver(kVTStoreDidUpdateItemsNotification, store_,
                                             [this, alive](const orv::Notification& notification) {
                                               if (alive) itemsDidUpdate(notification);
                                             }));
  QPointer<VTMItemListController> self(this);
  observations_.push_back(
      center.addObserver(kVTRecentlyUsedManagerDidUpdateNotification, {}, [self, alive](const orv::Notification&) {
        if (QThread::currentThread() == qApp->thread()) {
          if (alive && self) self->recentlyUsedManagerDidUpdate();
          return;
        }
        QMetaObject::invokeMethod(
            qApp,
            [self] {
              if (self) self->recentlyUsedManagerDidUpdate();
            },
            Qt::QueuedConnection);
      }));
}

VTMItemListController::~VTMItemListController() {
  if (preparationCancelled_) preparationCancelled_->store(true);
  dropAllItemsAhead();
  observations_.clear();
  lifetime_.end();
  delete sortMenu_;
  delete searchMenu_;
  if (views_->pane && !views_->pane->parent()) delete views_->pane.data();
}

void VTMItemListController::buildViews() {
  auto& v = *views_;
  auto* pane = new QWidget;
  pane->setObjectName(QStringLiteral("listPane"));
  v.pane = pane;
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(pane);
  header->setObjectName(QStringLiteral("listHeaderView"));
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(16, 10, 8, 8);
  auto* labels = new QVBoxLayout;
  labels->setSpacing(1);
  v.categoryTitleLabel = new QLabel(header);
  v.categoryTitleLabel->setObjectName(QStringLiteral("categoryTitleLabel"));
  QFont titleFont = v.categoryTitleLabel->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  v.categoryTitleLabel->setFont(titleFont);
  v.categoryTitleLabel->setAccessibleName(tr("Category"));
  v.categorySubtitleLabel = new QLabel(header);
  v.categorySubtitleLabel->setObjectName(QStringLiteral("categorySubtitleLabel"));
  v.categorySubtitleLabel->setAccessibleName(tr("Sort Order"));
  v.categorySubtitleLabel->setForegroundRole(QPalette::PlaceholderText);
  labels->addWidget(v.categoryTitleLabel);
  labels->addWidget(v.categorySubtitleLabel);
  headerLayout->addLayout(labels, 1);
  v.sortButton = new QToolButton(header);
  v.sortButton->setObjectName(QStringLiteral("sortButton"));
  v.sortButton->setAccessibleName(tr("Sort"));
  v.sortButton->setToolTip(tr("Sort"));
  v.sortButton->setIcon(
      QIcon::fromTheme(QStringLiteral("view-sort-ascending"), QIcon(QStringLiteral(":/list/icon-sort"))));
  v.sortButton->setAutoRaise(true);
  v.sortButton->setPopupMode(QToolButton::InstantPopup);
  headerLayout->addWidget(v.sortButton, 0, Qt::AlignVCenter);
  layout->addWidget(header);

  v.listLineView = new QNALineView(pane);
  v.listLineView->setObjectName(QStringLiteral("listLineView"));
  v.listLineView->setFixedHeight(1);
  auto* lineEffect = new QGraphicsOpacityEffect(v.listLineView);
  lineEffect->setOpacity(0);
  v.listLineView->setGraphicsEffect(lineEffect);
  layout->addWidget(v.listLineView);

  auto* body = new QWidget(pane);
  auto* stack = new QStackedLayout(body);
  stack->setStackingMode(QStackedLayout::StackAll);
  v.tableView = new VTMMainItemTableView(body);
  v.tableView->setModel(model_);
  v.tableView->setItemDelegate(new VTItemCell(paneServices_, v.tableView));

  v.noDataView = new QWidget(body);
  v.noDataView->setObjectName(QStringLiteral("noDataView"));
  v.noDataView->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* noDataLayout = new QVBoxLayout(v.noDataView);
  noDataLayout->addStretch(2);
  v.noDataIconView = new QLabel(v.noDataView);
  v.noDataIconView->setObjectName(QStringLiteral("noDataIconView"));
  v.noDataIconView->setAlignment(Qt::AlignCenter);
  v.noDataLabel = new QLabel(v.noDataView);
  v.noDataLabel->setObjectName(QStringLiteral("noDataLabel"));
  v.noDataLabel->setAlignment(Qt::AlignCenter);
  v.noDataLabel->setWordWrap(true);
  v.noDataLabel->setForegroundRole(QPalette::PlaceholderText);
  v.noDataSearchButton = new QPushButton(v.noDataView);
  v.noDataSearchButton->setObjectName(QStringLiteral("noDataSearchButton"));
  v.noDataSearchButton->setAccessibleName(tr("Search in All Categories"));
  noDataLayout->addWidget(v.noDataIconView);
  noDataLayout->addWidget(v.noDataLabel);
  noDataLayout->addWidget(v.noDataSearchButton, 0, Qt::AlignHCenter);
  noDataLayout->addStretch(3);
  noDataLayout->setContentsMargins(24, 0, 24, 0);
  noDataLayout->setSpacing(12);
  stack->addWidget(v.noDataView);
  stack->addWidget(v.tableView);
  v.noDataView->hide();
  layout->addWidget(body, 1);

  connect(v.noDataSearchButton, &QPushButton::clicked, this, [this] { noDataSearchButtonClicked(); });
  connect(v.tableView, &VTMMainItemTableView::didScroll, this, [this] { tableViewDidScroll(); });
  connect(v.tableView, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (model_->itemAtRow(index.row())) Q_EMIT rowDoubleClicked(index.row());
  });
  connect(v.tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { onViewSelectionChanged(); });
  configureNoDataView();
  applyFooterAndPlaceholder(0);
}

void VTMItemListController::buildSortMenu() {
  sortMenu_ = new QMenu(tr("Sort"));
  sortMenu_->setObjectName(QStringLiteral("sortMenu"));
  struct Entry {
    const char* title;
    VTMSortType type;
  };
  static const Entry entries[] = {
      {QT_TR_NOOP("Sort by Title"), VTMSortType::title},
      {QT_TR_NOOP("Sort by Website"), VTMSortType::firstDomain},
      {QT_TR_NOOP("Sort by Last Modified Date"), VTMSortType::updatedAt},
      {QT_TR_NOOP("Sort by Creation Date"), VTMSortType::createdAt},
      {QT_TR_NOOP("Sort by Type"), VTMSortType::identificationType},
      {QT_TR_NOOP("Sort by List Order"), VTMSortType::listOrder},
  };
  for (const auto& entry : entries) {
    QAction* action = sortMenu_->addAction(tr(entry.title));
    action->setCheckable(true);
    action->setData(static_cast<int>(entry.type));
    action->setObjectName(QStringLiteral("sortType%1").arg(static_cast<int>(entry.type)));
    const VTMSortType type = entry.type;
    connect(action, &QAction::triggered, this, [this, type] { sortChanged(type); });
  }
  views_->sortButton->setMenu(sortMenu_);
}

// ---- Views ----

QWidget* VTMItemListController::listPane() const { return views_->pane; }
VTMMainItemTableView* VTMItemListController::tableView() const { return views_->tableView; }
QLabel* VTMItemListController::categoryTitleLabel() const { return views_->categoryTitleLabel; }
QLabel* VTMItemListController::categorySubtitleLabel() const { return views_->categorySubtitleLabel; }
QToolButton* VTMItemListController::sortButton() const { return views_->sortButton; }
QNALineView* VTMItemListController::listLineView() const { return views_->listLineView; }
QWidget* VTMItemListController::noDataView() const { return views_->noDataView; }
QLabel* VTMItemListController::noDataLabel() const { return views_->noDataLabel; }
QLabel* VTMItemListController::noDataIconView() const { return views_->noDataIconView; }
QPushButton* VTMItemListController::noDataSearchButton() const { return views_->noDataSearchButton; }
const QString& VTMItemListController::noDataImageName() const { return views_->noDataImageName; }

const std::vector<VTMItemListRow>& VTMItemListController::tableItems() const { return model_->rows(); }
QString VTMItemListController::footerText() const { return model_->footerText_; }
bool VTMItemListController::footerLabelHidden() const { return model_->footerLabelHidden_; }

// ---- Rows ----

void VTMItemListController::reloadData() {
  if (!store_ || store_->state() != VTStoreStateUnlocked) return;
  // All Items after Favorites: the order made meanwhile, when nothing it was made from changed.
  if (category_ == VTMCategory::allItems && takeAllItemsAhead()) {
    reapplySearch();
    return;
  }
  dropAllItemsAhead();
  std::vector<ItemPtr> items;
  switch (category_) {
    case VTMCategory::favorites: items = store_->favoritedItems(); break;
    case VTMCategory::logins: items = store_->loginItems(); break;
    case VTMCategory::creditCards: items = store_->bankCards(); break;
    case VTMCategory::identifications: items = store_->identifications(); break;
    case VTMCategory::secureNotes: items = store_->secureNotes(); break;
    case VTMCategory::passwords: items = store_->passwords(); break;
    case VTMCategory::archived: items = store_->archivedItems(); break;
    case VTMCategory::allItems: items = store_->allItems(); break;
    case VTMCategory::tag: {
      for (auto& item : store_->allItems())
        if (categoryHolds(*item)) items.push_back(item);
      break;
    }
    case VTMCategory::softwareLicenses: items = store_->softwareLicenses(); break;
    case VTMCategory::bankAccounts: items = store_->bankAccounts(); break;
    case VTMCategory::servers: items = store_->servers(); break;
    case VTMCategory::recentItems:
      items = store_->itemsWithUUIDs(recentlyUsedManager_->recentItemUUIDs().value_or(std::vector<std::string>()));
      break;
    default: break;
  }
  allItems_ = std::move(items);
  invalidateOrder();
  reapplySearch();
}

void VTMItemListController::dropRecords() {
  if (preparationCancelled_) preparationCancelled_->store(true);
  dropAllItemsAhead();
  searchDeferred_ = false;
  allItems_.clear();
  invalidateOrder();
  lastNotifiedItem_.reset();
  ignoreSelectionChange_ = true;
  model_->setRows(std::make_shared<std::vector<VTMItemListRow>>(), effectiveSortType_);
  ignoreSelectionChange_ = false;
  applyFooterAndPlaceholder(0);
}

void VTMItemListController::setSearchText(const QString& text) {
  searchText_ = text;
  reapplySearch();
}

// The items of the category in list order: sorted, reversed when descending, and grouped in their
// sections; the rows of an empty search text. With the rows of the last search texts.
void VTMItemListController::invalidateOrder() {
  orderGeneration_ = ++generations_;
  ordered_.reset();
  rowsShowOrder_ = false;
  sortKeys_->clear();
}

void VTMItemListController::prepareSearchTextsInBackground() {
  // The items' search texts are made on worker threads (records guard their own fields), so neither the
  // first keystroke after an unlock or a category change nor one typed meanwhile waits for all of them;
  // each worker then lays its share's texts side by side for the keystrokes that follow.
  if (preparationCancelled_) preparationCancelled_->store(true);
  std::tie(preparationCancelled_, preparationsRunning_) =
      startSearchTextWorkers(*ordered_, orderGeneration_, searchAllFields_);  // the order goes when the mode changes
}

std::pair<std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<int>>>
VTMItemListController::startSearchTextWorkers(VTMItemListOrder& order, std::uint64_t generation, bool allFields) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // A few workers, each over its own share of the rows from its share's end back: a keystroke that comes
  // meanwhile matches each share from its start on and makes the texts it meets itself, so the two meet
  // halfway instead of making the same texts twice. The last share's texts to reach the main thread hand a
  // text typed meanwhile its rows.
  const auto& entries = order.entries;
  const std::size_t workers = static_cast<std::size_t>(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
  const std::size_t share = std::max<std::size_t>(1, (entries.size() + workers - 1) / workers);
  const int shares = static_cast<int>((entries.size() + share - 1) / share);
  order.searchTextRun = share;
  order.searchTextRuns.assign(static_cast<std::size_t>(shares), nullptr);
  auto running = std::make_shared<std::atomic<int>>(shares);
  QPointer<VTMItemListController> self(this);
  for (std::size_t begin = 0; begin < entries.size(); begin += share) {
    std::vector<ItemPtr> items;
    items.reserve(std::min(share, entries.size() - begin));
    for (std::size_t i = begin; i < std::min(entries.size(), begin + share); ++i) items.push_back(entries[i].item);
    VTMItemListPool()->start([items = std::move(items), begin, cancelled, running, self, generation, allFields] {
      const std::uint64_t checkedAt = VTItem::changesOfAllRecords();
      std::vector<VTItem::SearchTextsSnapshot> texts(items.size());
      for (std::size_t i = items.size(); i-- > 0;) {
        if (cancelled->load(std::memory_order_relaxed)) break;
        texts[i] = items[i]->searchTextsSnapshot();
      }
      std::shared_ptr<VTMItemListSearchTexts> run;
      if (!cancelled->load(std::memory_order_relaxed))
        run = VTMItemListSearchTexts::make(begin, texts, checkedAt, allFields);
      texts.clear();
      if (cancelled->load(std::memory_order_relaxed)) {
        running->fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
      // A share is under way until its texts are in the order, on the main thread: a key typed after the
      // worker ended but before its texts arrived waits for them rather than making them all again.
      QMetaObject::invokeMethod(
          qApp,
          [self, cancelled, running, run = std::move(run), generation] {
            const bool last = running->fetch_sub(1, std::memory_order_acq_rel) == 1;
            if (!self || cancelled->load(std::memory_order_relaxed)) return;
            // The texts go to the order they were read for: the list's, or the one made ahead.
            const bool ahead = self->ahead_ && self->ahead_->order && self->ahead_->generation == generation;
            VTMItemListOrder* target = ahead ? self->ahead_->order.get()
                                       : self->ordered_ && self->orderGeneration_ == generation ? self->ordered_.get()
                                                                                                : nullptr;
            if (target && run) {
              auto& runs = target->searchTextRuns;
              const std::size_t at = run->firstEntry / target->searchTextRun;
              if (at < runs.size()) runs[at] = run;
            }
            if (last && !ahead) self->searchTextsDidPrepare();
          },
          Qt::QueuedConnection);
    });
  }
  return {std::move(cancelled), std::move(running)};
}

// ---- The All Items order made ahead ----

void VTMItemListController::prepareAllItemsAhead() {
  dropAllItemsAhead();
  auto ahead = std::make_unique<OrderAhead>();
  ahead->generation = ++generations_;
  // All Items is sorted by its own stored choice; a different one when the search comes makes the order
  // afresh.
  ahead->sortType = VTMSidebarController::sortTypeForCategory(VTMCategory::allItems, paneServices_->context.get());
  ahead->descending = descending_;
  ahead->allFields = searchAllFields_;
  ahead->cancelled = std::make_shared<std::atomic<bool>>(false);
  struct Made {
    std::uint64_t checkedAt = 0;
    std::vector<ItemPtr> items;
    std::unique_ptr<VTMItemListOrder> order;
    std::unique_ptr<VTMItemListSortKeys> keys = std::make_unique<VTMItemListSortKeys>();
  };
  QPointer<VTMItemListController> self(this);
  const auto make = [store = store_, cancelled = ahead->cancelled, self, generation = ahead->generation,
                     sortType = ahead->sortType, descending = ahead->descending] {
    if (cancelled->load(std::memory_order_relaxed)) return;
    auto made = std::make_shared<Made>();
    made->checkedAt = VTItem::changesOfAllRecords();
    made->items = store->allItems();
    if (cancelled->load(std::memory_order_relaxed)) return;
    made->order = VTMItemListOrder::make(made->items, sortType, VTMCategory::allItems, descending, *made->keys);
    if (cancelled->load(std::memory_order_relaxed)) return;
    QMetaObject::invokeMethod(
        qApp,
        [self, cancelled, generation, made] {
          if (!self || cancelled->load(std::memory_order_relaxed)) return;
          auto& current = self->ahead_;
          if (!current || current->generation != generation) return;
          current->checkedAt = made->checkedAt;
          current->items = std::move(made->items);
          current->keys = std::move(made->keys);
          current->order = std::move(made->order);
          std::tie(current->textsCancelled, current->textsRunning) =
              self->startSearchTextWorkers(*current->order, generation, current->allFields);
        },
        Qt::QueuedConnection);
  };
  // A moment after Favorites is shown: a category chosen at once (or a search typed at once) finds the
  // pool free for its own order instead of sharing it with this one. Meanwhile the main thread readies what
  // the first search draws with.
  QTimer::singleShot(kAllItemsAheadDelayMs, this, [this, cancelled = ahead->cancelled, make] {
    if (cancelled->load(std::memory_order_relaxed)) return;
    VTMItemListPool()->start(make);
    warmUpFirstSearch();
  });
  ahead_ = std::move(ahead);
}

namespace {
// One font's glyphs per turn of the event loop, so that a key typed meanwhile waits for one font at most.
void warmUpGlyphsInTurns(const QPointer<QObject>& context, const std::shared_ptr<std::vector<QFont>>& fonts) {
  if (!context || fonts->empty()) return;
  VTItemCell::warmUpGlyphs(fonts->back());
  fonts->pop_back();
  if (!fonts->empty()) QTimer::singleShot(0, context, [context, fonts] { warmUpGlyphsInTurns(context, fonts); });
}
}  // namespace

void VTMItemListController::warmUpFirstSearch() {
  // Qt's glyph caches and ICU's break iterator outlive the lock and the window: once per process is enough.
  ORV_ASSERT_ON_QUEUE(orv::DispatchQueue::main());
  static bool warmed = false;
  if (warmed) return;
  warmed = true;
  VTMItemListSearchWarmUp();
  warmUpGlyphsInTurns(this, std::make_shared<std::vector<QFont>>(VTItemCell::glyphWarmUpFonts(
                                views_->tableView->window(), views_->tableView->font())));
}

void VTMItemListController::dropAllItemsAhead() {
  if (!ahead_) return;
  ahead_->cancel();
  ahead_.reset();
}

bool VTMItemListController::allItemsAheadReady() const {
  return ahead_ && ahead_->order && ahead_->textsRunning && ahead_->textsRunning->load(std::memory_order_acquire) == 0;
}

bool VTMItemListController::takeAllItemsAhead() {
  const std::unique_ptr<OrderAhead> ahead = std::move(ahead_);
  if (!ahead) return false;
  if (!ahead->order || ahead->sortType != effectiveSortType_ || ahead->descending != descending_ ||
      ahead->allFields != searchAllFields_ || VTItem::changesOfAllRecords() != ahead->checkedAt) {
    ahead->cancel();
    return false;
  }
  // The list's order gives way to it, its texts' workers with it.
  if (preparationCancelled_) preparationCancelled_->store(true);
  invalidateOrder();
  allItems_ = std::move(ahead->items);
  ordered_ = std::move(ahead->order);
  sortKeys_ = std::move(ahead->keys);
  orderGeneration_ = ahead->generation;
  preparationCancelled_ = ahead->textsCancelled;
  preparationsRunning_ = ahead->textsRunning;
  return true;
}

bool VTMItemListController::preparingSearchTexts() const {
  return preparationsRunning_ && preparationsRunning_->load(std::memory_order_acquire) > 0;
}

void VTMItemListController::searchTextsDidPrepare() {
  if (searchDeferred_) reapplySearch();
}

const VTMItemListOrder& VTMItemListController::orderedItems() {
  if (!ordered_) ordered_ = VTMItemListOrder::make(allItems_, effectiveSortType_, category_, descending_, *sortKeys_);
  return *ordered_;
}

VTMItemListRows VTMItemListController::rowsForSearch(const QString& text) {
  orderedItems();
  return VTMItemListSearch(*ordered_, text, searchAllFields_);
}

void VTMItemListController::reapplySearch() {
  searchDeferred_ = false;
  const int previousRow = selectedRow();
  const ItemPtr previousItem = model_->itemAtRow(previousRow);
  // Rows of one order hold the same record objects: the previous item is found by its object alone (no
  // UUID comparisons down 10,000 rows when it was filtered out).
  const bool sameRecordObjects = rowsShowOrder_ && ordered_;

  VTMItemListRows rows = rowsForSearch(searchText_);
  const std::size_t itemCount = rows->size();
  ignoreSelectionChange_ = true;
  model_->setRows(std::move(rows), effectiveSortType_);
  ignoreSelectionChange_ = false;
  rowsShowOrder_ = true;
  applyFooterAndPlaceholder(itemCount);

  // Selection: the previous item where it is now, else the next item from the old place.
  const int keptRow = !previousItem        ? -1
                      : sameRecordObjects ? model_->rowOfItemObject(previousItem.get())
                                          : model_->rowOfItemIdentity(*previousItem);
  if (keptRow >= 0) {
    if (keptRow != selectedRow() || selectedRows().size() != 1) selectRow(keptRow, false);
  } else {
    selectNextItemFrom(previousRow < 0 ? -1 : previousRow - 1, previousRow, false);
  }
  notifySelectionIfChanged(previousItem);
  Q_EMIT rowsDidReload();
  // A new order (a reload, a sort or an item changed): its texts are prepared once its rows are shown.
  if (ordered_ && ordered_->searchTextRun == 0) prepareSearchTextsInBackground();
  // Favorites shown: the order of All Items, where the first search turns, is made meanwhile.
  if (category_ == VTMCategory::favorites && !ahead_ && store_ && store_->state() == VTStoreStateUnlocked)
    prepareAllItemsAhead();
}

void VTMItemListController::applyFooterAndPlaceholder(std::size_t itemCount) {
  const bool empty = model_->rows().empty();
  // English counts one item in the singular.
  const QString text =
      searchText_.isEmpty()
          ? countText(itemCount == 1 ? QT_TR_NOOP("%ld Item") : QT_TR_NOOP("%ld Items"), itemCount)
          : countText(itemCount == 1 ? QT_TR_NOOP("%ld Item Matched") : QT_TR_NOOP("%ld Items Matched"), itemCount);
  model_->setFooter(text, empty);
  views_->noDataView->setVisible(empty);
  if (empty) views_->noDataView->raise();
}

// ---- Selection ----

int VTMItemListController::selectedRow() const { return views_->tableView->selectedRow(); }

std::vector<int> VTMItemListController::selectedRows() const {
  std::vector<int> rows;
  if (auto* selection = views_->tableView->selectionModel())
    for (const QModelIndex& index : selection->selectedIndexes()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void VTMItemListController::selectRow(int row, bool notify) {
  auto* table = views_->tableView;
  auto* selection = table->selectionModel();
  const ItemPtr before = selectedItem();
  ignoreSelectionChange_ = true;
  if (row >= 0 && model_->itemAtRow(row)) {
    const QModelIndex index = model_->index(row, 0);
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table->scrollTo(index);
  } else {
    selection->clearSelection();
    selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
  ignoreSelectionChange_ = false;
  if (notify) {
    lastNotifiedItem_ = selectedItem();
    Q_EMIT selectionDidChange(selectedRow());
  }
  (void)before;
}

void VTMItemListController::selectNextItemFrom(int row, int selectedAfterReload, bool notify) {
  const int count = static_cast<int>(model_->rows().size());
  for (int r = row + 1; r < count; ++r) {
    if (model_->itemAtRow(r)) {
      selectRow(r, notify);
      return;
    }
  }
  // Backward from the row before the selected one; a selection past the end stands at the end.
  const int from = std::min(selectedAfterReload, count) - 1;
  for (int r = from; r >= 0; --r) {
    if (model_->itemAtRow(r)) {
      selectRow(r, notify);
      return;
    }
  }
  selectRow(-1, notify);
}

void VTMItemListController::selectNextItemWithPreviousSelectedRow(int row) {
  const int selected = selectedRow();
  selectNextItemFrom(row < 0 ? selected : row, selected, true);
}

void VTMItemListController::selectFirstItem() {
  if (model_->rows().empty()) {
    selectRow(-1, true);
    return;
  }
  const int count = static_cast<int>(model_->rows().size());
  for (int r = 0; r < count; ++r) {
    if (model_->itemAtRow(r)) {
      selectRow(r, true);
      return;
    }
  }
}

void VTMItemListController::notifySelectionIfChanged(const ItemPtr& previousItem) {
  const ItemPtr now = selectedItem();
  if (now == previousItem && now == lastNotifiedItem_) return;
  lastNotifiedItem_ = now;
  Q_EMIT selectionDidChange(selectedRow());
}

void VTMItemListController::onViewSelectionChanged() {
  if (ignoreSelectionChange_) return;
  lastNotifiedItem_ = selectedItem();
  Q_EMIT selectionDidChange(selectedRow());
}

// ---- Store notifications ----

void VTMItemListController::didUpdateList() {
  reloadData();
  if (!detailItemProvider_) return;
  const ItemPtr paneItem = detailItemProvider_();
  if (paneItem && !store_->isItemUUIDExistsInStore(paneItem)) Q_EMIT removeDetailViewControllerRequested();
}

void VTMItemListController::itemsDidUpdate(const orv::Notification& notification) {
  // Whatever changed, the order made ahead was read before it.
  dropAllItemsAhead();
  if (const orv::Value* batch = notification.userInfo.find(kVTStoreNotificationBatchKey); batch && batch->toBool())
    return;
  const auto items = VTStoreNotificationItems(notification);
  if (!items.empty()) invalidateOrder();
  for (const auto& item : items) model_->reloadRow(model_->rowOfItem(*item));
  bool selectionMoved = false;
  // A change can bring an item into the archive or Favorites (it comes in at the top) and take one out of any
  // category; in the other categories the selection moves on from a row that goes.
  const bool changeAdds = category_ == VTMCategory::archived || category_ == VTMCategory::favorites;
  for (const auto& item : items) {
    const int row = model_->rowOfItem(*item);
    const bool holds = categoryHolds(*item);
    if (holds && row < 0 && changeAdds) {
      model_->insertItemAtTop(item);
    } else if (!holds && row >= 0) {
      if (!changeAdds && row == selectedRow()) {
        selectNextItemFrom(row, row, false);
        selectionMoved = true;
      }
      removeRowKeepingSelection(row, selectionMoved);
    }
  }
  if (selectionMoved) {
    lastNotifiedItem_ = selectedItem();
    Q_EMIT selectionDidChange(selectedRow());
  }
}

bool VTMItemListController::categoryHolds(const VTItem& item) const {
  switch (category_) {
    case VTMCategory::archived: return item.archived();
    case VTMCategory::favorites: return item.favIdx() != 0;
    case VTMCategory::tag: {
      if (item.archived()) return false;
      const auto tags = item.tags();
      return tags && std::find(tags->begin(), tags->end(), selectedTag_) != tags->end();
    }
    default: return !item.archived();
  }
}

void VTMItemListController::removeRowKeepingSelection(int row, bool& selectionMoved) {
  const ItemPtr before = selectedItem();
  ignoreSelectionChange_ = true;
  model_->removeRowAt(row);
  ignoreSelectionChange_ = false;
  if (selectedItem() != before) selectionMoved = true;
}

void VTMItemListController::recentlyUsedManagerDidUpdate() {
  if (category_ == VTMCategory::recentItems) reloadData();
}

// ---- Search field ----

void VTMItemListController::searchFieldDidChange(const QString& text) {
  searchText_ = text;
  searchWithTextByUserCurrentActivity_ = false;
  if (!text.isEmpty() && category_ == VTMCategory::favorites) Q_EMIT changeCategoryRequested(VTMCategory::allItems);
  configureNoDataView();
  // A long list whose search texts are still being made: the rows follow once they are (the workers would
  // otherwise be waited for here, for up to tens of milliseconds).
  if (allItems_.size() >= kDeferredSearchItems && !text.isEmpty() && preparingSearchTexts()) {
    searchDeferred_ = true;
    return;
  }
  reapplySearch();
}

void VTMItemListController::searchWithTextByUserCurrentActivityText(const QString& text) {
  searchText_ = text;
  Q_EMIT searchTextShouldChange(text);
  searchWithTextByUserCurrentActivity_ = false;
  Q_EMIT changeCategoryRequested(VTMCategory::allItems);
  configureNoDataView();
  searchWithTextByUserCurrentActivity_ = true;
}

void VTMItemListController::searchAllField() {
  if (searchAllFields_) {
    setSearchAllFields(false);
    searchAllFieldsMenuItem_->setChecked(false);
    reapplySearch();
    return;
  }
  // The level-1 policy's method; without a stored policy the master password is asked for.
  VTVerificationMethod method = VTVerificationMethod::masterPassword;
  auto& services = *paneServices_;
  if (services.securityPolicy)
    if (const auto policy = services.securityPolicy(1)) method = policy->sensitiveFieldsVerification();
  QPointer<VTMItemListController> self(this);
  Q_EMIT verificationRequested(method, [self](bool verified) {
    if (!self || !verified) return;
    self->setSearchAllFields(true);
    self->searchAllFieldsMenuItem_->setChecked(true);
    self->reapplySearch();
  });
}

void VTMItemListController::popUpSearchOptionMenu(QWidget* sender) {
  searchAllFieldsMenuItem_->setChecked(searchAllFields_);
  const QPoint at = sender ? sender->mapToGlobal(QPoint(0, sender->height())) : QCursor::pos();
  searchMenu_->popup(at);
}

// ---- Sort menu ----

void VTMItemListController::sortChanged(VTMSortType sortType) {
  dropAllItemsAhead();
  if (sortType == effectiveSortType_) {
    setDescending(!descending_);
  } else {
    setDescending(false);
    setEffectiveSortType(sortType);
  }
  auto defaults = paneServices_->context->defaults();
  const orv::Value stored = defaults->sortOptionMap();
  orv::Map map = stored.isMap() ? stored.map() : orv::Map();
  map.set(std::to_string(static_cast<std::int32_t>(category_)), orv::Value(static_cast<std::int64_t>(sortType)));
  defaults->setSortOptionMap(orv::Value(std::move(map)));
  reloadSortMenuCheckState();
  reapplySearch();
  if (model_->rowCount() > 1) views_->tableView->scrollToTop();
}

void VTMItemListController::reloadSortMenuCheckState() {
  QString subtitle;
  for (QAction* action : sortMenu_->actions()) {
    if (action->text().isEmpty()) continue;
    const bool on = action->data().toInt() == static_cast<int>(effectiveSortType_);
    action->setChecked(on);
    if (on) subtitle = action->text();
  }
  if (effectiveSortType_ == VTMSortType::listOrder && category_ == VTMCategory::recentItems)
    subtitle = tr("Sort by Last Used Date");
  views_->categorySubtitleLabel->setText(subtitle);
}

QAction* VTMItemListController::sortMenuAction(VTMSortType sortType) const {
  for (QAction* action : sortMenu_->actions())
    if (!action->text().isEmpty() && action->data().toInt() == static_cast<int>(sortType)) return action;
  return nullptr;
}

// ---- Placeholder and header line ----

void VTMItemListController::configureNoDataView() {
  auto& v = *views_;
  QString image = QString::fromLatin1(kNoDataImage);
  QString text;
  bool button = false;
  if (!searchText_.isEmpty()) {
    image = QString::fromLatin1(kNoDataSearchImage);
    text = tr("No Search Result");
    button = category_ != VTMCategory::archived && category_ != VTMCategory::allItems;
    v.noDataSearchButton->setText(tr("Search in All Categories"));
  } else if (category_ == VTMCategory::recentItems) {
    text = tr("Recently used items here");
  } else if (category_ == VTMCategory::archived) {
    text = tr("Archive obsolete items here");
  } else if (category_ == VTMCategory::favorites) {
    image = QString::fromLatin1(kNoDataFavoriteImage);
    text = tr("Add your favorites here");
  } else {
    text = tr("Add item with + button or import from other password manager apps");
  }
  // Every search keystroke comes through here: each image is drawn from its SVG once, and set when it
  // changes.
  if (image != v.noDataImageName || v.noDataIconView->pixmap().isNull()) {
    v.noDataImageName = image;
    QPixmap& pixmap = v.noDataPixmaps[image];
    if (pixmap.isNull()) pixmap = noDataImage(image);
    v.noDataIconView->setPixmap(pixmap);
  }
  if (v.noDataIconView->accessibleName() != text) v.noDataIconView->setAccessibleName(text);
  v.noDataLabel->setText(text);
  v.noDataSearchButton->setVisible(button);
}

void VTMItemListController::prepareNoDataImages() {
  for (const char* image : {kNoDataImage, kNoDataSearchImage, kNoDataFavoriteImage})
    noDataImage(QString::fromLatin1(image));
}

void VTMItemListController::noDataSearchButtonClicked() {
  if (category_ == VTMCategory::archived || category_ == VTMCategory::allItems) return;
  Q_EMIT changeCategoryRequested(VTMCategory::allItems);
}

bool VTMItemListController::listLineVisible() const { return views_->lineTarget >= 0.1; }

void VTMItemListController::tableViewDidScroll() {
  auto& v = *views_;
  const bool atTop = v.tableView->verticalScrollBar()->value() == 0;
  const bool visible = v.lineTarget >= 0.1;
  if (atTop == !visible) return;
  // At once: a fade would draw the line again on every frame for a while after the key or scroll that
  // moved the list, each frame a trip through the window's backing store.
  v.lineTarget = atTop ? 0 : 1;
  static_cast<QGraphicsOpacityEffect*>(v.listLineView->graphicsEffect())->setOpacity(v.lineTarget);
}
