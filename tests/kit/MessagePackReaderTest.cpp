// Finding the elements of a map's long array to read them apart, and the reader's handling of repeated
// keys on both sides of the size where maps start indexing their keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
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

// The elements the reader found under the key, each decoded on its own (nullopt when the reader refused
// the input or an element does not decode), and the reader's reason.
struct Seen {
  std::optional<Array> elements;
  std::string error;
};

Seen readElements(const Bytes& bytes, const std::string& key) {
  Seen seen;
  auto ranges = QNMessagePackArrayElements(bytes, key);
  if (!ranges) {
    seen.error = ranges.error().localizedDescription;
    return seen;
  }
  Array elements;
  for (orv::ByteView range : *ranges) {
    auto element = QNMessagePackDecode(range);
    if (!element) {
      seen.error = element.error().localizedDescription;
      return seen;
    }
    elements.push_back(std::move(*element));
  }
  seen.elements = std::move(elements);
  return seen;
}

Value record(int i) {
  return Map{{"_type", "login"}, {"uuid", named("U", i)}, {"tags", Array{"a", i}}, {"n", Map{{"x", i}}}};
}

TEST(MessagePackReaderTest, FindsTheElementsOfTheRootArray) {
  Array items;
  for (int i = 0; i < 40; ++i) items.push_back(record(i));
  Value whole = Map{{"before", 1}, {"items", items}, {"nested", Map{{"items", Array{1, 2}}}}, {"after", "x"}};
  Seen seen = readElements(*QNMessagePackEncode(whole), "items");
  ASSERT_TRUE(seen.elements) << seen.error;
  EXPECT_EQ(*seen.elements, items);  // every element, in order, whole

  // Long forms of the headers a writer did not need read the same:
  // {"items": [1, "ab"]} as map 32 / str 8 key / array 16, and as map 16 / str 16 key / array 32.
  for (const char* form : {"df00000001 d905 6974656d73 dc0002 01 a2 6162",
                           "de0001 da0005 6974656d73 dd00000002 01 a2 6162"}) {
    Seen longForms = readElements(hex(form), "items");
    ASSERT_TRUE(longForms.elements) << form << ": " << longForms.error;
    EXPECT_EQ(*longForms.elements, (Array{1, "ab"})) << form;
  }

  // No such key, a key that names no array, or a root that is not a map: nothing to hand out.
  struct Other {
    Value value;
    const char* key;
  } others[] = {
      {whole, "none"},
      {Map{{"items", Map{{"a", 1}}}}, "items"},
      {Array{Map{{"items", Array{1}}}}, "items"},
  };
  for (const Other& other : others) {
    Seen none = readElements(*QNMessagePackEncode(other.value), other.key);
    EXPECT_FALSE(none.elements) << other.key;
    EXPECT_FALSE(none.error.empty()) << other.key;
  }
}

TEST(MessagePackReaderTest, ARepeatedKeyCountsLastAndMalformedInputFails) {
  // {"items": [1, 2], "items": []} and {"items": [1], "k": 0, "items": "s"}
  Seen twice = readElements(hex("82 a5 6974656d73 92 01 02 a5 6974656d73 90"), "items");
  ASSERT_TRUE(twice.elements) << twice.error;
  EXPECT_TRUE(twice.elements->empty());  // the last one counts, even empty
  Seen replaced = readElements(hex("83 a5 6974656d73 91 01 a1 6b 00 a5 6974656d73 a1 73"), "items");
  EXPECT_FALSE(replaced.elements);

  // Every cut of a good input fails, as do broken elements and broken values beside the array (an
  // extension type with no value, a map key that is not a string).
  Bytes good = *QNMessagePackEncode(Value(Map{{"items", Array{record(1), record(2)}}, {"t", 5}}));
  for (std::size_t length = 0; length < good.size(); ++length) {
    Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    Seen cut = readElements(prefix, "items");
    EXPECT_FALSE(cut.elements) << "length " << length;
    EXPECT_FALSE(cut.error.empty()) << "length " << length;
  }
  for (const char* bad : {"81 a5 6974656d73 ddffffffff 01 02", "81 a5 6974656d73 91 81 01 02", "82 a1 61 01 01 02",
                          "82 a5 6974656d73 90 a1 74 d4 05 00", "82 a5 6974656d73 90 a1 74 81 01 02",
                          "81 a5 6974656d73 90 c0"}) {
    Seen broken = readElements(hex(bad), "items");
    EXPECT_FALSE(broken.elements) << bad;
    EXPECT_FALSE(broken.error.empty()) << bad;
  }
}

// Several arrays found in one walk: each asked key's elements (nullopt for a key with no array), the other
// values read whole; the asked arrays' elements are only walked through, so a fault inside one element
// does not fail the walk, while a cut or broken value anywhere does.
TEST(MessagePackReaderTest, FindsSeveralArraysInOneWalk) {
  const std::string_view keys[] = {"items", "blocks", "none"};
  Array items{record(1), record(2)};
  Value whole = Map{{"items", items}, {"t", 5}, {"blocks", Array{3, 7}}, {"none", Map{{"a", 1}}}};
  const Bytes encoded = *QNMessagePackEncode(whole);
  auto found = QNMessagePackArraysElements(encoded, keys);
  ASSERT_TRUE(found) << found.error().localizedDescription;
  ASSERT_EQ(found->size(), 3u);
  ASSERT_TRUE((*found)[0] && (*found)[1]);
  EXPECT_FALSE((*found)[2]);  // a map under the key, not an array
  ASSERT_EQ((*found)[0]->size(), 2u);
  EXPECT_EQ(*QNMessagePackDecode((*found)[0]->at(1)), record(2));
  ASSERT_EQ((*found)[1]->size(), 2u);
  EXPECT_EQ(*QNMessagePackDecode((*found)[1]->at(1)), Value(7));

  struct Case {
    const char* bytes;
    bool walks;
  } cases[] = {
      // {"items": [{1: 2}], "blocks": [1]}: an element whose map key is no string, found as bytes
      {"82 a5 6974656d73 91 81 01 02 a6 626c6f636b73 91 01", true},
      // {"items": [1], "t": {1: 2}}: the same fault in a value beside the arrays
      {"82 a5 6974656d73 91 01 a1 74 81 01 02", false},
      // {"items": [1, 2 (cut)]}
      {"81 a5 6974656d73 92 01", false},
      // a root that is not a map
      {"91 01", false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    auto walked = QNMessagePackArraysElements(bytes, keys);
    EXPECT_EQ(walked.ok(), c.walks) << c.bytes;
    if (!walked.ok()) {
      EXPECT_FALSE(walked.error().localizedDescription.empty()) << c.bytes;
    }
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
    auto v = QNMessagePackDecode(bytes);
    ASSERT_TRUE(v) << c.entries << ": " << v.error().localizedDescription;
    EXPECT_EQ(*v, Value(expected)) << c.entries;
    EXPECT_EQ(v->map().size(), static_cast<std::size_t>(c.entries));
  }
}

}  // namespace

// Stepping over one value: every form, at any depth, lands right after it; any value cut short, and the
// unused byte 0xc1, fail and leave the offset where it was.
TEST(MessagePackReaderTest, SkipStepsOverWholeValuesOnly) {
  const std::vector<std::string> forms = {
      "00", "7f", "e0", "c0", "c2", "c3", "cc01", "cd0102", "ce01020304", "cf0102030405060708", "d0ff", "d1ff00",
      "d2ff000000", "d3ff00000000000000", "ca3fc00000", "cb3ff8000000000000", "a3616263", "d903616263",
      "da0003616263", "db00000003616263", "c403010203", "c50003010203", "c600000003010203",
      "d4ff01", "d5ff0102", "d6ff01020304", "d7ff0102030405060708", "d8ff000102030405060708090a0b0c0d0e0f",
      "c703ff010203", "c80003ff010203", "c900000003ff010203", "93010203", "dc0003010203", "dd00000003010203",
      "82a161 01 a162 92c3c2", "de0001a16180", "df00000001a16190",
  };
  for (std::string form : forms) {
    std::erase(form, ' ');
    SCOPED_TRACE(form);
    Bytes bytes = hex(form);
    const std::size_t length = bytes.size();
    bytes.push_back(0x2a);  // a next value, not stepped over
    std::size_t offset = 0;
    ASSERT_TRUE(QNMessagePackSkip(bytes, offset));
    EXPECT_EQ(offset, length);
    for (std::size_t cut = 0; cut < length; ++cut) {
      std::size_t at = 0;
      EXPECT_FALSE(QNMessagePackSkip(orv::ByteView(bytes.data(), cut), at)) << cut;
      EXPECT_EQ(at, 0u);
    }
  }
  // Nesting far deeper than the decoder takes needs no stack; the decoder still refuses it.
  Bytes deep(100000, 0x91);
  deep.push_back(0xc0);
  std::size_t offset = 0;
  ASSERT_TRUE(QNMessagePackSkip(deep, offset));
  EXPECT_EQ(offset, deep.size());
  EXPECT_FALSE(QNMessagePackDecode(deep).ok());
  // A count far beyond the input fails at its end.
  offset = 0;
  EXPECT_FALSE(QNMessagePackSkip(hex("ddffffffff01"), offset));
  EXPECT_FALSE(QNMessagePackSkip(hex("c1"), offset));
  EXPECT_FALSE(QNMessagePackSkip(hex("92c1c0"), offset));
  EXPECT_EQ(offset, 0u);
}
