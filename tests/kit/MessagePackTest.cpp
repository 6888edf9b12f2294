/*
 * Checks the MessagePack writer and reader against fixed byte strings and then against each other.
 * Tables that pair a value with hex pin down which form the writer picks at each size boundary,
 * while other tables feed the reader longer forms and malformed bytes. A sample record set is then
 * round-tripped, cut short and mutated. Hand-framed arrays are compared with the encoding of the
 * whole value. The tests stand apart from one another, except that one of them redirects the
 * process-wide logger and has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"

namespace {

using orv::Array;
using orv::Bytes;
using orv::Date;
using orv::Map;
using orv::Value;

// Spaces between digits are skipped, so the tables below can group bytes for reading: "92 01"
// gives the two bytes 92 and 01.
Bytes hex(const std::string& text) { return dataWithHEXString(text); }

std::string encodedHex(const Value& v) {
  auto bytes = QNMessagePackEncode(v);
  return bytes ? hexadecimalString(*bytes) : std::string("<none>");
}

// The first bytes of an encoding (the header), as hex.
std::string headerHex(const Value& v, std::size_t length) {
  auto bytes = QNMessagePackEncode(v);
  if (!bytes) return "<none>";
  // Taking the smaller size keeps resize from padding a short encoding with zero bytes, which
  // could pass for part of a header.
  bytes->resize(std::min(bytes->size(), length));
  return hexadecimalString(*bytes);
}

// Rows sit on both sides of each width change. Non-negative numbers take the unsigned forms even
// when they come from a signed type, so the int64 maximum starts with cf and not d3. Negative ones
// down to -32 fit in the single byte 256 + n (-32 gives e0); -33 needs d0 and then 256 - 33 = 223,
// or df.
TEST(MessagePackTest, IntegersUseTheShortestForm) {
  struct Case {
    Value value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295ll, "ceffffffff"},
      {4294967296ll, "cf0000000100000000"},
      {std::numeric_limits<std::int64_t>::max(), "cf7fffffffffffffff"},
      {Value(18446744073709551615ull), "cfffffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648ll, "d280000000"},
      {-2147483649ll, "d3ffffffff7fffffff"},
      {std::numeric_limits<std::int64_t>::min(), "d38000000000000000"},
      {true, "c3"},
      {false, "c2"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodedHex(c.value), c.bytes) << c.value.debugDescription();
}

// A whole float must not shrink to an integer: 1.0 stays cb with eight bytes, although the integer
// 1 would be the single byte 01. Negative zero keeps its sign bit, hence the leading 80.
TEST(MessagePackTest, FloatsKeepTheirWidthEvenForWholeNumbers) {
  EXPECT_EQ(encodedHex(Value(1.5f)), "ca3fc00000");
  EXPECT_EQ(encodedHex(Value(1.0f)), "ca3f800000");
  EXPECT_EQ(encodedHex(Value(1.0)), "cb3ff0000000000000");
  EXPECT_EQ(encodedHex(Value(0.1)), "cb3fb999999999999a");
  EXPECT_EQ(encodedHex(Value(-0.0)), "cb8000000000000000");
}

// Each size is tested at the last length of one header form and the first of the next. Only the
// header is compared for long values. A string of 31 bytes has its length inside the first byte
// (a0 + 1f = bf), and one of 32 moves to d9 with a length byte of 20.
TEST(MessagePackTest, StringBinaryArrayAndMapSizeClasses) {
  auto str = [](std::size_t n) { return Value(std::string(n, 'x')); };
  EXPECT_EQ(encodedHex(str(0)), "a0");
  EXPECT_EQ(headerHex(str(31), 1), "bf");
  EXPECT_EQ(headerHex(str(32), 2), "d920");
  EXPECT_EQ(headerHex(str(255), 2), "d9ff");
  EXPECT_EQ(headerHex(str(256), 3), "da0100");
  EXPECT_EQ(headerHex(str(65535), 3), "daffff");
  EXPECT_EQ(headerHex(str(65536), 5), "db00010000");
  // The length counts bytes, not characters: "h" plus a two-byte letter makes a3.
  EXPECT_EQ(encodedHex(Value("h\xC3\xA9")), "a368c3a9");  // UTF-8 bytes

  // Binary has no form with the length inside the first byte, so even empty data takes two bytes.
  auto bin = [](std::size_t n) { return Value(Bytes(n, 0xAB)); };
  EXPECT_EQ(encodedHex(bin(0)), "c400");
  EXPECT_EQ(encodedHex(bin(2)), "c402abab");
  EXPECT_EQ(headerHex(bin(255), 2), "c4ff");
  EXPECT_EQ(headerHex(bin(256), 3), "c50100");
  EXPECT_EQ(headerHex(bin(65535), 3), "c5ffff");
  EXPECT_EQ(headerHex(bin(65536), 5), "c600010000");

  // Arrays have no form with a one-byte length: 15 elements fit in 9f, and 16 go straight to dc
  // with a two-byte count. Maps below step in the same way from 8f to de.
  auto array = [](std::size_t n) { return Value(Array(n, Value(1))); };
  EXPECT_EQ(encodedHex(array(0)), "90");  // the sealed empty metadata block
  EXPECT_EQ(headerHex(array(15), 1), "9f");
  EXPECT_EQ(headerHex(array(16), 3), "dc0010");
  EXPECT_EQ(headerHex(array(65535), 3), "dcffff");
  EXPECT_EQ(headerHex(array(65536), 5), "dd00010000");

  auto map = [](std::size_t n) {
    Map m;
    // The keys are the decimal texts of different numbers, so no key repeats and the map really
    // holds n entries.
    for (std::size_t i = 0; i < n; ++i) m.appendUnchecked(std::to_string(i), 0);
    return Value(m);
  };
  EXPECT_EQ(encodedHex(map(0)), "80");
  EXPECT_EQ(headerHex(map(15), 1), "8f");
  EXPECT_EQ(headerHex(map(16), 3), "de0010");
  EXPECT_EQ(headerHex(map(65535), 3), "deffff");
  EXPECT_EQ(headerHex(map(65536), 5), "df00010000");
  EXPECT_EQ(*QNMessagePackDecode(*QNMessagePackEncode(map(65536))), map(65536));  // large maps read back whole
}

// The keys are set in an order that is not alphabetical, so a writer that sorted them would fail
// the first comparison.
TEST(MessagePackTest, MapsKeepTheirOrderAndLeaveNullsOut) {
  Map m;
  m.set("v", 1);
  m.set("s", Bytes{1, 2});
  m.set("amd", true);
  EXPECT_EQ(encodedHex(Value(m)), "83a17601a173c4020102a3616d64c3");

  std::vector<std::string> logged;
  std::mutex mutex;
  QNLoggerSetOutputMethod(0);
  // The block captures two locals by reference, so it must be removed before this test returns.
  // The mutex keeps the vector whole should lines arrive from more than one thread.
  QNLoggerSetLogCustomActionBlock([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    logged.push_back(line);
  });
  Map withNull{{"a", 1}, {"b", nullptr}, {"c", 2}};
  EXPECT_EQ(encodedHex(Value(withNull)), "82a16101a16302");
  // Headers must count only what is written: the outer array has three elements but says 92, for
  // the 1 and the inner array, which loses its only element and stays as the empty array 90.
  EXPECT_EQ(encodedHex(Value(Array{1, nullptr, Array{nullptr}})), "920190");
  // A null at the top leaves nothing to write, so there is no encoding at all. It still logs a
  // line, the fourth after one from the map and two from the nested arrays.
  EXPECT_EQ(QNMessagePackEncode(Value()), std::nullopt);
  // The logger is restored ahead of the ASSERT below, because a failing ASSERT returns at once and
  // would leave the block pointing at dead locals.
  QNLoggerSetLogCustomActionBlock(nullptr);
  QNLoggerSetOutputMethod(QNLogOutputSystemLog | QNLogOutputFile);
  ASSERT_EQ(logged.size(), 4u);  // one line for every value left out
  for (const auto& line : logged) EXPECT_NE(line.find("[QNMessagePack] "), std::string::npos) << line;
}

// An array written from its elements' own encodings inside its frame is the encoding of the whole value.
TEST(MessagePackTest, ArrayFramesAroundEncodedElementsMakeTheWholeValue) {
  std::vector<Value> elements;
  for (int i = 0; i < 20; ++i) {
    Map record;
    record.set("uuid", Value("record " + std::to_string(i)));
    record.set("n", Value(static_cast<std::int64_t>(i * 1000)));
    elements.emplace_back(std::move(record));
  }
  // Joins the frame's leading bytes, the separately encoded elements and the trailing bytes, with
  // nothing in between. The count given here must be the one the frame was made for, since the
  // array header is already part of the leading bytes.
  auto framed = [&](const QNMessagePackArrayFrame& frame, std::size_t count) {
    orv::SecretBytes out(frame.before.begin(), frame.before.end());
    for (std::size_t i = 0; i < count; ++i) {
      auto element = QNMessagePackEncodeSecret(elements[i]);
      out.insert(out.end(), element->begin(), element->end());
    }
    out.insert(out.end(), frame.after.begin(), frame.after.end());
    return out;
  };
  // 15 and 16 lie on either side of the change from a one-byte array header (9f) to a three-byte
  // one (dc0010); 0 checks a frame with no elements inside.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{20}}) {
    Array array(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(framed(*QNMessagePackArrayFrameFor(count), count), *QNMessagePackEncodeSecret(Value(array))) << count;
    Map rest;
    rest.set("updatedAt", Value(std::int64_t{1700000000}));
    rest.set("note", Value("after"));
    // The array's key goes in first and the other entries follow in their own order, because that
    // is how the frame lays them out. With two further entries the bytes start with 83, a map of
    // three, then a5 and "items".
    Map whole;
    whole.set("items", Value(array));
    for (const auto& [key, value] : rest) whole.set(key, value);
    EXPECT_EQ(framed(*QNMessagePackMapWithArrayFrameFor("items", count, rest), count),
              *QNMessagePackEncodeSecret(Value(whole)))
        << count;
  }
  // A key that is already among the other entries gives no frame, as the map would otherwise hold
  // it twice.
  Map clash;
  clash.set("items", Value(std::int64_t{1}));
  EXPECT_FALSE(QNMessagePackMapWithArrayFrameFor("items", 1, clash));
}

// Whole seconds that fit in 32 unsigned bits take d6ff. Otherwise seconds from 0 to 2^34 - 1 take
// d7ff, which packs nanoseconds << 34 | seconds: {1, 1} gives 0000000400000001. Anything else
// takes c70cff, with four bytes of nanoseconds and then eight of signed seconds. Nanoseconds count
// forward even before 1970, so {-1, 500000000} is half a second before the epoch.
TEST(MessagePackTest, DatesUseTheSmallestTimestamp) {
  struct Case {
    Date date;
    const char* bytes;
  } cases[] = {
      {{0, 0}, "d6ff00000000"},
      {{1700000000, 0}, "d6ff6553f100"},
      {{4294967295ll, 0}, "d6ffffffffff"},
      {{4294967296ll, 0}, "d7ff0000000100000000"},
      {{1, 1}, "d7ff0000000400000001"},
      {{1, 500000000}, "d7ff7735940000000001"},
      {{17179869183ll, 999999999}, "d7ffee6b27ffffffffff"},
      {{17179869184ll, 0}, "c70cff000000000000000400000000"},
      {{-1, 500000000}, "c70cff1dcd6500ffffffffffffffff"},
      {{-62135596800ll, 0}, "c70cff00000000fffffff1886e0900"},  // year 1
      {{64092211200ll, 0}, "c70cff000000000000000eec318800"},   // year 4001
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodedHex(Value(c.date)), c.bytes) << c.date.seconds;
    EXPECT_EQ(*QNMessagePackDecode(hex(c.bytes)), Value(c.date)) << c.bytes;
  }
  EXPECT_EQ(encodedHex(Value(Date::fromUnixTime(1.5))), "d7ff7735940000000001");
}

// The reader must accept a number or length in a wider form than the writer would choose, so these
// rows are compared as values and not encoded again. The largest unsigned number must stay
// unsigned and not turn into -1.
TEST(MessagePackTest, ReadsEveryFormIncludingLongOnes) {
  struct Case {
    const char* bytes;
    Value value;
  } cases[] = {
      {"c0", Value()},
      {"c3", true},
      {"cc05", 5},
      {"cd0005", 5},
      {"ce00000005", 5},
      {"cf0000000000000005", 5},
      {"d005", 5},
      {"d0fb", -5},
      {"d1fffb", -5},
      {"d2fffffffb", -5},
      {"d3fffffffffffffffb", -5},
      {"cfffffffffffffffff", Value(18446744073709551615ull)},
      {"ca3fc00000", Value(1.5f)},
      {"cb3ff8000000000000", Value(1.5)},
      {"d90161", "a"},
      {"da000161", "a"},
      {"db0000000161", "a"},
      {"c5000101", Value(Bytes{1})},
      {"c6000000020102", Value(Bytes{1, 2})},
      {"dc000101", Value(Array{1})},
      {"dd0000000101", Value(Array{1})},
      {"de0001a16101", Value(Map{{"a", 1}})},
      {"df00000001a16101", Value(Map{{"a", 1}})},
      {"c704ff00000001", Value(Date{1, 0})},  // timestamp 32 in a long extension header
      {"82a16101a16102", Value(Map{{"a", 2}})},  // a repeated key: the last value wins
  };
  for (const Case& c : cases) {
    auto v = QNMessagePackDecode(hex(c.bytes));
    ASSERT_TRUE(v) << c.bytes << ": " << v.error().localizedDescription;
    EXPECT_EQ(*v, c.value) << c.bytes;
  }
}

// The two headers with huge counts have almost nothing behind them, so the reader has to fail on
// the missing bytes. Nanoseconds may go up to 999999999; the last two rows exceed that in each
// layout that carries them.
TEST(MessagePackTest, RejectsMalformedInput) {
  const char* bad[] = {
      "",                                  // nothing
      "c1",                                // never used
      "92 01",                             // truncated array
      "a3 61 62",                          // truncated string
      "dbffffffff 61",                     // a string header claiming 4 GiB
      "ddffffffff 01 02",                  // an array header claiming 4 billion elements
      "01 02",                             // bytes after the value
      "81 01 02",                          // an integer key
      "81 90 02",                          // an array as key
      "81 c0 02",                          // a nil key
      "d401 00",                           // an unknown extension type
      "c706ff 000000000000",               // a timestamp of 6 bytes
      "d7ff ffffffff00000000",             // timestamp 64 with 1073741823 nanoseconds
      "c70cff 3b9aca00 0000000000000000",  // timestamp 96 with 1e9 nanoseconds
  };
  for (const char* text : bad) {
    auto v = QNMessagePackDecode(hex(text));
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().domain, kQNMessagePackErrorDomain) << text;
    EXPECT_FALSE(v.error().localizedDescription.empty()) << text;
  }
  // 0x91 opens an array of one element, so this is 100000 nested arrays closed by a 1. The bytes
  // are well formed, and only the nesting limit can refuse them; the message is checked to show
  // that this was the reason.
  Bytes deep(100000, 0x91);
  deep.push_back(0x01);
  auto tooDeep = QNMessagePackDecode(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().localizedDescription.find("deep"), std::string::npos)
      << tooDeep.error().localizedDescription;
  // A hundred levels must still read, which keeps the limit from being set too low.
  Bytes fine(100, 0x91);
  fine.push_back(0x01);
  EXPECT_TRUE(QNMessagePackDecode(fine));
}

// The master key is random, so two calls give unequal values; a test must keep one result and
// compare with that. No entry is null, because the writer drops nulls and the round trip would
// then not be equal.
Value sampleRecordSet() {
  Map descriptor{{"databaseUUID", "7C1D6A0E-3E7B-4E7E-9D5B-0A8C1F2E3D4C"},
                 {"masterKey", securityRandomDataWithLength(32)},
                 {"createdAt", Date{1700000000, 123456789}}};
  Map item{{"_type", "login"},
           {"uuid", "D3A1E5F2-1B2C-4D3E-8F9A-0B1C2D3E4F50"},
           {"title", "Bank \xF0\x9F\x8F\xA6"},
           {"createdAt", 1700000000},
           {"archived", false},
           {"favIdx", -3},
           {"tags", Array{"work", "finance"}},
           {"customFields", Array{Map{{"title", "PIN"}, {"value", "1234"}, {"sensitive", true}}}},
           {"futureField", Map{{"unknown", Array{1.25, 2.5f, Bytes{0, 255}}}}},
           {"seenAt", Date{-62135596800ll, 0}},
           {"later", Date{64092211200ll, 999}}};
  return Map{{"descriptor", descriptor}, {"items", Array{item, Map{{"_type", "something-new"}, {"x", 1}}}},
             {"trunkUpdatedAt", 1700000123}};
}

TEST(MessagePackTest, RoundTripKeepsDataDatesAndUnknownKeys) {
  Value original = sampleRecordSet();
  auto bytes = QNMessagePackEncode(original);
  ASSERT_TRUE(bytes);
  auto decoded = QNMessagePackDecode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, original);
  EXPECT_EQ(QNMessagePackEncode(*decoded), bytes);  // the same bytes again
}

// The loop stops one short of the full length, which does decode. Any shorter prefix leaves some
// header's count or length unfulfilled.
TEST(MessagePackTest, EveryTruncationFailsCleanly) {
  auto bytes = *QNMessagePackEncode(sampleRecordSet());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    ASSERT_FALSE(QNMessagePackDecode(prefix)) << "length " << length;
  }
}

TEST(MessagePackTest, RandomAndMutatedInputNeverCrashes) {
  // The fixed seed repeats the same junk and the same mutations on each run, though the sample's
  // random key bytes still differ.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    Bytes junk(static_cast<std::size_t>(random() % 64));
    for (auto& b : junk) b = static_cast<std::uint8_t>(byte(random));
    // The encoding's result is dropped because it may rightly be empty: the single byte c0 reads
    // as null, which has no encoding.
    if (auto v = QNMessagePackDecode(junk)) (void)QNMessagePackEncode(*v);
  }
  const Bytes valid = *QNMessagePackEncode(sampleRecordSet());
  // Counts the mutated inputs that still read; without it the loop would pass even if the reader
  // refused all of them and the checks inside never ran.
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes mutated = valid;
    // One to four bytes are overwritten, depending on i. Positions may repeat, and a byte may get
    // its old value back.
    for (int k = 0; k < 1 + i % 4; ++k)
      mutated[random() % mutated.size()] = static_cast<std::uint8_t>(byte(random));
    if (auto v = QNMessagePackDecode(mutated)) {
      ++decoded;
      // What was read writes and reads back to the same bytes (compared as bytes: NaN is not equal to itself).
      auto again = QNMessagePackEncode(*v);
      ASSERT_TRUE(again);
      auto reread = QNMessagePackDecode(*again);
      ASSERT_TRUE(reread);
      // The comparison is with the first re-encoding, not the mutated input, which may hold nulls
      // or overlong forms that the writer drops or shortens.
      EXPECT_EQ(QNMessagePackEncode(*reread), again);
    }
  }
  EXPECT_GT(decoded, 0);  // a mutation inside a string or number still reads
}

}  // namespace
