/*
 * Checks reading and writing JSON, the printout of value trees, and the texts made from dates. The
 * JSON tests compare values, key order and types, and run the rule on trailing text through five
 * reading calls and, where available, Python's reader. The writer tests use a fixture that
 * collects log lines, because a failed write is expected to return nothing and log once. The date
 * tests use a fixture that sets the ICU defaults and the C library's time zone before each test,
 * since the formatting depends on that process-wide state.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <regex>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNDate.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "platform/foundation/Json.h"

namespace {

using orv::Array;
using orv::Map;
using orv::Value;
using namespace std::chrono_literals;

TEST(JsonTest, ReadsObjectsInDocumentOrderWithEveryKindOfValue) {
  auto v = QN_JSONObject(std::string_view(
      R"({"z":1,"a":[true,false,null],"m":{"y":-5,"x":"caf\u00e9 \ud83d\ude00"},"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"f":1.5,"e":1e3,"s":"a\"b\\c\/d\n"})"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->isMap());
  EXPECT_EQ(v->map().keys(), (std::vector<std::string>{"z", "a", "m", "big", "neg", "f", "e", "s"}));
  EXPECT_EQ((*v)["z"], Value(1));
  EXPECT_EQ((*v)["a"], Value(Array{true, false, nullptr}));
  EXPECT_EQ((*v)["m"].map().keys(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ((*v)["m"]["x"].string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // The number is 2^64 - 1, too large for a signed 64-bit integer, so it is kept as an unsigned
  // one.
  EXPECT_EQ((*v)["big"].type(), Value::Type::UInteger);
  EXPECT_EQ((*v)["big"].toUInt(), 18446744073709551615ull);
  // The smallest signed value has no positive counterpart, so a reader that parsed the digits
  // first and negated afterwards could overflow here.
  EXPECT_EQ((*v)["neg"].toInt(), INT64_MIN);
  EXPECT_EQ((*v)["f"], Value(1.5));
  // The exponent makes this a double although 1e3 is a whole number.
  EXPECT_EQ((*v)["e"].type(), Value::Type::Double);
  EXPECT_EQ((*v)["s"].string(), "a\"b\\c/d\n");
}

TEST(JsonTest, ReaderRejectsWhatIsNotAContainerDocument) {
  const char* bad[] = {
      "\"just a string\"", "1", "null", "true", "", "{", "[1,]", "{\"a\":1} x", "{'a':1}", "[1] [2]",
      "{\"a\":\"\xFF\"}",  // not UTF-8
  };
  // The first four texts are valid JSON values but not containers, so this call refuses them just
  // like the malformed ones.
  for (const char* text : bad) EXPECT_EQ(QN_JSONObject(std::string_view(text)), std::nullopt) << text;
  EXPECT_TRUE(QN_JSONObject(std::string_view(" [ ] \n")));
  EXPECT_TRUE(QN_JSONObject(orv::Bytes{'{', '}'}));
  EXPECT_TRUE(QN_JSONObjectWithMutableContainers(std::string_view("[1]")));
  // A bare value is fine for the platform reader itself.
  EXPECT_EQ(orv::parseJSON("\"x\"").value(), Value("x"));
  auto failure = orv::parseJSON("{");
  // The error may be looked at only after a failed read, so the test stops here if the read
  // succeeded.
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().domain, "NSCocoaErrorDomain");
  EXPECT_EQ(failure.error().code, 3840);
}

// Only white space may follow the value: text after a NUL byte (or a NUL byte anywhere outside an escape)
// makes the document invalid, through every reading entry point. Python's json module reads the same texts
// as the reference.
TEST(JsonTest, NothingButWhiteSpaceFollowsTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool valid;
  };
  // The s suffix keeps the bytes after a NUL. As a plain C string the first text would end there
  // and become "[1]", which is valid, and the case would test nothing.
  const std::vector<Case> cases = {
      {"[1]\0{\"b\":2}"s, false},
      {"[1]\0"s, false},
      {"[1] \0 "s, false},
      {"{\"a\":1}\0\0"s, false},
      {"\0[1]"s, false},
      {"[1,\0 2]"s, false},
      {"{\"a\":\0 1}"s, false},
      {"[\"a\0b\"]"s, false},  // a raw NUL inside a string
      {"[1] x"s, false},
      {"[1]]"s, false},
      {"[1]\x0b"s, false},  // a vertical tab is not JSON white space
      {"[\"a\\u0000b\"]"s, true},  // an escaped NUL is fine
      {" \t\r\n[1] \t\r\n"s, true},
      {"{\"b\":2}"s, true},
  };

  for (const auto& c : cases) {
    // Prints the text with its control characters escaped, so that a failing case can be
    // recognised.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string_view view(c.text);
    const orv::Bytes bytes(c.text.begin(), c.text.end());
    // The verdict must be the same for the platform reader and for both helpers, whether they get
    // text or bytes.
    EXPECT_EQ(orv::parseJSON(view).ok(), c.valid);
    EXPECT_EQ(QN_JSONObject(view).has_value(), c.valid);
    EXPECT_EQ(QN_JSONObject(bytes).has_value(), c.valid);
    EXPECT_EQ(QN_JSONObjectWithMutableContainers(view).has_value(), c.valid);
    EXPECT_EQ(QN_JSONObjectWithMutableContainers(bytes).has_value(), c.valid);
  }

  // The table itself, checked with Python's reader: one line "1" (read) or "0" (refused) per text.
  int status = -1;
  // Where python3 cannot be run, the comparison is left out instead of failing the test. Starting
  // status at -1 has the same effect if it is not set.
  orv::test::runCommand("python3 -c 'import json' 2>/dev/null", &status);
  if (status != 0) return;
  std::string command =
      "python3 -c 'import json, sys\n"
      "for h in sys.argv[1:]:\n"
      "    try:\n"
      "        json.loads(bytes.fromhex(h).decode()); print(1)\n"
      "    except ValueError:\n"
      "        print(0)\n'";
  // Each text is passed as hexadecimal, because a command-line argument cannot contain a NUL byte
  // and quotes would need escaping. "[1]" becomes 5b315d.
  for (const auto& c : cases) {
    command += ' ';
    // Unsigned, because shifting a negative char could give an index outside the digit table.
    for (const unsigned char b : c.text) {
      static const char* const kDigits = "0123456789abcdef";
      command += kDigits[b >> 4];
      command += kDigits[b & 15];
    }
  }
  const std::string answers = orv::test::runCommand(command, &status);
  ASSERT_EQ(status, 0);
  std::string expected;
  for (const auto& c : cases) expected += c.valid ? "1\n" : "0\n";
  EXPECT_EQ(answers, expected) << "Python's json module reads the table differently";
  const auto withEscape = QN_JSONObject(std::string_view("[\"a\\u0000b\"]"));
  ASSERT_TRUE(withEscape);
  // The escaped NUL must stay inside the string, so three bytes are expected and not just "a".
  EXPECT_EQ((*withEscape)[0].string(), "a\0b"s);
}

TEST(JsonTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = QN_JSONObject(std::string_view(R"({"a":1,"b":2,"a":3})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->map().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*v)["a"], Value(3));

  std::string big = "{";
  // Each key is its number as text, and all but the first member start with a comma. The keys are
  // distinct, so the size must equal the number of rounds.
  for (int i = 0; i < 65536; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  big += "}";
  auto large = QN_JSONObject(std::string_view(big));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->map().size(), 65536u);
  EXPECT_EQ((*large)["65535"], Value(65535));
}

TEST(JsonTest, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep(100000, '[');
  // With its closing brackets the text is well formed, so depth is the only ground for refusing
  // it.
  EXPECT_EQ(QN_JSONObject(std::string_view(deep + std::string(100000, ']'))), std::nullopt);
  // The limit must not hit ordinary documents: a hundred levels still have to be read.
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(QN_JSONObject(std::string_view(fine)));

  Value nested = Array{};
  // Each round wraps the value in one more array, which makes 601 levels with the innermost. The
  // writer must answer with an error as well.
  for (int i = 0; i < 600; ++i) nested = Array{nested};
  EXPECT_FALSE(orv::serializeJSON(nested).ok());
}

// Collects the lines written to the log during a test, so that the tests can count them. The
// logger is shared by the whole process, so TearDown has to detach the fixture again.
class JsonWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns the other outputs off and leaves the block below to receive the lines.
    QNLoggerSetOutputMethod(0);
    QNLoggerSetLogCustomActionBlock([this](const std::string& line) {
      // The lock keeps a line logged on another thread from colliding with a read of the list.
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    // The block holds a pointer to this fixture, which is destroyed after the test, so it must not
    // stay installed.
    QNLoggerSetLogCustomActionBlock(nullptr);
    // Sets the system log and the file as outputs, whatever was selected before the test.
    QNLoggerSetOutputMethod(QNLogOutputSystemLog | QNLogOutputFile);
  }
  // Returns a copy made under the lock, so the caller can look through it while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(JsonWriterTest, WritesCompactJSONInMapOrder) {
  Map m;
  m.set("z", 1);
  m.set("a", Array{true, nullptr, "x\"y\n\xC3\xA9"});
  // Must be written as 0.1, the short form for a float. Widened to double first, it would show
  // extra digits.
  m.set("f", 0.1f);
  m.set("d", 2.5);
  m.set("u", Value(18446744073709551615ull));
  m.set("n", -3);
  m.set("o", Map{});
  auto text = QN_JSONString(Value(m));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"z\":1,\"a\":[true,null,\"x\\\"y\\n\xC3\xA9\"],\"f\":0.1,\"d\":2.5,"
                   "\"u\":18446744073709551615,\"n\":-3,\"o\":{}}");
  auto data = QN_JSONData(Value(Array{1, 2}));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "[1,2]");
  EXPECT_TRUE(lines().empty());

  // What is written reads back the same (floats come back as doubles).
  m.erase("f");
  EXPECT_EQ(QN_JSONObject(*QN_JSONData(Value(m))), Value(m));
}

TEST_F(JsonWriterTest, UnrepresentableValuesGiveNothingAndOneLogLine) {
  Map withDate{{"when", orv::Date{1700000000, 0}}};
  EXPECT_EQ(QN_JSONData(Value(withDate)), std::nullopt);
  auto l = lines();
  // Stops the test if nothing was logged, since the next check reads the first line.
  ASSERT_EQ(l.size(), 1u);
  // Searches inside the line, so a prefix before the message and the detail after it may vary. The
  // wording must match the logged text letter for letter.
  EXPECT_NE(l[0].find("[JSONHelper] Error occered when JSON serializate object to NSData: "), std::string::npos)
      << l[0];

  // JSON has no form for raw bytes, NaN or infinity, and its strings must be valid Unicode. The
  // last value is a plain string, refused because the top level has to be a container.
  const Value others[] = {
      Value(Array{Value(orv::Bytes{1, 2})}),
      Value(Array{std::numeric_limits<double>::quiet_NaN()}),
      Value(Array{std::numeric_limits<float>::infinity()}),
      Value(Array{"\xFF"}),  // not UTF-8
      Value("top-level string"),
  };
  for (const Value& v : others) EXPECT_EQ(QN_JSONString(v), std::nullopt) << v.debugDescription();
  // The list still holds the line from the date, and each of the five values adds exactly one,
  // which makes six.
  EXPECT_EQ(lines().size(), 1u + std::size(others));
}

TEST(JsonTest, ObjectTreePrintout) {
  Value v = Map{{"list", Array{"a", "b"}}};
  // Each level indents by one more blank. A map entry shows the type of its key and of its value,
  // and the contents themselves are not printed.
  EXPECT_EQ(QNJSONHelperPrintObjectTree(v), "Map\n String -> Array\n  String\n  String\n");
  Value mixed = Array{1, Map{{"k", 2.0}}, nullptr};
  EXPECT_EQ(QNJSONHelperPrintObjectTree(mixed), "Array\n Integer\n Map\n  String -> Double\n Null\n");
}

// Dates are formatted in a fixed locale and time zone here.
class DateTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a locale or time zone changed by one test does not
  // reach the next.
  void SetUp() override {
    // ICU calls do nothing when they are handed a failed status, so it has to start at zero.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // ICU takes ownership of the zone, so it is not deleted here.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    // The C library keeps a time zone of its own, separate from ICU's, and reads TZ again on
    // tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2026-03-05 14:15:02 UTC
  const QNTimePoint date_ = std::chrono::system_clock::from_time_t(1772720102);
};

TEST_F(DateTest, StyledTexts) {
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleShort), "3/5/26");
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleMedium), "Mar 5, 2026");
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleLong), "March 5, 2026");
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleFull), "Thursday, March 5, 2026");
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleNone), "");
  // Depending on its version, ICU puts an ordinary blank or a narrow no-break space (E2 80 AF)
  // before PM, so both are accepted.
  EXPECT_TRUE(std::regex_match(QN_timeStringWithStyle(date_, QNDateStyleShort), std::regex("2:15\\s*PM|2:15\xE2\x80\xAFPM")))
      << QN_timeStringWithStyle(date_, QNDateStyleShort);
  std::string both = QN_dateAndTimeStringWithStyle(date_, QNDateStyleMedium);
  // Date and time are looked for separately, because the text that joins them may vary.
  EXPECT_NE(both.find("Mar 5, 2026"), std::string::npos) << both;
  EXPECT_NE(both.find("2:15:02"), std::string::npos) << both;

  // Formatters are kept between calls: a new time zone or locale still shows in the next text.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Tokyo"));
  both = QN_dateAndTimeStringWithStyle(date_, QNDateStyleMedium);
  EXPECT_NE(both.find("Mar 5, 2026"), std::string::npos) << both;
  // Tokyo is nine hours ahead of UTC, so 14:15:02 becomes 23:15:02, shown as 11:15:02 in the
  // evening of the same day.
  EXPECT_NE(both.find("11:15:02"), std::string::npos) << both;
  // Back to UTC first, so that only the locale differs in the checks below.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  EXPECT_EQ(QN_dateStringWithStyle(date_, QNDateStyleMedium), "05.03.2026");
  both = QN_dateAndTimeStringWithStyle(date_, QNDateStyleMedium);
  EXPECT_NE(both.find("05.03.2026"), std::string::npos) << both;
  EXPECT_NE(both.find("14:15:02"), std::string::npos) << both;
}

TEST_F(DateTest, ElapsedAndFutureTexts) {
  // A fixed "now" makes the boundary cases exact, whatever the clock says.
  const QNTimePoint now = date_;
  const std::string justNow = "just now";
  struct Case {
    std::chrono::seconds ago;
    const char* text;
  } cases[] = {
      {59s, "just now"},      {60s, "just now"},   {61s, "1 minute"},  {3600s, "60 minutes"},
      {3601s, "1 hour"},      {86400s, "24 hours"}, {86401s, "1 day"}, {3 * 86400s + 5s, "3 days"},
      {-500s, "just now"},  // a date in the future
  };
  // A unit takes over only once its limit is passed: 3600 seconds are still "60 minutes" and 3601
  // are "1 hour". Fractions are cut off, so three days and five seconds read "3 days".
  for (const Case& c : cases)
    EXPECT_EQ(QN_elapsedStringToNowWithJustNowString(now - c.ago, justNow, now), c.text) << c.ago.count();
  // 7230 seconds are two hours and a half minute, and the half minute is dropped.
  EXPECT_EQ(QN_futureStringFromNowWithImmediatelyString(now + 7200s + 30s, "now!", now), "2 hours");
  // As with elapsed times, exactly 60 seconds still counts as immediate, and so does a time
  // already past.
  EXPECT_EQ(QN_futureStringFromNowWithImmediatelyString(now + 60s, "now!", now), "now!");
  EXPECT_EQ(QN_futureStringFromNowWithImmediatelyString(now - 600s, "now!", now), "now!");
  // The default "now" is the current time.
  EXPECT_EQ(QN_elapsedStringToNowWithJustNowString(std::chrono::system_clock::now() + 1h, justNow), justNow);

  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  // Just over two days, with the unit and its plural taken from the current locale.
  EXPECT_EQ(QN_elapsedStringToNowWithJustNowString(now - 2 * 86400s - 1s, justNow, now), "2 Tage");
}

TEST_F(DateTest, FileNameStampAndClockStyle) {
  EXPECT_EQ(filenameWithDateAndTime(date_), "2026-03-05-141502");
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("ar_EG"), status);  // a locale with its own digits
  // Twelve hours earlier is 02:15:02 on the same day. The stamp must keep its ASCII digits and the
  // leading zero of the hour even where the locale has other digits.
  EXPECT_EQ(filenameWithDateAndTime(date_ - 12h), "2026-03-05-021502");

  icu::Locale::setDefault(icu::Locale("en_US"), status);
  // The answer follows the default locale at the time of the call: twelve-hour time for the United
  // States, twenty-four-hour time for Germany.
  EXPECT_FALSE(timeIs24HourFormat());
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  EXPECT_TRUE(timeIs24HourFormat());
}

}  // namespace
