#include "mainwindow/list/VTMItemListSearch.h"

#include <algorithm>
#include <numeric>

#include "kit/QNString.h"
#include "mainwindow/list/VTMItemListOrder.h"
#include "vault/VTItem.h"
#include "vault/VTSortTitle.h"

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
  VTMInShares(count, [&](std::size_t begin, std::size_t end) {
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

// The text's keywords, lower-cased: its words between spaces.
std::vector<std::string> loweredKeywords(const QString& text) {
  const auto words =
      trimmedComponentsSeparatedByString(text.toStdString(), " ", 0).value_or(std::vector<std::string>());
  std::vector<std::string> keywords;
  keywords.reserve(words.size());
  for (const auto& word : words) keywords.push_back(VTLowercaseString(word));
  return keywords;
}

// Favourites first in a search, within each section (a stable sort by favIdx, higher first).
void putFavouritesFirst(std::vector<std::uint32_t>& picked, const std::vector<VTMItemListOrder::Entry>& entries) {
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

// The rows of the picked entries, with their sections' titles.
VTMItemListRows rowsOfEntries(const VTMItemListOrder& ordered, const std::vector<std::uint32_t>& picked) {
  std::vector<VTMItemListRow> rows(picked.size());
  VTMInShares(picked.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& entry = ordered.entries[picked[i]];
      rows[i] = VTMItemListRow{entry.item, QString(), entry.section};
    }
  });
  markSectionStarts(rows, ordered.sectionTitles);
  return std::make_shared<std::vector<VTMItemListRow>>(std::move(rows));
}

// Keeps the search as the most recent one (the oldest of kKeptSearches goes) and answers its rows.
VTMItemListRows remember(std::vector<VTMItemListOrder::Search>& searches, VTMItemListOrder::Search search) {
  if (searches.size() >= VTMItemListOrder::kKeptSearches) searches.erase(searches.begin());
  searches.push_back(std::move(search));
  return searches.back().rows;
}

}  // namespace

void VTMItemListSearchWarmUp() { (void)loweredKeywords(QStringLiteral("Warm Up")); }

VTMItemListRows VTMItemListSearch(VTMItemListOrder& ordered, const QString& text, bool allFields) {
  auto& searches = ordered.searches;
  const bool all = text.isEmpty();
  std::vector<std::string> keywords = all ? std::vector<std::string>() : loweredKeywords(text);
  // The same text as one of the last ones: its rows.
  for (auto it = searches.begin(); it != searches.end(); ++it) {
    if (it->all != all || it->keywords != keywords) continue;
    VTMItemListOrder::Search found = std::move(*it);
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
    const VTMItemListOrder::Search* from = nullptr;
    for (const auto& search : searches)
      if (!search.all && narrows(keywords, search.keywords) && (!from || search.rows->size() < from->rows->size()))
        from = &search;
    const bool anyEmpty = std::any_of(keywords.begin(), keywords.end(), [](const std::string& k) { return k.empty(); });
    if (!keywords.empty() && !anyEmpty) {
      // The kept texts side by side serve keywords without a NUL character, which match where they lie
      // within a group's joined text (VTItemSearchTexts::text); other keywords go to the record's texts.
      const bool sideBySide = std::none_of(keywords.begin(), keywords.end(), [](const std::string& k) {
        return k.find('\0') != std::string::npos;
      });
      if (sideBySide) ordered.checkKeptSearchTexts();
      // The rows of an earlier text match each of its keywords already: only the others are looked for.
      std::vector<std::string> wanted;
      for (const auto& keyword : keywords)
        if (!from || std::find(from->keywords.begin(), from->keywords.end(), keyword) == from->keywords.end())
          wanted.push_back(keyword);
      if (from && wanted.empty()) return remember(searches, {std::move(keywords), false, from->rows, from->entries});
      const auto matches = [&](std::uint32_t index) {
        std::size_t at = 0;
        if (const VTMItemListSearchTexts* run = sideBySide ? ordered.keptSearchTexts(index, allFields, at) : nullptr) {
          const std::string_view always = run->always(at);
          const std::string_view allFieldsOnly = run->allFieldsOnly(at);
          return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& keyword) {
            return always.find(keyword) != std::string_view::npos ||
                   (allFields && allFieldsOnly.find(keyword) != std::string_view::npos);
          });
        }
        const VTMItemListOrder::Entry& entry = entries[index];
        auto& kept = entry.searchTexts;
        if (!kept.texts || !entry.item->isUnchangedSince(kept.changeCount)) kept = entry.item->searchTextsSnapshot();
        return VTItem::textsMatchLoweredKeywords(*kept.texts, wanted, allFields);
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
          return remember(searches, {std::move(keywords), false, from->rows, from->entries});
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
        putFavouritesFirst(picked, entries);
      }
    }
  }
  // Every item in list order (a first letter all items share): the rows of the empty text, when kept.
  if (!all && picked.size() == entries.size()) {
    const auto whole = std::find_if(searches.begin(), searches.end(), [](const auto& s) { return s.all; });
    std::uint32_t expected = 0;
    if (whole != searches.end() &&
        std::all_of(picked.begin(), picked.end(), [&](std::uint32_t entry) { return entry == expected++; })) {
      return remember(searches, {std::move(keywords), false, whole->rows, std::move(picked)});
    }
  }
  VTMItemListRows rows = rowsOfEntries(ordered, picked);
  return remember(searches, {std::move(keywords), all, std::move(rows), std::move(picked)});
}
