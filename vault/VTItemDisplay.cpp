/*
 * Turns stored values into display text: level names, bullet masks, spaced card numbers, reversed
 * dotted names and titles taken from domains. The functions keep no state and take and return
 * UTF-8; card grouping and title capitalisation go through UTF-16 in between.
 */
#include "vault/VTItemDisplay.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

#include "kit/QNString.h"

namespace {

constexpr const char* kBullet = "\u2022";
constexpr std::int64_t kDefaultMaskLength = 12;

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string VTItemLocalizedString(std::string_view english) { return std::string(english); }

// Levels outside -1 to 1 give nullopt, which callers have to handle.
std::optional<std::string> VTSecurityLevelDisplayName(std::int32_t level) {
  switch (level) {
    case -1:
      return VTItemLocalizedString("Convenient");
    case 0:
      return VTItemLocalizedString("Moderate");
    case 1:
      return VTItemLocalizedString("High");
    default:
      return std::nullopt;
  }
}

// Counts bullets, not bytes: 12 bullets take 36 bytes in UTF-8. Zero or a negative count gives an
// empty string.
std::string VTMaskedStringOfLength(std::int64_t count) {
  std::string mask;
  for (std::int64_t i = 0; i < count; ++i) mask += kBullet;
  return mask;
}

std::string VTDefaultMaskString() { return VTMaskedStringOfLength(kDefaultMaskLength); }

std::string VTFormatCardNumber(std::string_view cardNumber) {
  std::string compact(cardNumber);
  std::erase(compact, ' ');
  const std::u16string digits = QNUTF8ToUTF16(compact);
  // The groups are views into digits, so it must stay alive and unchanged until they are joined.
  const std::u16string_view view(digits);
  std::vector<std::u16string_view> groups;
  // 15 units split 4-6-5; other lengths split in fours with a shorter last group, so 14 gives
  // 4-4-4-2.
  if (view.size() == 15) {
    groups = {view.substr(0, 4), view.substr(4, 6), view.substr(10, 5)};
  } else {
    for (std::size_t start = 0; start < view.size(); start += 4) groups.push_back(view.substr(start, 4));
  }
  std::u16string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += u' ';
    out += groups[i];
  }
  return QNUTF16ToUTF8(out);
}

// "a.b.c" becomes "c.b.a". Empty components are kept, so "a." becomes ".a".
std::string VTReverseDotComponents(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

std::string VTTitleFromDomain(std::string_view domain) {
  std::string_view first = domain.substr(0, domain.find('.'));
  icu::UnicodeString label = toUnicode(first);
  if (label.isEmpty()) return std::string(domain);
  UChar32 initial = label.char32At(0);
  // "example.com" gives "Example", but "Example.com" and "4x.com" come back whole.
  if (!u_islower(initial)) return std::string(domain);
  // A letter outside the BMP takes two UTF-16 units, which must not be split.
  int32_t initialLength = U16_LENGTH(initial);
  icu::UnicodeString head(label, 0, initialLength);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  head.toUpper(icu::Locale::getRoot());
  return toUTF8(head) + toUTF8(icu::UnicodeString(label, initialLength));
}
