#pragma once
// Latin readings of item titles for sorting, and the lower-casing the item search uses.
//
// Pinyin: each user-perceived character (grapheme) of the title is transliterated on its own from
// Mandarin to Latin and stripped of its diacritics (ICU "Han-Latin", then combining marks removed); a
// character without a transliteration is kept as it is. Romaji: MeCab with the IPA dictionary splits the
// title into words and gives each word's reading in Katakana, which ICU turns into Latin letters
// ("Katakana-Latin"); a word the dictionary does not know is transliterated from its own letters
// ("Any-Latin", which leaves Latin text and digits as they are, without blanks between syllables).
// Words follow each other without blanks.
//
// The functions are safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

// True when the text holds a character of the Han script.
bool VTTextContainsHan(std::string_view text);
// True when the text holds a character of the Han, Hiragana or Katakana script.
bool VTTextContainsJapanese(std::string_view text);

// The pinyin reading; nullopt when the text holds no Han character.
std::optional<std::string> VTPinyinReading(std::string_view title);
// The romaji reading; nullopt when the text holds no Han, Hiragana or Katakana character, when the
// tokenizer is unavailable, or when the reading comes out empty.
std::optional<std::string> VTRomajiReading(std::string_view title);

// Full Unicode lower-casing, independent of the locale.
std::string VTLowercaseString(std::string_view text);
