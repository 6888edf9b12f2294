// The record model: record maps of every kind, placeholders, block numbers, class operations, dispatch,
// equality and merging, and reading records while another thread changes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "vault/VTItemKinds.h"

namespace {

// The base fields, fully set, in declaration order.
orv::Map fullBaseMap(const std::string& type) {
  // Key order matters here. EveryKindRoundTripsItsFullRecordMap compares map.keys() with
  // storedFieldNames() as ordered lists, and the in-place read test expects the writer to give
  // back the bytes encoded from this order. A new base field has to be inserted at its declared
  // place, not just appended.
  return orv::Map{
      {"uuid", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"importSourceUUID", "source-1"},
      {"title", "My Record"},
      {"notes", "line one\nline two"},
      {"createdAt", orv::Value(std::int64_t{1500000000})},
      {"updatedAt", orv::Value(std::int64_t{1600000000})},
      {"archived", true},
      {"favIdx", 7},
      {"_type", type},
      {"customFields",
       orv::Array{orv::Map{{"title", "PIN"}, {"value", "1234"}, {"sensitive", true}},
                  orv::Map{{"title", "Floor"}, {"value", "3"}, {"sensitive", false}}}},
      {"attachments", orv::Array{orv::Map{{"fileModificationDate", orv::Value(std::int64_t{1400000000})},
                                          {"fileSize", 2048},
                                          {"fileName", "scan.pdf"},
                                          {"uuid", "A1B2C3D4-0000-0000-0000-000000000001"}}}},
      {"tags", orv::Array{"work", "bank"}},
      {"iconUUID", "d41d8cd98f00b204e9800998ecf8427e"},
      {"securityLevel", -1},
      {"otherFields", orv::Map{{"unknownExtra", "kept"}, {"issuingBank", "ACME"}}},
  };
}

// One row of the table the per-kind tests loop over. itemClass is a borrowed pointer to what
// classInfo() returns, and the tests compare it by address, so it identifies one exact class and
// not a parent or subclass.
struct KindCase {
  const char* type;
  const VTItemClass* itemClass;
  orv::Map ownFields;  // the kind's own fields, fully set, in declaration order
};

// Builds a new list at each call, so a test may change its copy freely. Login has to stay the
// first row: several tests take kindCases()[0] as a login record and edit login fields such as
// "domains" in it.
std::vector<KindCase> kindCases() {
  orv::Map passwordFields{
      {"password", "s3cret"},
      {"passwordHistories", orv::Array{orv::Map{{"value", "old"}, {"voidDateTimestamp", orv::Value(std::int64_t{1450000000})}}}},
  };
  // Login starts from the password fields because VTLoginItem is a subclass of VTPasswordItem, and
  // the inherited fields come before its own in the stored order.
  orv::Map loginFields = passwordFields;
  for (auto& [k, v] : orv::Map{{"username", "alice"},
                               {"domains", orv::Array{"example.com", "login.example.com"}},
                               {"otpURL", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"},
                               {"disableAutoFill", true},
                               {"disableAutoFillOTP", false},
                               {"disableAutoSubmit", true}}) {
    // A key that is not there yet goes to the end, which gives password, passwordHistories,
    // username, domains and so on, the order the stored field names are checked against.
    loginFields.set(k, v);
  }
  return {
      {"login", &VTLoginItem::classInfo(), loginFields},
      {"password", &VTPasswordItem::classInfo(), passwordFields},
      {"bankcard", &VTBankCardItem::classInfo(),
       orv::Map{{"cardType", "Credit"}, {"cardBrand", "VISA"}, {"cardNumber", "4111 1111 1111 1111"},
                {"cardVerificationCode", "123"}, {"pin", "9876"}, {"cardExpiryDateYear", "27"},
                {"cardExpiryDateMonth", "3"}}},
      {"bank-account", &VTBankAccountItem::classInfo(),
       orv::Map{{"accountNumber", "DE02120300000000202051"}, {"bankName", "Bank"}, {"nameOnAccount", "Alice"},
                {"pin", "AB12"}}},
      {"identification", &VTIdentificationItem::classInfo(),
       orv::Map{{"identificationType", "Passport"}, {"identificationNumber", "X1234567"},
                {"identificationExpiryDate", "2030-01-01"}, {"identificationIssuedDate", "2020-01-01"}}},
      {"securenote", &VTSecureNoteItem::classInfo(), orv::Map{}},
      {"software-license", &VTSoftwareLicenseItem::classInfo(),
       orv::Map{{"key", "AAAA-BBBB\nCCCC"}, {"licensedTo", "Alice"}}},
      {"server", &VTServerItem::classInfo(),
       orv::Map{{"serverHostname", "10.0.0.1"}, {"sshHost", "box"}, {"sshKey", "not a key"}, {"sshUsername", "root"},
                {"sshPassword", "pw"}, {"sshPort", "2222"}, {"sshOTPURL", "JBFHX9CSUMMI2IFV"}}},
  };
}

// Base fields first, then the kind's own. No own field repeats a base key, so each set adds an
// entry instead of replacing one: a bank card gets 15 base keys followed by 7 of its own, 22 in
// all.
orv::Map fullMap(const KindCase& c) {
  orv::Map map = fullBaseMap(c.type);
  for (const auto& [k, v] : c.ownFields) map.set(k, v);
  return map;
}

}  // namespace

TEST(ItemModelTest, EveryKindRoundTripsItsFullRecordMap) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(c.type);
    orv::Map map = fullMap(c);
    std::shared_ptr<VTItem> item = VTItem::deserializeFromDictionary(map);
    // Compares addresses, so a login read as its parent, the password class, fails here. ASSERT
    // stops the test because the checks below mean little for a record of the wrong class.
    ASSERT_EQ(&item->itemClass(), c.itemClass);
    EXPECT_EQ(item->_type(), c.type);
    EXPECT_EQ(item->jsonDictionaryForStore(), map);
    // The keys are exactly the class's stored fields, in their declared order.
    EXPECT_EQ(map.keys(), c.itemClass->storedFieldNames());
    // A record read back from its own map is equal to it.
    std::shared_ptr<VTItem> again = VTItem::deserializeFromDictionary(item->jsonDictionaryForStore());
    // The second record is built from the first one's output, not from the original map, so this
    // also shows that a written map is enough to rebuild an equal record.
    EXPECT_TRUE(item->isEqual(again.get()));
  }
}

TEST(ItemModelTest, EveryKindSurvivesMessagePack) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(c.type);
    orv::Map map = fullMap(c);
    // Encodes what the record writes rather than the input map, so the bytes have passed through
    // the model once before they are decoded and read again.
    std::optional<orv::Bytes> bytes = QNMessagePackEncode(VTItem::deserializeFromDictionary(map)->jsonDictionaryForStore());
    ASSERT_TRUE(bytes.has_value());
    auto decoded = QNMessagePackDecode(*bytes);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->isMap());
    std::shared_ptr<VTItem> item = VTItem::deserializeFromDictionary(decoded->map());
    EXPECT_EQ(&item->itemClass(), c.itemClass);
    EXPECT_EQ(item->jsonDictionaryForStore(), map);
    // Map equality is followed by a byte comparison, which also pins the key order and the encoded
    // form of each number after a full trip through bytes and back.
    EXPECT_EQ(QNMessagePackEncode(item->jsonDictionaryForStore()), bytes);
  }
}

namespace {

// A record read from its encoding is the record read from the decoded map, and writes what that record
// writes; keeps says whether it keeps the bytes read (they are exactly what it writes).
void expectReadAsDecoded(const orv::Bytes& bytes, bool keeps) {
  // Takes the same bytes along two paths, directly through deserializeFromEncoding and by way of
  // the decoder and deserializeFromDictionary, then compares the results. The second path serves
  // as the reference for the first.
  auto read = VTItem::deserializeFromEncoding(bytes);
  auto decoded = QNMessagePackDecode(bytes);
  // Both paths must agree on whether the bytes can be read at all. A failing ASSERT in this helper
  // returns from the helper only, so the calling test goes on with its next case.
  ASSERT_EQ(read.ok(), decoded.ok());
  if (!decoded.ok()) return;
  if (!decoded->isMap()) {
    // Well-formed bytes that hold no map are not an error: the result is ok but carries a null
    // record. Callers therefore have to check both the result and the pointer, as the test of
    // writer bytes does.
    EXPECT_EQ(*read, nullptr);
    return;
  }
  auto expected = VTItem::deserializeFromDictionary(decoded->map());
  ASSERT_NE(*read, nullptr);
  EXPECT_EQ(&(*read)->itemClass(), &expected->itemClass());
  EXPECT_EQ((*read)->jsonDictionaryForStore(), expected->jsonDictionaryForStore());
  EXPECT_EQ((*read)->blockNumber(), expected->blockNumber());
  // The outcome of the read alone is not enough, since a record that was read correctly but
  // dropped its bytes would pass the comparisons above. This tells the in-place path from the
  // fallback.
  EXPECT_EQ((*read)->keepsEncoding(), keeps);
  auto written = QNMessagePackEncode(expected->jsonDictionaryForStore());
  ASSERT_TRUE(written);
  // storeEncoding has to give the writer's form in both cases, whether the record still holds the
  // bytes it was read from or has to encode itself anew. The result is copied into orv::Bytes to
  // compare it with the encoder's output.
  auto kept = (*read)->storeEncoding();
  ASSERT_TRUE(kept);
  EXPECT_EQ(orv::Bytes(kept->begin(), kept->end()), *written);
  // Keeping bytes is right only if they equal what the writer would produce. Without this check a
  // case marked as keeping could pass while its input was in some other form.
  if (keeps) {
    EXPECT_EQ(*written, bytes);
  }
}

// The bytes with the value written right after the key key replaced: from (which must stand there) to to.
orv::Bytes withValueAfterKey(orv::Bytes bytes, const std::string& key, const orv::Bytes& from, const orv::Bytes& to) {
  // Header and key as MessagePack writes a short string: 0xa0 combined with the length, then the
  // text. For "favIdx" and a value of 7 the needle is 0xa6, the six letters, 0x07. This form holds
  // lengths up to 31, so longer keys cannot be searched for this way.
  orv::Bytes needle{static_cast<std::uint8_t>(0xa0 | key.size())};
  needle.insert(needle.end(), key.begin(), key.end());
  needle.insert(needle.end(), from.begin(), from.end());
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  EXPECT_NE(at, bytes.end()) << key;
  // EXPECT_NE records the failure but does not stop, so the bytes go back unchanged here; erasing
  // at end() would be undefined behavior.
  if (at == bytes.end()) return bytes;
  // Steps over the header byte and the key to the first byte of the value, 7 bytes on for
  // "favIdx". The key stays, and one value takes the place of another, so the entry count in the
  // map's header remains correct.
  auto value = at + static_cast<std::ptrdiff_t>(1 + key.size());
  // Erasing invalidates the old iterator, so the returned one is taken as the place to insert. The
  // replacement may be longer or shorter than the original value.
  value = bytes.erase(value, value + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(value, to.begin(), to.end());
  return bytes;
}

// Encodes a short string with a one-byte header, so "My Record" with its 9 letters starts with
// 0xa9. The text must be at most 31 bytes: a length of 32 sets a bit that 0xa0 already has and
// would come out as length 0.
orv::Bytes textBytes(std::string_view text) {
  orv::Bytes out{static_cast<std::uint8_t>(0xa0 | text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The bytes with the key from renamed to to (a key of the same length).
orv::Bytes renamedKey(orv::Bytes bytes, std::string_view from, std::string_view to) {
  // The search takes the first place where the encoded text stands, be it a key or a value. In the
  // full login record "notes" occurs first as the key, after the title.
  const orv::Bytes needle = textBytes(from);
  const orv::Bytes replacement = textBytes(to);
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  EXPECT_NE(at, bytes.end()) << from;
  // Overwrites in place without moving the rest, which is why both names need the same length.
  // Renaming "notes" to "title" leaves the entry count as it was and gives a map in which "title"
  // stands twice.
  if (at != bytes.end()) std::copy(replacement.begin(), replacement.end(), at);
  return bytes;
}

}  // namespace

// Every kind, full or empty, and a record without a type (a tombstone) are read from the bytes the writer
// wrote and keep them; the record is the one the decoded map gives.
TEST(ItemModelTest, WriterBytesAreReadInPlaceAndKept) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(c.type);
    expectReadAsDecoded(*QNMessagePackEncode(fullMap(c)), true);
    // A new record leaves out its unset text, list and map fields, so this covers in-place reading
    // when most stored fields are absent, next to the full record above.
    expectReadAsDecoded(*QNMessagePackEncode(c.itemClass->newItem()->jsonDictionaryForStore()), true);
  }
  expectReadAsDecoded(*QNMessagePackEncode(orv::Map{{"uuid", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                                   {"deleted", true},
                                                   {"updatedAt", 1700000000}}),
                      true);
  // A record kept in the bytes it was read from forgets them at its first change.
  auto read = VTItem::deserializeFromEncoding(*QNMessagePackEncode(fullMap(kindCases()[0])));
  // Checks the result before the pointer inside it, since an ok result may still hold a null
  // record.
  ASSERT_TRUE(read.ok() && *read);
  (*read)->setTitle("Changed");
  EXPECT_FALSE((*read)->keepsEncoding());
  // Decodes the new encoding to show that the change reached it. Had the old bytes been handed out
  // again, the title would still be "My Record".
  EXPECT_EQ(QNMessagePackDecode(*(*read)->storeEncoding())->map().get("title"), orv::Value("Changed"));
}

// Bytes in any other form than the writer's give the same record as their decoded map, which writes the
// writer's form; malformed bytes fail as the decoder fails, and bytes of something else than a map give no
// record.
TEST(ItemModelTest, OtherBytesReadAsTheirDecodedMap) {
  const orv::Map login = fullMap(kindCases()[0]);
  const orv::Bytes written = *QNMessagePackEncode(login);
  // Changes the map and encodes it with the normal writer. These cases are thus well encoded but
  // differ in content or order from what a record writes, while withValueAfterKey produces unusual
  // encodings of single values.
  auto edited = [&](auto change) {
    orv::Map map = login;
    change(map);
    return *QNMessagePackEncode(map);
  };
  // Puts one key first and then sets all the fields in their usual order. Setting a key that is
  // already there keeps its place, so the moved key stays in front and is not written twice.
  auto reordered = [&](const std::string& moved) {
    orv::Map map;
    map.set(moved, login.get(moved));
    for (const auto& [k, v] : login) map.set(k, v);
    return *QNMessagePackEncode(map);
  };
  // The numeric cases replace favIdx, written as the single byte 0x07. 0xd0 0x07 is the same 7 in
  // two bytes, 0xcb 0x40 0x1c and six zeros is 7.0 as a double, and 0xcf 0x01 and seven zeros is 2
  // to the power of 56. What each becomes is not spelled out here; it has to match the reading of
  // the decoded map.
  const std::vector<std::pair<const char*, orv::Bytes>> cases = {
      {"an integer in a longer form", withValueAfterKey(written, "favIdx", {0x07}, {0xd0, 0x07})},
      {"an integer beyond its field", withValueAfterKey(written, "favIdx", {0x07}, {0xcf, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"a negative integer beyond its field",
       withValueAfterKey(written, "securityLevel", {0xff}, {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {"an integer as a double", withValueAfterKey(written, "favIdx", {0x07}, {0xcb, 0x40, 0x1c, 0, 0, 0, 0, 0, 0})},
      {"a boolean as an integer", withValueAfterKey(written, "archived", {0xc3}, {0x01})},
      {"a boolean as nil", withValueAfterKey(written, "archived", {0xc3}, {0xc0})},
      {"a text as nil", withValueAfterKey(written, "title", textBytes("My Record"), {0xc0})},
      {"a text as a number", withValueAfterKey(written, "title", textBytes("My Record"), {0x05})},
      {"a short text in a longer form",
       withValueAfterKey(written, "title", textBytes("My Record"),
                         [] {
                           // The longer string form has its own header byte, 0xd9, followed by a
                           // length byte. The writer uses the one-byte header 0xa9 for these 9
                           // letters, so the text is equal but the bytes are not.
                           orv::Bytes b{0xd9, 9};
                           for (char ch : std::string("My Record")) b.push_back(static_cast<std::uint8_t>(ch));
                           return b;
                         }())},
      {"a repeated key", renamedKey(written, "notes", "title")},
      {"an array holding a number", edited([](orv::Map& m) { m.set("tags", orv::Array{"work", 5}); })},
      {"a list that is a text", edited([](orv::Map& m) { m.set("domains", "example.com"); })},
      {"a nested record with an unknown key",
       edited([](orv::Map& m) { m.set("customFields", orv::Array{orv::Map{{"title", "a"}, {"extra", 1}}}); })},
      {"a nested record out of order",
       edited([](orv::Map& m) { m.set("customFields", orv::Array{orv::Map{{"value", "v"}, {"title", "t"}}}); })},
      {"other fields holding a number", edited([](orv::Map& m) { m.set("otherFields", orv::Map{{"n", 5}}); })},
      {"an unknown key", edited([](orv::Map& m) { m.set("passkey", "future"); })},
      {"a missing integer", edited([](orv::Map& m) { m.erase("favIdx"); })},
      {"the type first", reordered("_type")},
      {"a field out of order", reordered("password")},
      {"a text", *QNMessagePackEncode(orv::Value("not a record"))},
      {"cut short", orv::Bytes(written.begin(), written.end() - 3)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // For the bytes that hold a text and the ones cut short the helper returns before it looks at
    // keeps, so false matters just for the cases that give a record.
    expectReadAsDecoded(bytes, false);
  }
  // An extension other than the timestamp fails the record as it fails the decoder.
  orv::Bytes extension = withValueAfterKey(written, "title", textBytes("My Record"), {0xd4, 0x05, 0x00});
  // Checked directly because the helper would also accept both paths succeeding. The replacement
  // is a one-byte extension of type 5, whereas MessagePack's timestamp has type -1.
  EXPECT_FALSE(VTItem::deserializeFromEncoding(extension).ok());
}

TEST(ItemModelTest, PlaceholderBytesSurviveMessagePack) {
  // A type no class claims, with a value of each sort a record may carry, including a 64-bit
  // integer, single and double floats, bytes, dates and an empty array. The UUID ends in 0A, its
  // only nonzero byte, which gives the block number 10 checked below.
  orv::Map raw{{"_type", "wifi"},
               {"uuid", "00000000-0000-0000-0000-00000000000A"},
               {"title", "Home"},
               {"counter", orv::Value(std::uint64_t{1} << 40)},
               {"negative", -70000},
               {"ratio", 0.25},
               {"single", 1.5f},
               {"flag", false},
               {"blob", orv::Bytes{0, 1, 2, 255}},
               {"when", orv::Date{1700000000, 0}},
               {"far", orv::Date{-62135596800, 500}},
               {"list", orv::Array{orv::Map{{"b", 1}, {"a", "x"}}, orv::Array{}, "s"}},
               {"createdAt", 5}};
  // As a trunk holds it: inside the array of records.
  orv::Map trunk{{"items", orv::Array{raw}}, {"trunkUpdatedAt", 1}};
  std::optional<orv::Bytes> bytes = QNMessagePackEncode(trunk);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = QNMessagePackDecode(*bytes);
  ASSERT_TRUE(decoded.ok());
  std::shared_ptr<VTItem> item = VTItem::deserializeFromDictionary(decoded->map().get("items")[0].map());
  // The dynamic cast makes sure the record took the placeholder path. A known class would drop
  // keys such as "ratio" and "blob" when it writes itself.
  ASSERT_TRUE(std::dynamic_pointer_cast<VTPlaceholderItem>(item));
  EXPECT_EQ(item->blockNumber(), 10);
  // Rebuilds the outer map with the same keys in the same order, so a difference in the bytes can
  // come only from the record inside.
  orv::Map written{{"items", orv::Array{item->jsonDictionaryForStore()}}, {"trunkUpdatedAt", 1}};
  EXPECT_EQ(QNMessagePackEncode(written), bytes);
  EXPECT_EQ(QNMessagePackEncode(item->jsonDictionaryForStore()), QNMessagePackEncode(raw));
}

TEST(ItemModelTest, UnknownTypeIsLoggedWithoutTheRecordsValues) {
  std::vector<std::string> lines;
  // The action holds a reference to the local vector, so it has to be removed before this test
  // ends. Left in place, a message logged by a later test would write to a vector that no longer
  // exists.
  QN_setLogAction([&lines](QNLogLevel, const std::string& module, const std::string& message) {
    lines.push_back(module + ": " + message);
  });
  VTItem::deserializeFromDictionary(
      orv::Map{{"_type", "wifi"}, {"uuid", "00000000-0000-0000-0000-00000000000A"}, {"password", "hunter2"}});
  // A known type must not log, even when the record has no UUID. The count of one line below
  // depends on it.
  VTItem::deserializeFromDictionary(orv::Map{{"_type", "login"}, {"password", "hunter2"}});
  QN_setLogAction(nullptr);
  // ASSERT rather than EXPECT, because the next checks index lines[0], which does not exist if
  // nothing was logged.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("VTItem: Unknown type: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("wifi"), std::string::npos);
  EXPECT_NE(lines[0].find("00000000-0000-0000-0000-00000000000A"), std::string::npos);
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST(ItemModelTest, EmptyRecordWritesOnlyIntegersBooleansAndType) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(c.type);
    std::shared_ptr<VTItem> item = c.itemClass->newItem();
    // Integers and booleans have no unset state in the stored map: they are written with their
    // default, 0 or false for the ones checked below. Text, lists and maps are left out until they
    // are set.
    std::vector<std::string> expected = {"createdAt", "updatedAt", "archived", "favIdx", "_type", "securityLevel"};
    // Login is the one kind here with boolean fields of its own, so it writes nine keys instead of
    // six. They come after the base keys, as in the declared order.
    if (c.itemClass == &VTLoginItem::classInfo()) {
      expected.insert(expected.end(), {"disableAutoFill", "disableAutoFillOTP", "disableAutoSubmit"});
    }
    orv::Map map = item->jsonDictionaryForStore();
    EXPECT_EQ(map.keys(), expected);
    EXPECT_EQ(map.get("archived"), orv::Value(false));
    EXPECT_EQ(map.get("favIdx"), orv::Value(0));
    EXPECT_EQ(map.get("_type"), orv::Value(c.type));
  }
}

TEST(ItemModelTest, EmptyArraysAndMapsAreKeptApartFromMissingOnes) {
  orv::Map map{{"_type", "login"}, {"tags", orv::Array{}}, {"otherFields", orv::Map{}}, {"domains", orv::Array{}}};
  auto item = std::dynamic_pointer_cast<VTLoginItem>(VTItem::deserializeFromDictionary(map));
  ASSERT_TRUE(item);
  // An optional that holds an empty list differs from one that holds nothing. The first is written
  // as an empty array, the second leaves its key out, and both states have to survive a read
  // followed by a write.
  ASSERT_TRUE(item->tags().has_value());
  EXPECT_TRUE(item->tags()->empty());
  EXPECT_TRUE(item->domains().has_value());
  EXPECT_FALSE(item->customFields().has_value());
  orv::Map out = item->jsonDictionaryForStore();
  EXPECT_EQ(out.get("tags"), orv::Value(orv::Array{}));
  EXPECT_EQ(out.get("otherFields"), orv::Value(orv::Map{}));
  EXPECT_FALSE(out.contains("customFields"));

  // Setting nullopt takes the field back to missing and removes the key; an empty vector would
  // have kept "tags" as an empty array.
  item->setTags(std::nullopt);
  EXPECT_FALSE(item->jsonDictionaryForStore().contains("tags"));
}

TEST(ItemModelTest, ReadingDropsValuesOfTheWrongTypeAndIgnoresUnknownKeys) {
  orv::Map map{{"_type", "login"},
               {"title", 42},                                   // not text: dropped
               {"createdAt", 12.0},                             // a number of another form: converted
               {"archived", 1},                                 // a number for a boolean: converted
               {"tags", orv::Array{"a", 5, "b"}},               // only the strings stay
               {"otherFields", orv::Map{{"x", "1"}, {"y", 2}}},  // only string values stay
               {"customFields", orv::Array{"junk", orv::Map{{"value", "v"}}}},
               {"notAField", "ignored"}};
  auto item = std::dynamic_pointer_cast<VTLoginItem>(VTItem::deserializeFromDictionary(map));
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->title().has_value());
  EXPECT_EQ(item->createdAt(), 12);
  EXPECT_TRUE(item->archived());
  // The number is dropped without ending the list, and the strings around it keep their order.
  EXPECT_EQ(item->tags(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(item->otherFields(), (orv::Map{{"x", "1"}}));
  // "junk" is not a map and is skipped, which leaves one custom field. The ASSERT guards the
  // front() call on the next line, which needs a list with at least one element.
  ASSERT_EQ(item->customFields()->size(), 1u);
  EXPECT_EQ(item->customFields()->front().value(), "v");
  EXPECT_FALSE(item->jsonDictionaryForStore().contains("notAField"));
}

TEST(ItemModelTest, UnknownTypesBecomePlaceholdersThatKeepTheirMap) {
  orv::Map unknownKind{{"_type", "wifi"},
                       {"uuid", "00000000-0000-0000-0000-000000000003"},
                       {"title", "Home network"},
                       {"ssid", "home"},
                       {"nested", orv::Map{{"z", 1}, {"a", orv::Array{true, 2.5, orv::Bytes{1, 2}}}}},
                       {"seen", orv::Date{1700000000, 5}}};
  orv::Map capitalized{{"_type", "Login"}, {"username", "bob"}};
  orv::Map untyped{{"title", "no type"}};
  orv::Map nonStringType{{"_type", 3}};
  // Four ways to end up without a known kind: a type no class has, a known type in other letter
  // case, no type, and a type that is not text. Matching is therefore exact, and "Login" does not
  // become a login.
  for (const orv::Map* map : {&unknownKind, &capitalized, &untyped, &nonStringType}) {
    std::shared_ptr<VTItem> item = VTItem::deserializeFromDictionary(*map);
    auto placeholder = std::dynamic_pointer_cast<VTPlaceholderItem>(item);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->jsonDictionaryForStore(), *map);
    EXPECT_EQ(placeholder->raw(), *map);
    // Never found by a search, and no kind's block runs for it.
    EXPECT_FALSE(item->matchsSearchKeyword("home", true));
    // Two titles would match if placeholders were searched: "Home network" contains "home" and "no
    // type" contains "no". The false results thus come from the class and not from a missing word.
    EXPECT_FALSE(item->matchsSearchKeywords({"no"}, true));
    bool ran = false;
    auto mark = [&ran](auto&) { ran = true; };
    item->typeDispatchLoginItem(mark, mark, mark, mark, mark, mark, mark, mark);
    EXPECT_FALSE(ran);
    // _type() gives nothing even where the map says "wifi". Code that needs the original type of a
    // placeholder has to look in raw() or in the stored map.
    EXPECT_EQ(item->_type(), std::nullopt);
  }
  // The base fields are read too, so the placeholder lies in the right block.
  std::shared_ptr<VTItem> item = VTItem::deserializeFromDictionary(unknownKind);
  EXPECT_EQ(item->uuid(), "00000000-0000-0000-0000-000000000003");
  EXPECT_EQ(item->blockNumber(), 3);
  EXPECT_EQ(item->title(), "Home network");
}

TEST(ItemModelTest, BlockNumbers) {
  struct Case {
    const char* uuid;
    std::int32_t block;
  };
  // The block is the sum of the UUID's 16 bytes modulo 64. With fifteen bytes of 1 and a last byte
  // of 0x3A the sum is 15 + 58 = 73, so the block is 9; sixteen bytes of 255 add up to 4080, which
  // is 63 times 64 plus 48.
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", 0},
      {"00000000-0000-0000-0000-000000000001", 1},
      {"00000000-0000-0000-0000-000000000040", 0},   // bytes add up to 64
      {"00000000-0000-0000-0000-00000000003F", 63},  // bytes add up to 63
      {"00000000-0000-0000-0000-00000000003f", 63},  // lower-case digits
      {"01010101-0101-0101-0101-01010101013A", (15 + 0x3A) % 64},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 48},  // 4080 % 64
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(VTItem::blockNumberForUUID(c.uuid), c.block);
    VTLoginItem item;
    // The setter has to update the record's own block number, so the static function and the
    // record are checked against the same expected value.
    item.setUuid(std::string(c.uuid));
    EXPECT_EQ(item.blockNumber(), c.block);
  }
  // Text that is not a UUID always gets the same block.
  for (const char* bad : {"", "not-a-uuid", "00000000-0000-0000-0000-00000000003G", "0000000000000000000000000000003F",
                          "00000000-0000-0000-0000-00000000003F0", "{00000000-0000-0000-0000-00000000003F}"}) {
    SCOPED_TRACE(bad);
    // Several of these would give 63 if they were parsed leniently, such as the one without
    // hyphens and the one in braces. Getting 0 shows that the exact form with hyphens is required.
    EXPECT_EQ(VTItem::blockNumberForUUID(bad), 0);
  }
  // Clearing the UUID moves the record back to block 0; a new UUID recomputes it.
  VTServerItem item;
  // Block 63 first, so that the 0 after clearing is a real change and not the value a new record
  // starts with.
  item.setUuid(std::string("00000000-0000-0000-0000-00000000003F"));
  item.setUuid(std::nullopt);
  EXPECT_EQ(item.blockNumber(), 0);
  // Reading from a map has to set the block number too, without a call to setUuid by the caller.
  auto read = VTItem::deserializeFromDictionary(orv::Map{{"_type", "server"}, {"uuid", "00000000-0000-0000-0000-000000000005"}});
  EXPECT_EQ(read->blockNumber(), 5);
}

TEST(ItemModelTest, ClassOperations) {
  struct Case {
    const VTItemClass* itemClass;
    const char* className;
    const char* type;
    const char* newName;
  };
  const Case cases[] = {
      {&VTLoginItem::classInfo(), "VTLoginItem", "login", "New Login"},
      {&VTPasswordItem::classInfo(), "VTPasswordItem", "password", "New Password"},
      {&VTBankCardItem::classInfo(), "VTBankCardItem", "bankcard", "New Card"},
      {&VTBankAccountItem::classInfo(), "VTBankAccountItem", "bank-account", "New Bank Account"},
      {&VTIdentificationItem::classInfo(), "VTIdentificationItem", "identification", "New ID"},
      {&VTSecureNoteItem::classInfo(), "VTSecureNoteItem", "securenote", "New Note"},
      {&VTSoftwareLicenseItem::classInfo(), "VTSoftwareLicenseItem", "software-license", "New Software License"},
      {&VTServerItem::classInfo(), "VTServerItem", "server", "New Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    EXPECT_EQ(c.itemClass->className(), c.className);
    EXPECT_EQ(c.itemClass->type(), c.type);
    EXPECT_EQ(c.itemClass->defaultNewItemName(), c.newName);
    // Catches a subclass that inherits its parent's factory: a login class whose newItem() made a
    // password record would fail here.
    EXPECT_EQ(&c.itemClass->newItem()->itemClass(), c.itemClass);
  }
  EXPECT_EQ(VTLoginItem::type(), "login");
  EXPECT_EQ(VTServerItem::defaultNewItemName(), "New Server");
  EXPECT_TRUE(VTLoginItem::classInfo().isSubclassOf(VTPasswordItem::classInfo()));
  // The relation runs one way. Login is a password kind, but a password record cannot stand in for
  // a login.
  EXPECT_FALSE(VTPasswordItem::classInfo().isSubclassOf(VTLoginItem::classInfo()));

  // The base class and the placeholder have no type and no default title.
  for (const VTItemClass* itemClass : {&VTItem::classInfo(), &VTPlaceholderItem::classInfo()}) {
    SCOPED_TRACE(itemClass->className());
    EXPECT_EQ(itemClass->type(), std::nullopt);
    EXPECT_EQ(itemClass->defaultNewItemName(), std::nullopt);
  }
  EXPECT_EQ(VTItem::type(), std::nullopt);
  EXPECT_EQ(VTPlaceholderItem::defaultNewItemName(), std::nullopt);

  // Element classes of the array fields.
  std::map<std::string, std::string> base{{"attachments", "VTAttachment"}, {"customFields", "VTItemCustomField"}};
  EXPECT_EQ(VTSecureNoteItem::modelContainerPropertyGenericClass(), base);
  // The password kind adds one array of records to the two inherited from the base. Login's
  // expected map is the same, since its own array, domains, holds plain strings and needs no
  // element class.
  base["passwordHistories"] = "VTItemHistoryValue";
  EXPECT_EQ(VTPasswordItem::modelContainerPropertyGenericClass(), base);
  EXPECT_EQ(VTLoginItem::modelContainerPropertyGenericClass(), base);
}

TEST(ItemModelTest, CsvDataFields) {
  // The names come in alphabetical order, not in the stored order used elsewhere. Fields such as
  // uuid, favIdx and the three disable switches are stored but not exported.
  EXPECT_EQ(VTLoginItem::csvDataFields(),
            (std::vector<std::string>{"createdAt", "domains", "notes", "otherFields", "otpURL", "password",
                                      "passwordHistories", "tags", "title", "updatedAt", "username"}));
  EXPECT_EQ(VTItem::csvDataFields(),
            (std::vector<std::string>{"createdAt", "notes", "otherFields", "tags", "title", "updatedAt"}));
  EXPECT_EQ(VTSecureNoteItem::csvDataFields(), VTItem::csvDataFields());
  EXPECT_EQ(VTSoftwareLicenseItem::csvDataFields(),
            (std::vector<std::string>{"createdAt", "key", "licensedTo", "notes", "otherFields", "tags", "title",
                                      "updatedAt"}));
  // The password kind keeps nothing of the login's exclusions to leave out.
  EXPECT_EQ(VTPasswordItem::csvDataFields(),
            (std::vector<std::string>{"createdAt", "notes", "otherFields", "password", "passwordHistories", "tags",
                                      "title", "updatedAt"}));
}

TEST(ItemModelTest, DispatchRunsOnlyTheBlockOfTheExactKind) {
  std::vector<std::string> ran;
  // Makes a block that notes its name when it runs. The inner lambda takes auto&, so the same
  // helper fits all eight parameters, each of which expects a different record class.
  auto record = [&ran](const char* name) { return [&ran, name](auto&) { ran.push_back(name); }; };
  for (const auto& c : kindCases()) {
    ran.clear();
    c.itemClass->newItem()->typeDispatchLoginItem(record("login"), record("password"), record("bankcard"),
                                                  record("bank-account"), record("identification"),
                                                  record("securenote"), record("software-license"), record("server"));
    // Comparing the whole list shows that the right block ran, ran once, and that no other block
    // ran with it. The names passed to record have to equal the type strings in kindCases().
    EXPECT_EQ(ran, std::vector<std::string>{c.type});
  }
  // Missing blocks are skipped; a login with only a password block runs nothing.
  ran.clear();
  VTLoginItem login;
  // Login derives from the password class, yet the password block must not run for it. Dispatch
  // goes by the exact class, so a caller that wants both kinds has to pass both blocks.
  login.typeDispatchLoginItem(nullptr, record("password"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ran.empty());
  // The block gets the record itself.
  VTBankCardItem card;
  // The block changes the card through its reference, and the new number is read from the original
  // afterwards. A copy passed to the block would leave card without a number.
  card.typeDispatchLoginItem(nullptr, nullptr, [](VTBankCardItem& c) { c.setCardNumber(std::string("1")); }, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(card.cardNumber(), "1");
}

TEST(ItemModelTest, EqualityComparesClassesAndRecordMaps) {
  orv::Map map{{"_type", "password"}, {"uuid", "00000000-0000-0000-0000-000000000001"}, {"password", "x"}};
  auto a = VTItem::deserializeFromDictionary(map);
  auto b = VTItem::deserializeFromDictionary(map);
  EXPECT_TRUE(a->isEqual(a.get()));
  EXPECT_TRUE(a->isEqual(b.get()));
  // A null argument is allowed and compares as different, so callers need no check of their own.
  EXPECT_FALSE(a->isEqual(nullptr));
  b->setNotes(std::string("changed"));
  EXPECT_FALSE(a->isEqual(b.get()));
  EXPECT_FALSE(a->isEqualToItem(b.get()));

  // A login and a password record with the same map differ as objects but not as records.
  auto login = std::make_shared<VTLoginItem>();
  auto password = std::make_shared<VTPasswordItem>();
  login->setTitle(std::string("t"));
  password->setTitle(std::string("t"));
  EXPECT_FALSE(login->isEqual(password.get()));
  EXPECT_FALSE(login->isEqualToItem(password.get()));  // their "_type" differs

  // Placeholders compare their maps as dictionaries: key order and integer form do not matter.
  auto p1 = VTItem::deserializeFromDictionary(orv::Map{{"_type", "x"}, {"a", 1}, {"b", orv::Value(1ull << 63)}});
  // The same entries in another order, with the 1 given as an unsigned number. Both differences
  // have to be ignored.
  auto p2 = VTItem::deserializeFromDictionary(orv::Map{{"b", orv::Value(1ull << 63)}, {"a", orv::Value(1ull)}, {"_type", "x"}});
  EXPECT_TRUE(p1->isEqual(p2.get()));
  // Differs from the first placeholder only in the sign of "a". This makes sure that ignoring the
  // integer form does not go as far as ignoring the value.
  auto p3 = VTItem::deserializeFromDictionary(orv::Map{{"_type", "x"}, {"a", -1}, {"b", orv::Value(1ull << 63)}});
  EXPECT_FALSE(p1->isEqual(p3.get()));
}

TEST(ItemModelTest, MergeCopiesEveryStoredFieldAndKeepsIdentity) {
  auto kinds = kindCases();
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.type);
    auto source = VTItem::deserializeFromDictionary(fullMap(c));
    auto target = c.itemClass->newItem();
    target->setDeleted(true);
    target->titleInPinyin();  // a cached reading of the old title must not survive
    target->mergeAllPropertiesFrom(*source);
    EXPECT_EQ(target->jsonDictionaryForStore(), source->jsonDictionaryForStore());
    // The block number is derived from the UUID and has to follow it in a merge. The new target
    // starts in block 0, while the bytes of the full record's UUID add up to 2091, which is block
    // 43.
    EXPECT_EQ(target->blockNumber(), source->blockNumber());
    EXPECT_TRUE(target->deleted());  // transient state is not a stored field
  }
  // Merging back to fewer fields clears the others.
  auto full = VTItem::deserializeFromDictionary(fullMap(kinds[0]));
  // A record with little more than a title, so that a merge which skipped missing fields would
  // leave the old password, tags and the rest behind in the full one.
  auto sparse = VTItem::deserializeFromDictionary(orv::Map{{"_type", "login"}, {"title", "中文"}});
  full->mergeAllPropertiesFrom(*sparse);
  EXPECT_EQ(full->jsonDictionaryForStore(), sparse->jsonDictionaryForStore());
  EXPECT_EQ(full->titleInPinyin(), "zhongwen");

  VTLoginItem login;
  VTPasswordItem password;
  // Written as try and catch because the text is checked as well as the exception type.
  // EXPECT_STREQ compares it letter by letter, so it has to be changed together with the message
  // that the merge throws.
  try {
    login.mergeAllPropertiesFrom(password);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Merge from an instance of unkown class");
  }
  // The merge is refused in both directions. Being a subclass is not enough: the two records must
  // be of the same class.
  EXPECT_THROW(password.mergeAllPropertiesFrom(login), std::invalid_argument);
}

TEST(ItemModelTest, TagsStoreAndDeletedFlag) {
  VTSecureNoteItem note;
  note.addTag("a");
  note.addTag("b");
  // Adding a tag that is already there changes nothing: it is neither repeated nor moved to the
  // end. The first call also has to create the list, since a new record has no tags.
  note.addTag("a");
  EXPECT_EQ(note.tags(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(note.deleted());
  note.setDeleted(true);
  EXPECT_TRUE(note.deleted());
  EXPECT_EQ(note.store(), nullptr);
  // The flag lives in memory only, so it is not written even while it is true. Saving such a
  // record's map does not save the fact that it was deleted.
  EXPECT_FALSE(note.jsonDictionaryForStore().contains("deleted"));
}

TEST(ItemModelTest, DescriptionNamesTheRecordWithoutItsSecrets) {
  auto item = VTItem::deserializeFromDictionary(
      orv::Map{{"_type", "login"}, {"uuid", "00000000-0000-0000-0000-000000000001"}, {"password", "hunter2"}});
  std::string text = item->description();
  EXPECT_NE(text.find("VTLoginItem"), std::string::npos);
  EXPECT_NE(text.find("00000000-0000-0000-0000-000000000001"), std::string::npos);
  // A description may end up in logs or test output, so it names the class and the UUID but must
  // not contain field values such as the password.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(ItemModelTest, ReadersOnAnotherThreadSeeWholeValuesWhileTheRecordChanges) {
  auto item = std::make_shared<VTLoginItem>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Alternates between two titles that are both too long for typical inline string storage, so
      // a reader that sees a half-changed string would touch freed or mixed memory. The odd rounds
      // also force a new pinyin reading.
      item->setTitle(std::string(i % 2 ? "银行 account number " : "plain title that is long enough to allocate"));
      // The list length cycles from 0 to 4 and the password length below from 0 to 63, so both
      // keep growing and shrinking while the other thread reads them.
      item->setTags(std::vector<std::string>(static_cast<std::size_t>(i % 5), "tag"));
      item->setPassword(std::string(static_cast<std::size_t>(i % 64), 'p'));
      item->updatePassword(std::string("next"));
    }
    stop = true;
  });
  std::size_t reads = 0;
  while (!stop) {
    orv::Map map = item->jsonDictionaryForStore();
    // EXPECT and not ASSERT inside this loop: returning early would destroy a thread that has not
    // been joined, which ends the whole program.
    EXPECT_TRUE(map.contains("_type"));
    auto sortTitle = item->titleForSorting();
    // There may be no title yet if this runs before the writer's first round. Once one is set it
    // is never empty, since both titles have text, so an empty sorting title would mean that a
    // partial state was seen.
    if (sortTitle) {
      EXPECT_FALSE(sortTitle->empty());
    }
    // The result is ignored because it depends on which title is current. The call is there to use
    // the pinyin reading while the writer replaces the title it is made from.
    item->matchsSearchKeyword("yin", true);
    ++reads;
  }
  // Joining comes before the last check, so that all the writer's changes are finished and visible
  // to this thread.
  writer.join();
  // If the writer finished before the loop ran once, nothing was read during the changes and the
  // test would have shown nothing, so that counts as a failure.
  EXPECT_GT(reads, 0u);
  // After the last change, the readings follow the last title.
  EXPECT_EQ(item->titleInPinyin(), "yinxing account number ");
}
