// The bridge cipher against the openssl command line (AES-256-CBC, PKCS#7, all-zero IV), its failure
// cases, and the pairing's masking routine.
#include <gtest/gtest.h>

#include <fstream>

#include "autofill/VTBridgeMessages.h"
#include "bridgecipher/VTBrowserEncryption.h"
#include "common/TestSupport.h"
#include "kit/QNData.h"

namespace {

orv::SecretBytes randomKey() { return orv::secretBytes(securityRandomDataWithLength(32)); }

// What `openssl enc -aes-256-cbc` with a zero IV makes of the bytes.
orv::Bytes opensslEncrypt(const orv::Bytes& plain, const orv::SecretBytes& key) {
  orv::test::TempDir dir;
  const auto input = dir / "plain";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  const std::string command = "openssl enc -aes-256-cbc -nosalt -K " +
                              hexadecimalString(orv::Bytes(key.begin(), key.end())) +
                              " -iv 00000000000000000000000000000000 -in " + orv::test::shellQuote(input.string()) +
                              " | od -An -v -tx1 | tr -d ' \\n'";
  int status = -1;
  std::string hex = orv::test::runCommand(command, &status);
  EXPECT_EQ(status, 0);
  return dataWithHEXString(hex);
}

}  // namespace

TEST(BrowserEncryptionTest, SameBytesAsOpenSSLAndBack) {
  const auto key = randomKey();
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 100, 4096}) {
    SCOPED_TRACE(size);
    orv::Bytes plain = securityRandomDataWithLength(size);
    auto sealed = VTBrowserEncryption::aes256Encrypt(plain.data(), plain.size(), key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), (size / 16 + 1) * 16);  // 1 to 16 bytes of padding, always
    EXPECT_EQ(*sealed, opensslEncrypt(plain, key));
    // The fixed vector: the same input under the same key seals the same way every time.
    EXPECT_EQ(VTBrowserEncryption::aes256Encrypt(plain.data(), plain.size(), key), sealed);
    auto opened = VTBrowserEncryption::aes256Decrypt(*sealed, key);
    ASSERT_TRUE(opened);  // an empty plaintext opens to empty bytes, not to nothing
    EXPECT_EQ(orv::Bytes(opened->begin(), opened->end()), plain);
  }
}

TEST(BrowserEncryptionTest, FailuresGiveNothing) {
  const auto key = randomKey();
  const std::string plain = R"({"type":"hello","password":"hunter2"})";
  auto sealed = VTBrowserEncryption::aes256Encrypt(plain, key);
  ASSERT_TRUE(sealed);

  // Another key: no result, or bytes that are not the plaintext; never the plaintext.
  for (int i = 0; i < 32; ++i) {
    auto other = VTBrowserEncryption::aes256Decrypt(*sealed, randomKey());
    if (other) {
      EXPECT_NE(std::string(orv::secretView(*other)), plain);
    }
  }
  // Lengths that are not a positive multiple of the block.
  for (std::size_t size : {0, 15, 17, 33}) {
    orv::Bytes data = securityRandomDataWithLength(size);
    EXPECT_FALSE(VTBrowserEncryption::aes256Decrypt(data, key)) << size;
  }
  // Keys of another length are refused both ways.
  for (std::size_t size : {0, 16, 31, 33}) {
    orv::SecretBytes shortKey(size, 7);
    EXPECT_FALSE(VTBrowserEncryption::aes256Encrypt(plain, shortKey)) << size;
    EXPECT_FALSE(VTBrowserEncryption::aes256Decrypt(*sealed, shortKey)) << size;
  }
}

TEST(BrowserEncryptionTest, MaskingWithTheCode) {
  orv::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto masked = VTBridgeXorKey(key, "120599");
  ASSERT_EQ(masked.size(), key.size());
  const std::uint8_t groups[3] = {12, 5, 99};
  for (std::size_t i = 0; i < key.size(); ++i) EXPECT_EQ(masked[i], key[i] ^ groups[i % 3]) << i;
  EXPECT_EQ(VTBridgeXorKey(masked, "120599"), key);  // masking twice gives the key back
  EXPECT_EQ(VTBridgeXorKey(key, "000000"), key);
  // A code of another length is reported and used as far as it goes; nothing is read past its end.
  EXPECT_EQ(VTBridgeXorKey(key, "12").size(), key.size());
}
