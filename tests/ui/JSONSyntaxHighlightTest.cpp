// The JSON highlighter: layout of the text and the colour of each token kind, in both palettes.
#include <gtest/gtest.h>

#include <cstring>

#include "kitui/QNJSONSyntaxHighlight.h"
#include "platform/foundation/Json.h"

namespace {

// Turns short JSON texts into values, runs them through the highlighter and checks the text, the
// colour of single characters and the exception for a value that has no JSON form. parse() feeds
// the layout and colour tests; a text that does not parse records a failure naming it and yields a
// default Value, so the test carries on. The refusal test builds its value by hand, because no
// JSON text produces raw bytes.
orv::Value parse(const char* json) {
  auto value = orv::parseJSON(json);
  EXPECT_TRUE(value.ok()) << json;
  return value ? *value : orv::Value();
}

TEST(JSONSyntaxHighlight, TextLayout) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"[]", "[\n]"},
      {"{}", "{\n}"},
      {R"("a/b")", R"("a\/b")"},
      {"null", "null"},
      {"[true,false,1.5,-3]", "[\n  true,\n  false,\n  1.5,\n  -3\n]"},
      {R"({"z":1,"a":[2,{"k":"v"}],"m":{}})",
       "{\n  \"z\": 1,\n  \"a\": [\n    2,\n    {\n      \"k\": \"v\"\n    }\n  ],\n  \"m\": {\n  }\n}"},
      {R"(["quote \" and \\ and \n"])", "[\n  \"quote \\\" and \\\\ and \\n\"\n]"},
  };
  // One instance serves all the cases, so indentation left over from one of them would show up in
  // the next.
  QNJSONSyntaxHighlight highlighter;
  for (const auto& c : cases) {
    EXPECT_EQ(highlighter.highlightAttributedString(parse(c.json)).string.toStdString(), c.text) << c.json;
  }
}

TEST(JSONSyntaxHighlight, ColourOfEachTokenKind) {
  const QColor navy(0x00, 0x00, 0x80), olive(0x80, 0x80, 0x00), brown(0xA5, 0x2A, 0x2A);
  const auto inverse = [](const QColor& c) { return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue()); };
  const orv::Value value = parse(R"({"key":"text","n":42,"b":true,"x":null,"list":[7]})");
  // An empty optional means the characters must have no foreground colour at all.
  struct Token {
    const char* text;
    std::optional<QColor> light;
    std::optional<QColor> dark;
  };
  // The dark colours are the light ones inverted per channel, so navy 00 00 80 becomes FF FF 7F.
  // Punctuation is uncoloured in light mode but white in dark mode.
  const Token tokens[] = {
      {"\"key\"", brown, inverse(brown)},  {"\"text\"", olive, inverse(olive)}, {"42", navy, inverse(navy)},
      {"true", navy, inverse(navy)},       {"null", navy, inverse(navy)},       {"7", navy, inverse(navy)},
      {": ", std::nullopt, QColor(Qt::white)}, {"{", std::nullopt, QColor(Qt::white)},
      {"[", std::nullopt, QColor(Qt::white)},  {",\n", std::nullopt, QColor(Qt::white)},
  };
  for (bool dark : {false, true}) {
    QNJSONSyntaxHighlight highlighter(dark);
    const QNAttributedString out = highlighter.highlightAttributedString(value);
    for (const Token& t : tokens) {
      // Only the first occurrence is examined, so a token's text must not appear earlier in the
      // output as part of something else.
      const int at = out.indexOf(QString::fromUtf8(t.text));
      ASSERT_GE(at, 0) << t.text;
      const auto expected = dark ? t.dark : t.light;
      for (int i = at; i < at + int(strlen(t.text)); ++i) {
        const auto colour = out.foregroundAt(i);
        // Stops the test on a mismatch, so that colour holds a value wherever it is dereferenced
        // below.
        ASSERT_EQ(colour.has_value(), expected.has_value()) << t.text << (dark ? " dark" : " light");
        if (expected) {
          EXPECT_EQ(colour->rgb(), expected->rgb()) << t.text << (dark ? " dark" : " light");
        }
      }
    }
    // Indentation never carries a colour.
    EXPECT_FALSE(out.foregroundAt(out.indexOf("  ")).has_value());
  }
}

TEST(JSONSyntaxHighlight, ValuesWithoutAJSONFormAreRefusedAtAnyDepth) {
  QNJSONSyntaxHighlight highlighter;
  orv::Map map;
  map.set("ok", 1);
  // The bytes sit in an array inside the map, so the refusal has to come from the recursion and
  // not from a check of the top value.
  map.set("deep", orv::Value(orv::Array{orv::Value(orv::Bytes{1, 2})}));
  try {
    highlighter.highlightAttributedString(orv::Value(map));
    FAIL() << "no exception";
  } catch (const QNJSONSyntaxHighlightUnknownObjectClass& e) {
    EXPECT_STREQ(e.name(), "QNJSONSyntaxHighlightUnknownObjectClass");
    EXPECT_STREQ(e.what(), "Unknown object class: Data");
  }
  // The instance is usable again after the failure.
  EXPECT_EQ(highlighter.highlightAttributedString(orv::Value(1)).string, "1");
}

}  // namespace
