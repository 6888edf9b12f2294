// Reading a map whose long array is handed over element by element, and the reader's handling of
// repeated keys on both sides of the size where maps start indexing their keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/QNData.h"
#include "kit/QNMessagePack.h"

namespace {

using orv::Array;
using orv::Bytes;
using orv::Map;
using orv::Value;

Bytes hex(const std::string& text) { return dataWithHEXString(text); }

// The prefix followed by the number (appended: GCC 12 warns falsely about "literal" + std::string).
std::string named(const char* prefix, int number) {
  std::string out(prefix);
  out += std::to_string(number);
  return out;
}

// What a streaming read saw: the arrays it was told of, each with its elements.
struct Seen {
  std::vector<Array> arrays;
  std::optional<Value> result;
  std::string error;
};

Seen readStreaming(const Bytes& bytes, const std::string& key) {
  Seen seen;
  seen.result = QNMessagePackDecodeStreaming(
      bytes, key, [&] { seen.arrays.emplace_back(); },
      [&](Value&& element) {
        if (seen.arrays.empty()) {
          ADD_FAILURE() << "an element before its array began";
        } else {
          seen.arrays.back().push_back(std::move(element));
        }
      },
      &seen.error);
  return seen;
}

Value record(int i) {
  return Map{{"_type", "login"}, {"uuid", named("U", i)}, {"tags", Array{"a", i}}, {"n", Map{{"x", i}}}};
}

TEST(MessagePackReaderTest, HandsOverTheRootArrayAndKeepsTheRest) {
  Array items;
  for (int i = 0; i < 40; ++i) items.push_back(record(i));
  Value whole = Map{{"before", 1}, {"items", items}, {"nested", Map{{"items", Array{1, 2}}}}, {"after", "x"}};
  Bytes bytes = *QNMessagePackEncode(whole);

  Seen seen = readStreaming(bytes, "items");
  ASSERT_TRUE(seen.result) << seen.error;
  ASSERT_EQ(seen.arrays.size(), 1u);
  EXPECT_EQ(seen.arrays[0], items);  // every element, in order, whole
  // The result is the plain reading with that one array left empty; an array of the same name deeper in
  // is kept as usual.
  Value expected = whole;
  expected.mutableMap()["items"] = Array();
  EXPECT_EQ(*seen.result, expected);

  // Another key, a key that names no array, or a root that is not a map: read exactly as the plain reader does.
  struct Plain {
    Value value;
    const char* key;
  } plain[] = {
      {whole, "none"},
      {Map{{"items", Map{{"a", 1}}}}, "items"},
      {Array{Map{{"items", Array{1}}}}, "items"},
  };
  for (const Plain& p : plain) {
    Bytes encoded = *QNMessagePackEncode(p.value);
    Seen other = readStreaming(encoded, p.key);
    ASSERT_TRUE(other.result) << other.error;
    EXPECT_TRUE(other.arrays.empty());
    EXPECT_EQ(*other.result, *QNMessagePackDecode(encoded));
  }
}

TEST(MessagePackReaderTest, ARepeatedKeyStartsOverAndMalformedInputFails) {
  // {"items": [1, 2], "items": []} and {"items": [1], "k": 0, "items": "s"}
  Seen twice = readStreaming(hex("82 a5 6974656d73 92 01 02 a5 6974656d73 90"), "items");
  ASSERT_TRUE(twice.result) << twice.error;
  ASSERT_EQ(twice.arrays.size(), 2u);
  EXPECT_EQ(twice.arrays[0], (Array{1, 2}));
  EXPECT_TRUE(twice.arrays[1].empty());  // the last one counts, even empty
  EXPECT_EQ(*twice.result, Value(Map{{"items", Array()}}));

  Seen replaced = readStreaming(hex("83 a5 6974656d73 91 01 a1 6b 00 a5 6974656d73 a1 73"), "items");
  ASSERT_TRUE(replaced.result) << replaced.error;
  EXPECT_EQ(*replaced.result, Value(Map{{"items", "s"}, {"k", 0}}));

  // Broken input fails as it does for the plain reader, whatever was handed over before the fault.
  Bytes good = *QNMessagePackEncode(Value(Map{{"items", Array{record(1), record(2)}}, {"t", 5}}));
  for (std::size_t length = 0; length < good.size(); ++length) {
    Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    Seen cut = readStreaming(prefix, "items");
    EXPECT_FALSE(cut.result) << "length " << length;
    EXPECT_FALSE(cut.error.empty()) << "length " << length;
  }
  for (const char* bad : {"81 a5 6974656d73 ddffffffff 01 02", "81 a5 6974656d73 91 81 01 02", "82 a1 61 01 01 02"}) {
    Seen broken = readStreaming(hex(bad), "items");
    EXPECT_FALSE(broken.result) << bad;
    EXPECT_FALSE(broken.error.empty()) << bad;
  }
}

// A repeated key keeps its first place and takes the last value, in small maps (found by scanning) and
// large ones (indexed), including a repeat of a key seen before the map grew large.
TEST(MessagePackReaderTest, RepeatedKeysInSmallAndLargeMaps) {
  struct Case {
    int entries;               // distinct keys "k0" … written in order
    std::vector<int> repeats;  // keys written again afterwards, with the value 1000 + key
  } cases[] = {{3, {0}}, {10, {9, 0, 9}}, {31, {0, 30}}, {32, {0, 31}}, {33, {5, 32}}, {200, {0, 31, 32, 199, 0}}};
  for (const Case& c : cases) {
    std::size_t total = static_cast<std::size_t>(c.entries) + c.repeats.size();
    Bytes bytes = {0xde, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
    auto put = [&](int key, int value) {
      std::string name = named("k", key);
      bytes.push_back(static_cast<std::uint8_t>(0xa0 | name.size()));
      bytes.insert(bytes.end(), name.begin(), name.end());
      bytes.push_back(0xcd);
      bytes.push_back(static_cast<std::uint8_t>(value >> 8));
      bytes.push_back(static_cast<std::uint8_t>(value));
    };
    Map expected;
    for (int k = 0; k < c.entries; ++k) {
      put(k, k);
      expected.set(named("k", k), k);
    }
    for (int k : c.repeats) {
      put(k, 1000 + k);
      expected.set(named("k", k), 1000 + k);
    }
    std::string error;
    auto v = QNMessagePackDecode(bytes, &error);
    ASSERT_TRUE(v) << c.entries << ": " << error;
    EXPECT_EQ(*v, Value(expected)) << c.entries;
    EXPECT_EQ(v->map().size(), static_cast<std::size_t>(c.entries));
  }
}

}  // namespace
