/*
 * Exercises the XML property list writer and reader, mostly by writing a Value, reading it back
 * and comparing the two. Where a round trip could hide an error made the same way in both
 * directions, the exact text is compared or hand-written XML is parsed instead. The later tests
 * feed the reader malformed, truncated and very deeply nested documents, which must come back as
 * errors. The helpers below report a failure themselves and then return a null Value, so the
 * calling test carries on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/foundation/PropertyList.h"

using namespace orv;

namespace {

// Writes the value as XML and reads that text back. It uses EXPECT with an early return because
// gtest's ASSERT macros only work in functions that return void.
Value roundTrip(const Value& v) {
  auto xml = propertyListToXML(v);
  EXPECT_TRUE(xml.ok());
  if (!xml.ok()) return Value();
  auto back = propertyListFromXML(*xml);
  // The error is read only when there is one; the XML is added so that a failure shows what was
  // written.
  EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().localizedDescription) << "\n" << *xml;
  return back.ok() ? *back : Value();
}

// Puts a body inside a declaration and a plist element, so that in the tests only the body varies.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// For bodies that must be accepted; malformed ones go straight to propertyListFromXML, since a
// failure here is a test failure.
Value parse(const std::string& body) {
  auto v = propertyListFromXML(wrap(body));
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().localizedDescription) << "\n" << body;
  return v.ok() ? *v : Value();
}

}  // namespace

TEST(PropertyList, EveryTypeRoundTripsInsideNestedContainers) {
  Bytes binary;
  // The cast keeps the low eight bits, so the values wrap past 255. As 7 is odd, the 200 bytes are
  // all different.
  for (int i = 0; i < 200; ++i) binary.push_back(static_cast<std::uint8_t>(i * 7));
  // The keys are deliberately not in alphabetical order, so sorting them on the way would show in
  // the key comparison.
  Map inner{{"z-last-first", 1}, {"a", Array{Value(true), Value(false), Value(Map{})}}, {"empty", Array{}}};
  Map root{
      {"string", "hello"},
      {"emptyString", ""},
      {"integer", 42},
      {"negative", -7},
      {"int64Max", std::numeric_limits<std::int64_t>::max()},
      {"int64Min", std::numeric_limits<std::int64_t>::min()},
      {"uint64Max", std::numeric_limits<std::uint64_t>::max()},
      {"double", 3.141592653589793},
      {"tiny", 5e-324},
      {"negativeZero", -0.0},
      {"true", true},
      {"false", false},
      {"data", binary},
      {"emptyData", Bytes{}},
      {"date", Date{1704164645, 0}},
      {"nested", inner},
      {"arrayOfArrays", Array{Value(Array{Value(1), Value("two")}), Value(Array{})}},
  };
  Value back = roundTrip(Value(root));
  EXPECT_EQ(back, Value(root)) << back.debugDescription();
  EXPECT_EQ(back.map().keys(), root.keys());  // key order is kept
  // The largest unsigned value does not fit a signed 64-bit integer, so it has to come back as the
  // unsigned type.
  EXPECT_EQ(back["uint64Max"].type(), Value::Type::UInteger);
  // -0.0 == 0.0 is true, so a plain comparison of the numbers could not tell that the sign was
  // lost.
  EXPECT_TRUE(std::signbit(back["negativeZero"].toDouble()));

  // A bare value at the root works too.
  EXPECT_EQ(roundTrip(Value("just a string")), Value("just a string"));
  EXPECT_EQ(roundTrip(Value(Array{Value(1)})), Value(Array{Value(1)}));
}

TEST(PropertyList, WritesTheStandardLayout) {
  // Picked to show special cases in the text: the ampersand is escaped, the 999 in the date leaves
  // no trace, and the null entry "Missing" is left out together with its key.
  Map m{{"Name", "a&b"}, {"Count", 3}, {"On", true}, {"Ratio", 0.5}, {"Blob", Bytes{1, 2, 3}},
        {"When", Date{0, 999}}, {"List", Array{}}, {"Missing", Value()}};
  auto xml = propertyListToXML(Value(m));
  ASSERT_TRUE(xml.ok());
  // Compared as a whole, so indentation, line breaks and entry order are fixed too. The bytes 1,
  // 2, 3 are AQID in base64, set on a line of their own.
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Name</key>\n"
            "\t<string>a&amp;b</string>\n"
            "\t<key>Count</key>\n"
            "\t<integer>3</integer>\n"
            "\t<key>On</key>\n"
            "\t<true/>\n"
            "\t<key>Ratio</key>\n"
            "\t<real>0.5</real>\n"
            "\t<key>Blob</key>\n"
            "\t<data>\n"
            "\tAQID\n"
            "\t</data>\n"
            "\t<key>When</key>\n"
            "\t<date>1970-01-01T00:00:00Z</date>\n"
            "\t<key>List</key>\n"
            "\t<array/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyList, NullsAreLeftOutAndANullRootIsRefused) {
  Value v(Map{{"keep", 1}, {"drop", Value()}, {"list", Array{Value(), Value(2), Value()}},
              {"allNull", Map{{"x", Value()}}}});
  // Leaving out nulls closes the gaps in an array, so 2 moves from index 1 to index 0. A map that
  // held only nulls stays as an empty map.
  EXPECT_EQ(roundTrip(v), Value(Map{{"keep", 1}, {"list", Array{Value(2)}}, {"allNull", Map{}}}));
  auto err = propertyListToXML(Value());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().domain, kCocoaErrorDomain);
  EXPECT_EQ(err.error().code, kPropertyListWriteInvalidError);
}

TEST(PropertyList, NumbersFloatsAndSpecialReals) {
  // Float and Double are both real; reading always gives Double, in the float's shortest form.
  Value f = roundTrip(Value(0.1f));
  EXPECT_EQ(f.type(), Value::Type::Double);
  // Widening 0.1f directly would give about 0.10000000149; the shortest text "0.1" reads back as
  // the double 0.1.
  EXPECT_EQ(f.toDouble(), 0.1);
  EXPECT_EQ(roundTrip(Value(1.0)).type(), Value::Type::Double);
  EXPECT_EQ(roundTrip(Value(1e300)).toDouble(), 1e300);
  // NaN is unequal even to itself, so it needs isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(roundTrip(Value(std::nan(""))).toDouble()));
  EXPECT_EQ(roundTrip(Value(-INFINITY)).toDouble(), -INFINITY);
  EXPECT_EQ(roundTrip(Value(INFINITY)).toDouble(), INFINITY);

  EXPECT_EQ(parse("<real>+infinity</real>").toDouble(), INFINITY);
  // Blanks around a number are skipped, unlike those inside a string element.
  EXPECT_EQ(parse("<real> -2.5e3 </real>").toDouble(), -2500.0);
  // The element decides the type, not the look of the number: 7 in a real is still a Double.
  EXPECT_EQ(parse("<real>7</real>").type(), Value::Type::Double);
  EXPECT_EQ(parse("<integer>+12</integer>"), Value(12));
  EXPECT_EQ(parse("<integer> -0 </integer>"), Value(0));
  // This is 2^63, one more than the signed maximum, so the reader moves on to the unsigned type.
  // The same digits with a minus sign, below, are exactly the signed minimum.
  EXPECT_EQ(parse("<integer>9223372036854775808</integer>").type(), Value::Type::UInteger);
  EXPECT_EQ(parse("<integer>-9223372036854775808</integer>").toInt(), std::numeric_limits<std::int64_t>::min());
}

TEST(PropertyList, DatesAreWholeSecondsInUTC) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // Covers the epoch, a leap day in a century year, a second before 1970, and years below 1. Year
  // 0 begins at -62167219200, so one day less is the last day of year -1.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1704164645, "2024-01-02T03:04:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219200 - 86400, "-0001-12-31T00:00:00Z"},
      {64060588800, "4000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto xml = propertyListToXML(Value(Date{c.seconds, 0}));
    ASSERT_TRUE(xml.ok());
    EXPECT_NE(xml->find("<date>" + c.text + "</date>"), std::string::npos) << *xml;
    // Parsing the hand-written text as well keeps a matching mistake in writer and reader from
    // cancelling out.
    EXPECT_EQ(parse("<date>" + c.text + "</date>").date(), (Date{c.seconds, 0})) << c.text;
  }
  // Fractions of a second are dropped, towards the earlier second.
  EXPECT_EQ(roundTrip(Value(Date::fromUnixTime(-0.5))).date(), (Date{-1, 0}));
  EXPECT_EQ(roundTrip(Value(Date{10, 999999999})).date(), (Date{10, 0}));
  // The full range of the date type survives.
  Date extreme{std::numeric_limits<std::int64_t>::min() / 2, 0};
  // Roughly 146 billion years before the epoch, so the year needs far more than four digits.
  EXPECT_EQ(roundTrip(Value(extreme)).date(), extreme);
}

TEST(PropertyList, EscapingAndEntities) {
  // Holds markup characters, text that already looks like an entity, a carriage return, which an
  // XML reader would turn into a newline if written raw, and control characters that XML 1.0 does
  // not allow.
  std::string tricky = "<tag attr=\"x\"> & 'quotes' ]]> &amp; \t\n\r\x01\x1f end";
  // The same text serves as key and as value because both have to be escaped.
  Value v(Map{{tricky, tricky}, {"<key&>", Array{Value(tricky)}}});
  EXPECT_EQ(roundTrip(v), v);
  auto xml = propertyListToXML(Value(tricky));
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(xml->find("<tag"), std::string::npos);
  // The "&amp;" already in the text becomes "&amp;amp;"; left as it was, it would read back as a
  // bare "&". Quotes need no escaping in element text.
  EXPECT_NE(xml->find("&lt;tag attr=\"x\"&gt; &amp; 'quotes' ]]&gt; &amp;amp;"), std::string::npos);
  // A NUL character inside a string survives too.
  std::string withNul("a\0b", 3);
  EXPECT_EQ(roundTrip(Value(withNul)).string(), withNul);

  // 65, 0x42 and 0x43 are A, B and C; the reader takes a capital X for hex as well.
  EXPECT_EQ(parse("<string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#X43;</string>").string(), "<>&\"'ABC");
  // Markup inside CDATA is plain text, the comment adds nothing, and the pieces are joined into
  // one string.
  EXPECT_EQ(parse("<string><![CDATA[<raw> & ]]>after<!-- note --></string>").string(), "<raw> & after");
  EXPECT_EQ(parse("<string/>").string(), "");
  EXPECT_EQ(parse("<string>  spaced\n  </string>").string(), "  spaced\n  ");
}

TEST(PropertyList, Unicode) {
  // The last three bytes are a zero-width space, spelled as escapes because it would be invisible
  // in the source.
  std::string text = "Ünïcödé 密码 пароль 🔑 \xE2\x80\x8B";
  Value v(Map{{text, text}});
  EXPECT_EQ(roundTrip(v), v);
  // Character references beyond ASCII become UTF-8: one above U+FFFF, one decimal and one hex.
  EXPECT_EQ(parse("<string>&#x1F511;&#233;&#x5BC6;</string>").string(), "🔑é密");
  // The byte-order mark at the start is accepted.
  auto withBom = propertyListFromXML("\xEF\xBB\xBF" + wrap("<string>x</string>"));
  ASSERT_TRUE(withBom.ok());
  EXPECT_EQ(withBom->string(), "x");
}

TEST(PropertyList, ReadsDocumentsOfTheUsualShapes) {
  const char* doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- written by hand -->\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>A</key> <string>x</string>\n"
      "    <!-- a comment between entries -->\n"
      "    <key>B</key><array><integer>1</integer><true></true><false/><dict/></array>\n"
      "    <key>C</key>\n"
      "    <data>\n      AQID\n      BA==\n    </data>\n"
      "    <key>A</key><string>later value wins</string>\n"
      "  </dict>\n"
      "</plist>\n";
  auto v = propertyListFromXML(doc);
  ASSERT_TRUE(v.ok()) << v.error().localizedDescription;
  // The second A replaces the first, <true></true> counts the same as <true/>, and the base64
  // lines AQID and BA== are joined across the white space into the bytes 1 to 4.
  EXPECT_EQ(*v, Value(Map{{"A", "later value wins"},
                          {"B", Array{Value(1), Value(true), Value(false), Value(Map{})}},
                          {"C", Bytes{1, 2, 3, 4}}}));
  // No <plist> wrapper and no declaration.
  auto bare = propertyListFromXML("<array><string>a</string></array>");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, Value(Array{Value("a")}));
}

TEST(PropertyList, MalformedInputIsAnErrorNeverACrash) {
  // Several entries sit one step past a limit: 18446744073709551616 is 2^64, -9223372036854775809
  // is one below the signed minimum, 0x110000 follows the last Unicode code point, and 2023 has no
  // 29 February. The date with the 14-digit year would overflow a 64-bit count of seconds.
  const std::string cases[] = {
      "",
      "   ",
      "not xml",
      "<plist version=\"1.0\"/>",
      "<plist version=\"1.0\"></plist>",
      wrap("<dict>"),
      wrap("<dict><key>a</key></dict>"),
      wrap("<dict><string>a</string><string>b</string></dict>"),
      wrap("<dict><key>a</key><string>b</string>"),
      wrap("<array><string>a</array>"),
      wrap("<string>a</strin>"),
      wrap("<string>a<b/></string>"),
      wrap("<string>unterminated"),
      wrap("<string>&unknown;</string>"),
      wrap("<string>&amp</string>"),
      wrap("<string>&#xD800;</string>"),
      wrap("<string>&#x110000;</string>"),
      wrap("<string>&#;</string>"),
      wrap("<string>&#12a;</string>"),
      wrap("<integer></integer>"),
      wrap("<integer>12x</integer>"),
      wrap("<integer>1.5</integer>"),
      wrap("<integer>18446744073709551616</integer>"),
      wrap("<integer>-9223372036854775809</integer>"),
      wrap("<real>abc</real>"),
      wrap("<real></real>"),
      wrap("<real>1e99999</real>"),
      wrap("<true>yes</true>"),
      wrap("<date>2024-01-02</date>"),
      wrap("<date>2024-13-02T03:04:05Z</date>"),
      wrap("<date>2023-02-29T03:04:05Z</date>"),
      wrap("<date>2024-01-02T24:00:00Z</date>"),
      wrap("<date>2024-01-02T03:04:05+01:00</date>"),
      wrap("<date>24-01-02T03:04:05Z</date>"),
      wrap("<date>99999999999999-01-01T00:00:00Z</date>"),
      wrap("<data>AQI!</data>"),
      wrap("<data>AQI</data>"),
      wrap("<unknown/>"),
      wrap("<key>a</key>"),
      wrap("<string>a</string><string>b</string>"),
      wrap("<string>a</string>") + "<string>trailing</string>",
      wrap("<string attr=\"unterminated>a</string>"),
      wrap("<string attr>a</string>"),
      "<?xml version=\"1.0\"",
      "<!-- unterminated comment",
      "<!DOCTYPE plist [ <!ENTITY boom \"boom\"> ]><plist><string>&boom;</string></plist>",
      "<!DOCTYPE plist \"unterminated>",
      "<",
      "</plist>",
      "<plist version=\"1.0\"><![CDATA[x]]></plist>",
      wrap("<string><![CDATA[unterminated</string>"),
  };
  for (const auto& doc : cases) {
    auto v = propertyListFromXML(doc);
    EXPECT_FALSE(v.ok()) << doc;
    if (!v.ok()) {
      // Whatever is wrong with the text, callers see the same domain and code.
      EXPECT_EQ(v.error().domain, kCocoaErrorDomain);
      EXPECT_EQ(v.error().code, kPropertyListReadCorruptError);
    }
  }
  // Every prefix of a valid document is refused cleanly.
  auto full = propertyListToXML(Value(Map{{"k", Array{Value(1), Value("s&"), Value(Bytes{9}), Value(Date{})}}}));
  ASSERT_TRUE(full.ok());
  // The cuts run from the empty text to just short of the closing tag, so each one lacks it. Some
  // fall inside a tag, an entity or the base64 data.
  std::size_t end = full->rfind("</plist>");
  for (std::size_t n = 0; n < end; ++n) EXPECT_FALSE(propertyListFromXML(full->substr(0, n)).ok()) << n;
}

TEST(PropertyList, NestingDepthIsBounded) {
  // Deep enough to exhaust the stack if reading recursed without a bound.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  // The arrays are never closed, so the text is refused in any case; the point is that the call
  // returns at all.
  EXPECT_FALSE(propertyListFromXML(deep).ok());

  Value v(Array{});
  // Wraps the empty array 500 times, which gives 501 levels. The depth limit must leave room for
  // that in both directions.
  for (int i = 0; i < 500; ++i) v = Value(Array{v});
  EXPECT_EQ(roundTrip(v), v);
}
