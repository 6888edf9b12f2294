/*
 * Turns text into Latin letters, as pinyin for Han characters or romaji for Japanese, and
 * lowercases text independently of the locale. Both readings first scan for the scripts they
 * handle and give nullopt when none occurs, so the ICU and MeCab tools are made only once some
 * text needs them. Each family of tools is built once and used under its own mutex for the whole
 * conversion. If tools are unavailable, pinyin returns the text unconverted while romaji returns
 * nullopt.
 */
#include "vault/VTSortTitle.h"

#include <mecab.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>

#include "kit/QNLogger.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

constexpr const char* kLogModule = "VTItem";
// Han-Latin writes tones as accents; NFD splits them off, the marks are removed and NFC recomposes
// the rest, so 中 goes from "zhōng" to "zhong". Other accents go the same way: "é" becomes "e".
constexpr const char* kPinyinTransform = "Han-Latin; NFD; [:Nonspacing Mark:] Remove; NFC";
constexpr const char* kReadingTransform = "Katakana-Latin";
constexpr const char* kUnknownWordTransform = "Any-Latin";
// The dictionary that the system's MeCab configuration names normally is the UTF-8 IPA dictionary;
// when it names another (an EUC-JP build, say), this one is tried.
constexpr const char* kUTF8DictionaryArguments = "-d /var/lib/mecab/dic/ipadic-utf8";
// In the IPA dictionary's feature text the reading is the eighth comma-separated field.
constexpr int kReadingFieldIndex = 7;

// Stops at the first code point whose script satisfies the predicate; empty text gives false.
template <typename Predicate>
bool containsScript(std::string_view text, Predicate predicate) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for a malformed sequence but still moves i forward, so bad
    // bytes are skipped and the loop ends.
    if (c < 0) continue;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(c, &status);
    if (U_SUCCESS(status) && predicate(script)) return true;
  }
  return false;
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::unique_ptr<icu::Transliterator> makeTransliterator(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  // Ownership is taken before the status is checked, so nothing leaks on the failure path.
  std::unique_ptr<icu::Transliterator> t(
      icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
  if (U_FAILURE(status)) return nullptr;
  return t;
}

// ICU transliterators and break iterators, and MeCab taggers, may not be used by two threads at once;
// each family lives behind one mutex and is made on first use.
struct PinyinTools {
  orv::Mutex mutex;
  // Records that creation was attempted, not that it succeeded. A failure is therefore logged once
  // and not retried for each title.
  bool made GUARDED_BY(mutex) = false;
  std::unique_ptr<icu::Transliterator> transform GUARDED_BY(mutex);
  std::unique_ptr<icu::BreakIterator> graphemes GUARDED_BY(mutex);
};

PinyinTools& pinyinTools() {
  static orv::NoDestructor<PinyinTools> tools;
  return *tools;
}

struct RomajiTools {
  orv::Mutex mutex;
  bool made GUARDED_BY(mutex) = false;
  std::unique_ptr<MeCab::Tagger> tagger GUARDED_BY(mutex);
  std::unique_ptr<icu::Transliterator> reading GUARDED_BY(mutex);
  std::unique_ptr<icu::Transliterator> unknownWord GUARDED_BY(mutex);
};

RomajiTools& romajiTools() {
  static orv::NoDestructor<RomajiTools> tools;
  return *tools;
}

// Titles are passed to MeCab as UTF-8 and its features are read back as UTF-8, so a dictionary in
// another encoding would give wrong words and readings. The name is lowercased first because its
// spelling varies in case.
bool isUTF8Dictionary(MeCab::Tagger& tagger) {
  const MeCab::DictionaryInfo* info = tagger.dictionary_info();
  if (!info || !info->charset) return false;
  std::string charset = info->charset;
  for (char& ch : charset) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return charset == "utf-8" || charset == "utf8";
}

std::unique_ptr<MeCab::Tagger> makeTagger() {
  // createTagger gives null when the dictionary cannot be opened, so the pointer is tested before
  // its charset.
  std::unique_ptr<MeCab::Tagger> tagger(MeCab::createTagger(""));
  if (tagger && isUTF8Dictionary(*tagger)) return tagger;
  tagger.reset(MeCab::createTagger(kUTF8DictionaryArguments));
  if (tagger && isUTF8Dictionary(*tagger)) return tagger;
  return nullptr;
}

// The field at index of a comma-separated feature text; empty when there are fewer fields.
std::string_view featureField(std::string_view feature, int index) {
  // Skips one comma per preceding field. For "a,b,c" and index 1, begin moves to 2 and the next
  // comma is at 3, which gives "b"; index 3 finds no third comma and gives an empty view. The
  // result points into feature and is valid only as long as that text.
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) {
    std::size_t comma = feature.find(',', begin);
    if (comma == std::string_view::npos) return {};
    begin = comma + 1;
  }
  std::size_t end = feature.find(',', begin);
  return feature.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

bool VTTextContainsHan(std::string_view text) {
  return containsScript(text, [](UScriptCode s) { return s == USCRIPT_HAN; });
}

// Han counts because kanji belong to that script, so a purely Chinese title also answers true.
bool VTTextContainsJapanese(std::string_view text) {
  return containsScript(text, [](UScriptCode s) {
    return s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA;
  });
}

std::optional<std::string> VTPinyinReading(std::string_view title) {
  if (!VTTextContainsHan(title)) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));

  PinyinTools& tools = pinyinTools();
  orv::LockGuard lock(tools.mutex);
  if (!tools.made) {
    tools.made = true;
    tools.transform = makeTransliterator(kPinyinTransform);
    UErrorCode status = U_ZERO_ERROR;
    tools.graphemes.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) tools.graphemes.reset();
    if (!tools.transform || !tools.graphemes) QN_LOG_ERROR(kLogModule, "The pinyin transliteration is unavailable");
  }
  // The text has been through UnicodeString by now, so malformed bytes in the title come back as
  // replacement characters.
  if (!tools.transform || !tools.graphemes) return toUTF8(text);

  icu::UnicodeString out;
  // Converting one grapheme at a time keeps out the blanks Han-Latin puts between adjacent
  // syllables: 中国 becomes "zhongguo", not "zhong guo". The price is that a character's reading
  // cannot depend on its neighbours.
  tools.graphemes->setText(text);
  int32_t start = tools.graphemes->first();
  for (int32_t end = tools.graphemes->next(); end != icu::BreakIterator::DONE;
       start = end, end = tools.graphemes->next()) {
    icu::UnicodeString piece(text, start, end - start);
    icu::UnicodeString reading(piece);
    tools.transform->transliterate(reading);
    // A piece made only of combining marks is emptied by the transform; the original is kept so
    // that it does not vanish from the result.
    out += reading.isEmpty() ? piece : reading;
  }
  // The iterator keeps an alias of the text; let it go before the text does.
  tools.graphemes->setText(icu::UnicodeString());
  return toUTF8(out);
}

std::optional<std::string> VTRomajiReading(std::string_view title) {
  if (!VTTextContainsJapanese(title)) return std::nullopt;

  RomajiTools& tools = romajiTools();
  orv::LockGuard lock(tools.mutex);
  if (!tools.made) {
    tools.made = true;
    tools.tagger = makeTagger();
    tools.reading = makeTransliterator(kReadingTransform);
    tools.unknownWord = makeTransliterator(kUnknownWordTransform);
    if (!tools.tagger) QN_LOG_ERROR(kLogModule, "MeCab with a UTF-8 dictionary is unavailable");
    if (!tools.reading || !tools.unknownWord) QN_LOG_ERROR(kLogModule, "The romaji transliteration is unavailable");
  }
  // All three tools are required, since a single title can mix words with and without a dictionary
  // reading.
  if (!tools.tagger || !tools.reading || !tools.unknownWord) return std::nullopt;

  // MeCab needs a terminated string, which a string_view does not promise. The nodes' surfaces
  // point into this copy, so it must live until the loop ends.
  std::string input(title);
  icu::UnicodeString out;
  for (const MeCab::Node* node = tools.tagger->parseToNode(input.c_str()); node; node = node->next) {
    // The begin and end nodes are markers MeCab adds around the sentence and carry no text.
    if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) continue;
    // The surface is not null-terminated, so its length has to be given.
    std::string_view surface(node->surface, node->length);
    std::string_view reading = node->feature ? featureField(node->feature, kReadingFieldIndex) : std::string_view();
    icu::UnicodeString word;
    // A missing field and "*" both mean that the dictionary has no reading. Otherwise the katakana
    // reading is converted: トウキョウ for 東京 becomes "toukyou".
    if (!reading.empty() && reading != "*") {
      word = icu::UnicodeString::fromUTF8(icu::StringPiece(reading.data(), static_cast<int32_t>(reading.size())));
      tools.reading->transliterate(word);
    } else {
      word = icu::UnicodeString::fromUTF8(icu::StringPiece(surface.data(), static_cast<int32_t>(surface.size())));
      tools.unknownWord->transliterate(word);
      // A word holds no blanks; the ones in the output were put between syllables by the transform.
      word.findAndReplace(icu::UnicodeString(u' '), icu::UnicodeString());
    }
    // Words are joined without a separator, and MeCab leaves blanks out of the surface, so spaces
    // in the title do not reach the result.
    out += word;
  }
  // Also covers a failed parse: parseToNode then returns null and the loop does not run.
  if (out.isEmpty()) return std::nullopt;
  return toUTF8(out);
}

std::string VTLowercaseString(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale makes the result the same on every device; under Turkish rules "I" would
  // become a dotless "ı" instead of "i".
  s.toLower(icu::Locale::getRoot());
  return toUTF8(s);
}
