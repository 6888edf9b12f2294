#pragma once
// The order of the item list: the items of a category sorted by the sort type, reversed when descending and
// grouped in their sections (letters for the title and website sorts, types for identifications), read
// once per reload, sort change or item change; the list's searches (VTMItemListSearch) filter it. Long
// lists are sorted in shares on the thread pool's idle threads.
#include <QCollator>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mainwindow/list/VTMItemListModel.h"
#include "mainwindow/sidebar/VTMSidebarItem.h"
#include "platform/foundation/Secret.h"
#include "vault/VTItem.h"

class QThreadPool;

// Sort keys of the items fetched, made on the first sort that needs them and kept until the items are
// fetched again or change, so a search keystroke does not fold every title anew.
struct VTMItemListSortKeys {
  std::unordered_map<const VTItem*, std::string> titles;
  std::unordered_map<const VTItem*, QCollatorSortKey> domains;
  // The first character (as UTF-8) of the key a letter section is chosen by; nullopt without a key.
  std::unordered_map<const VTItem*, std::optional<std::string>> titleSections;
  std::unordered_map<const VTItem*, std::optional<std::string>> domainSections;
  std::optional<QCollator> collator;
  void clear();
  static std::optional<std::string> firstCharacter(const std::optional<std::string>& text);
  std::optional<std::string> sectionKey(const VTItem& item, bool byDomain);
  const std::string& titleKey(const VTItem& item);
  const QCollatorSortKey& domainKey(const VTItem& item);
};

// The search texts of a run of the list's entries side by side in one block, so that a keystroke reads
// through one block instead of every record's own texts elsewhere in memory. They are what the records'
// searches read (card numbers; the texts searched only in all fields, notes and passwords among them, only
// for an order searched in all fields), so the block is secret memory, wiped when it goes. An entry's texts are used only while its record is unchanged since they were read:
// a search first looks whether any record changed at all since the run was last checked
// (VTItem::changesOfAllRecords), and only then at each record of the run.
struct VTMItemListSearchTexts {
  static constexpr std::uint64_t kStale = ~std::uint64_t{0};
  std::size_t firstEntry = 0;  // the order's entry of the run's first texts
  std::vector<char, orv::SecretAllocator<char>> text;
  // Per entry: where its always-searched texts begin and where its all-fields-only ones begin; then the end.
  std::vector<std::uint32_t> bounds;
  // The record's change count the texts are current for; kStale once the record changed.
  std::vector<std::uint64_t> changeCounts;
  // VTItem::changesOfAllRecords when the change counts were last known current.
  std::uint64_t checkedAt = 0;
  bool withAllFields = false;  // the texts searched only in all fields are kept too (else left empty)

  // The run of the records' texts as taken (the entries from firstEntry on) after changesOfAllRecords
  // stood at checkedAt; null when they would not fit the block's 32-bit offsets.
  static std::shared_ptr<VTMItemListSearchTexts> make(std::size_t firstEntry,
                                                      const std::vector<VTItem::SearchTextsSnapshot>& texts,
                                                      std::uint64_t checkedAt, bool withAllFields);
  std::size_t count() const { return changeCounts.size(); }
  std::string_view always(std::size_t i) const { return {text.data() + bounds[2 * i], bounds[2 * i + 1] - bounds[2 * i]}; }
  std::string_view allFieldsOnly(std::size_t i) const {
    return {text.data() + bounds[2 * i + 1], bounds[2 * i + 2] - bounds[2 * i + 1]};
  }
};

// The items of the category in list order: sorted, reversed when descending, and grouped in their
// sections; the rows of an empty search text. With the rows of the last search texts.
struct VTMItemListOrder {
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
  struct Search {
    std::vector<std::string> keywords;  // lower-cased; empty for the empty text
    bool all = false;                   // the empty text: every item
    VTMItemListRows rows;
    std::vector<std::uint32_t> entries;  // the entry of each row
  };
  std::vector<Search> searches;  // the most recent last
  static constexpr std::size_t kKeptSearches = 12;
  // The entries' search texts in runs of searchTextRun entries (run k from entry k * searchTextRun on),
  // each set once it is made; a run not made yet is null.
  std::size_t searchTextRun = 0;
  std::vector<std::shared_ptr<VTMItemListSearchTexts>> searchTextRuns;
  // Marks the kept texts of records changed since the runs were last checked stale (a look at each record
  // of a run only when some record changed since); before a search reads keptSearchTexts.
  void checkKeptSearchTexts();
  // The kept texts of an entry for a search in all fields or not, unless its record changed since they were
  // read; null without them.
  const VTMItemListSearchTexts* keptSearchTexts(std::size_t entry, bool allFields, std::size_t& indexInRun) const;

  // The order of `items` (a category's, as the store gave them) by the sort type; Favorites has no letter
  // sections. `keys` keeps the sort keys made for the items.
  static std::unique_ptr<VTMItemListOrder> make(const std::vector<std::shared_ptr<VTItem>>& items,
                                                VTMSortType sortType, VTMCategory category, bool descending,
                                                VTMItemListSortKeys& keys);
};

// The threads the item list's long work runs on (sorting, matching, search texts). Not Qt's global pool:
// Qt scales a smoothly drawn image in shares on that one and the painter waits for them, so a paint would
// otherwise wait behind a list's preparation. Made on the main thread with the list's first controller; the
// application's end waits for its work.
QThreadPool* VTMItemListPool();

// Runs work(begin, end) over [0, count) in a few shares: a long range is split over the list pool's idle
// threads, the calling thread taking the first share itself and any share no thread is free for at once, so
// the caller never waits behind queued work.
void VTMInShares(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work, int maxShares = 4);
