/*
 * Walks a value tree depth first and builds a string together with the colour runs that cover it.
 * highlightAttributedString() points str_ at its result, recursion() visits the values, and
 * append() is the one place that adds text and runs, so the two stay in step. str_ is set only
 * during such a call, which is why an instance can serve one call at a time. A value with no JSON
 * form ends the walk with an exception and no partial text.
 */
#include "kitui/QNJSONSyntaxHighlight.h"

#include <charconv>

#include "kitui/QNAppKitAdditions.h"
#include "platform/foundation/Json.h"

std::optional<QColor> QNAttributedString::foregroundAt(int index) const {
  // Runs are half open: start 2 and length 3 cover indexes 2, 3 and 4. An uncoloured run and an
  // index outside the string give the same empty answer.
  for (const Run& run : runs)
    if (index >= run.start && index < run.start + run.length) return run.foreground;
  return std::nullopt;
}

QNJSONSyntaxHighlight::QNJSONSyntaxHighlight() : QNJSONSyntaxHighlight(false) {}

QNJSONSyntaxHighlight::QNJSONSyntaxHighlight(bool darkBackground) {
  // The dark palette inverts each channel: 0x000080 becomes red 255, green 255, blue 127.
  const QColor nonString = colorWithRGB(0x000080), string = colorWithRGB(0x808000), key = colorWithRGB(0xA52A2A);
  if (darkBackground) {
    nonStringAttributes_.foregroundColor = QN_inverseColor(nonString);
    stringAttributes_.foregroundColor = QN_inverseColor(string);
    keyAttributes_.foregroundColor = QN_inverseColor(key);
    defaultAttributes_.foregroundColor = colorWithRGB(0xFFFFFF);
  } else {
    // defaultAttributes_ stays empty here, so punctuation carries no colour of its own.
    nonStringAttributes_.foregroundColor = nonString;
    stringAttributes_.foregroundColor = string;
    keyAttributes_.foregroundColor = key;
  }
}

QColor QNJSONSyntaxHighlight::colorWithRGB(long rgb) { return colorWithRGB(rgb, 1.0); }

QColor QNJSONSyntaxHighlight::colorWithRGB(long rgb, double alpha) {
  return QColor::fromRgbF(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                          static_cast<float>((rgb >> 8) & 0xFF) / 255.0f, static_cast<float>(rgb & 0xFF) / 255.0f,
                          static_cast<float>(alpha));
}

QNAttributedString QNJSONSyntaxHighlight::highlightAttributedString(const orv::Value& object) {
  QNAttributedString out;
  str_ = &out;
  try {
    // str_ points at a local, so it is cleared on both ways out; otherwise it would dangle after
    // the return or the throw.
    recursion(object, 0);
  } catch (...) {
    str_ = nullptr;
    throw;
  }
  str_ = nullptr;
  return out;
}

void QNJSONSyntaxHighlight::append(const QString& text, const QNTextAttributes& attributes) {
  // Skipping empty text keeps zero-length runs out of the list.
  if (text.isEmpty()) return;
  // The start is the string's size before the text is added, so this must come before the +=.
  QNAttributedString::Run run{static_cast<int>(str_->string.size()), static_cast<int>(text.size()),
                              attributes.foregroundColor};
  str_->string += text;
  // Neighbouring runs with the same colour are one run.
  if (!str_->runs.empty() && str_->runs.back().foreground == run.foreground)
    str_->runs.back().length += run.length;
  else
    str_->runs.push_back(run);
}

void QNJSONSyntaxHighlight::insertIndent(int level) {
  if (level < 1) return;
  // Indents carry no colour. In the light palette they merge with the punctuation before them; in
  // the dark one they form runs of their own.
  append(QString(2 * level, QLatin1Char(' ')), QNTextAttributes{});
}

QString QNJSONSyntaxHighlight::toJSONString(const orv::Value& object) {
  // Used for strings and map keys, so every slash replaced below lies inside quotes, where JSON
  // allows the escape.
  auto text = orv::serializeJSON(orv::Value(orv::Array{object}));
  if (!text) throw QNJSONSyntaxHighlightUnknownObjectClass("Unknown object class: String");
  // The JSON text of the one-element array, without its brackets. Slashes get a backslash, as the
  // platform's JSON writer escapes them.
  QString json = QString::fromStdString(*text);
  // Drops exactly one character at each end: ["ab"] has 6 characters, and the 4 from index 1 are
  // "ab" with its quotes.
  json = json.mid(1, json.size() - 2);
  json.replace(QLatin1String("/"), QLatin1String("\\/"));
  return json;
}

namespace {
const char* className(const orv::Value& v) {
  switch (v.type()) {
    case orv::Value::Type::Data: return "Data";
    case orv::Value::Type::Date: return "Date";
    default: return "Value";
  }
}

QString numberText(const orv::Value& v) {
  if (v.type() == orv::Value::Type::Integer) return QString::number(v.toInt());
  if (v.type() == orv::Value::Type::UInteger) return QString::number(v.toUInt());
  // The shortest text that reads back as the same number.
  char buffer[64];
  // A float is printed at its own precision: 0.1f gives 0.1, while widened to double it would give
  // 0.10000000149011612.
  if (v.type() == orv::Value::Type::Float) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v.floatValue());
    return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v.toDouble());
  return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}
}  // namespace

// Writes a value without leading indent or trailing newline; the enclosing container adds those,
// since a map value continues its key's line. An array of 1 and 2 at level 0 gives "[", "  1,", "
// 2" and "]" on four lines, and an empty one "[" and "]" on two.
void QNJSONSyntaxHighlight::recursion(const orv::Value& object, int level) {
  using T = orv::Value::Type;
  switch (object.type()) {
    case T::String:
      append(toJSONString(object), stringAttributes_);
      return;
    case T::Null:
      append(QStringLiteral("null"), nonStringAttributes_);
      return;
    case T::Bool:
      append(object.toBool() ? QStringLiteral("true") : QStringLiteral("false"), nonStringAttributes_);
      return;
    case T::Integer:
    case T::UInteger:
    case T::Float:
    case T::Double:
      append(numberText(object), nonStringAttributes_);
      return;
    case T::Array: {
      const orv::Array& array = object.array();
      append(QStringLiteral("[\n"), defaultAttributes_);
      for (std::size_t i = 0; i < array.size(); ++i) {
        insertIndent(level + 1);
        recursion(array[i], level + 1);
        append(i + 1 < array.size() ? QStringLiteral(",\n") : QStringLiteral("\n"), defaultAttributes_);
      }
      insertIndent(level);
      append(QStringLiteral("]"), defaultAttributes_);
      return;
    }
    case T::Map: {
      const orv::Map& map = object.map();
      append(QStringLiteral("{\n"), defaultAttributes_);
      std::size_t i = 0;
      const std::size_t count = map.size();
      for (const auto& [key, value] : map) {
        insertIndent(level + 1);
        append(toJSONString(orv::Value(key)), keyAttributes_);
        append(QStringLiteral(": "), defaultAttributes_);
        recursion(value, level + 1);
        // i is raised before the comparison, so with two entries the first sees 1 < 2 and gets a
        // comma, the second 2 < 2 and gets none.
        append(++i < count ? QStringLiteral(",\n") : QStringLiteral("\n"), defaultAttributes_);
      }
      insertIndent(level);
      append(QStringLiteral("}"), defaultAttributes_);
      return;
    }
    default:
      throw QNJSONSyntaxHighlightUnknownObjectClass(std::string("Unknown object class: ") + className(object));
  }
}
