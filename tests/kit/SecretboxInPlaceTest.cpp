// Opening a secretbox envelope in its own buffer.
#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <vector>

#include "kit/QNData.h"

namespace {

using orv::Bytes;

// Envelopes that must not open: sealed with key and nonce, opened with another key or nonce, a key or
// nonce of the wrong length, or bytes shorter than the tag.
struct RefusedCase {
  const char* name;
  Bytes envelope;
  Bytes key;
  std::optional<Bytes> nonce;
};
std::vector<RefusedCase> refusedCases(const Bytes& sealed, const Bytes& key, const Bytes& nonce) {
  return {
      {"another key", sealed, securityRandomDataWithLength(32), nonce},
      {"another nonce", sealed, key, std::nullopt},
      {"short key", sealed, Bytes(31, 1), nonce},
      {"short nonce", sealed, key, Bytes(23, 0)},
      {"shorter than the tag", Bytes(15, 0), key, nonce},
  };
}

TEST(SecretboxInPlaceTest, OpensLikeTheCopyingFormAndLeavesFailuresUntouched) {
  const Bytes key = securityRandomDataWithLength(32);
  const Bytes nonce = securityRandomDataWithLength(24);
  for (std::size_t length : {0u, 1u, 100u, 70000u}) {
    Bytes plain = securityRandomDataWithLength(length);
    for (const std::optional<Bytes>& n : {std::optional<Bytes>(), std::optional<Bytes>(nonce)}) {
      Bytes buffer = *secretboxWithKey(plain, key, n);
      Bytes other = buffer;
      ASSERT_TRUE(secretboxOpenInPlaceWithKey(buffer, key, n)) << length;
      EXPECT_EQ(buffer, plain) << length;
      // In memory another owner keeps: the view shrinks to the plaintext.
      std::span<std::uint8_t> view(other);
      ASSERT_TRUE(secretboxOpenInPlaceWithKey(view, key, n)) << length;
      EXPECT_EQ(Bytes(view.begin(), view.end()), plain) << length;
      EXPECT_EQ(view.data(), other.data());
    }
  }

  const Bytes sealed = *secretboxWithKey(securityRandomDataWithLength(50), key, nonce);
  Bytes tampered = sealed;
  tampered[20] ^= 1;
  std::vector<RefusedCase> cases = refusedCases(sealed, key, nonce);
  cases.push_back({"tampered", tampered, key, nonce});
  for (const RefusedCase& c : cases) {
    Bytes buffer = c.envelope;
    EXPECT_FALSE(secretboxOpenInPlaceWithKey(buffer, c.key, c.nonce)) << c.name;
    EXPECT_EQ(buffer, c.envelope) << c.name;  // a failure changes nothing
    Bytes other = c.envelope;
    std::span<std::uint8_t> view(other);
    EXPECT_FALSE(secretboxOpenInPlaceWithKey(view, c.key, c.nonce)) << c.name;
    EXPECT_EQ(view.size(), c.envelope.size()) << c.name;
    EXPECT_EQ(other, c.envelope) << c.name;
  }
}

// The opening on several threads gives crypto_secretbox_open_easy's bytes at every length around the first
// block (the message's first 32 bytes come from the block that gives the tag's key) and around the edges
// of the pieces the threads take; a changed byte anywhere, the tag included, opens nothing and writes
// nothing.
TEST(SecretboxInPlaceTest, OpensOnSeveralThreadsAsLibsodiumDoes) {
  const Bytes key = securityRandomDataWithLength(32);
  const Bytes nonce = securityRandomDataWithLength(24);
  constexpr std::size_t kPiece = kQNSecretboxOpenPiece;
  const std::size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 1000,
                                 kPiece + 31, kPiece + 32, kPiece + 33, 2 * kPiece + 32, 3 * kPiece + 32 + 17};
  for (std::size_t length : lengths) {
    const Bytes plain = securityRandomDataWithLength(length);
    for (const std::optional<Bytes>& n : {std::optional<Bytes>(), std::optional<Bytes>(nonce)}) {
      const Bytes sealed = *secretboxWithKey(plain, key, n);
      Bytes expected(length);
      static const unsigned char kZeroNonce[24] = {};
      ASSERT_EQ(crypto_secretbox_open_easy(expected.data(), sealed.data(), sealed.size(), n ? n->data() : kZeroNonce,
                                           key.data()),
                0);
      Bytes buffer = sealed;
      std::span<std::uint8_t> view(buffer);
      ASSERT_TRUE(secretboxOpenInPlaceInParallel(view, key, n)) << length;
      EXPECT_EQ(view.data(), buffer.data() + 16) << length;
      ASSERT_EQ(view.size(), length);
      EXPECT_TRUE(Bytes(view.begin(), view.end()) == expected) << length;
    }
  }

  const Bytes sealed = *secretboxWithKey(securityRandomDataWithLength(2 * kPiece + 100), key, nonce);
  // The tag, the first block's bytes, a piece's first and last bytes, the last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{16 + 40},
                         16 + 32 + kPiece - 1, 16 + 32 + kPiece, sealed.size() - 1}) {
    Bytes tampered = sealed;
    tampered[at] ^= 0x80;
    Bytes buffer = tampered;
    std::span<std::uint8_t> view(buffer);
    EXPECT_FALSE(secretboxOpenInPlaceInParallel(view, key, nonce)) << at;
    EXPECT_EQ(view.data(), buffer.data()) << at;
    EXPECT_EQ(view.size(), buffer.size()) << at;
    EXPECT_TRUE(buffer == tampered) << at;  // nothing deciphered
  }
  for (const RefusedCase& c : refusedCases(sealed, key, nonce)) {
    Bytes buffer = c.envelope;
    std::span<std::uint8_t> view(buffer);
    EXPECT_FALSE(secretboxOpenInPlaceInParallel(view, c.key, c.nonce)) << c.name;
    EXPECT_EQ(view.size(), c.envelope.size()) << c.name;
    EXPECT_TRUE(buffer == c.envelope) << c.name;
  }
}

}  // namespace
