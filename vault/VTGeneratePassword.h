#pragma once
// VTGeneratePassword: random passwords for the generator view and the "Generate New Password" sheet. Every
// random choice is a uniform integer below a bound from libsodium's secure generator (no modulo bias).
// Stateless; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The character classes.
inline constexpr std::string_view kVTGeneratePasswordDigits = "1234567890";
// The 32 printable ASCII punctuation characters in code order (33-47, 58-64, 91-96, 123-126).
inline constexpr std::string_view kVTGeneratePasswordSymbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
inline constexpr std::string_view kVTGeneratePasswordCapitalLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kVTGeneratePasswordSmallLetters = "abcdefghijklmnopqrstuvwxyz";
// The letters of the older generator.
inline constexpr std::string_view kVTGeneratePasswordLetters = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz";

// What the symbols switch means (symbolStyle); any other value adds neither symbols nor separators.
inline constexpr std::int32_t kVTGeneratePasswordSymbolStyleSeparators = 0;  // "-" between groups
inline constexpr std::int32_t kVTGeneratePasswordSymbolStyleSymbols = 1;     // symbol characters mixed in

class VTGeneratePassword {
 public:
  VTGeneratePassword() = delete;

  // A new password of `length` characters holding at least one character of each chosen class, the first
  // being a digit when numbers are allowed; with symbols allowed and style 0, "-" stands at the group
  // boundaries (groups of 3, or of 4 or 5 when the length is a multiple of 4) and the characters of the chosen
  // classes, each class at least once, fill the other positions. When the length is
  // below the number of chosen classes the result holds one character per class. nullopt when no character
  // class is chosen.
  static std::optional<std::string> generatePasswordWithLength(std::int32_t length, bool allowUppercaseLetters,
                                                               bool allowLowercaseLetters, bool allowNumbers,
                                                               bool allowSymbols, std::int32_t symbolStyle);

  // The older generator: `digits` random digits and `symbols` random symbols filled up with letters to
  // `length` characters (symbols, then digits, dropped when they exceed it), shuffled.
  static std::string generatePasswordWithLength(std::int32_t length, std::int32_t digits, std::int32_t symbols);
};

// One character of the text chosen uniformly (by code point), as a string; empty for an empty text.
std::string randomCharacter(std::string_view text);
