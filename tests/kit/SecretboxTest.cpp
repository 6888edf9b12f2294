#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "kit/QNData.h"
#include "kit/QNString.h"

namespace {

using orv::Bytes;

// The secretbox vector of "Cryptography in NaCl" (firstkey, nonce, the 131-byte message and the
// 16-byte authenticator followed by the 131-byte ciphertext).
const Bytes kFirstKey = {0x1b, 0x27, 0x55, 0x64, 0x73, 0xe9, 0x85, 0xd4, 0x62, 0xcd, 0x51, 0x19, 0x7a, 0x9a, 0x46, 0xc7,
                         0x60, 0x09, 0x54, 0x9e, 0xac, 0x64, 0x74, 0xf2, 0x06, 0xc4, 0xee, 0x08, 0x44, 0xf6, 0x83, 0x89};
const Bytes kNonce = {0x69, 0x69, 0x6e, 0xe9, 0x55, 0xb6, 0x2b, 0x73, 0xcd, 0x62, 0xbd, 0xa8,
                      0x75, 0xfc, 0x73, 0xd6, 0x82, 0x19, 0xe0, 0x03, 0x6b, 0x7a, 0x0b, 0x37};
const Bytes kMessage = {
    0xbe, 0x07, 0x5f, 0xc5, 0x3c, 0x81, 0xf2, 0xd5, 0xcf, 0x14, 0x13, 0x16, 0xeb, 0xeb, 0x0c, 0x7b, 0x52, 0x28, 0xc5,
    0x2a, 0x4c, 0x62, 0xcb, 0xd4, 0x4b, 0x66, 0x84, 0x9b, 0x64, 0x24, 0x4f, 0xfc, 0xe5, 0xec, 0xba, 0xaf, 0x33, 0xbd,
    0x75, 0x1a, 0x1a, 0xc7, 0x28, 0xd4, 0x5e, 0x6c, 0x61, 0x29, 0x6c, 0xdc, 0x3c, 0x01, 0x23, 0x35, 0x61, 0xf4, 0x1d,
    0xb6, 0x6c, 0xce, 0x31, 0x4a, 0xdb, 0x31, 0x0e, 0x3b, 0xe8, 0x25, 0x0c, 0x46, 0xf0, 0x6d, 0xce, 0xea, 0x3a, 0x7f,
    0xa1, 0x34, 0x80, 0x57, 0xe2, 0xf6, 0x55, 0x6a, 0xd6, 0xb1, 0x31, 0x8a, 0x02, 0x4a, 0x83, 0x8f, 0x21, 0xaf, 0x1f,
    0xde, 0x04, 0x89, 0x77, 0xeb, 0x48, 0xf5, 0x9f, 0xfd, 0x49, 0x24, 0xca, 0x1c, 0x60, 0x90, 0x2e, 0x52, 0xf0, 0xa0,
    0x89, 0xbc, 0x76, 0x89, 0x70, 0x40, 0xe0, 0x82, 0xf9, 0x37, 0x76, 0x38, 0x48, 0x64, 0x5e, 0x07, 0x05};
const Bytes kEnvelope = {
    0xf3, 0xff, 0xc7, 0x70, 0x3f, 0x94, 0x00, 0xe5, 0x2a, 0x7d, 0xfb, 0x4b, 0x3d, 0x33, 0x05, 0xd9, 0x8e, 0x99, 0x3b,
    0x9f, 0x48, 0x68, 0x12, 0x73, 0xc2, 0x96, 0x50, 0xba, 0x32, 0xfc, 0x76, 0xce, 0x48, 0x33, 0x2e, 0xa7, 0x16, 0x4d,
    0x96, 0xa4, 0x47, 0x6f, 0xb8, 0xc5, 0x31, 0xa1, 0x18, 0x6a, 0xc0, 0xdf, 0xc1, 0x7c, 0x98, 0xdc, 0xe8, 0x7b, 0x4d,
    0xa7, 0xf0, 0x11, 0xec, 0x48, 0xc9, 0x72, 0x71, 0xd2, 0xc2, 0x0f, 0x9b, 0x92, 0x8f, 0xe2, 0x27, 0x0d, 0x6f, 0xb8,
    0x63, 0xd5, 0x17, 0x38, 0xb4, 0x8e, 0xee, 0xe3, 0x14, 0xa7, 0xcc, 0x8a, 0xb9, 0x32, 0x16, 0x45, 0x48, 0xe5, 0x26,
    0xae, 0x90, 0x22, 0x43, 0x68, 0x51, 0x7a, 0xcf, 0xea, 0xbd, 0x6b, 0xb3, 0x73, 0x2b, 0xc0, 0xe9, 0xda, 0x99, 0x83,
    0x2b, 0x61, 0xca, 0x01, 0xb6, 0xde, 0x56, 0x24, 0x4a, 0x9e, 0x88, 0xd5, 0xf9, 0xb3, 0x79, 0x73, 0xf6, 0x22, 0xa4,
    0x3d, 0x14, 0xa6, 0x59, 0x9b, 0x1f, 0x65, 0x4c, 0xb4, 0x5a, 0x74, 0xe3, 0x55, 0xa5};
// The same key and nonce over the empty message: the authenticator alone.
const Bytes kEmptyEnvelope = {0x25, 0x39, 0x12, 0x1d, 0x8e, 0x23, 0x4e, 0x65,
                              0x2d, 0x65, 0x1f, 0xa4, 0xc8, 0xcf, 0xf8, 0x80};

Bytes ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(SecretboxTest, PublishedVectorSealsAndOpens) {
  EXPECT_EQ(secretboxWithKey(kMessage, kFirstKey, kNonce), kEnvelope);
  EXPECT_EQ(secretboxOpenWithKey(kEnvelope, kFirstKey, kNonce), kMessage);
  EXPECT_EQ(secretboxWithKey({}, kFirstKey, kNonce), kEmptyEnvelope);
}

TEST(SecretboxTest, MissingNonceIsTheAllZeroNonce) {
  Bytes key = securityRandomDataWithLength(32);
  Bytes zero(24, 0);
  Bytes plain = ascii("vault trunk");
  auto sealed = secretboxWithKey(plain, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(secretboxWithKey(plain, key, zero), sealed);  // deterministic for one key and nonce
  EXPECT_EQ(secretboxOpenWithKey(*sealed, key, zero), plain);
  EXPECT_EQ(secretboxOpenWithKey(*secretboxWithKey(plain, key, zero), key), plain);
  EXPECT_EQ(secretboxOpenWithKey(*sealed, key, kNonce), std::nullopt);  // another nonce does not open it
}

TEST(SecretboxTest, WrongLengthsGiveNothing) {
  Bytes plain = ascii("x");
  auto sealed = *secretboxWithKey(plain, kFirstKey);
  for (std::size_t keyLength : {0u, 31u, 33u}) {
    Bytes key(keyLength, 7);
    EXPECT_EQ(secretboxWithKey(plain, key), std::nullopt) << keyLength;
    EXPECT_EQ(secretboxOpenWithKey(sealed, key), std::nullopt) << keyLength;
  }
  for (std::size_t nonceLength : {0u, 23u, 25u}) {
    Bytes nonce(nonceLength, 0);
    EXPECT_EQ(secretboxWithKey(plain, kFirstKey, nonce), std::nullopt) << nonceLength;
    EXPECT_EQ(secretboxOpenWithKey(sealed, kFirstKey, nonce), std::nullopt) << nonceLength;
  }
  for (std::size_t length : {0u, 1u, 15u}) EXPECT_EQ(secretboxOpenWithKey(Bytes(length, 0), kFirstKey), std::nullopt);
}

TEST(SecretboxTest, EmptyDataSealsToSixteenBytesAndOpensBack) {
  auto sealed = secretboxWithKey({}, kFirstKey);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  // An empty file sealed into a vault must come back: the bare tag authenticates and opens to nothing.
  auto opened = secretboxOpenWithKey(*sealed, kFirstKey);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(secretboxOpenWithKey(kEmptyEnvelope, kFirstKey, kNonce), Bytes{});
  Bytes forged(16, 0);
  EXPECT_EQ(secretboxOpenWithKey(forged, kFirstKey), std::nullopt);
}

TEST(SecretboxTest, EveryFlippedBitFailsToOpen) {
  for (std::size_t bit = 0; bit < kEnvelope.size() * 8; ++bit) {
    Bytes tampered = kEnvelope;
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(secretboxOpenWithKey(tampered, kFirstKey, kNonce), std::nullopt) << "bit " << bit;
  }
}

// Sealing in pieces gives the envelope of their concatenation, however the message is cut: pieces that
// start and end inside a key-stream block, empty pieces, one-byte pieces, pieces longer than a block.
TEST(SecretboxTest, PiecesSealAsTheirConcatenation) {
  // The key stream starts at byte 32, and from there the message is enciphered in parts of
  // kQNSecretboxSealPiece bytes on several threads, the tag taking them in order.
  constexpr std::size_t kPart = kQNSecretboxSealPiece;
  constexpr std::size_t kPartEnd = 32 + kPart;
  std::vector<std::size_t> everyRecord;  // record-sized pieces over several parts
  for (std::size_t at = 301; at < 3 * kPart; at += 301) everyRecord.push_back(at);
  const struct {
    std::size_t size;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {1000, {}},                                 // one piece
      {1000, {0, 0, 1000}},                       // empty pieces around it
      {1000, {1, 31, 32, 33, 63, 64, 65, 127}},   // around the block edges of the key stream
      {1000, {7, 7, 100, 500, 999}},              // a repeated cut, a last piece of one byte
      {20, {3, 19}},                              // shorter than the rest of the first block
      {32, {}},                                   // the first block's rest and nothing more
      {33, {32}},
      // One part, a part and one byte, and whole parts with one byte less or more.
      {kPartEnd, {}},
      {kPartEnd + 1, {kPartEnd}},
      {32 + 2 * kPart - 1, {}},
      {32 + 2 * kPart + 1, {kPartEnd - 1, kPartEnd, kPartEnd + 1}},
      // Many parts: pieces cut around their edges, pieces that span several parts, empty ones between.
      {32 + 9 * kPart + 17, {kPartEnd - 1, kPartEnd, kPartEnd + 1, 32 + 2 * kPart, 32 + 2 * kPart, 32 + 7 * kPart - 5}},
      {3 * kPart, everyRecord},
      {32 + 16 * kPart, {}},
  };
  for (const auto& [size, cut] : cases) {
    Bytes message = securityRandomDataWithLength(size);
    std::vector<orv::ByteView> pieces;
    std::size_t from = 0;
    for (std::size_t to : cut) {
      pieces.emplace_back(message.data() + from, to - from);
      from = to;
    }
    pieces.emplace_back(message.data() + from, message.size() - from);
    auto sealed = secretboxPiecesWithKey(pieces, kFirstKey, kNonce);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, *secretboxWithKey(message, kFirstKey, kNonce))
        << size << " bytes cut into " << pieces.size() << " pieces";
  }
  // The threads finish the parts in any order and the tag must still take them in theirs: one message of
  // many parts, sealed again and again.
  {
    Bytes message = securityRandomDataWithLength(32 + 12 * kPart + 5);
    const Bytes expected = *secretboxWithKey(message, kFirstKey, kNonce);
    const std::vector<orv::ByteView> halves = {orv::ByteView(message).first(5 * kPart + 3),
                                               orv::ByteView(message).subspan(5 * kPart + 3)};
    const unsigned rounds = 4 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned round = 0; round < rounds; ++round) {
      auto sealed = secretboxPiecesWithKey(halves, kFirstKey, kNonce);
      ASSERT_TRUE(sealed && *sealed == expected) << "round " << round;
    }
  }
  std::vector<orv::ByteView> vector = {orv::ByteView(kMessage).first(10), orv::ByteView(kMessage).subspan(10)};
  EXPECT_EQ(*secretboxPiecesWithKey(vector, kFirstKey, kNonce), kEnvelope);
  EXPECT_EQ(*secretboxPiecesWithKey({}, kFirstKey, kNonce), *secretboxWithKey(Bytes(), kFirstKey, kNonce));
  EXPECT_FALSE(secretboxPiecesWithKey(vector, Bytes(31, 1), kNonce));
}

TEST(SecretboxTest, RandomBytes) {
  EXPECT_TRUE(securityRandomDataWithLength(0).empty());
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    Bytes b = securityRandomDataWithLength(32);
    ASSERT_EQ(b.size(), 32u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(SecretboxTest, Digests) {
  EXPECT_EQ(QN_MD5(ascii("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(QN_MD5(Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(QN_MD5(std::string_view("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(QN_MD5(std::string_view("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");  // up to the NUL
  EXPECT_EQ(hexadecimalString(QN_MD5Data("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(QN_MD5Data("abc").size(), 16u);
  Bytes sha = QN_SHA256(ascii("abc"));
  EXPECT_EQ(sha.size(), 32u);  // the raw digest, not its text
  EXPECT_EQ(hexadecimalString(sha), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexadecimalString(QN_SHA256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SecretboxTest, HexadecimalForms) {
  EXPECT_EQ(hexadecimalString({}), "");
  EXPECT_EQ(hexadecimalString({0x01, 0xAB, 0x00, 0xFF}), "01ab00ff");
  EXPECT_EQ(hexadecimalStringWithSeparator({0x01, 0xAB}, ":"), "01:ab");
  EXPECT_EQ(hexadecimalStringWithSeparator({0x01}, ":"), "01");
  EXPECT_EQ(hexadecimalStringWithSeparator({}, ":"), "");
  EXPECT_EQ(hexadecimalStringWithSeparator({1, 2, 3}, ", "), "01, 02, 03");

  EXPECT_EQ(dataWithHEXString("de:ad be ef"), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(dataWithHEXString("DEADbeef"), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(dataWithHEXString("abc"), (Bytes{0xAB}));  // a final lone digit is ignored
  EXPECT_EQ(dataWithHEXString("a:b"), (Bytes{0x0A}));  // "a:" reads as 0a; the lone b is last
  EXPECT_EQ(dataWithHEXString(""), Bytes{});
  EXPECT_EQ(dataWithHEXString("zz"), Bytes{});
}

TEST(SecretboxTest, ByteHelpers) {
  EXPECT_EQ(stringWithUTF8Encoding(ascii("h\xC3\xA9")), "h\xC3\xA9");
  EXPECT_EQ(stringWithUTF8Encoding({0xC3}), std::nullopt);
  EXPECT_EQ(stringWithUTF8Encoding({0xED, 0xA0, 0x80}), std::nullopt);  // an encoded surrogate
  EXPECT_EQ(stringWithEncoding({0x68, 0xE9}, "ISO-8859-1"), "h\xC3\xA9");
  EXPECT_EQ(stringWithEncoding({0x68, 0x00}, "UTF-16LE"), "h");
  EXPECT_EQ(stringWithEncoding({0x68}, "no-such-encoding"), std::nullopt);
  EXPECT_EQ(stringValue(ascii("plain")), "plain");
  EXPECT_EQ(stringValue({0x41, 0xFF}), "A\xC3\xBF");  // not UTF-8: one character per byte

  auto pieces = componentsSeparatedByData(ascii("a,,b,"), ascii(","));
  EXPECT_EQ(pieces, (std::vector<Bytes>{ascii("a"), ascii("b")}));
  EXPECT_EQ(componentsSeparatedByData(ascii(",a\r\n\r\nb\r\n"), ZNCRLFData()), (std::vector<Bytes>{ascii(",a"), ascii("b")}));
  EXPECT_TRUE(componentsSeparatedByData(ascii(",,"), ascii(",")).empty());

  EXPECT_EQ(subdataWithRangeByCopy(ascii("abcdef"), 2, 3), ascii("cde"));
  EXPECT_EQ(subdataWithRangeByCopy(ascii("abc"), 3, 0), Bytes{});
  EXPECT_EQ(subdataWithRangeByCopy(ascii("abc"), 2, 2), std::nullopt);
  EXPECT_TRUE(QN_containsSubdata(ascii("hello"), ascii("ll")));
  EXPECT_FALSE(QN_containsSubdata(ascii("hello"), ascii("lo!")));
  EXPECT_EQ(QN_numbersOfSubdata(ascii("aaaa"), ascii("aa")), 2u);
  EXPECT_EQ(QN_numbersOfSubdata(ascii("aaa"), ascii("aa")), 1u);
  EXPECT_EQ(QN_numbersOfSubdata(ascii("abc"), Bytes{}), 0u);

  Bytes out;
  QN_appendUInt32(out, 1);
  QN_appendUInt16(out, 0x0203);
  QN_appendUInt8(out, 0xFF);
  EXPECT_EQ(out, (Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0xFF}));
  Bytes copy = deepCopy(out);
  copy[0] = 9;
  EXPECT_EQ(out[0], 1);
}

}  // namespace
