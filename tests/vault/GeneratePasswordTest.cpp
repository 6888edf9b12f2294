// The password generators: exact alphabets, lengths, one character of each chosen class, the digit in front,
// separator groups, the nil case, the older generator's counts, and a sanity check that the random draws
// cover every character of an alphabet evenly.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/VTGeneratePassword.h"

namespace {

bool allIn(const std::string& text, const std::string& alphabet) {
  return text.find_first_not_of(alphabet) == std::string::npos;
}

std::size_t countIn(const std::string& text, std::string_view alphabet) {
  std::size_t n = 0;
  for (char c : text) n += alphabet.find(c) != std::string_view::npos;
  return n;
}

TEST(GeneratePassword, AlphabetsAreExact) {
  std::string symbols;
  for (int c = 33; c <= 126; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) continue;
    symbols += static_cast<char>(c);
  }
  EXPECT_EQ(symbols.size(), 32u);
  EXPECT_EQ(kVTGeneratePasswordSymbols, symbols);
  EXPECT_EQ(kVTGeneratePasswordDigits, "1234567890");
  EXPECT_EQ(kVTGeneratePasswordCapitalLetters, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(kVTGeneratePasswordSmallLetters, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(kVTGeneratePasswordLetters, "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz");
}

// Every combination of the four classes with the symbol style, at several lengths: exact length, only
// characters of the chosen classes, at least one of each, and the first one of the first class in the order
// digits, symbols, capitals, small letters.
TEST(GeneratePassword, HonoursEveryClassCombination) {
  for (int mask = 1; mask < 16; ++mask) {
    const bool upper = mask & 1, lower = mask & 2, numbers = mask & 4, symbols = mask & 8;
    std::vector<std::string_view> classes;
    if (numbers) classes.push_back(kVTGeneratePasswordDigits);
    if (symbols) classes.push_back(kVTGeneratePasswordSymbols);
    if (upper) classes.push_back(kVTGeneratePasswordCapitalLetters);
    if (lower) classes.push_back(kVTGeneratePasswordSmallLetters);
    std::string pool;
    for (auto c : classes) pool += c;
    for (const int length : {4, 8, 15, 20, 64}) {
      for (int round = 0; round < 20; ++round) {
        const auto password = VTGeneratePassword::generatePasswordWithLength(
            length, upper, lower, numbers, symbols, kVTGeneratePasswordSymbolStyleSymbols);
        ASSERT_TRUE(password.has_value());
        SCOPED_TRACE("mask " + std::to_string(mask) + ": " + *password);
        ASSERT_EQ(password->size(), static_cast<std::size_t>(length));
        EXPECT_TRUE(allIn(*password, pool));
        for (auto c : classes) EXPECT_GE(countIn(*password, c), 1u);
        EXPECT_NE(classes.front().find(password->front()), std::string_view::npos);
      }
    }
  }
}

TEST(GeneratePassword, ShortLengthGivesOneCharacterPerClassInOrder) {
  for (const int length : {2, 1, 0, -5}) {
    const auto password = VTGeneratePassword::generatePasswordWithLength(length, true, true, true, true, 1);
    ASSERT_TRUE(password.has_value());
    ASSERT_EQ(password->size(), 4u) << *password;
    EXPECT_NE(kVTGeneratePasswordDigits.find((*password)[0]), std::string_view::npos);
    EXPECT_NE(kVTGeneratePasswordSymbols.find((*password)[1]), std::string_view::npos);
    EXPECT_NE(kVTGeneratePasswordCapitalLetters.find((*password)[2]), std::string_view::npos);
    EXPECT_NE(kVTGeneratePasswordSmallLetters.find((*password)[3]), std::string_view::npos);
  }
  const auto one = VTGeneratePassword::generatePasswordWithLength(0, false, true, false, false, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

TEST(GeneratePassword, NoCharacterClassGivesNothing) {
  EXPECT_EQ(VTGeneratePassword::generatePasswordWithLength(16, false, false, false, false, 1), std::nullopt);
  // Symbols as separators add no characters of their own.
  EXPECT_EQ(VTGeneratePassword::generatePasswordWithLength(16, false, false, false, true, 0), std::nullopt);
  EXPECT_EQ(VTGeneratePassword::generatePasswordWithLength(16, false, false, false, true, 2), std::nullopt);
}

TEST(GeneratePassword, SeparatorStylePutsDashesAtGroupBoundaries) {
  struct Case {
    int length;
    std::set<std::size_t> dashes;
  };
  const std::vector<Case> cases = {
      {15, {3, 7, 11}},            // not a multiple of 4: groups of 3
      {7, {3}},
      {3, {}},
      {24, {4, 9, 14, 19}},        // a multiple of 4 only: groups of 4
      {12, {4, 9}},
      {4, {}},
      {20, {5, 11, 17}},           // a multiple of 4 and 5: groups of 5
      {40, {5, 11, 17, 23, 29, 35}},
  };
  const std::string lettersAndDigits = std::string(kVTGeneratePasswordDigits) +
                                       std::string(kVTGeneratePasswordCapitalLetters) +
                                       std::string(kVTGeneratePasswordSmallLetters);
  for (const auto& c : cases) {
    for (int round = 0; round < 10; ++round) {
      // Small letters and symbols on: xxx-xxx-xxx-xxx for 15.
      const auto small = VTGeneratePassword::generatePasswordWithLength(c.length, false, true, false, true, 0);
      ASSERT_TRUE(small.has_value());
      ASSERT_EQ(small->size(), static_cast<std::size_t>(c.length)) << *small;
      for (std::size_t i = 0; i < small->size(); ++i) {
        if (c.dashes.count(i)) {
          EXPECT_EQ((*small)[i], '-') << *small;
        } else {
          EXPECT_NE(kVTGeneratePasswordSmallLetters.find((*small)[i]), std::string_view::npos) << *small;
        }
      }
      const auto all = VTGeneratePassword::generatePasswordWithLength(c.length, true, true, true, true, 0);
      ASSERT_TRUE(all.has_value());
      ASSERT_EQ(all->size(), static_cast<std::size_t>(c.length));
      for (std::size_t i = 0; i < all->size(); ++i) {
        EXPECT_EQ((*all)[i] == '-', c.dashes.count(i) == 1) << *all;
        if (!c.dashes.count(i)) {
          EXPECT_NE(lettersAndDigits.find((*all)[i]), std::string::npos) << *all;
        }
      }
    }
  }
}

// With separators on, every chosen class is still there: over every length up to 64 (the group rules of 3,
// 4 and 5, and lengths whose last position is a separator), every combination of the letter and digit classes,
// and many draws each, the dashes stand exactly at the group boundaries and each chosen class fills at least
// one of the other positions. Length 8 with capitals and small letters (the classes of which a dash used to
// replace the only small letter) is among them.
TEST(GeneratePassword, SeparatorsNeverTakeTheOnlyCharacterOfAClass) {
  auto isBoundary = [](int length, int i) {
    if (length % 4 != 0) return i % 4 == 3;
    return length % 5 == 0 ? i % 6 == 5 : i % 5 == 4;
  };
  for (int mask = 1; mask < 8; ++mask) {
    const bool upper = mask & 1, lower = mask & 2, numbers = mask & 4;
    std::vector<std::string_view> classes;
    if (numbers) classes.push_back(kVTGeneratePasswordDigits);
    if (upper) classes.push_back(kVTGeneratePasswordCapitalLetters);
    if (lower) classes.push_back(kVTGeneratePasswordSmallLetters);
    std::string pool;
    for (auto c : classes) pool += c;
    for (int length = 4; length <= 64; ++length) {
      for (int round = 0; round < 100; ++round) {
        const auto password = VTGeneratePassword::generatePasswordWithLength(length, upper, lower, numbers, true,
                                                                             kVTGeneratePasswordSymbolStyleSeparators);
        ASSERT_TRUE(password.has_value());
        SCOPED_TRACE("mask " + std::to_string(mask) + ", length " + std::to_string(length) + ": " + *password);
        ASSERT_EQ(password->size(), static_cast<std::size_t>(length));
        std::string characters;
        for (int i = 0; i < length; ++i) {
          const char c = (*password)[static_cast<std::size_t>(i)];
          if (isBoundary(length, i)) {
            ASSERT_EQ(c, '-');
          } else {
            characters += c;
          }
        }
        ASSERT_TRUE(allIn(characters, pool));
        for (auto c : classes) ASSERT_GE(countIn(characters, c), 1u);
        ASSERT_NE(classes.front().find(password->front()), std::string_view::npos);
      }
    }
  }
}

TEST(GeneratePassword, OtherSymbolStylesAddNeitherSymbolsNorSeparators) {
  const std::string lettersAndDigits = std::string(kVTGeneratePasswordDigits) +
                                       std::string(kVTGeneratePasswordCapitalLetters) +
                                       std::string(kVTGeneratePasswordSmallLetters);
  for (const int style : {2, -1, 7}) {
    for (int round = 0; round < 20; ++round) {
      const auto password = VTGeneratePassword::generatePasswordWithLength(15, true, true, true, true, style);
      ASSERT_TRUE(password.has_value());
      EXPECT_EQ(password->size(), 15u);
      EXPECT_TRUE(allIn(*password, lettersAndDigits)) << *password;
    }
  }
}

// Counts over many draws: every character of the pool shows up, and none is far from its share. The bounds
// lie more than ten standard deviations out, so a fair source never fails them.
void expectEvenSpread(const std::map<char, std::size_t>& counts, const std::string& alphabet, std::size_t draws) {
  const double expected = static_cast<double>(draws) / static_cast<double>(alphabet.size());
  for (char c : alphabet) {
    const auto it = counts.find(c);
    ASSERT_NE(it, counts.end()) << "never drawn: " << c;
    EXPECT_GT(static_cast<double>(it->second), expected * 0.75) << c;
    EXPECT_LT(static_cast<double>(it->second), expected * 1.25) << c;
  }
  EXPECT_EQ(counts.size(), alphabet.size());
}

TEST(GeneratePassword, DrawsCoverTheWholePoolEvenly) {
  // All four classes: 94 characters; the mandatory first four are left out of the count.
  const std::string pool = std::string(kVTGeneratePasswordDigits) + std::string(kVTGeneratePasswordSymbols) +
                           std::string(kVTGeneratePasswordCapitalLetters) +
                           std::string(kVTGeneratePasswordSmallLetters);
  std::map<char, std::size_t> counts;
  std::size_t draws = 0;
  std::map<char, std::size_t> firstDigits;
  for (int round = 0; round < 200; ++round) {
    const auto password = VTGeneratePassword::generatePasswordWithLength(1004, true, true, true, true, 1);
    ASSERT_TRUE(password.has_value());
    ASSERT_EQ(password->size(), 1004u);
    ++firstDigits[password->front()];
    // Mandatory characters keep their order but move apart; leave out one per class by count.
    std::map<char, std::size_t> local;
    for (char c : *password) ++local[c];
    --local[(*password)[0]];
    for (auto& [c, n] : local) counts[c] += n;
    draws += password->size() - 1;
  }
  // The other three mandatory characters are few next to the draws; they shift no count past the bounds.
  expectEvenSpread(counts, pool, draws);
  for (const auto& [c, n] : firstDigits) EXPECT_NE(kVTGeneratePasswordDigits.find(c), std::string_view::npos) << c;
  EXPECT_GE(firstDigits.size(), 9u);  // the first digit is random too
}

// With separators the characters between the dashes still come evenly from the whole pool.
TEST(GeneratePassword, SeparatorStyleDrawsEvenly) {
  const std::string pool = std::string(kVTGeneratePasswordDigits) + std::string(kVTGeneratePasswordCapitalLetters) +
                           std::string(kVTGeneratePasswordSmallLetters);
  std::map<char, std::size_t> counts;
  std::size_t draws = 0;
  for (int round = 0; round < 200; ++round) {
    const auto password = VTGeneratePassword::generatePasswordWithLength(1003, true, true, true, true, 0);
    ASSERT_TRUE(password.has_value());
    ASSERT_EQ(password->size(), 1003u);
    for (std::size_t i = 1; i < password->size(); ++i) {  // the first is the mandatory digit
      if ((*password)[i] == '-') continue;
      ++counts[(*password)[i]];
      ++draws;
    }
  }
  expectEvenSpread(counts, pool, draws);
}

TEST(GeneratePassword, RandomCharacterIsUniform) {
  std::map<char, std::size_t> counts;
  const std::size_t draws = 64000;
  for (std::size_t i = 0; i < draws; ++i) {
    const std::string c = randomCharacter(kVTGeneratePasswordSymbols);
    ASSERT_EQ(c.size(), 1u);
    ++counts[c[0]];
  }
  expectEvenSpread(counts, std::string(kVTGeneratePasswordSymbols), draws);

  EXPECT_EQ(randomCharacter(""), "");
  EXPECT_EQ(randomCharacter("x"), "x");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) seen.insert(randomCharacter("a\xc3\xa4\xe2\x82\xac"));  // a, a-umlaut, euro sign
  EXPECT_EQ(seen, (std::set<std::string>{"a", "\xc3\xa4", "\xe2\x82\xac"}));
}

TEST(GeneratePassword, OlderGeneratorCounts) {
  struct Case {
    int length, digits, symbols;
    std::size_t size, wantDigits, wantSymbols;
  };
  const std::vector<Case> cases = {
      {16, 3, 2, 16, 3, 2},  // filled up with letters
      {10, 0, 0, 10, 0, 0},
      {5, 5, 0, 5, 5, 0},
      {4, 3, 3, 4, 3, 1},    // symbols go before digits
      {2, 3, 1, 2, 2, 0},
      {0, 2, 2, 0, 0, 0},
      {-3, 1, 1, 0, 0, 0},
      {8, -2, -2, 8, 0, 0},
  };
  const std::string all = std::string(kVTGeneratePasswordDigits) + std::string(kVTGeneratePasswordSymbols) +
                          std::string(kVTGeneratePasswordLetters);
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      const std::string password = VTGeneratePassword::generatePasswordWithLength(c.length, c.digits, c.symbols);
      SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.digits) + "/" + std::to_string(c.symbols) +
                   ": " + password);
      EXPECT_EQ(password.size(), c.size);
      EXPECT_EQ(countIn(password, kVTGeneratePasswordDigits), c.wantDigits);
      EXPECT_EQ(countIn(password, kVTGeneratePasswordSymbols), c.wantSymbols);
      EXPECT_TRUE(allIn(password, all));
    }
  }
}

TEST(GeneratePassword, OlderGeneratorShufflesAndDrawsEvenly) {
  // One digit among nine letters: over many passwords it lands at every position.
  std::set<std::size_t> digitPositions;
  std::map<char, std::size_t> letters;
  std::size_t letterDraws = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string password = VTGeneratePassword::generatePasswordWithLength(10, 1, 0);
    ASSERT_EQ(password.size(), 10u);
    digitPositions.insert(password.find_first_of(kVTGeneratePasswordDigits));
    for (char c : password) {
      if (kVTGeneratePasswordLetters.find(c) != std::string_view::npos) {
        ++letters[c];
        ++letterDraws;
      }
    }
  }
  EXPECT_EQ(digitPositions.size(), 10u);
  expectEvenSpread(letters, std::string(kVTGeneratePasswordLetters), letterDraws);
}

}  // namespace
