// Opening a secretbox envelope in its own buffer.
#include <gtest/gtest.h>

#include <optional>

#include "kit/QNData.h"

namespace {

using orv::Bytes;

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
  struct Case {
    const char* name;
    Bytes envelope;
    Bytes key;
    std::optional<Bytes> nonce;
  } cases[] = {
      {"tampered", tampered, key, nonce},
      {"another key", sealed, securityRandomDataWithLength(32), nonce},
      {"another nonce", sealed, key, std::nullopt},
      {"short key", sealed, Bytes(31, 1), nonce},
      {"short nonce", sealed, key, Bytes(23, 0)},
      {"shorter than the tag", Bytes(15, 0), key, nonce},
  };
  for (Case& c : cases) {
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

}  // namespace
