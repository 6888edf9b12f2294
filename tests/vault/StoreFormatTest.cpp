// The vault's key hierarchy and file forms, checked against independent implementations: Debian's argon2
// command-line tool for the password key and python's keyed BLAKE2b for the subkeys.
#include <gtest/gtest.h>

#include <string>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "kit/QNMessagePack.h"
#include "vault/VTVaultFormat.h"

namespace {

using orv::test::runCommand;
using orv::test::shellQuote;

// The hex text of the argon2 tool's raw output for these password bytes (printf escapes allowed).
std::string argon2Hex(const std::string& printfBytes, const std::string& salt) {
  int status = 0;
  std::string out = runCommand("printf " + shellQuote(printfBytes) + " | argon2 " + shellQuote(salt) +
                                   " -id -t 4 -m 18 -p 1 -l 32 -r",
                               &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(StoreFormatTest, PasswordBytesAreUTF8CutToUTF16Length) {
  struct Case {
    std::string password;
    std::string expected;
  } cases[] = {
      {"pass", "pass"},
      {"p\xC3\xA4ssword", "p\xC3\xA4sswor"},              // "pässword": 8 UTF-16 units, 9 UTF-8 bytes
      {"\xE2\x82\xAC", "\xE2"},                           // "€": 1 unit, 3 bytes
      {"a\xF0\x9F\x94\x91", "a\xF0\x9F"},                 // "a🔑": 3 units, 5 bytes
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv::secretView(VTVaultFormat::passwordBytes(c.password)), c.expected) << c.password;
  }
}

// One derivation per password checked against the argon2 tool (Argon2id 1.3, t=4, 2^18 KiB, p=1, 32 bytes).
TEST(StoreFormatTest, PasswordKeyMatchesTheArgon2Tool) {
  const std::string salt = "OrvaloSalt16Byte";
  ASSERT_EQ(salt.size(), 16u);
  const orv::Bytes saltBytes = orv::bytesFromString(salt);

  auto ascii = VTVaultFormat::derivePasswordKey("pass", saltBytes);
  ASSERT_TRUE(ascii);
  EXPECT_EQ(hexadecimalString(orv::Bytes(ascii->begin(), ascii->end())), argon2Hex("pass", salt));

  // "pässword" hashes its UTF-8 bytes without the last one.
  auto umlaut = VTVaultFormat::derivePasswordKey("p\xC3\xA4ssword", saltBytes);
  ASSERT_TRUE(umlaut);
  EXPECT_EQ(hexadecimalString(orv::Bytes(umlaut->begin(), umlaut->end())), argon2Hex("p\\303\\244sswor", salt));
  EXPECT_NE(hexadecimalString(orv::Bytes(umlaut->begin(), umlaut->end())), argon2Hex("p\\303\\244ssword", salt));

  // The empty password has no bytes at all (and used to reach the library without a buffer, which the
  // sanitizers stop on); the argon2 tool refuses it, so it is compared with itself and another password.
  auto empty = VTVaultFormat::derivePasswordKey("", saltBytes);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, *VTVaultFormat::derivePasswordKey("", saltBytes));
  EXPECT_NE(*empty, *ascii);

  // A salt of another size gives no key.
  EXPECT_FALSE(VTVaultFormat::derivePasswordKey("pass", orv::Bytes(15, 1)));
}

TEST(StoreFormatTest, SubkeysAreKeyedBlake2bOfTheMasterKey) {
  orv::Bytes masterKey(32);
  for (int i = 0; i < 32; ++i) masterKey[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string script =
      "import hashlib,sys\n"
      "mk=bytes.fromhex(sys.argv[1])\n"
      "for i in (100, 10000, 10063, 20000):\n"
      "  print(hashlib.blake2b(b'', digest_size=32, key=mk, salt=i.to_bytes(8,'little')+bytes(8),"
      " person=b'OrvaloDB'+bytes(8)).hexdigest())\n";
  int status = 0;
  std::string out = runCommand("python3 -c " + shellQuote(script) + " " + hexadecimalString(masterKey), &status);
  ASSERT_EQ(status, 0) << out;
  std::string expected;
  for (std::uint32_t id : {100u, 10000u, 10063u, 20000u})
    {
    const auto subkey = VTVaultFormat::deriveSubkey(masterKey, id);
    expected += hexadecimalString(orv::Bytes(subkey.begin(), subkey.end())) + "\n";
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(VTVaultFormat::metadataSubkeyID(63), 10063u);

  // A master key of another size derives nothing.
  EXPECT_TRUE(VTVaultFormat::deriveSubkey(orv::Bytes(31, 0), 100).empty());
}

TEST(StoreFormatTest, VaultFilesUseTheAllZeroNonce) {
  orv::Bytes key(32, 0x42);
  EXPECT_EQ(VTVaultFormat::vaultFileNonce(), orv::Bytes(24, 0));

  // The empty block: the one byte 0x90, sealed into 17 bytes.
  auto packed = QNMessagePackEncode(orv::Value(orv::Array{}));
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, orv::Bytes{0x90});
  auto sealed = VTVaultFormat::sealFile(*packed, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 17u);
  EXPECT_EQ(sealed, secretboxWithKey(*packed, key, std::nullopt));
  EXPECT_EQ(VTVaultFormat::openFile(*sealed, key), *packed);
  EXPECT_FALSE(VTVaultFormat::openFile(*sealed, orv::Bytes(32, 0x43)));
}

TEST(StoreFormatTest, BlockFileNames) {
  EXPECT_EQ(VTVaultFormat::metadataBlockFileName(0), "0");
  EXPECT_EQ(VTVaultFormat::metadataBlockFileName(63), "63");
  struct Case {
    const char* name;
    std::optional<int> block;
  } cases[] = {{"0", 0}, {"7", 7}, {"63", 63}, {"07", std::nullopt}, {"64", std::nullopt},
               {"-1", std::nullopt}, {"5a", std::nullopt}, {".5.tmp-abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(VTVaultFormat::metadataBlockNumberForFileName(c.name), c.block) << c.name;
}

TEST(StoreFormatTest, IndexParsing) {
  orv::Bytes d(40, 1), dn(24, 2), s(16, 3);
  orv::Map map = VTVaultFormat::makeIndexMap(d, dn, s);
  auto packed = QNMessagePackEncode(orv::Value(map));
  ASSERT_TRUE(packed);
  auto index = VTVaultFormat::parseIndex(*packed);
  EXPECT_EQ(index.version, 1);
  EXPECT_EQ(index.salt, s);
  EXPECT_EQ(index.descriptor, d);
  EXPECT_EQ(index.descriptorNonce, dn);
  EXPECT_TRUE(index.allMetadata);
  EXPECT_EQ(map.get("amd"), orv::Value(true));

  // "amd" = 1 counts as well; no "amd" does not.
  map.set("amd", orv::Value(1));
  EXPECT_TRUE(VTVaultFormat::parseIndex(*QNMessagePackEncode(orv::Value(map))).allMetadata);
  map.erase("amd");
  EXPECT_FALSE(VTVaultFormat::parseIndex(*QNMessagePackEncode(orv::Value(map))).allMetadata);

  // Bytes that are not MessagePack read as a map without entries.
  auto garbage = VTVaultFormat::parseIndex(orv::Bytes{0xC1, 0x00, 0xFF});
  EXPECT_TRUE(garbage.map.empty());
  EXPECT_FALSE(garbage.salt);
}

}  // namespace
