/*
 * Converts Value trees to XML property lists and back. For writing, propertyListToXML puts a
 * header and footer around the text that Writer appends recursively. For reading, Reader is a
 * recursive-descent parser that moves one cursor over the input; its steps return false on
 * failure, and the first message recorded is the one parse() reports. Both directions share the
 * depth limit and the calendar arithmetic, which works on whole UTC seconds and needs no system
 * time functions.
 */
#include "platform/foundation/PropertyList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/foundation/Base64.h"

namespace orv {

namespace {

// Deeper documents are refused (reading recurses once per level).
constexpr int kMaxDepth = 512;
// Base64 text of <data> is written in lines of this many characters.
constexpr std::size_t kDataLineLength = 68;

constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr const char* kFooter = "</plist>\n";

// ---- Calendar (proleptic Gregorian, UTC) ----

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last, so month lengths need no leap-year case. Day 0 becomes 719468: era 4, day 135080 of the
  // era, year 369 of the era, day 306 of the year, month index 10, which is 1 January 1970.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment makes the division round down for negative
  // z, so doe stays within 0 to 146096: z = -1 gives era -1 and doe 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. Five months in a row from March take 153 days, and (153 * mp
  // + 2) / 5 is the number of days before month mp.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the year before, so the civil
  // year is one higher.
  if (m <= 2) ++y;
}

// The inverse of civilFromDays; month and day must already be valid. 2000-03-01 gives era 5 and
// day 0 of that era, so 5 * 146097 - 719468 = 11017.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  if (m <= 2) --y;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

void appendPadded(std::string& out, std::uint64_t v, int width) {
  std::string digits = std::to_string(v);
  // Pads but never cuts, so years above 9999 keep all their digits.
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string dateText(const Date& date) {
  // Division truncates towards zero, so times before 1970 need the correction below. -1 second
  // first gives day 0 and rest -1, then day -1 and rest 86399, written as 1969-12-31T23:59:59Z.
  // Only the whole seconds of the date are written.
  std::int64_t days = date.seconds / 86400;
  std::int64_t rest = date.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  if (y < 0) out += '-';
  // The sign is already out, so the padding applies to the magnitude: year -5 becomes "-0005".
  appendPadded(out, y < 0 ? static_cast<std::uint64_t>(-y) : static_cast<std::uint64_t>(y), 4);
  out += '-';
  appendPadded(out, m, 2);
  out += '-';
  appendPadded(out, d, 2);
  out += 'T';
  appendPadded(out, static_cast<std::uint64_t>(rest / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<std::uint64_t>(rest % 60), 2);
  out += 'Z';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[-]YYYY-MM-DDTHH:MM:SSZ" (four or more year digits).
std::optional<Date> parseDateText(std::string_view t) {
  std::size_t p = 0;
  bool negative = false;
  if (p < t.size() && t[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t yearStart = p;
  while (p < t.size() && isDigit(t[p])) ++p;
  std::size_t yearDigits = p - yearStart;
  // Twelve digits at most keep the year and the day count well inside 64 bits; the later step to
  // seconds can still overflow and has its own check.
  if (yearDigits < 4 || yearDigits > 12) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = yearStart; i < p; ++i) year = year * 10 + (t[i] - '0');
  if (negative) year = -year;

  // Reads one separator and exactly two digits, and advances p only when all three match. The
  // calls below are chained with ||, so they run in the order of the text and stop at the first
  // mismatch.
  auto field = [&](char before, unsigned& value) {
    if (p + 3 > t.size() || t[p] != before || !isDigit(t[p + 1]) || !isDigit(t[p + 2])) return false;
    value = static_cast<unsigned>((t[p + 1] - '0') * 10 + (t[p + 2] - '0'));
    p += 3;
    return true;
  };
  unsigned month, day, hour, minute, second;
  if (!field('-', month) || !field('-', day) || !field('T', hour) || !field(':', minute) || !field(':', second))
    return std::nullopt;
  // The Z must be the last character, so fractions of a second and numeric time zone offsets are
  // refused.
  if (p + 1 != t.size() || t[p] != 'Z') return std::nullopt;
  // The month is tested before daysInMonth uses it as an index; the order of these conditions
  // matters. A leap second (":60") is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;

  std::int64_t days = daysFromCivil(year, month, day);
  std::int64_t seconds;
  // A twelve-digit year can exceed the range: 999999999999 is about 3.2e19 seconds, while a signed
  // 64-bit count ends near 9.2e18.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds) ||
      __builtin_add_overflow(seconds, std::int64_t{hour} * 3600 + minute * 60 + second, &seconds))
    return std::nullopt;
  return Date{seconds, 0};
}

// ---- Writing ----

template <typename F>
std::string realText(F v) {
  // parseReal recognises each of these three words, so non-finite numbers survive a round trip.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back exactly
  return std::string(buf, res.ptr);
}

// Appends one element per write() call, each ending in a line feed, to a single string. level is
// both the indentation in tabs and the nesting depth. After a false result the string holds a
// partial document and has to be thrown away.
class Writer {
 public:
  bool write(const Value& v, int level) {
    // The root is level 0, so levels 0 to 512 are accepted. Reader applies the same bound, so
    // nesting that can be written can also be read.
    if (level > kMaxDepth) return false;
    indent(level);
    switch (v.type()) {
      case Value::Type::Null: return false;  // containers skip nulls before getting here
      case Value::Type::Bool: out_ += v.toBool() ? "<true/>\n" : "<false/>\n"; break;
      case Value::Type::Integer: out_ += "<integer>" + std::to_string(v.toInt()) + "</integer>\n"; break;
      case Value::Type::UInteger: out_ += "<integer>" + std::to_string(v.toUInt()) + "</integer>\n"; break;
      case Value::Type::Float: out_ += "<real>" + realText(v.floatValue()) + "</real>\n"; break;
      case Value::Type::Double: out_ += "<real>" + realText(v.toDouble()) + "</real>\n"; break;
      case Value::Type::String:
        out_ += "<string>";
        escape(v.string());
        out_ += "</string>\n";
        break;
      case Value::Type::Data: {
        out_ += "<data>\n";
        std::string text = base64Encode(v.data());
        // append stops at the end of the text, so the last line may be shorter. 102 bytes encode
        // to 136 characters and fill exactly two lines.
        for (std::size_t i = 0; i < text.size(); i += kDataLineLength) {
          indent(level);
          out_.append(text, i, kDataLineLength);
          out_ += '\n';
        }
        indent(level);
        out_ += "</data>\n";
        break;
      }
      case Value::Type::Date: out_ += "<date>" + dateText(v.date()) + "</date>\n"; break;
      case Value::Type::Array: {
        bool any = false;
        // Nulls have no element in this format and are left out, so an array of nothing but nulls
        // is written as empty. Dropping one moves the later items up: [1, null, 2] reads back as
        // [1, 2].
        for (const auto& item : v.array()) any = any || !item.isNull();
        if (!any) {
          out_ += "<array/>\n";
          break;
        }
        out_ += "<array>\n";
        for (const auto& item : v.array())
          if (!item.isNull() && !write(item, level + 1)) return false;
        indent(level);
        out_ += "</array>\n";
        break;
      }
      case Value::Type::Map: {
        bool any = false;
        for (const auto& entry : v.map()) any = any || !entry.second.isNull();
        if (!any) {
          out_ += "<dict/>\n";
          break;
        }
        out_ += "<dict>\n";
        for (const auto& [key, item] : v.map()) {
          // The key has to be skipped along with its null value, as Reader refuses a key without a
          // value.
          if (item.isNull()) continue;
          // Only the key is indented here; write() indents the value itself.
          indent(level + 1);
          out_ += "<key>";
          escape(key);
          out_ += "</key>\n";
          if (!write(item, level + 1)) return false;
        }
        indent(level);
        out_ += "</dict>\n";
        break;
      }
    }
    return true;
  }

  std::string& out() { return out_; }

 private:
  void indent(int level) { out_.append(static_cast<std::size_t>(level), '\t'); }

  // Markup characters as entities; control characters (other than tab and line feed, carriage return
  // included so it survives) as numeric references, so every string reads back unchanged.
  void escape(std::string_view s) {
    for (char c : s) {
      // Compared as unsigned, so the bytes of multi-byte UTF-8 characters count as 0x80 and above.
      // As a signed char they would be negative and be taken for control characters.
      auto u = static_cast<unsigned char>(c);
      if (c == '&')
        out_ += "&amp;";
      else if (c == '<')
        out_ += "&lt;";
      else if (c == '>')
        out_ += "&gt;";
      else if (u < 0x20 && c != '\t' && c != '\n')
        out_ += "&#" + std::to_string(u) + ";";
      else
        out_ += c;
    }
  }

  std::string out_;
};

// ---- Reading ----

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the same storage, so the text behind s must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == ':' || c == '.' ||
         c == '-';
}

// The caller must pass a code point up to 0x10FFFF that is not a surrogate; readReference checks
// both. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Accepts -2^63 to 2^64 - 1 in decimal with an optional sign. The sign is taken off first because
// from_chars reads the magnitude as unsigned and accepts no sign there.
std::optional<Value> parseInteger(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !isDigit(t[0])) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  // from_chars stops at the first character it can't use, so the end is compared as well: "12x" is
  // refused and not read as 12.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  if (!negative) return Value(static_cast<unsigned long long>(magnitude));
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return std::nullopt;
  // 2^63 does not fit a signed 64-bit integer, so the smallest value can't be reached by negating
  // the magnitude as the next line does.
  if (magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
  return Value(-static_cast<std::int64_t>(magnitude));
}

std::optional<double> parseReal(std::string_view t) {
  std::string lower;
  // Lower-cased by hand for ASCII letters, so the special words match in any case and regardless
  // of the locale.
  for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
    return std::numeric_limits<double>::infinity();
  if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || !(isDigit(t[0]) || t[0] == '.' || t[0] == '-')) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Refuses trailing characters ("1.5abc") and values outside the range of double ("1e999").
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Error texts name the place (element and line) but never repeat the document's contents.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the Reader. The cursor and the error are not
  // reset, so one Reader serves one parse.
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Value> parse() {
    Value v;
    if (!parseDocument(v)) {
      return Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                   "The data couldn't be read because it isn't in the correct format: " + error_);
    }
    return v;
  }

 private:
  struct Tag {
    std::string name;
    bool selfClosing = false;
  };

  bool parseDocument(Value& out) {
    // A UTF-8 byte order mark may stand at the very start and is stepped over.
    if (startsWith("\xEF\xBB\xBF")) p_ += 3;
    // The prolog: XML declaration, processing instructions, comments, the document type.
    for (;;) {
      skipSpace();
      if (startsWith("<?")) {
        if (!skipPast(2, "?>")) return fail("unterminated processing instruction");
      } else if (startsWith("<!--")) {
        if (!skipPast(4, "-->")) return fail("unterminated comment");
      } else if (startsWith("<!DOCTYPE")) {
        if (!skipDoctype()) return false;
      } else {
        break;
      }
    }
    if (atEnd()) return fail("no content");
    Tag tag;
    if (!readStartTag(tag)) return false;
    // The <plist> wrapper is optional: any other first element is read as the root value itself.
    if (tag.name == "plist") {
      if (tag.selfClosing) return fail("empty <plist>");
      if (!skipMisc()) return false;
      // Checked ahead of readStartTag, which would take the "<" of the end tag and report a
      // missing element name instead.
      if (startsWith("</")) return fail("empty <plist>");
      Tag inner;
      if (!readStartTag(inner) || !readValue(inner, out, 0)) return false;
      // A second value inside <plist> fails here, because the end tag must follow the first.
      if (!skipMisc() || !readEndTag("plist")) return false;
    } else if (!readValue(tag, out, 0)) {
      return false;
    }
    if (!skipMisc()) return false;
    if (!atEnd()) return fail("content after the end of the document");
    return true;
  }

  bool readValue(const Tag& tag, Value& out, int depth) {
    // Checked before any deeper call, which bounds the recursion and so the stack a document can
    // use.
    if (depth > kMaxDepth) return fail("nested too deeply");
    const std::string& name = tag.name;
    if (name == "dict") {
      Map map;
      // <dict/> skips the loop and gives an empty map. Otherwise each round reads one key and its
      // value until the end tag.
      while (!tag.selfClosing) {
        if (!skipMisc()) return false;
        if (startsWith("</")) {
          if (!readEndTag("dict")) return false;
          break;
        }
        Tag keyTag;
        if (!readStartTag(keyTag)) return false;
        if (keyTag.name != "key") return fail("expected <key> in <dict>, found <" + keyTag.name + ">");
        std::string key;
        // readText also consumes </key>, so the cursor then stands before the value, or before
        // white space and comments that skipMisc passes over.
        if (!readText(keyTag, key) || !skipMisc()) return false;
        if (startsWith("</")) return fail("<key> without a value");
        Tag valueTag;
        Value value;
        if (!readStartTag(valueTag) || !readValue(valueTag, value, depth + 1)) return false;
        map.set(std::move(key), std::move(value));
      }
      out = Value(std::move(map));
      return true;
    }
    if (name == "array") {
      Array array;
      // Same scheme as for <dict>: <array/> is empty at once, and the end tag ends the loop.
      while (!tag.selfClosing) {
        if (!skipMisc()) return false;
        if (startsWith("</")) {
          if (!readEndTag("array")) return false;
          break;
        }
        Tag itemTag;
        Value item;
        if (!readStartTag(itemTag) || !readValue(itemTag, item, depth + 1)) return false;
        array.push_back(std::move(item));
      }
      out = Value(std::move(array));
      return true;
    }
    if (name == "true" || name == "false") {
      std::string text;
      if (!readText(tag, text)) return false;
      // Both <true/> and <true> </true> are accepted; any text other than white space is an error.
      if (!trim(text).empty()) return fail("<" + name + "> with content");
      out = Value(name == "true");
      return true;
    }
    if (name == "string" || name == "integer" || name == "real" || name == "date" || name == "data") {
      std::string text;
      if (!readText(tag, text)) return false;
      if (name == "string") {
        // Strings keep their white space exactly; the number and date branches below work on
        // trimmed text.
        out = Value(std::move(text));
        return true;
      }
      if (name == "data") {
        // The text goes to the decoder untrimmed, with the line breaks and tabs that Writer puts
        // between the lines.
        auto bytes = base64Decode(text);
        if (!bytes) return fail("invalid base64 in <data>");
        out = Value(std::move(*bytes));
        return true;
      }
      std::string_view t = trim(text);
      if (name == "integer") {
        auto v = parseInteger(t);
        if (!v) return fail("invalid <integer>");
        out = std::move(*v);
      } else if (name == "real") {
        auto v = parseReal(t);
        if (!v) return fail("invalid <real>");
        out = Value(*v);
      } else {
        auto v = parseDateText(t);
        if (!v) return fail("invalid <date>");
        out = Value(*v);
      }
      return true;
    }
    return fail("unexpected <" + name + ">");
  }

  // The character data of an element up to its end tag: text, entity and character references, CDATA
  // sections and comments. Any other markup inside is an error.
  bool readText(const Tag& tag, std::string& out) {
    // <string/> succeeds and leaves out empty.
    if (tag.selfClosing) return true;
    // Each round appends one piece, so text may be split by comments and references: "a<!-- x
    // -->b&amp;c" gives "ab&c". The loop succeeds only through the matching end tag.
    for (;;) {
      if (atEnd()) return fail("unterminated <" + tag.name + ">");
      char c = s_[p_];
      if (c == '<') {
        if (startsWith("<![CDATA[")) {
          p_ += 9;
          std::size_t end = s_.find("]]>", p_);
          if (end == std::string_view::npos) return fail("unterminated CDATA section");
          // CDATA is copied as it stands; "&" and "<" have no meaning inside it.
          out.append(s_.substr(p_, end - p_));
          p_ = end + 3;
        } else if (startsWith("<!--")) {
          if (!skipPast(4, "-->")) return fail("unterminated comment");
        } else if (startsWith("</")) {
          return readEndTag(tag.name);
        } else {
          return fail("unexpected markup inside <" + tag.name + ">");
        }
      } else if (c == '&') {
        if (!readReference(out)) return false;
      } else {
        // Copies everything up to the next "<" or "&" in one go. The current character is neither,
        // so the cursor moves on each time.
        std::size_t end = s_.find_first_of("<&", p_);
        if (end == std::string_view::npos) end = s_.size();
        out.append(s_.substr(p_, end - p_));
        p_ = end;
      }
    }
  }

  bool readReference(std::string& out) {
    std::size_t semicolon = s_.find(';', p_);
    // The limit stops a stray "&" from being matched with a distant semicolon. The longest code
    // point, "&#x10FFFF;", has its semicolon at distance 9, which leaves room for three leading
    // zeros.
    if (semicolon == std::string_view::npos || semicolon - p_ > 12) return fail("malformed reference");
    std::string_view ref = s_.substr(p_ + 1, semicolon - p_ - 1);
    p_ = semicolon + 1;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (!ref.empty() && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t cp = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // Refuses empty or partly read numbers, values beyond Unicode, and surrogates, which have no
      // valid UTF-8 form. "&#x41;" is read in base 16 as 65 and gives "A".
      if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("invalid character reference");
      appendUTF8(out, cp);
    } else {
      return fail("unknown entity reference");
    }
    return true;
  }

  // On success the cursor stands just behind ">" or "/>". A caller that gets a tag which isn't
  // self-closing must go on to read its content and end tag.
  bool readStartTag(Tag& tag) {
    if (!startsWith("<")) return fail("expected an element");
    ++p_;
    tag.name = readName();
    if (tag.name.empty()) return fail("expected an element name");
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("unterminated <" + tag.name + ">");
      if (startsWith("/>")) {
        p_ += 2;
        tag.selfClosing = true;
        return true;
      }
      if (s_[p_] == '>') {
        ++p_;
        tag.selfClosing = false;
        return true;
      }
      // An attribute: name = "value". Attributes carry no meaning in a property list.
      if (readName().empty()) return fail("malformed attribute in <" + tag.name + ">");
      skipSpace();
      if (atEnd() || s_[p_] != '=') return fail("malformed attribute in <" + tag.name + ">");
      ++p_;
      skipSpace();
      if (atEnd() || (s_[p_] != '"' && s_[p_] != '\'')) return fail("malformed attribute in <" + tag.name + ">");
      // The value ends at the same kind of quote that opened it, so ">" or the other quote may
      // occur inside.
      std::size_t close = s_.find(s_[p_], p_ + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute in <" + tag.name + ">");
      p_ = close + 1;
    }
  }

  bool readEndTag(std::string_view name) {
    if (!startsWith("</")) return fail("expected </" + std::string(name) + ">");
    p_ += 2;
    std::string found = readName();
    skipSpace();
    // Names must match exactly, which enforces proper nesting. White space is allowed between the
    // name and ">".
    if (found != name || atEnd() || s_[p_] != '>')
      return fail("expected </" + std::string(name) + ">, found </" + found + ">");
    ++p_;
    return true;
  }

  // Returns an empty string, with the cursor unmoved, when no name stands here; the callers turn
  // that into an error.
  std::string readName() {
    std::size_t start = p_;
    while (!atEnd() && isNameChar(s_[p_])) ++p_;
    return std::string(s_.substr(start, p_ - start));
  }

  // Whitespace, comments and processing instructions between elements.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        if (!skipPast(4, "-->")) return fail("unterminated comment");
      } else if (startsWith("<?")) {
        if (!skipPast(2, "?>")) return fail("unterminated processing instruction");
      } else {
        return true;
      }
    }
  }

  // <!DOCTYPE name PUBLIC "..." "..."> — an internal subset ("[...]") could declare entities, which are
  // never expanded here, so it is refused.
  bool skipDoctype() {
    p_ += 9;
    while (!atEnd()) {
      char c = s_[p_];
      // Quoted identifiers are stepped over whole, so a ">" or "[" inside one neither ends the
      // declaration nor counts as a subset.
      if (c == '"' || c == '\'') {
        std::size_t close = s_.find(c, p_ + 1);
        if (close == std::string_view::npos) break;
        p_ = close + 1;
      } else if (c == '[') {
        return fail("document type with an internal subset");
      } else if (c == '>') {
        ++p_;
        return true;
      } else {
        ++p_;
      }
    }
    return fail("unterminated document type");
  }

  void skipSpace() {
    while (!atEnd() && isSpace(s_[p_])) ++p_;
  }
  // Skips an opener of the given length and everything up to and including the terminator.
  bool skipPast(std::size_t openerLength, std::string_view terminator) {
    // The search starts behind the opener so that the two can't overlap: "<!-->" is not a complete
    // comment. On failure the cursor stays put and the caller sets the message.
    std::size_t end = s_.find(terminator, p_ + openerLength);
    if (end == std::string_view::npos) return false;
    p_ = end + terminator.size();
    return true;
  }
  bool atEnd() const { return p_ >= s_.size(); }
  // substr throws when the position lies beyond the end, hence the clamp.
  bool startsWith(std::string_view t) const { return s_.substr(std::min(p_, s_.size())).starts_with(t); }

  bool fail(const std::string& message) {
    if (error_.empty()) {
      std::size_t line = 1;
      for (std::size_t i = 0; i < std::min(p_, s_.size()); ++i)
        if (s_[i] == '\n') ++line;
      error_ = message + " (line " + std::to_string(line) + ")";
    }
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string error_;
};

}  // namespace

Result<std::string> propertyListToXML(const Value& root) {
  if (root.isNull())
    return Error(kCocoaErrorDomain, kPropertyListWriteInvalidError, "Property list invalid for format: null");
  Writer writer;
  writer.out() = kHeader;
  // A null root is refused above and nested nulls are skipped, so false can only mean too much
  // depth here.
  if (!writer.write(root, 0))
    return Error(kCocoaErrorDomain, kPropertyListWriteInvalidError, "Property list invalid for format: nested too deeply");
  writer.out() += kFooter;
  // out() returns a reference, so without the move the whole document would be copied into the
  // result.
  return std::move(writer.out());
}

Result<Value> propertyListFromXML(std::string_view xml) { return Reader(xml).parse(); }

}  // namespace orv
