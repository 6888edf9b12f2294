// A new master password is judged by the bytes that seal the vault: its UTF-8 encoding cut to its UTF-16
// length.
#include <gtest/gtest.h>

#include <string>

#include "vault/VTVaultFormat.h"

namespace {
using Verdict = VTVaultFormat::MasterPasswordAssessment::Verdict;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(MasterPasswordRuleTest, VerdictFollowsTheBytesThatSealTheVault) {
  const std::string han = "\xE5\xAF\x86";        // one CJK character: 3 bytes, 1 UTF-16 unit
  const std::string key = "\xF0\x9F\x94\x91";    // one emoji: 4 bytes, 2 UTF-16 units
  struct Case {
    const char* name;
    std::string password;
    Verdict verdict;
    std::size_t effectiveBytes;
    std::size_t typedCharacters;
    std::size_t countedCharacters;
  } cases[] = {
      {"empty", "", Verdict::Empty, 0, 0, 0},
      {"single blank", " ", Verdict::Whole, 1, 1, 1},
      {"short ASCII is whole", "abc", Verdict::Whole, 3, 3, 3},
      {"ASCII", "correct horse battery", Verdict::Whole, 21, 21, 21},
      // "pässword": 9 bytes, 8 units; the "d" is cut and 8 bytes remain.
      {"accented", "p\xC3\xA4ssword", Verdict::Shortened, 8, 8, 7},
      // "äöü": 6 bytes, 3 units: "ä" and the first byte of "ö".
      {"short accented", "\xC3\xA4\xC3\xB6\xC3\xBC", Verdict::TooShort, 3, 3, 1},
      // Two CJK characters count as two bytes, not even one whole character.
      {"two CJK", repeat(han, 2), Verdict::TooShort, 2, 2, 0},
      // Twelve CJK characters look long and count as their first four.
      {"twelve CJK", repeat(han, 12), Verdict::Shortened, 12, 12, 4},
      {"seven CJK", repeat(han, 7), Verdict::TooShort, 7, 7, 2},
      // Two emoji: four units, the first emoji's bytes only.
      {"two emoji", repeat(key, 2), Verdict::TooShort, 4, 2, 1},
      {"four emoji", repeat(key, 4), Verdict::Shortened, 8, 4, 2},
      // ASCII after a CJK prefix is cut off entirely.
      {"CJK then ASCII", repeat(han, 3) + "abcdef", Verdict::Shortened, 9, 9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = VTVaultFormat::assessMasterPassword(c.password);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.typedBytes, c.password.size());
    EXPECT_EQ(a.effectiveBytes, c.effectiveBytes);
    // The judged bytes are exactly those the key derivation hashes.
    EXPECT_EQ(a.effectiveBytes, VTVaultFormat::passwordBytes(c.password).size());
    EXPECT_EQ(a.typedCharacters, c.typedCharacters);
    EXPECT_EQ(a.countedCharacters, c.countedCharacters);
  }
}
