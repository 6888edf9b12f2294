#include "vault/VTItemComparators.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

#include "vault/VTItem.h"

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::weak_ordering asciiCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(asciiLower(a[i]));
    const auto y = static_cast<unsigned char>(asciiLower(b[i]));
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return a.size() <=> b.size();
}

std::weak_ordering toWeak(int comparison) {
  if (comparison < 0) return std::weak_ordering::less;
  if (comparison > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::string sortTitleOf(const VTItem& item) { return item.titleForSorting().value_or(std::string()); }

// A record with its title key computed once, for the sorts of long lists.
struct KeyedItem {
  std::u16string titleKey;
  std::int64_t createdAt = 0;
  std::int32_t favIdx = 0;
  std::size_t position = 0;
};

std::weak_ordering compareKeyedTitles(const KeyedItem& a, const KeyedItem& b) {
  if (int c = a.titleKey.compare(b.titleKey); c != 0) return toWeak(c);
  return b.createdAt <=> a.createdAt;  // newer first
}

void sortKeyed(std::vector<std::shared_ptr<VTItem>>& items, bool favoritesFirst) {
  std::vector<KeyedItem> keyed(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const VTItem& item = *items[i];
    keyed[i].titleKey = VTCaseInsensitiveSortKey(sortTitleOf(item));
    keyed[i].createdAt = item.createdAt();
    keyed[i].favIdx = favoritesFirst ? item.favIdx() : 0;
    keyed[i].position = i;
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const KeyedItem& a, const KeyedItem& b) {
    if (a.favIdx != b.favIdx) return a.favIdx > b.favIdx;
    return compareKeyedTitles(a, b) < 0;
  });
  std::vector<std::shared_ptr<VTItem>> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keyed) sorted.push_back(std::move(items[k.position]));
  items = std::move(sorted);
}

}  // namespace

std::u16string VTCaseInsensitiveSortKey(std::string_view text) {
  if (isASCII(text)) {
    std::u16string key(text.size(), u'\0');
    std::transform(text.begin(), text.end(), key.begin(),
                   [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(asciiLower(c))); });
    return key;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString folded;
  if (U_SUCCESS(status)) {
    folded = nfd->normalize(source, status);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    folded = nfd->normalize(folded, status);
  }
  if (U_FAILURE(status)) {
    folded = source;
    folded.foldCase(U_FOLD_CASE_DEFAULT);
  }
  return std::u16string(folded.getBuffer(), folded.getBuffer() + folded.length());
}

std::weak_ordering VTCaseInsensitiveCompare(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) return asciiCaseInsensitiveCompare(a, b);
  return toWeak(VTCaseInsensitiveSortKey(a).compare(VTCaseInsensitiveSortKey(b)));
}

std::weak_ordering VTItemTitleComparator(const VTItem& a, const VTItem& b) {
  if (auto c = VTCaseInsensitiveCompare(sortTitleOf(a), sortTitleOf(b)); c != 0) return c;
  return b.createdAt() <=> a.createdAt();  // newer first
}

std::weak_ordering VTItemFavoriteComparator(const VTItem& a, const VTItem& b) {
  return b.favIdx() <=> a.favIdx();  // larger first
}

std::weak_ordering VTItemFavoriteTitleComparator(const VTItem& a, const VTItem& b) {
  if (auto c = VTItemFavoriteComparator(a, b); c != 0) return c;
  return VTItemTitleComparator(a, b);
}

void VTSortItemsStably(std::vector<std::shared_ptr<VTItem>>& items, const VTItemComparator& comparator) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const std::shared_ptr<VTItem>& a, const std::shared_ptr<VTItem>& b) {
                     return comparator(*a, *b) < 0;
                   });
}

void VTSortItemsByTitle(std::vector<std::shared_ptr<VTItem>>& items) { sortKeyed(items, false); }

void VTSortItemsByFavoriteAndTitle(std::vector<std::shared_ptr<VTItem>>& items) { sortKeyed(items, true); }
