#include "vault/VTItemComparators.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>

#include "vault/VTItem.h"

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::weak_ordering toWeak(int comparison) {
  if (comparison < 0) return std::weak_ordering::less;
  if (comparison > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// A record's sort fields, read once, for the sorts of long lists. The first bytes of the title key are kept
// inline, so that most comparisons touch only this array and not the keys spread over the heap.
struct SortFields {
  static constexpr std::size_t kPrefix = 24;
  std::array<char, kPrefix> prefix{};  // the key's first bytes, zero-padded
  std::uint32_t length = 0;            // the key's length
  std::int32_t favIdx = 0;
  std::int64_t createdAt = 0;
  std::shared_ptr<const std::string> titleKey;
};

// Orders two keys as std::string::compare does, looking at the inline bytes first.
int compareKeys(const SortFields& a, const SortFields& b) {
  const std::size_t inlineA = std::min<std::size_t>(a.length, SortFields::kPrefix);
  const std::size_t inlineB = std::min<std::size_t>(b.length, SortFields::kPrefix);
  if (int c = std::memcmp(a.prefix.data(), b.prefix.data(), std::min(inlineA, inlineB)); c != 0) return c;
  if (inlineA < SortFields::kPrefix || inlineB < SortFields::kPrefix) {
    return inlineA < inlineB ? -1 : (inlineA > inlineB ? 1 : 0);  // one key ended within the inline bytes
  }
  return a.titleKey->compare(*b.titleKey);
}

// The working arrays of the keyed sorts, kept per thread between calls: a list is sorted again on every
// keystroke, and fresh arrays of this size would cost the pages anew each time.
struct SortScratch {
  std::vector<SortFields> fields;
  std::vector<std::uint32_t> order;
  std::vector<std::shared_ptr<VTItem>> sorted;
};

void sortKeyed(std::vector<std::shared_ptr<VTItem>>& items, bool favoritesFirst) {
  thread_local SortScratch scratch;
  const std::size_t n = items.size();
  std::vector<SortFields>& fields = scratch.fields;
  fields.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const VTItem& item = *items[i];
    SortFields& f = fields[i];
    f.titleKey = item.titleSortKey();
    f.length = static_cast<std::uint32_t>(f.titleKey->size());
    f.prefix.fill(0);
    std::memcpy(f.prefix.data(), f.titleKey->data(), std::min<std::size_t>(f.length, SortFields::kPrefix));
    f.createdAt = item.createdAt();
    f.favIdx = favoritesFirst ? item.favIdx() : 0;
  }
  // Sorting positions moves no keys.
  std::vector<std::uint32_t>& order = scratch.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const SortFields& a = fields[x];
    const SortFields& b = fields[y];
    if (a.favIdx != b.favIdx) return a.favIdx > b.favIdx;
    if (int c = compareKeys(a, b); c != 0) return c < 0;
    return a.createdAt > b.createdAt;  // newer first
  });
  std::vector<std::shared_ptr<VTItem>>& sorted = scratch.sorted;
  sorted.clear();
  sorted.reserve(n);
  for (std::uint32_t i : order) sorted.push_back(std::move(items[i]));
  // The caller's list takes the sorted array; its old array (now empty) is kept for the next sort.
  items.swap(sorted);
  sorted.clear();
  for (auto& f : fields) f.titleKey.reset();
}

}  // namespace

std::string VTCaseInsensitiveSortKey(std::string_view text) {
  if (isASCII(text)) {
    std::string key(text);
    for (char& c : key) c = asciiLower(c);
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
  // Each UTF-16 unit (surrogate halves one by one) in the UTF-8 form of its value: byte order is unit order.
  std::string key;
  key.reserve(static_cast<std::size_t>(folded.length()) * 2);
  for (int32_t i = 0; i < folded.length(); ++i) {
    const char16_t unit = folded.charAt(i);
    if (unit < 0x80) {
      key.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      key.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      key.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      key.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      key.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      key.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return key;
}

std::weak_ordering VTItemTitleComparator(const VTItem& a, const VTItem& b) {
  if (int c = a.titleSortKey()->compare(*b.titleSortKey()); c != 0) return toWeak(c);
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
