#include "mainwindow/list/VTMItemListModel.h"

#include <QCoreApplication>
#include <QMimeData>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "kit/QNDate.h"
#include "mainwindow/list/VTItemCell.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"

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

int VTMItemListModel::rowTop(int row) const {
  const auto titlesAbove = std::lower_bound(titleRows_.begin(), titleRows_.end(), row) - titleRows_.begin();
  return row * VTItemCell::kItemRowHeight + static_cast<int>(titlesAbove) * VTItemCell::kSectionRowHeight;
}

int VTMItemListModel::rowAtY(int y) const {
  int low = 0;
  int high = count() - 1;
  if (high < 0) return -1;
  while (low < high) {
    const int middle = low + (high - low + 1) / 2;
    if (rowTop(middle) <= y)
      low = middle;
    else
      high = middle - 1;
  }
  return low;
}

int VTMItemListModel::contentHeight() const {
  const int rows = count();
  return rows == 0 ? 0 : rowTop(rows - 1) + rowHeight(rows - 1);
}

void VTMItemListModel::setTitleRows(std::vector<int> rows) {
  if (rows != titleRows_) ++layoutVersion_;
  titleRows_ = std::move(rows);
}

void VTMItemListModel::removeTitleRows(int first, int last) {
  const auto from = std::lower_bound(titleRows_.begin(), titleRows_.end(), first);
  const auto to = std::upper_bound(from, titleRows_.end(), last);
  for (auto at = to; at != titleRows_.end(); ++at) *at -= last - first + 1;
  titleRows_.erase(from, to);
}

void VTMItemListModel::insertTitleRows(int first, int last, const std::vector<VTMItemListRow>& from) {
  const auto at = std::lower_bound(titleRows_.begin(), titleRows_.end(), first);
  for (auto later = at; later != titleRows_.end(); ++later) *later += last - first + 1;
  std::vector<int> added;
  for (int row = first; row <= last; ++row)
    if (!from[static_cast<std::size_t>(row)].sectionTitle.isEmpty()) added.push_back(row);
  titleRows_.insert(at, added.begin(), added.end());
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
      if (const auto* login = dynamic_cast<const VTLoginItem*>(&item)) {
        const auto domain = login->firstDomain();
        if (domain && !domain->empty()) return QString::fromStdString(*domain);
        return QCoreApplication::translate("VTMItemListController", "No Domain");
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

// The first row of each item in a list, by the item's address: open addressing in one block, with no
// allocation per row (a list of 100,000 rows is indexed on a keystroke).
class RowsByItem {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  explicit RowsByItem(const std::vector<VTMItemListRow>& rows) {
    while ((std::size_t{1} << bits_) < 2 * rows.size()) ++bits_;  // at most half full
    slots_.assign(std::size_t{1} << bits_, Slot{});
    for (std::size_t row = 0; row < rows.size(); ++row) {
      const VTItem* item = rows[row].item.get();
      if (!item) {
        if (nullRow_ == npos) nullRow_ = row;
        continue;
      }
      std::size_t at = home(item);
      while (slots_[at].item && slots_[at].item != item) at = (at + 1) & (slots_.size() - 1);
      if (!slots_[at].item) slots_[at] = Slot{item, row};
    }
  }
  std::size_t firstRowOf(const VTItem* item) const {
    if (!item) return nullRow_;
    for (std::size_t at = home(item); slots_[at].item; at = (at + 1) & (slots_.size() - 1))
      if (slots_[at].item == item) return slots_[at].row;
    return npos;
  }

 private:
  struct Slot {
    const VTItem* item = nullptr;
    std::size_t row = 0;
  };
  // Fibonacci hashing of the address: its top bits after a multiplication by 2^64 / phi.
  std::size_t home(const VTItem* item) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(item)) *
                                     0x9E3779B97F4A7C15ull) >>
                                    (64 - bits_));
  }
  int bits_ = 4;
  std::vector<Slot> slots_;
  std::size_t nullRow_ = npos;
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
  // positions of the old rows, each old row taking its item's first new row); every other row goes and
  // comes.
  const RowsByItem newRows(now);
  std::vector<std::pair<std::size_t, std::size_t>> common;  // (old row, new row)
  for (std::size_t i = 0; i < old.size(); ++i)
    if (const std::size_t j = newRows.firstRowOf(old[i].item.get()); j != RowsByItem::npos) common.emplace_back(i, j);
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
    std::vector<int> titles;
    for (std::size_t i = 0; i < rows_->size(); ++i)
      if (!(*rows_)[i].sectionTitle.isEmpty()) titles.push_back(static_cast<int>(i));
    setTitleRows(std::move(titles));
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
    removeTitleRows(run->first, run->second);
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
    insertTitleRows(run.first, run.second, now);
    endInsertRows();
  }
  // The kept rows take their new section titles: only rows whose title changed (and the row above each, for
  // its separator) are drawn anew, or every row when the sort changed the subtitles. The footer moved only
  // with a removal or insertion, after which the view lays out and draws all rows anyway.
  std::vector<bool> unchanged(now.size(), !sortChanged);
  std::vector<int> titles;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (!now[i].sectionTitle.isEmpty()) titles.push_back(static_cast<int>(i));
    if (stage_[i]->sectionTitle == now[i].sectionTitle) continue;
    unchanged[i] = false;
    if (i > 0) unchanged[i - 1] = false;
  }
  rows_ = std::move(rows);
  staging_ = false;
  stage_.clear();
  setTitleRows(std::move(titles));
  if (sortChanged) subtitles_.assign(rows_->size(), QString());
  for (const auto& run : runsOfChanged(unchanged)) Q_EMIT dataChanged(index(run.first, 0), index(run.second, 0));
}

void VTMItemListModel::setFooter(const QString& text, bool hidden) {
  if (footerText_ == text && footerLabelHidden_ == hidden) return;
  if (footerLabelHidden_ != hidden) ++layoutVersion_;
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
  insertTitleRows(0, 0, rows);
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
  removeTitleRows(row, row);
  endRemoveRows();
  if (!title.isEmpty() && at < rows.size() && rows[at].section == section && rows[at].sectionTitle.isEmpty()) {
    rows[at].sectionTitle = std::move(title);
    auto titles = titleRows_;
    titles.insert(std::lower_bound(titles.begin(), titles.end(), row), row);
    setTitleRows(std::move(titles));
    emitRowChanged(row);
  }
  // The row above may now be the last one (the footer) or be followed by a title (no separator).
  emitRowChanged(row - 1);
}
