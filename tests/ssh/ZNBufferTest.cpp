/*
 * Checks a byte queue kept as a list of chunks, and the SSH wire readers and writers that work
 * with it. Most cases build a buffer from chunks whose sizes are picked so that a read starts,
 * ends or crosses at a chosen boundary, then compare both the bytes returned and the length left.
 * The length check matters as much as the value: a refused plain read must take nothing, while an
 * SSH read has already taken its count when it finds the body short. Plain integer reads give the
 * machine's byte order, whereas SSH counts are big-endian. Cases that put a marker byte after a
 * field prove that the reader stopped exactly at its end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ssh/VTSSHBuffer.h"
#include "ssh/ZNBuffer.h"

namespace {

using orv::Bytes;

// A buffer holding the bytes 1, 2, 3, ... split into chunks of the given sizes.
std::unique_ptr<ZNBuffer> chunkedBuffer(std::initializer_list<int> sizes) {
  auto buffer = std::make_unique<ZNBuffer>();
  // The count runs on across chunks, so a byte's value is its offset plus one: sizes {2, 3} give
  // {1, 2} and {3, 4, 5}. A size of 0 appends an empty chunk.
  std::uint8_t next = 1;
  for (int size : sizes) {
    Bytes chunk;
    for (int i = 0; i < size; ++i) chunk.push_back(next++);
    buffer->appendDataByTransfer(std::move(chunk));
  }
  return buffer;
}

// Copying the bytes gives the value they have in this machine's memory, so expectations hold on
// either byte order: {1, 2, 3, 4} is 0x04030201 on a little-endian machine. The copy takes four
// bytes whatever the list holds, so pass at least four.
std::uint32_t hostUInt32(std::initializer_list<std::uint8_t> bytes) {
  std::uint32_t v;
  std::memcpy(&v, Bytes(bytes).data(), 4);
  return v;
}

// Two-byte counterpart, with the same demand on the list's size: {5, 6} is 0x0605 on a
// little-endian machine.
std::uint16_t hostUInt16(std::initializer_list<std::uint8_t> bytes) {
  std::uint16_t v;
  std::memcpy(&v, Bytes(bytes).data(), 2);
  return v;
}

// Runs the read and checks that it found too few bytes: nothing read (false for a drop).
template <typename F>
void expectOverread(F&& read) {
  // An optional that holds 0 still converts to true, so a read that wrongly returned a zero byte
  // fails here.
  EXPECT_FALSE(read());
}

TEST(ZNBuffer, EmptyBufferYieldsNothing) {
  ZNBuffer buffer;
  EXPECT_EQ(buffer.length(), 0);
  expectOverread([&] { return buffer.consumeUInt8(); });
  expectOverread([&] { return buffer.consumeUInt32(); });
  expectOverread([&] { return buffer.peekUInt8WithOffset(0); });
  expectOverread([&] { return buffer.consumeBytesExpectedLengthByDrop(1); });
  EXPECT_FALSE(buffer.consumeBytesMaximumLengthByCopy(10).has_value());
  EXPECT_FALSE(buffer.consumeAllBytes().has_value());
  // An exact read of zero bytes succeeds with an empty result even on an empty buffer, while the
  // maximum-length read above reports no value at all.
  EXPECT_EQ(buffer.consumeBytesExpectedLengthByCopy(0), Bytes());
  EXPECT_EQ(buffer.length(), 0);
}

TEST(ZNBuffer, ReadsAcrossChunksInHostOrder) {
  // The chunks are {1}, {2, 3} and {4, 5, 6}: the 32-bit read joins all three and stops inside the
  // last, where the 16-bit read goes on.
  auto buffer = chunkedBuffer({1, 2, 3});
  EXPECT_EQ(buffer->length(), 6);
  EXPECT_EQ(buffer->consumeUInt32(), hostUInt32({1, 2, 3, 4}));
  EXPECT_EQ(buffer->length(), 2);
  EXPECT_EQ(buffer->consumeUInt16(), hostUInt16({5, 6}));
  EXPECT_EQ(buffer->length(), 0);
  expectOverread([&] { return buffer->consumeUInt8(); });
}

TEST(ZNBuffer, PeekChecksOffsetAndConsumesNothing) {
  auto five = chunkedBuffer({2, 3});
  // Four bytes from offset 2 would need six and there are five. The buffer of six below is the
  // smallest that satisfies the same read.
  expectOverread([&] { return five->peekUInt32WithOffset(2); });
  EXPECT_EQ(five->length(), 5);

  auto six = chunkedBuffer({2, 1, 3});
  EXPECT_EQ(six->peekUInt32WithOffset(2), hostUInt32({3, 4, 5, 6}));
  EXPECT_EQ(six->peekUInt16WithOffset(0), hostUInt16({1, 2}));
  EXPECT_EQ(six->peekUInt8WithOffset(5), 6);
  // The count comes first and the offset second: three bytes from offset 1.
  EXPECT_EQ(six->peekBytesExpectedLengthByCopy(3, 1), (Bytes{2, 3, 4}));
  expectOverread([&] { return six->peekUInt8WithOffset(6); });
  expectOverread([&] { return six->peekBytesExpectedLengthByCopy(2, 5); });
  EXPECT_EQ(six->length(), 6);
  EXPECT_EQ(six->consumeAllBytes(), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(ZNBuffer, FailedReadLeavesBufferUsable) {
  auto buffer = chunkedBuffer({2, 1});
  // Three bytes are present and four are asked for. The read must not take those three before it
  // finds out, or the single-byte read below would not see 1.
  expectOverread([&] { return buffer->consumeUInt32(); });
  expectOverread([&] { return buffer->consumeBytesExpectedLengthByCopy(4); });
  EXPECT_EQ(buffer->length(), 3);
  EXPECT_EQ(buffer->consumeUInt8(), 1);
  EXPECT_EQ(buffer->consumeBytesExpectedLengthByCopy(2), (Bytes{2, 3}));
}

TEST(ZNBuffer, ConsumeAllBytesAfterPartialReadThenAppend) {
  auto buffer = chunkedBuffer({4, 3});
  // Leaves the first chunk half read, so taking everything must start at its third byte and not at
  // the chunk's beginning.
  buffer->consumeBytesExpectedLengthByDrop(2);
  EXPECT_EQ(buffer->consumeAllBytes(), (Bytes{3, 4, 5, 6, 7}));
  EXPECT_EQ(buffer->length(), 0);
  // A read position left over from the former first chunk would skip bytes of this new one, so the
  // next byte must be 9.
  buffer->appendDataByCopy(Bytes{9, 8, 7});
  EXPECT_EQ(buffer->consumeUInt8(), 9);
  EXPECT_EQ(buffer->consumeBytesMaximumLengthByCopy(10), (Bytes{8, 7}));
}

TEST(ZNBuffer, CoreReadsHandOutPointersAndClampToLength) {
  // The empty chunk in the middle must be stepped over, not taken for the end of the data.
  auto buffer = chunkedBuffer({3, 0, 4});
  EXPECT_EQ(buffer->length(), 7);
  // Within the head chunk: a pointer into the chunk.
  std::vector<std::uint8_t> seen;
  // The block copies the bytes while it runs, so the check does not depend on how long the pointer
  // stays valid.
  buffer->consumeBytes(2, [&](const std::uint8_t* b, std::int64_t n) { seen.assign(b, b + n); });
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
  // Spanning chunks and past the end: min(n, length) bytes.
  buffer->peekBytes(100, 1, [&](const std::uint8_t* b, std::int64_t n) { seen.assign(b, b + n); });
  // Bytes 3 to 7 are left after the first read; offset 1 skips the 3, and the 100 asked for shrink
  // to the four that remain.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{4, 5, 6, 7}));
  buffer->peekBytes(2, 10, [&](const std::uint8_t*, std::int64_t n) { EXPECT_EQ(n, 0); });
  buffer->consumeBytes(100, [&](const std::uint8_t* b, std::int64_t n) { seen.assign(b, b + n); });
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(buffer->length(), 0);
  // A missing block only drops the bytes.
  auto other = chunkedBuffer({2, 2});
  // Three bytes end inside the second chunk {3, 4}, so only the 4 is left.
  other->consumeBytes(3, nullptr);
  EXPECT_EQ(other->length(), 1);
  EXPECT_EQ(other->consumeUInt8(), 4);
}

TEST(ZNBuffer, NegativeCountsAreRefused) {
  auto buffer = chunkedBuffer({4});
  expectOverread([&] { return buffer->consumeBytesExpectedLengthByCopy(-1); });
  expectOverread([&] { return buffer->peekUInt8WithOffset(-1); });
  // A maximum-length read treats a negative count as zero and returns an empty value, where the
  // exact read above returns none.
  EXPECT_EQ(buffer->consumeBytesMaximumLengthByCopy(-5), Bytes());
  EXPECT_EQ(buffer->length(), 4);
}

// ---- SSH readers

TEST(ZNBufferSSH, ReadsStringsAndData) {
  Bytes wire;
  appendSSHString(wire, "ssh-ed25519");
  appendSSHData(wire, Bytes{0, 1, 2});
  appendSSHString(wire, "");
  ZNBuffer buffer;
  // Split the wire form into single-byte chunks so every read spans chunks.
  for (std::uint8_t b : wire) buffer.appendDataByTransfer(Bytes{b});
  EXPECT_EQ(buffer.consumeSSHString(), std::optional<std::string>("ssh-ed25519"));
  EXPECT_EQ(buffer.consumeSSHData(), (Bytes{0, 1, 2}));
  // Compared as an optional because an empty string is a successful read and must differ from a
  // failed one.
  EXPECT_EQ(buffer.consumeSSHString(), std::optional<std::string>(""));
  EXPECT_EQ(buffer.length(), 0);
}

TEST(ZNBufferSSH, ShortDataYieldsNothingAfterItsCount) {
  ZNBuffer buffer;
  // The count promises five bytes and three follow.
  buffer.appendDataByCopy(Bytes{0, 0, 0, 5, 'a', 'b', 'c'});
  expectOverread([&] { return buffer.consumeSSHData(); });
  EXPECT_EQ(buffer.length(), 3);  // the four count bytes are gone
  ZNBuffer huge;
  // The largest count, 4294967295, would turn into -1 in a signed 32-bit integer. It must be
  // compared as a large number with the one byte left.
  huge.appendDataByCopy(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1});
  expectOverread([&] { return huge.consumeSSHString(); });
}

TEST(ZNBufferSSH, InvalidUTF8StringIsConsumedAsNothing) {
  // In order: a lead byte without its continuation, an overlong zero, a surrogate, a code point
  // above U+10FFFF, and a byte that UTF-8 does not use.
  for (const Bytes& bad : {Bytes{0xC3}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80}, Bytes{0xF4, 0x90, 0x80, 0x80},
                           Bytes{'a', 0xFF}}) {
    Bytes wire;
    appendSSHData(wire, bad);
    // The marker shows that a rejected string is still taken whole, which keeps the next field in
    // step.
    wire.push_back(42);
    ZNBuffer buffer;
    buffer.appendDataByTransfer(std::move(wire));
    EXPECT_FALSE(buffer.consumeSSHString().has_value());
    EXPECT_EQ(buffer.consumeUInt8(), 42);
  }
  Bytes wire;
  appendSSHString(wire, "\xC3\xA9\xF0\x9F\x94\x91");
  ZNBuffer buffer;
  buffer.appendDataByTransfer(std::move(wire));
  EXPECT_EQ(buffer.consumeSSHString(), std::optional<std::string>("\xC3\xA9\xF0\x9F\x94\x91"));
  // Plain bytes handed over are taken into secret storage: what the caller keeps is wiped.
  Bytes plain{1, 2, 3};
  buffer.appendDataByTransfer(std::move(plain));
  EXPECT_EQ(plain, Bytes(3, 0));  // NOLINT(bugprone-use-after-move): the buffer copied, not moved, them
  EXPECT_EQ(buffer.consumeAllBytes(), (Bytes{1, 2, 3}));
}

TEST(ZNBufferSSH, BignumRoundTrip) {
  struct Case {
    const char* hex;
    Bytes wire;
  };
  // Zero has no bytes at all, and a number whose top bit is set gets a zero byte in front so that
  // it does not read as negative: 7F takes one byte, 80 takes two.
  const Case cases[] = {
      {"0", {0, 0, 0, 0}},
      {"7F", {0, 0, 0, 1, 0x7F}},
      {"80", {0, 0, 0, 2, 0, 0x80}},
      {"FF00", {0, 0, 0, 3, 0, 0xFF, 0}},
      {"0102030405060708090A", {0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    BIGNUM* raw = nullptr;
    // The number is allocated here because raw is null. The result counts hex digits, so even "0"
    // gives 1 and passes.
    ASSERT_GT(BN_hex2bn(&raw, c.hex), 0);
    orv::BignumPtr bn(raw);
    Bytes out;
    ASSERT_TRUE(appendSSHBIGNUM(out, bn.get())) << c.hex;
    EXPECT_EQ(out, c.wire) << c.hex;
    ZNBuffer buffer;
    buffer.appendDataByCopy(out);
    std::optional<orv::BignumPtr> back = buffer.consumeBIGNUM();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(BN_cmp(back->get(), bn.get()), 0) << c.hex;
  }
  // A leading zero byte on the wire changes nothing; the sign bit is not read.
  ZNBuffer buffer;
  buffer.appendDataByCopy(Bytes{0, 0, 0, 3, 0, 0, 0x85, 0, 0, 0, 1, 0x85});
  // The temporary number lives until the end of the full expression, so the raw pointer is still
  // valid when the word is read.
  EXPECT_EQ(BN_get_word(buffer.consumeBIGNUM().value().get()), 0x85u);
  EXPECT_EQ(BN_get_word(buffer.consumeBIGNUM().value().get()), 0x85u);
  // A number cut short gives nothing.
  buffer.appendDataByCopy(Bytes{0, 0, 0, 2, 1});
  EXPECT_FALSE(buffer.consumeBIGNUM().has_value());
}

TEST(ZNBufferSSH, BignumWriterRefusesNegativeAndOversizedNumbers) {
  orv::BignumPtr negative(BN_new());
  BN_set_word(negative.get(), 5);
  BN_set_negative(negative.get(), 1);
  orv::BignumPtr big(BN_new());
  BN_set_bit(big.get(), 2048 * 8);  // 2049 bytes of magnitude
  orv::BignumPtr largest(BN_new());
  BN_set_bit(largest.get(), 2048 * 8 - 1);  // 2048 bytes, top bit set
  Bytes out;
  EXPECT_FALSE(appendSSHBIGNUM(out, negative.get()));
  EXPECT_FALSE(appendSSHBIGNUM(out, big.get()));
  EXPECT_FALSE(appendSSHBIGNUM(out, nullptr));
  // A refusal leaves the output untouched, without even a count, so nothing has to be undone.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(appendSSHBIGNUM(out, largest.get()));
  // The limit applies to the magnitude: 2048 bytes are allowed, and the zero in front of the set
  // top bit makes the body 2049, which is the 0x0801 in the count below.
  ASSERT_EQ(out.size(), 4u + 2049u);
  EXPECT_EQ((Bytes{out.begin(), out.begin() + 6}), (Bytes{0, 0, 0x08, 0x01, 0, 0x80}));
}

TEST(ZNBufferSSH, WritersUseByteCounts) {
  Bytes out;
  appendSSHString(out, "\xC3\xA9");  // é
  EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0xC3, 0xA9}));
  out.clear();
  appendSSHString(out, "");
  // Written big-endian on every machine, unlike the buffer's plain integer reads.
  appendSSHUInt32(out, 0x01020304);
  appendSSHBytes(out, reinterpret_cast<const std::uint8_t*>("ab"), 2);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(ZNBufferSSH, ECPointOnlyWhenUncompressedAndOnCurve) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                           EC_GROUP_free);
  ASSERT_TRUE(group);
  // This pointer belongs to the group and must not be freed or used after it.
  const EC_POINT* generator = EC_GROUP_get0_generator(group.get());
  // A coordinate on this curve takes 32 bytes, so the sizes are 1 + 32 + 32 and 1 + 32.
  Bytes uncompressed(65), compressed(33);
  ASSERT_EQ(EC_POINT_point2oct(group.get(), generator, POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(), 65,
                               nullptr),
            65u);
  ASSERT_EQ(EC_POINT_point2oct(group.get(), generator, POINT_CONVERSION_COMPRESSED, compressed.data(), 33, nullptr),
            33u);
  Bytes offCurve = uncompressed;
  // Changes the lowest bit of y while x stays, so the length and the leading byte remain right and
  // only the curve equation fails.
  offCurve[64] ^= 1;

  struct Case {
    Bytes point;
    bool accepted;
  };
  const Case cases[] = {{uncompressed, true}, {Bytes{}, false}, {compressed, false}, {offCurve, false},
                        {Bytes{0x04, 1, 2}, false}};
  for (const auto& c : cases) {
    Bytes wire;
    appendSSHData(wire, c.point);
    wire.push_back(7);
    ZNBuffer buffer;
    buffer.appendDataByTransfer(std::move(wire));
    // Starts filled, so an empty result proves that the call cleared it.
    Bytes point{9, 9};
    // True means that a string was read, not that the point was accepted; a rejected point shows
    // only in the empty output.
    EXPECT_TRUE(buffer.consumeECKey(group.get(), point));
    EXPECT_EQ(point, c.accepted ? c.point : Bytes{});
    EXPECT_EQ(buffer.consumeUInt8(), 7);  // exactly one string was read
  }
  // A point cut short: nothing read, and the point left empty.
  ZNBuffer cut;
  cut.appendDataByCopy(Bytes{0, 0, 0, 65, 4, 1, 2});
  Bytes point{9, 9};
  EXPECT_FALSE(cut.consumeECKey(group.get(), point));
  EXPECT_TRUE(point.empty());
}

}  // namespace
