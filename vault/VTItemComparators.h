#pragma once
// The record orderings shared by the store's queries, the autofill ranking and the windows' lists.
//
// Each comparator answers std::weak_ordering::less when the first record goes before the second. They read
// the records' fields through their getters, so they may run on any thread.
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class VTItem;

using VTItemComparator = std::function<std::weak_ordering(const VTItem& a, const VTItem& b)>;

// titleForSorting compared case-insensitively; equal titles put the record with the larger createdAt first.
// Records equal in both compare equal. A record without a title sorts as an empty title.
std::weak_ordering VTItemTitleComparator(const VTItem& a, const VTItem& b);
// The larger favIdx first; equal favIdx compare equal.
std::weak_ordering VTItemFavoriteComparator(const VTItem& a, const VTItem& b);
// The larger favIdx first; equal favIdx by VTItemTitleComparator.
std::weak_ordering VTItemFavoriteTitleComparator(const VTItem& a, const VTItem& b);

// The key of a case-insensitive comparison of texts without locale: two texts compare as their keys do, byte
// by byte. The key is the text case-folded and made canonically equivalent Unicode, each UTF-16 unit written
// as UTF-8 would write it, which keeps the UTF-16 code-unit order ("a" equals "A", "é" equals "e" followed
// by a combining acute accent). Sorting many records computes each key once instead of once per comparison.
std::string VTCaseInsensitiveSortKey(std::string_view text);

// A stable sort of records by a comparator (records that compare equal keep their order).
void VTSortItemsStably(std::vector<std::shared_ptr<VTItem>>& items, const VTItemComparator& comparator);

// The same orderings with each record's sort key computed once: the result equals a stable sort by
// VTItemTitleComparator, respectively VTItemFavoriteTitleComparator, at a fraction of the cost for long lists.
void VTSortItemsByTitle(std::vector<std::shared_ptr<VTItem>>& items);
void VTSortItemsByFavoriteAndTitle(std::vector<std::shared_ptr<VTItem>>& items);
