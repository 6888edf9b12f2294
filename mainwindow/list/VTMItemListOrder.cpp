#include "mainwindow/list/VTMItemListOrder.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <limits>
#include <mutex>

#include "vault/VTItemComparators.h"
#include "vault/VTItemKinds.h"
#include "vault/VTSortTitle.h"
#include "vault/VTStore.h"

namespace {

using ItemPtr = std::shared_ptr<VTItem>;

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

void VTMItemListSortKeys::clear() {
  titles.clear();
  domains.clear();
  titleSections.clear();
  domainSections.clear();
}

std::optional<std::string> VTMItemListSortKeys::firstCharacter(const std::optional<std::string>& text) {
  if (!text || text->empty()) return text;
  const auto lead = static_cast<unsigned char>((*text)[0]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
  return text->substr(0, std::min(length, text->size()));
}

std::optional<std::string> VTMItemListSortKeys::sectionKey(const VTItem& item, bool byDomain) {
  auto& map = byDomain ? domainSections : titleSections;
  auto it = map.find(&item);
  if (it == map.end())
    it = map.emplace(&item, firstCharacter(byDomain ? firstDomainOf(item) : item.titleForSorting())).first;
  return it->second;
}

const std::string& VTMItemListSortKeys::titleKey(const VTItem& item) {
  auto it = titles.find(&item);
  if (it == titles.end())
    it = titles.emplace(&item, VTCaseInsensitiveSortKey(item.title().value_or(std::string()))).first;
  return it->second;
}

const QCollatorSortKey& VTMItemListSortKeys::domainKey(const VTItem& item) {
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

std::shared_ptr<VTMItemListSearchTexts> VTMItemListSearchTexts::make(
    std::size_t firstEntry, const std::vector<VTItem::SearchTextsSnapshot>& texts, std::uint64_t checkedAt,
    bool withAllFields) {
  std::size_t size = 0;
  for (const auto& kept : texts)
    if (kept.texts) size += kept.texts->text(false).size() + (withAllFields ? kept.texts->text(true).size() : 0);
  if (size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto run = std::make_shared<VTMItemListSearchTexts>();
  run->firstEntry = firstEntry;
  run->checkedAt = checkedAt;
  run->withAllFields = withAllFields;
  run->text.reserve(size);
  run->bounds.reserve(2 * texts.size() + 1);
  run->changeCounts.reserve(texts.size());
  const auto append = [&run](std::string_view part) {
    run->bounds.push_back(static_cast<std::uint32_t>(run->text.size()));
    run->text.insert(run->text.end(), part.begin(), part.end());
  };
  for (const auto& kept : texts) {
    // Texts not read (a record changed meanwhile) are never current: its count is passed already.
    append(kept.texts ? kept.texts->text(false) : std::string_view());
    append(kept.texts && withAllFields ? kept.texts->text(true) : std::string_view());
    run->changeCounts.push_back(kept.texts ? kept.changeCount : kStale);
  }
  run->bounds.push_back(static_cast<std::uint32_t>(run->text.size()));
  return run;
}

void VTMItemListOrder::checkKeptSearchTexts() {
  // Taken before the records are looked at: a change after it moves the next one on.
  const std::uint64_t now = VTItem::changesOfAllRecords();
  for (const auto& run : searchTextRuns) {
    if (!run || run->checkedAt == now) continue;
    VTMInShares(run->count(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (run->changeCounts[i] != VTMItemListSearchTexts::kStale &&
            !entries[run->firstEntry + i].item->isUnchangedSince(run->changeCounts[i]))
          run->changeCounts[i] = VTMItemListSearchTexts::kStale;
    });
    run->checkedAt = now;
  }
}

const VTMItemListSearchTexts* VTMItemListOrder::keptSearchTexts(std::size_t entry, bool allFields,
                                                                 std::size_t& indexInRun) const {
  if (searchTextRun == 0 || entry / searchTextRun >= searchTextRuns.size()) return nullptr;
  const VTMItemListSearchTexts* run = searchTextRuns[entry / searchTextRun].get();
  if (!run || (allFields && !run->withAllFields) || entry < run->firstEntry ||
      entry - run->firstEntry >= run->count())
    return nullptr;
  indexInRun = entry - run->firstEntry;
  return run->changeCounts[indexInRun] == VTMItemListSearchTexts::kStale ? nullptr : run;
}

namespace {

void waitForListPool() { VTMItemListPool()->waitForDone(); }

// Runs work(i) for every i in [0, count): each i from 1 on goes to an idle thread of the list's pool, or runs
// here when no thread is free at once; i = 0 runs here last. Returns once all are done, so the caller never
// waits behind queued work.
void inPieces(std::size_t count, const std::function<void(std::size_t)>& work) {
  QSemaphore done;
  int started = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (VTMItemListPool()->tryStart([&work, &done, i] {
          work(i);
          done.release();
        }))
      ++started;
    else
      work(i);
  }
  if (count > 0) work(0);
  done.acquire(started);
}

}  // namespace

QThreadPool* VTMItemListPool() {
  static QThreadPool* const pool = [] {
    auto* made = new QThreadPool;  // lives as long as the process; its threads end when idle
    made->setMaxThreadCount(QThread::idealThreadCount());
    qAddPostRoutine(waitForListPool);
    return made;
  }();
  return pool;
}

// Runs work(begin, end) over [0, count) in a few shares: a long range is split over the list pool's idle
// threads, the calling thread taking the first share itself and any share no thread is free for at once.
void VTMInShares(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work, int maxShares) {
  constexpr std::size_t kShare = 1024;  // below this a share costs more to hand over than to do
  const std::size_t threads = static_cast<std::size_t>(std::clamp(QThread::idealThreadCount(), 1, maxShares));
  const std::size_t shares = std::min(threads, std::max<std::size_t>(1, count / kShare));
  if (shares <= 1) {
    work(0, count);
    return;
  }
  const std::size_t size = (count + shares - 1) / shares;
  inPieces(shares, [&](std::size_t share) {
    const std::size_t begin = share * size, end = std::min(count, begin + size);
    if (begin < end) work(begin, end);
  });
}

namespace {

// A sort key's first 16 bytes as two numbers (zero after its end), which order two keys as their bytes do
// wherever they differ: most comparisons of a long sort are of these, in place, instead of two texts
// elsewhere in memory.
std::pair<std::uint64_t, std::uint64_t> keyPrefix(const std::string& key) {
  std::uint64_t words[2] = {0, 0};
  for (std::size_t i = 0; i < std::min<std::size_t>(key.size(), 16); ++i)
    words[i / 8] |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * (i % 8));
  return {words[0], words[1]};
}

// Sorts in shares on the list pool's threads (VTMInShares), then merges the sorted shares side by side.
template <typename T, typename Less>
void sortInShares(std::vector<T>& values, Less less) {
  std::vector<std::size_t> bounds{0};
  std::mutex boundsMutex;
  VTMInShares(values.size(), [&](std::size_t begin, std::size_t end) {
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
    inPieces(pairs, [&](std::size_t p) { std::inplace_merge(at(2 * p), at(2 * p + 1), at(2 * p + 2), less); });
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
void sortWithTieBreak(std::vector<std::shared_ptr<VTItem>>& items, VTMItemListSortKeys& cache,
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
               VTMItemListSortKeys& cache) {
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

// The title sort and the date sorts: every item's keys read on the pool's threads, then sorted there
// (100,000 items take tens of milliseconds a thread); `ranked` comes out in ascending order.
void rankByTitleOrDate(const std::vector<ItemPtr>& allItems, VTMSortType sortType, bool letterSections,
                       std::vector<ItemOrderKeys>& keys, std::vector<RankedItem>& ranked) {
  const std::size_t count = allItems.size();
  keys.assign(count, ItemOrderKeys{});
  ranked.assign(count, RankedItem{});
  VTMInShares(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const VTItem& item = *allItems[i];
      ItemOrderKeys& key = keys[i];
      key.title = VTCaseInsensitiveSortKey(item.title().value_or(std::string()));
      if (letterSections) key.section = VTMItemListSortKeys::firstCharacter(item.titleForSorting());
      // Newer first in the date sorts: the complement orders the other way round.
      const std::int64_t primary = sortType == VTMSortType::updatedAt   ? ~item.updatedAt()
                                   : sortType == VTMSortType::createdAt ? ~item.createdAt()
                                                                        : 0;
      const auto [title0, title1] = keyPrefix(key.title);
      ranked[i] = RankedItem{primary, title0, title1, static_cast<std::uint32_t>(i)};
    }
  }, 8);
  const auto& all = allItems;
  sortInShares(ranked, [&keys, &all](const RankedItem& a, const RankedItem& b) {
    if (a.primary != b.primary) return a.primary < b.primary;
    if (a.title0 != b.title0) return a.title0 < b.title0;
    if (a.title1 != b.title1) return a.title1 < b.title1;
    if (const int c = keys[a.index].title.compare(keys[b.index].title); c != 0) return c < 0;
    return all[a.index]->uuid().value_or(std::string()) < all[b.index]->uuid().value_or(std::string());
  });
}

// The letter sections of the sorted items: those of shares of the list on the pool's threads, each share's
// asked for in its order (so each answer is the next item's key, read by rankByTitleOrDate), then joined
// section by section.
VTItemSectionMap letterSectionsInShares(const std::vector<ItemPtr>& items, const std::vector<ItemOrderKeys>& keys,
                                        const std::vector<RankedItem>& ranked) {
  struct ShareSections {
    std::size_t begin;
    VTItemSectionMap sections;
    std::vector<std::string> titles;
  };
  const std::size_t count = items.size();
  std::vector<ShareSections> shares;
  std::mutex sharesMutex;
  VTMInShares(count, [&](std::size_t begin, std::size_t end) {
    const std::vector<ItemPtr> share(items.begin() + static_cast<std::ptrdiff_t>(begin),
                                     items.begin() + static_cast<std::ptrdiff_t>(end));
    std::size_t next = begin;
    ShareSections part{begin, VTStore::letterSectionMapForItems(share, [&](const VTItem& item) {
                         if (next < end && items[next].get() == &item) return keys[ranked[next++].index].section;
                         return VTMItemListSortKeys::firstCharacter(item.titleForSorting());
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
      firsts, [](const VTItem& item) { return VTMItemListSortKeys::firstCharacter(item.titleForSorting()); })
      .enumerateKeysAndObjectsUsingBlock(
          [&order](const std::string& title, std::size_t, const std::vector<ItemPtr>&, bool&) {
            order.push_back(title);
          });
  VTItemSectionMap sections;
  for (const std::string& title : order) {
    std::vector<ItemPtr> sectionItems;
    for (const auto& share : shares)
      if (const auto* part = share.sections.objectForKey(title))
        sectionItems.insert(sectionItems.end(), part->begin(), part->end());
    sections.setObject(std::move(sectionItems), title);
  }
  return sections;
}

}  // namespace

std::unique_ptr<VTMItemListOrder> VTMItemListOrder::make(const std::vector<std::shared_ptr<VTItem>>& allItems,
                                                         VTMSortType sortType, VTMCategory category,
                                                         bool descending, VTMItemListSortKeys& sortKeys) {
  auto ordered = std::make_unique<VTMItemListOrder>();
  const bool letterSections = isLetterSorted(sortType) && category != VTMCategory::favorites;
  std::vector<ItemPtr> items;
  std::optional<VTItemSectionMap> sections;
  if (sortType == VTMSortType::firstDomain || sortType == VTMSortType::listOrder) {
    items = allItems;
    sortItems(items, sortType, sortKeys);
    if (descending) std::reverse(items.begin(), items.end());
    if (letterSections) {
      auto& cache = sortKeys;
      sections = VTStore::letterSectionMapForItems(
          items, [&cache](const VTItem& item) { return cache.sectionKey(item, true); });
    }
  } else {
    std::vector<ItemOrderKeys> keys;
    std::vector<RankedItem> ranked;
    rankByTitleOrDate(allItems, sortType, letterSections, keys, ranked);
    if (descending) std::reverse(ranked.begin(), ranked.end());
    items.reserve(ranked.size());
    for (const RankedItem& r : ranked) items.push_back(allItems[r.index]);
    if (letterSections) sections = letterSectionsInShares(items, keys, ranked);
  }
  if (!sections && sortType == VTMSortType::identificationType && category == VTMCategory::identifications)
    sections = VTStore::typeSectionMapForIdentifications(items);

  auto& entries = ordered->entries;
  entries.reserve(items.size());
  if (sections) {
    auto& o = *ordered;
    sections->enumerateKeysAndObjectsUsingBlock(
        [&o](const std::string& title, std::size_t, const std::vector<ItemPtr>& sectionItems, bool&) {
          const int section = static_cast<int>(o.sectionTitles.size());
          o.sectionTitles.push_back(QString::fromStdString(title));
          for (const auto& item : sectionItems) o.entries.push_back(Entry{item, section, 0, {}});
        },
        descending);
  } else {
    for (auto& item : items) entries.push_back(Entry{std::move(item), -1, 0, {}});
  }
  VTMInShares(entries.size(), [&entries](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i].favIdx = entries[i].item->favIdx();
  });
  return ordered;
}

