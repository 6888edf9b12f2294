#include "mainwindow/list/VTMItemListModel.h"

#include <QCoreApplication>
#include <QMimeData>
#include <algorithm>
#include <chrono>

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
  // comes. The shared rows are found through the shorter list's items sorted by address (one block, no
  // allocation per row) while the longer list is walked once.
  using ByItem = std::vector<std::pair<const VTItem*, std::size_t>>;  // (item, row), by item, then row
  auto sortedByItem = [](const std::vector<VTMItemListRow>& rows) {
    ByItem byItem;
    byItem.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) byItem.emplace_back(rows[k].item.get(), k);
    std::sort(byItem.begin(), byItem.end());
    return byItem;
  };
  auto firstOf = [](const ByItem& byItem, const VTItem* item) {
    const auto at = std::lower_bound(byItem.begin(), byItem.end(), std::make_pair(item, std::size_t{0}));
    return at != byItem.end() && at->first == item ? at : byItem.end();
  };
  std::vector<std::pair<std::size_t, std::size_t>> common;  // (old row, new row)
  if (now.size() <= old.size()) {
    const ByItem newRows = sortedByItem(now);
    for (std::size_t i = 0; i < old.size(); ++i)
      if (const auto at = firstOf(newRows, old[i].item.get()); at != newRows.end()) common.emplace_back(i, at->second);
  } else {
    const ByItem oldRows = sortedByItem(old);
    std::vector<bool> matched(oldRows.size(), false);
    for (std::size_t j = 0; j < now.size(); ++j) {
      const VTItem* item = now[j].item.get();
      auto at = firstOf(oldRows, item);
      if (at == oldRows.end() || matched[static_cast<std::size_t>(at - oldRows.begin())]) continue;
      for (; at != oldRows.end() && at->first == item; ++at) {
        matched[static_cast<std::size_t>(at - oldRows.begin())] = true;
        common.emplace_back(at->second, j);
      }
    }
    std::sort(common.begin(), common.end());
  }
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
