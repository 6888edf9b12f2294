#include "mainwindow/list/VTMItemListController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCollator>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QThread>
#include <QSemaphore>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "kit/QNDate.h"
#include "kit/QNString.h"
#include "kitui/QNAViews.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/VTItem.h"
#include "vault/VTItemComparators.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTSortTitle.h"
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
constexpr const char* kNoDataSearchImage = "icon-placeholder-search";
constexpr const char* kNoDataFavoriteImage = "icon-placeholder-favorite";

// The placeholder's picture, drawn from its SVG (the icon keeps what it drew at the size).
QPixmap noDataImage(const QString& name) { return QNACachedIcon(QStringLiteral(":/list/") + name).pixmap(QSize(96, 96)); }

bool isLetterSorted(VTMSortType sortType) {
  return sortType == VTMSortType::title || sortType == VTMSortType::firstDomain;
}

std::optional<std::string> firstDomainOf(const VTItem& item) {
  if (const auto* login = dynamic_cast<const VTLoginItem*>(&item)) return login->firstDomain();
  return std::nullopt;
}

// Sorts by a key computed once per item; stable, so equal keys keep the order of the query.
template <typename Key, typename KeyOf, typename Less>
void sortByKey(std::vector<std::shared_ptr<VTItem>>& items, KeyOf keyOf, Less less) {
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(keyOf(*items[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<std::shared_ptr<VTItem>> sorted;
  sorted.reserve(items.size());
  for (const auto& entry : keys) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

}  // namespace

// Sort keys of the items fetched, made on the first sort that needs them and kept until the items are
// fetched again or change, so a search keystroke does not fold every title anew.
struct VTMItemListController::SortKeyCache {
  std::unordered_map<const VTItem*, std::string> titles;
  std::unordered_map<const VTItem*, QCollatorSortKey> domains;
  // The first character (as UTF-8) of the key a letter section is chosen by; nullopt without a key.
  std::unordered_map<const VTItem*, std::optional<std::string>> titleSections;
  std::unordered_map<const VTItem*, std::optional<std::string>> domainSections;
  std::optional<QCollator> collator;
  void clear() {
    titles.clear();
    domains.clear();
    titleSections.clear();
    domainSections.clear();
  }
  static std::optional<std::string> firstCharacter(const std::optional<std::string>& text) {
    if (!text || text->empty()) return text;
    const auto lead = static_cast<unsigned char>((*text)[0]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 1;
    return text->substr(0, std::min(length, text->size()));
  }
  std::optional<std::string> sectionKey(const VTItem& item, bool byDomain) {
    auto& map = byDomain ? domainSections : titleSections;
    auto it = map.find(&item);
    if (it == map.end())
      it = map.emplace(&item, firstCharacter(byDomain ? firstDomainOf(item) : item.titleForSorting())).first;
    return it->second;
  }
  const std::string& titleKey(const VTItem& item) {
    auto it = titles.find(&item);
    if (it == titles.end())
      it = titles.emplace(&item, VTCaseInsensitiveSortKey(item.title().value_or(std::string()))).first;
    return it->second;
  }
  const QCollatorSortKey& domainKey(const VTItem& item) {
    auto it = domains.find(&item);
    if (it == domains.end()) {
      if (!collator) {
        collator.emplace();
        collator->setCaseSensitivity(Qt::CaseInsensitive);
      }
      const auto domain = firstDomainOf(item);
      it = domains.emplace(&item, collator->sortKey(domain ? QString::fromStdString(*domain) : QString())).first;
    }
    return it->second;
  }
};

namespace {

// Runs work(begin, end) over [0, count) in a few shares: a long range is split over the thread pool's idle
// threads, the calling thread taking the first share itself and any share no thread is free for at once, so
// the caller never waits behind queued work.
void inShares(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work, int maxShares = 4) {
  constexpr std::size_t kShare = 1024;  // below this a share costs more to hand over than to do
  const std::size_t threads = static_cast<std::size_t>(std::clamp(QThread::idealThreadCount(), 1, maxShares));
  const std::size_t shares = std::min(threads, std::max<std::size_t>(1, count / kShare));
  if (shares <= 1) {
    work(0, count);
    return;
  }
  const std::size_t size = (count + shares - 1) / shares;
  QSemaphore done;
  int started = 0;
  for (std::size_t share = 1; share < shares; ++share) {
    const std::size_t begin = share * size, end = std::min(count, begin + size);
    if (begin >= end) break;
    if (QThreadPool::globalInstance()->tryStart([&work, &done, begin, end] {
          work(begin, end);
          done.release();
        }))
      ++started;
    else
      work(begin, end);
  }
  work(0, std::min(count, size));
  done.acquire(started);
}

// A sort key's first 16 bytes as two numbers (zero after its end), which order two keys as their bytes do
// wherever they differ: most comparisons of a long sort are of these, in place, instead of two texts
// elsewhere in memory.
std::pair<std::uint64_t, std::uint64_t> keyPrefix(const std::string& key) {
  std::uint64_t words[2] = {0, 0};
  for (std::size_t i = 0; i < std::min<std::size_t>(key.size(), 16); ++i)
    words[i / 8] |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * (i % 8));
  return {words[0], words[1]};
}

// Sorts in shares on the pool's threads (inShares), then merges the sorted shares.
template <typename T, typename Less>
void sortInShares(std::vector<T>& values, Less less) {
  std::vector<std::size_t> bounds{0};
  std::mutex boundsMutex;
  inShares(values.size(), [&](std::size_t begin, std::size_t end) {
    std::sort(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end),
              less);
    std::lock_guard lock(boundsMutex);
    bounds.push_back(end);
  });
  std::sort(bounds.begin(), bounds.end());
  while (bounds.size() > 2) {
    // Neighbouring runs merged pairwise, the pairs side by side.
    std::vector<std::size_t> merged{0};
    const std::size_t pairs = (bounds.size() - 1) / 2;
    for (std::size_t p = 0; p < pairs; ++p) merged.push_back(bounds[2 * p + 2]);
    if ((bounds.size() - 1) % 2) merged.push_back(bounds.back());
    const auto at = [&](std::size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(bounds[i]); };
    const std::function<void(std::size_t)> mergePair = [&](std::size_t p) {
      std::inplace_merge(at(2 * p), at(2 * p + 1), at(2 * p + 2), less);
    };
    if (pairs == 1) {
      mergePair(0);
    } else {
      QSemaphore done;
      int started = 0;
      for (std::size_t p = 1; p < pairs; ++p) {
        if (QThreadPool::globalInstance()->tryStart([&mergePair, &done, p] {
              mergePair(p);
              done.release();
            }))
          ++started;
        else
          mergePair(p);
      }
      mergePair(0);
      done.acquire(started);
    }
    bounds = std::move(merged);
  }
}

// Items that compare equal by the sort type come in title order, then by UUID, so that the order does not
// depend on the order in which the store happened to deliver them (which differs from load to load).
struct TieBreak {
  const std::string* title;
  std::string uuid;
  bool operator<(const TieBreak& other) const {
    if (const int c = title->compare(*other.title); c != 0) return c < 0;
    return uuid < other.uuid;
  }
};

template <typename Key, typename KeyOf, typename Less>
void sortWithTieBreak(std::vector<std::shared_ptr<VTItem>>& items, VTMItemListController::SortKeyCache& cache,
                      KeyOf keyOf, Less less) {
  sortByKey<std::pair<Key, TieBreak>>(
      items,
      [&](const VTItem& item) {
        return std::make_pair(keyOf(item), TieBreak{&cache.titleKey(item), item.uuid().value_or(std::string())});
      },
      [&](const std::pair<Key, TieBreak>& a, const std::pair<Key, TieBreak>& b) {
        if (less(a.first, b.first)) return true;
        if (less(b.first, a.first)) return false;
        return a.second < b.second;
      });
}

void sortItems(std::vector<std::shared_ptr<VTItem>>& items, VTMSortType sortType,
               VTMItemListController::SortKeyCache& cache) {
  switch (sortType) {
    case VTMSortType::listOrder: return;
    case VTMSortType::firstDomain:
      sortWithTieBreak<const QCollatorSortKey*>(
          items, cache, [&](const VTItem& item) { return &cache.domainKey(item); },
          [](const QCollatorSortKey* a, const QCollatorSortKey* b) { return a->compare(*b) < 0; });
      return;
    case VTMSortType::updatedAt:
      sortWithTieBreak<std::int64_t>(
          items, cache, [](const VTItem& item) { return item.updatedAt(); }, std::greater<std::int64_t>());
      return;
    case VTMSortType::createdAt:
      sortWithTieBreak<std::int64_t>(
          items, cache, [](const VTItem& item) { return item.createdAt(); }, std::greater<std::int64_t>());
      return;
    default:
      // Equal titles: by UUID.
      sortWithTieBreak<int>(
          items, cache, [](const VTItem&) { return 0; }, std::less<int>());
      return;
  }
}

QString countText(const char* format, std::size_t count) {
  QString text = VTMItemListController::tr(format);
  text.replace(QStringLiteral("%ld"), QString::number(count));
  return text;
}

}  // namespace

// ---- VTMItemListModel ----

VTMItemListModel::VTMItemListModel(std::shared_ptr<VTMPaneServices> services, QObject* parent)
    : QAbstractListModel(parent), paneServices_(std::move(services)) {}

int VTMItemListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

std::vector<VTMItemListRow>& VTMItemListModel::mutableRows() {
  if (rows_.use_count() > 1) rows_ = std::make_shared<std::vector<VTMItemListRow>>(*rows_);
  return *rows_;
}

std::shared_ptr<VTItem> VTMItemListModel::itemAtRow(int row) const {
  if (row < 0 || row >= count()) return nullptr;
  return rowAt(row).item;
}

bool VTMItemListModel::isFooterBelowRow(int row) const {
  return !footerLabelHidden_ && row >= 0 && row + 1 == count();
}

int VTMItemListModel::rowHeight(int row) const {
  if (row < 0 || row >= count()) return VTItemCell::kItemRowHeight;
  int height = VTItemCell::kItemRowHeight;
  if (!rowAt(row).sectionTitle.isEmpty()) height += VTItemCell::kSectionRowHeight;
  if (isFooterBelowRow(row)) height += VTItemCell::kFooterRowHeight;
  return height;
}

int VTMItemListModel::rowOfItem(const VTItem& item) const {
  for (int i = 0; i < count(); ++i)
    if (rowAt(i).item && rowAt(i).item->isEqual(&item)) return i;
  return -1;
}

int VTMItemListModel::rowOfItemObject(const VTItem* item) const {
  for (int i = 0; i < count(); ++i)
    if (rowAt(i).item.get() == item) return i;
  return -1;
}

int VTMItemListModel::rowOfItemIdentity(const VTItem& item) const {
  if (const int row = rowOfItemObject(&item); row >= 0) return row;
  const auto uuid = item.uuid();
  if (!uuid) return -1;
  for (int i = 0; i < count(); ++i)
    if (rowAt(i).item && rowAt(i).item->uuid() == uuid) return i;
  return -1;
}

Qt::ItemFlags VTMItemListModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || !itemAtRow(index.row())) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList VTMItemListModel::mimeTypes() const { return {QString::fromLatin1(kVTMItemListDragType)}; }

QMimeData* VTMItemListModel::mimeData(const QModelIndexList& indexes) const {
  std::vector<int> rows;
  for (const QModelIndex& index : indexes)
    if (index.isValid() && itemAtRow(index.row())) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  QByteArray bytes;
  for (const int row : rows) {
    const auto uuid = itemAtRow(row)->uuid();
    if (!uuid || uuid->empty()) continue;
    if (!bytes.isEmpty()) bytes.append('\n');
    bytes.append(uuid->data(), static_cast<qsizetype>(uuid->size()));
  }
  if (bytes.isEmpty()) return nullptr;
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kVTMItemListDragType), bytes);
  return data;
}

Qt::DropActions VTMItemListModel::supportedDragActions() const { return Qt::CopyAction | Qt::MoveAction; }

QVariant VTMItemListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row();
  const int rows = count();
  if (row < 0 || row >= rows) return {};
  const VTMItemListRow& entry = rowAt(row);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return entry.item ? QString::fromStdString(entry.item->title().value_or(std::string())) : QString();
    case SectionTitleRole: return entry.sectionTitle;
    case FooterTextRole: return isFooterBelowRow(row) ? QVariant(footerText_) : QVariant();
    case DoNotDrawSeparatorRole:
      // A row followed by a section's title draws no separator; the last row does.
      return row + 1 < rows && !rowAt(row + 1).sectionTitle.isEmpty();
    case SubtitleRole: {
      if (!entry.item) return {};
      auto& cached = subtitles_[static_cast<std::size_t>(row)];
      if (cached.isNull()) cached = subtitleForItem(*entry.item);
      return cached;
    }
    default: return {};
  }
}

QString VTMItemListModel::subtitleForItem(const VTItem& item) const {
  switch (sortType_) {
    case VTMSortType::firstDomain: {
      if (dynamic_cast<const VTLoginItem*>(&item)) {
        const auto domain = firstDomainOf(item);
        if (domain && !domain->empty()) return QString::fromStdString(*domain);
        return VTMItemListController::tr("No Domain");
      }
      break;
    }
    case VTMSortType::updatedAt:
      return QString::fromStdString(
          QN_dateAndTimeStringWithStyle(QNTimePoint{std::chrono::seconds(item.updatedAt())}, QNDateStyleMedium));
    case VTMSortType::createdAt:
      return QString::fromStdString(
          QN_dateAndTimeStringWithStyle(QNTimePoint{std::chrono::seconds(item.createdAt())}, QNDateStyleMedium));
    default: break;
  }
  return VTItemCell::subtitleForItem(item, paneServices_.get());
}

namespace {

// The rows kept from one list to the next (each row is its item object): true for every old row that stays,
// the kept rows being in the same order in both lists.
struct RowMatch {
  std::vector<bool> oldKept;
  std::vector<bool> newKept;
};

RowMatch matchRows(const std::vector<VTMItemListRow>& old, const std::vector<VTMItemListRow>& now) {
  RowMatch match{std::vector<bool>(old.size(), false), std::vector<bool>(now.size(), false)};
  // Most changes only remove (a narrowing search) or only add rows: one walk finds the new rows within the
  // old ones, or the old within the new.
  auto walk = [](const std::vector<VTMItemListRow>& longer, const std::vector<VTMItemListRow>& shorter,
                 std::vector<bool>& longerKept, std::vector<bool>& shorterKept) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < longer.size() && j < shorter.size(); ++i) {
      if (longer[i].item == shorter[j].item) {
        longerKept[i] = true;
        shorterKept[j++] = true;
      }
    }
    if (j == shorter.size()) return true;
    std::fill(longerKept.begin(), longerKept.end(), false);
    std::fill(shorterKept.begin(), shorterKept.end(), false);
    return false;
  };
  if (now.size() <= old.size() ? walk(old, now, match.oldKept, match.newKept)
                               : walk(now, old, match.newKept, match.oldKept))
    return match;
  // Else the longest run of common rows in the same order (a longest increasing subsequence of the new
  // positions of the old rows); every other row goes and comes.
  std::unordered_map<const VTItem*, std::size_t> newPosition;
  newPosition.reserve(now.size());
  for (std::size_t j = 0; j < now.size(); ++j) newPosition.emplace(now[j].item.get(), j);
  std::vector<std::pair<std::size_t, std::size_t>> common;  // (old row, new row)
  for (std::size_t i = 0; i < old.size(); ++i)
    if (auto it = newPosition.find(old[i].item.get()); it != newPosition.end()) common.emplace_back(i, it->second);
  std::vector<std::size_t> tails;  // index into common of the smallest tail of each length
  std::vector<std::ptrdiff_t> previous(common.size(), -1);
  for (std::size_t k = 0; k < common.size(); ++k) {
    auto at = std::lower_bound(tails.begin(), tails.end(), common[k].second,
                               [&](std::size_t t, std::size_t value) { return common[t].second < value; });
    if (at != tails.begin()) previous[k] = static_cast<std::ptrdiff_t>(*(at - 1));
    if (at == tails.end())
      tails.push_back(k);
    else
      *at = k;
  }
  for (auto k = tails.empty() ? -1 : static_cast<std::ptrdiff_t>(tails.back()); k >= 0; k = previous[k]) {
    match.oldKept[common[static_cast<std::size_t>(k)].first] = true;
    match.newKept[common[static_cast<std::size_t>(k)].second] = true;
  }
  return match;
}

// The runs of rows that are not kept, as (first, last) pairs in ascending order.
std::vector<std::pair<int, int>> runsOfChanged(const std::vector<bool>& kept) {
  std::vector<std::pair<int, int>> runs;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) continue;
    const int row = static_cast<int>(i);
    if (!runs.empty() && runs.back().second == row - 1)
      runs.back().second = row;
    else
      runs.emplace_back(row, row);
  }
  return runs;
}

}  // namespace

void VTMItemListModel::setRows(VTMItemListRows rows, VTMSortType sortType) {
  const bool sortChanged = sortType != sortType_;
  sortType_ = sortType;
  if (rows == rows_) {
    // The same rows (a text that searches as the last one): only the subtitles a new sort asks for.
    lastUpdateSteps_ = 0;
    lastUpdateWasReset_ = false;
    if (sortChanged && !rows_->empty()) {
      subtitles_.assign(rows_->size(), QString());
      Q_EMIT dataChanged(index(0, 0), index(count() - 1, 0));
    }
    return;
  }
  const VTMItemListRows old = rows_;  // the staged references point into it until the end
  const std::vector<VTMItemListRow>& now = *rows;
  const RowMatch match = matchRows(*old, now);
  const auto removals = runsOfChanged(match.oldKept);
  const auto insertions = runsOfChanged(match.newKept);
  lastUpdateSteps_ = static_cast<int>(removals.size() + insertions.size());
  lastUpdateWasReset_ = lastUpdateSteps_ > kMaxIncrementalSteps;
  if (lastUpdateWasReset_) {
    lastUpdateSteps_ = 0;
    beginResetModel();
    rows_ = std::move(rows);
    subtitles_.assign(rows_->size(), QString());
    endResetModel();
    return;
  }
  stage_.clear();
  stage_.reserve(std::max(old->size(), now.size()));
  for (const auto& row : *old) stage_.push_back(&row);
  staging_ = true;
  for (auto run = removals.rbegin(); run != removals.rend(); ++run) {
    beginRemoveRows(QModelIndex(), run->first, run->second);
    stage_.erase(stage_.begin() + run->first, stage_.begin() + run->second + 1);
    subtitles_.erase(subtitles_.begin() + run->first, subtitles_.begin() + run->second + 1);
    endRemoveRows();
  }
  for (const auto& run : insertions) {
    beginInsertRows(QModelIndex(), run.first, run.second);
    std::vector<const VTMItemListRow*> added;
    added.reserve(static_cast<std::size_t>(run.second - run.first + 1));
    for (int i = run.first; i <= run.second; ++i) added.push_back(&now[static_cast<std::size_t>(i)]);
    stage_.insert(stage_.begin() + run.first, added.begin(), added.end());
    subtitles_.insert(subtitles_.begin() + run.first, static_cast<std::size_t>(run.second - run.first + 1),
                      QString());
    endInsertRows();
  }
  // The kept rows take their new section titles: only rows whose title changed (and the row above each, for
  // its separator) are drawn anew, or every row when the sort changed the subtitles. The footer moved only
  // with a removal or insertion, after which the view lays out and draws all rows anyway.
  std::vector<bool> unchanged(now.size(), !sortChanged);
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (stage_[i]->sectionTitle == now[i].sectionTitle) continue;
    unchanged[i] = false;
    if (i > 0) unchanged[i - 1] = false;
  }
  rows_ = std::move(rows);
  staging_ = false;
  stage_.clear();
  if (sortChanged) subtitles_.assign(rows_->size(), QString());
  for (const auto& run : runsOfChanged(unchanged)) Q_EMIT dataChanged(index(run.first, 0), index(run.second, 0));
}

void VTMItemListModel::setFooter(const QString& text, bool hidden) {
  if (footerText_ == text && footerLabelHidden_ == hidden) return;
  footerText_ = text;
  footerLabelHidden_ = hidden;
  emitRowChanged(count() - 1);
}

void VTMItemListModel::emitRowChanged(int row) {
  if (row < 0 || row >= count()) return;
  const QModelIndex changed = index(row, 0);
  Q_EMIT dataChanged(changed, changed);
}

void VTMItemListModel::reloadRow(int row) {
  if (row < 0 || row >= count()) return;
  subtitles_[static_cast<std::size_t>(row)] = QString();
  emitRowChanged(row);
}

void VTMItemListModel::insertItemAtTop(const std::shared_ptr<VTItem>& item) {
  auto& rows = mutableRows();
  beginInsertRows(QModelIndex(), 0, 0);
  rows.insert(rows.begin(), VTMItemListRow{item, QString(), -1});
  subtitles_.insert(subtitles_.begin(), QString());
  endInsertRows();
}

void VTMItemListModel::removeRowAt(int row) {
  if (row < 0 || row >= count()) return;
  auto& rows = mutableRows();
  const auto at = static_cast<std::size_t>(row);
  // The section's title goes over to the next row of its section, or goes with the row.
  QString title = rows[at].sectionTitle;
  const int section = rows[at].section;
  beginRemoveRows(QModelIndex(), row, row);
  rows.erase(rows.begin() + row);
  subtitles_.erase(subtitles_.begin() + row);
  endRemoveRows();
  if (!title.isEmpty() && at < rows.size() && rows[at].section == section && rows[at].sectionTitle.isEmpty()) {
    rows[at].sectionTitle = std::move(title);
    emitRowChanged(row);
  }
  // The row above may now be the last one (the footer) or be followed by a title (no separator).
  emitRowChanged(row - 1);
}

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

VTMItemListController::VTMItemListController(std::shared_ptr<VTStore> store, std::shared_ptr<VTMPaneServices> services,
                                             QObject* parent, std::shared_ptr<VTRecentlyUsedManager> recentlyUsedManager)
    : QObject(parent),
      store_(std::move(store)),
      recentlyUsedManager_(recentlyUsedManager ? std::move(recentlyUsedManager)
                                               : services->context->recentlyUsed()),
      paneServices_(services ? std::move(services) : std::make_shared<VTMPaneServices>()),
      model_(new VTMItemListModel(paneServices_, this)),
      views_(std::make_unique<Views>()),
      sortKeys_(std::make_unique<SortKeyCache>()) {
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
      for (auto& item : store_->allItems()) {
        const auto tags = item->tags();
        if (tags && std::find(tags->begin(), tags->end(), selectedTag_) != tags->end()) items.push_back(item);
      }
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
  prepareSearchTextsInBackground();
}

void VTMItemListController::setSearchText(const QString& text) {
  searchText_ = text;
  reapplySearch();
}

// The items of the category in list order: sorted, reversed when descending, and grouped in their
// sections; the rows of an empty search text. With the rows of the last search texts.
struct VTMItemListController::OrderedItems {
  struct Entry {
    std::shared_ptr<VTItem> item;
    int section = -1;
    std::int32_t favIdx = 0;
    // The item's search texts as the last search used them, kept while the item is unchanged, so that a
    // keystroke does not take every item's lock. Written by the one thread that matches the entry.
    mutable VTItem::SearchTextsSnapshot searchTexts;
  };
  std::vector<Entry> entries;
  std::vector<QString> sectionTitles;
  std::unordered_map<const VTItem*, std::int32_t> favIdx;
  struct Search {
    std::vector<std::string> keywords;  // lower-cased; empty for the empty text
    bool all = false;                   // the empty text: every item
    VTMItemListRows rows;
    std::vector<std::uint32_t> entries;  // the entry of each row
  };
  std::vector<Search> searches;  // the most recent last
  static constexpr std::size_t kKeptSearches = 12;
};

void VTMItemListController::invalidateOrder() {
  ordered_.reset();
  rowsShowOrder_ = false;
  sortKeys_->clear();
}

void VTMItemListController::prepareSearchTextsInBackground() {
  // The items' search texts are made on worker threads (records guard their own fields), so neither the
  // first keystroke after an unlock or a category change nor one typed meanwhile waits for all of them.
  if (preparationCancelled_) preparationCancelled_->store(true);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  preparationCancelled_ = cancelled;
  // A few workers, each over its own share of the rows from its share's end back: a keystroke that comes
  // meanwhile matches each share from its start on and makes the texts it meets itself, so the two meet
  // halfway instead of making the same texts twice. The last worker to finish hands a text typed meanwhile
  // its rows.
  const auto& entries = orderedItems().entries;
  const std::size_t workers = static_cast<std::size_t>(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
  const std::size_t share = std::max<std::size_t>(1, (entries.size() + workers - 1) / workers);
  const int shares = static_cast<int>((entries.size() + share - 1) / share);
  auto running = std::make_shared<std::atomic<int>>(shares);
  preparationsRunning_ = running;
  QPointer<VTMItemListController> self(this);
  for (std::size_t begin = 0; begin < entries.size(); begin += share) {
    std::vector<ItemPtr> items;
    items.reserve(std::min(share, entries.size() - begin));
    for (std::size_t i = begin; i < std::min(entries.size(), begin + share); ++i) items.push_back(entries[i].item);
    QThreadPool::globalInstance()->start([items = std::move(items), cancelled, running, self] {
      for (auto item = items.rbegin(); item != items.rend(); ++item) {
        if (cancelled->load(std::memory_order_relaxed)) break;
        (*item)->prepareForSearch();
      }
      if (running->fetch_sub(1, std::memory_order_acq_rel) != 1 || cancelled->load(std::memory_order_relaxed))
        return;
      QMetaObject::invokeMethod(
          qApp,
          [self, cancelled] {
            if (self && !cancelled->load(std::memory_order_relaxed)) self->searchTextsDidPrepare();
          },
          Qt::QueuedConnection);
    });
  }
}

bool VTMItemListController::preparingSearchTexts() const {
  return preparationsRunning_ && preparationsRunning_->load(std::memory_order_acquire) > 0;
}

void VTMItemListController::searchTextsDidPrepare() {
  if (searchDeferred_) reapplySearch();
}

namespace {

// What the place of one fetched item in the list is decided by, read on the pool's threads.
struct ItemOrderKeys {
  std::string title;                   // the title's case-insensitive sort key
  std::optional<std::string> section;  // the first character of the sort title, for the letter sections
};

// An item's place in a sort: the sort's own key (0 for the title sort), the title key's first bytes, then
// (keys[index]) the whole title key and, for equal titles, the UUID.
struct RankedItem {
  std::int64_t primary;
  std::uint64_t title0, title1;
  std::uint32_t index;
};

}  // namespace

const VTMItemListController::OrderedItems& VTMItemListController::orderedItems() {
  if (ordered_) return *ordered_;
  auto ordered = std::make_unique<OrderedItems>();
  const VTMSortType sortType = effectiveSortType_;
  const bool letterSections = isLetterSorted(sortType) && category_ != VTMCategory::favorites;
  std::vector<ItemPtr> items;
  std::optional<VTItemSectionMap> sections;
  if (sortType == VTMSortType::firstDomain || sortType == VTMSortType::listOrder) {
    items = allItems_;
    sortItems(items, sortType, *sortKeys_);
    if (descending_) std::reverse(items.begin(), items.end());
    if (letterSections) {
      auto& cache = *sortKeys_;
      sections = VTStore::letterSectionMapForItems(
          items, [&cache](const VTItem& item) { return cache.sectionKey(item, true); });
    }
  } else {
    // The title sort and the date sorts: every item's keys read on the pool's threads, then sorted there
    // (100,000 items take tens of milliseconds a thread).
    const std::size_t count = allItems_.size();
    std::vector<ItemOrderKeys> keys(count);
    std::vector<RankedItem> ranked(count);
    inShares(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const VTItem& item = *allItems_[i];
        ItemOrderKeys& key = keys[i];
        key.title = VTCaseInsensitiveSortKey(item.title().value_or(std::string()));
        if (letterSections) key.section = SortKeyCache::firstCharacter(item.titleForSorting());
        // Newer first in the date sorts: the complement orders the other way round.
        const std::int64_t primary = sortType == VTMSortType::updatedAt   ? ~item.updatedAt()
                                     : sortType == VTMSortType::createdAt ? ~item.createdAt()
                                                                          : 0;
        const auto [title0, title1] = keyPrefix(key.title);
        ranked[i] = RankedItem{primary, title0, title1, static_cast<std::uint32_t>(i)};
      }
    }, 8);
    const auto& all = allItems_;
    sortInShares(ranked, [&keys, &all](const RankedItem& a, const RankedItem& b) {
      if (a.primary != b.primary) return a.primary < b.primary;
      if (a.title0 != b.title0) return a.title0 < b.title0;
      if (a.title1 != b.title1) return a.title1 < b.title1;
      if (const int c = keys[a.index].title.compare(keys[b.index].title); c != 0) return c < 0;
      return all[a.index]->uuid().value_or(std::string()) < all[b.index]->uuid().value_or(std::string());
    });
    if (descending_) std::reverse(ranked.begin(), ranked.end());
    items.reserve(count);
    for (const RankedItem& r : ranked) items.push_back(allItems_[r.index]);
    if (letterSections) {
      // The sections of shares of the sorted list on the pool's threads, each share's asked for in its order
      // (so each answer is the next item's key, read above), then joined section by section.
      struct ShareSections {
        std::size_t begin;
        VTItemSectionMap sections;
        std::vector<std::string> titles;
      };
      std::vector<ShareSections> shares;
      std::mutex sharesMutex;
      inShares(count, [&](std::size_t begin, std::size_t end) {
        const std::vector<ItemPtr> share(items.begin() + static_cast<std::ptrdiff_t>(begin),
                                         items.begin() + static_cast<std::ptrdiff_t>(end));
        std::size_t next = begin;
        ShareSections part{begin, VTStore::letterSectionMapForItems(share, [&](const VTItem& item) {
                             if (next < end && items[next].get() == &item) return keys[ranked[next++].index].section;
                             return SortKeyCache::firstCharacter(item.titleForSorting());
                           }), {}};
        part.sections.enumerateKeysAndObjectsUsingBlock(
            [&part](const std::string& title, std::size_t, const std::vector<ItemPtr>&, bool&) {
              part.titles.push_back(title);
            });
        std::lock_guard lock(sharesMutex);
        shares.push_back(std::move(part));
      });
      std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
      // The sections' order: that of the sections of their first items.
      std::vector<ItemPtr> firsts;
      for (const auto& share : shares)
        for (const auto& title : share.titles) firsts.push_back(share.sections.objectForKey(title)->front());
      std::vector<std::string> order;
      VTStore::letterSectionMapForItems(
          firsts, [](const VTItem& item) { return SortKeyCache::firstCharacter(item.titleForSorting()); })
          .enumerateKeysAndObjectsUsingBlock(
              [&order](const std::string& title, std::size_t, const std::vector<ItemPtr>&, bool&) {
                order.push_back(title);
              });
      sections.emplace();
      for (const std::string& title : order) {
        std::vector<ItemPtr> sectionItems;
        for (const auto& share : shares)
          if (const auto* part = share.sections.objectForKey(title))
            sectionItems.insert(sectionItems.end(), part->begin(), part->end());
        sections->setObject(std::move(sectionItems), title);
      }
    }
  }
  if (!sections && sortType == VTMSortType::identificationType && category_ == VTMCategory::identifications)
    sections = VTStore::typeSectionMapForIdentifications(items);

  auto& entries = ordered->entries;
  entries.reserve(items.size());
  if (sections) {
    auto& o = *ordered;
    sections->enumerateKeysAndObjectsUsingBlock(
        [&o](const std::string& title, std::size_t, const std::vector<ItemPtr>& sectionItems, bool&) {
          const int section = static_cast<int>(o.sectionTitles.size());
          o.sectionTitles.push_back(QString::fromStdString(title));
          for (const auto& item : sectionItems) o.entries.push_back(OrderedItems::Entry{item, section, 0, {}});
        },
        descending_);
  } else {
    for (auto& item : items) entries.push_back(OrderedItems::Entry{std::move(item), -1, 0, {}});
  }
  inShares(entries.size(), [&entries](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i].favIdx = entries[i].item->favIdx();
  });
  ordered_ = std::move(ordered);
  return *ordered_;
}

namespace {

// Whether every item matching `now` also matches `before` (each earlier keyword lies within a new one), so
// that the rows of `before` can be filtered instead of all items.
bool narrows(const std::vector<std::string>& now, const std::vector<std::string>& before) {
  if (before.empty()) return false;
  for (const auto& old : before)
    if (old.empty()) return false;  // matched nothing
  for (const auto& old : before)
    if (std::none_of(now.begin(), now.end(),
                     [&](const std::string& keyword) { return keyword.find(old) != std::string::npos; }))
      return false;
  return true;
}

// Whether each of `count` candidates matches (matchAt), over the pool's idle threads (each candidate is
// matched by one thread only).
std::vector<char> matchItems(std::size_t count, const std::function<bool(std::size_t)>& matchAt) {
  std::vector<char> matched(count, 0);
  inShares(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) matched[i] = matchAt(i) ? 1 : 0;
  });
  return matched;
}

// The section titles go on the first row of each section.
void markSectionStarts(std::vector<VTMItemListRow>& rows, const std::vector<QString>& titles) {
  int previous = -1;
  for (auto& row : rows) {
    row.sectionTitle = row.section >= 0 && row.section != previous ? titles[static_cast<std::size_t>(row.section)]
                                                                   : QString();
    previous = row.section;
  }
}

}  // namespace

VTMItemListRows VTMItemListController::rowsForSearch(const QString& text) {
  const OrderedItems& ordered = orderedItems();
  auto& searches = ordered_->searches;
  const bool all = text.isEmpty();
  std::vector<std::string> raw;
  std::vector<std::string> keywords;
  if (!all) {
    raw = trimmedComponentsSeparatedByString(text.toStdString(), " ", 0).value_or(std::vector<std::string>());
    keywords.reserve(raw.size());
    for (const auto& keyword : raw) keywords.push_back(VTLowercaseString(keyword));
  }
  // The same text as one of the last ones: its rows.
  for (auto it = searches.begin(); it != searches.end(); ++it) {
    if (it->all != all || it->keywords != keywords) continue;
    OrderedItems::Search found = std::move(*it);
    searches.erase(it);
    searches.push_back(std::move(found));
    return searches.back().rows;
  }

  // The entries of the rows, in list order.
  std::vector<std::uint32_t> picked;
  const auto& entries = ordered.entries;
  if (all) {
    picked.resize(entries.size());
    std::iota(picked.begin(), picked.end(), 0U);
  } else {
    // The fewest rows of an earlier text this one narrows, else every item.
    const OrderedItems::Search* from = nullptr;
    for (const auto& search : searches)
      if (!search.all && narrows(keywords, search.keywords) && (!from || search.rows->size() < from->rows->size()))
        from = &search;
    const bool anyEmpty = std::any_of(keywords.begin(), keywords.end(), [](const std::string& k) { return k.empty(); });
    if (!keywords.empty() && !anyEmpty) {
      const bool allFields = searchAllFields_;
      const auto matches = [&](std::uint32_t index) {
        const OrderedItems::Entry& entry = entries[index];
        auto& kept = entry.searchTexts;
        if (!kept.texts || !entry.item->isUnchangedSince(kept.changeCount)) kept = entry.item->searchTextsSnapshot();
        return VTItem::textsMatchLoweredKeywords(*kept.texts, keywords, allFields);
      };
      if (from) {
        // Already in list order, favourites first within each section.
        const auto& candidates = from->entries;
        const std::vector<char> matched =
            matchItems(candidates.size(), [&](std::size_t i) { return matches(candidates[i]); });
        const auto kept = static_cast<std::size_t>(std::count(matched.begin(), matched.end(), 1));
        if (kept == candidates.size()) {
          // Every row stays (typing on within a word most items share): the very same rows, which the model
          // takes without a change.
          VTMItemListRows same = from->rows;
          std::vector<std::uint32_t> sameEntries = from->entries;
          if (searches.size() >= OrderedItems::kKeptSearches) searches.erase(searches.begin());
          searches.push_back(OrderedItems::Search{std::move(keywords), false, same, std::move(sameEntries)});
          return same;
        }
        picked.reserve(kept);
        for (std::size_t i = 0; i < candidates.size(); ++i)
          if (matched[i]) picked.push_back(candidates[i]);
      } else {
        const std::vector<char> matched =
            matchItems(entries.size(), [&](std::size_t i) { return matches(static_cast<std::uint32_t>(i)); });
        picked.reserve(static_cast<std::size_t>(std::count(matched.begin(), matched.end(), 1)));
        for (std::size_t i = 0; i < entries.size(); ++i)
          if (matched[i]) picked.push_back(static_cast<std::uint32_t>(i));
        // Favourites first in a search, within each section (a stable sort by favIdx, higher first).
        std::size_t begin = 0;
        while (begin < picked.size()) {
          const int section = entries[picked[begin]].section;
          std::size_t end = begin + 1;
          while (end < picked.size() && entries[picked[end]].section == section) ++end;
          const auto first = picked.begin() + static_cast<std::ptrdiff_t>(begin);
          const auto last = picked.begin() + static_cast<std::ptrdiff_t>(end);
          if (std::any_of(first, last, [&](std::uint32_t x) { return entries[x].favIdx != 0; }))
            std::stable_sort(first, last,
                             [&](std::uint32_t x, std::uint32_t y) { return entries[x].favIdx > entries[y].favIdx; });
          begin = end;
        }
      }
    }
  }
  // Every item in list order (a first letter all items share): the rows of the empty text, when kept.
  if (!all && picked.size() == entries.size()) {
    const auto whole = std::find_if(searches.begin(), searches.end(), [](const auto& s) { return s.all; });
    std::uint32_t expected = 0;
    if (whole != searches.end() &&
        std::all_of(picked.begin(), picked.end(), [&](std::uint32_t entry) { return entry == expected++; })) {
      VTMItemListRows same = whole->rows;
      if (searches.size() >= OrderedItems::kKeptSearches) searches.erase(searches.begin());
      searches.push_back(OrderedItems::Search{std::move(keywords), false, same, std::move(picked)});
      return same;
    }
  }
  std::vector<VTMItemListRow> rows(picked.size());
  inShares(picked.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& entry = entries[picked[i]];
      rows[i] = VTMItemListRow{entry.item, QString(), entry.section};
    }
  });
  markSectionStarts(rows, ordered.sectionTitles);
  auto shared = std::make_shared<std::vector<VTMItemListRow>>(std::move(rows));
  if (searches.size() >= OrderedItems::kKeptSearches) searches.erase(searches.begin());
  searches.push_back(OrderedItems::Search{std::move(keywords), all, shared, std::move(picked)});
  return shared;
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
  if (const orv::Value* batch = notification.userInfo.find(kVTStoreNotificationBatchKey); batch && batch->toBool())
    return;
  const auto items = VTStoreNotificationItems(notification);
  if (!items.empty()) invalidateOrder();
  for (const auto& item : items) model_->reloadRow(model_->rowOfItem(*item));
  bool selectionMoved = false;
  for (const auto& item : items) {
    const int row = model_->rowOfItem(*item);
    if (category_ == VTMCategory::archived) {
      if (item->archived() && row < 0)
        model_->insertItemAtTop(item);
      else if (!item->archived() && row >= 0)
        removeRowKeepingSelection(row, selectionMoved);
    } else if (category_ == VTMCategory::favorites) {
      if (item->favIdx() != 0 && row < 0)
        model_->insertItemAtTop(item);
      else if (item->favIdx() == 0 && row >= 0)
        removeRowKeepingSelection(row, selectionMoved);
    } else if (item->archived() && row >= 0) {
      if (row == selectedRow()) {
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

void VTMItemListController::changeCategory(VTMCategory category) {
  if (isSignalConnected(QMetaMethod::fromSignal(&VTMItemListController::changeCategoryRequested))) {
    Q_EMIT changeCategoryRequested(category);
    return;
  }
  setCategory(category);
  reloadSortMenuCheckState();
  reloadData();
}

void VTMItemListController::searchFieldDidChange(const QString& text) {
  searchText_ = text;
  searchWithTextByUserCurrentActivity_ = false;
  if (!text.isEmpty() && category_ == VTMCategory::favorites) changeCategory(VTMCategory::allItems);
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
  changeCategory(VTMCategory::allItems);
  configureNoDataView();
  searchWithTextByUserCurrentActivity_ = true;
}

void VTMItemListController::verify(VTVerificationMethod method, std::function<void(bool)> completion) {
  if (isSignalConnected(QMetaMethod::fromSignal(&VTMItemListController::verificationRequested))) {
    Q_EMIT verificationRequested(method, std::move(completion));
    return;
  }
  auto& services = *paneServices_;
  if (method == VTVerificationMethod::none || !services.verify) {
    completion(method == VTVerificationMethod::none);
    return;
  }
  services.verify(method, std::move(completion), views_->pane ? views_->pane->window() : nullptr);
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
  verify(method, [self](bool verified) {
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
  changeCategory(VTMCategory::allItems);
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
