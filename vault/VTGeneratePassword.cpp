#include "vault/VTGeneratePassword.h"

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// A uniform integer in [0, bound) from the secure generator; 0 when the bound is 0.
std::uint32_t randomBelow(std::size_t bound) {
  static const bool initialized = sodium_init() >= 0;
  (void)initialized;
  if (bound == 0) return 0;
  return randombytes_uniform(static_cast<std::uint32_t>(bound));
}

// Separator positions for the separator style: groups of 3 unless the length is a multiple of 4, then groups
// of 5 when it is also a multiple of 5, else groups of 4.
bool isSeparatorPosition(std::int32_t length, std::int32_t i) {
  if (length % 4 != 0) return i % 4 == 3;
  if (length % 5 == 0) return i % 6 == 5;
  return i % 5 == 4;
}

}  // namespace

std::string randomCharacter(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return text.empty() ? std::string() : std::string(1, text[randomBelow(text.size())]);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.empty()) return std::string();
  const std::size_t k = randomBelow(starts.size());
  const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
  return std::string(text.substr(starts[k], end - starts[k]));
}

std::optional<std::string> VTGeneratePassword::generatePasswordWithLength(std::int32_t length,
                                                                          bool allowUppercaseLetters,
                                                                          bool allowLowercaseLetters,
                                                                          bool allowNumbers, bool allowSymbols,
                                                                          std::int32_t symbolStyle) {
  std::string pool;
  std::string result;
  const auto addClass = [&](std::string_view characters) {
    pool.append(characters);
    result += randomCharacter(characters);
  };
  if (allowNumbers) addClass(kVTGeneratePasswordDigits);
  if (allowSymbols && symbolStyle == kVTGeneratePasswordSymbolStyleSymbols) addClass(kVTGeneratePasswordSymbols);
  if (allowUppercaseLetters) addClass(kVTGeneratePasswordCapitalLetters);
  if (allowLowercaseLetters) addClass(kVTGeneratePasswordSmallLetters);
  if (pool.empty()) return std::nullopt;

  // With separators, the characters are made for the positions that are not separators and the dashes are
  // put between them afterwards, so no dash ever takes the place of the only character of a chosen class.
  const bool separators = allowSymbols && symbolStyle == kVTGeneratePasswordSymbolStyleSeparators;
  std::int64_t characters = length;
  if (separators) {
    for (std::int32_t i = 0; i < length; ++i) characters -= isSeparatorPosition(length, i);
  }

  // New characters go anywhere after the first, so the first mandatory character stays in front.
  const std::int64_t missing = characters - static_cast<std::int64_t>(result.size());
  for (std::int64_t n = 0; n < missing; ++n) {
    const std::size_t position = randomBelow(result.size()) + 1;
    result.insert(position, randomCharacter(pool));
  }
  if (!separators) return result;

  std::string grouped;
  grouped.reserve(result.size() + static_cast<std::size_t>(std::max(length, 0)));
  std::size_t next = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (isSeparatorPosition(length, i)) {
      grouped += '-';
    } else if (next < result.size()) {
      grouped += result[next++];
    }
  }
  grouped.append(result, next, std::string::npos);  // more mandatory characters than the length holds
  return grouped;
}

std::string VTGeneratePassword::generatePasswordWithLength(std::int32_t length, std::int32_t digits,
                                                           std::int32_t symbols) {
  std::vector<std::string> characters;
  for (std::int32_t i = 0; i < digits; ++i) characters.push_back(randomCharacter(kVTGeneratePasswordDigits));
  for (std::int32_t i = 0; i < symbols; ++i) characters.push_back(randomCharacter(kVTGeneratePasswordSymbols));
  while (static_cast<std::int64_t>(characters.size()) < length) {
    characters.push_back(randomCharacter(kVTGeneratePasswordLetters));
  }
  const std::size_t wanted = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (characters.size() > wanted) characters.resize(wanted);

  for (std::size_t i = characters.size(); i-- > 1;) {
    std::swap(characters[i], characters[randomBelow(i + 1)]);
  }
  std::string password;
  for (const auto& c : characters) password += c;
  return password;
}
