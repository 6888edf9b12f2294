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
#include "vault/VTItem.h"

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

  // The order of `items` (a category's, as the store gave them) by the sort type; Favorites has no letter
  // sections. `keys` keeps the sort keys made for the items.
  static std::unique_ptr<VTMItemListOrder> make(const std::vector<std::shared_ptr<VTItem>>& items,
                                                VTMSortType sortType, VTMCategory category, bool descending,
                                                VTMItemListSortKeys& keys);
};

// Runs work(begin, end) over [0, count) in a few shares: a long range is split over the thread pool's idle
// threads, the calling thread taking the first share itself and any share no thread is free for at once, so
// the caller never waits behind queued work.
void VTMInShares(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work, int maxShares = 4);
