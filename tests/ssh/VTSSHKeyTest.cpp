// New Ed25519 keys, the one-line public key and description, RSA signature lengths and the tables.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "SSHKeyTestSupport.h"
#include "ssh/VTSSHKey.h"
#include "ssh/ZNBuffer.h"

namespace {

using orv::Bytes;
using orv::test::shellQuote;
using namespace orv::sshtest;

std::string hex(const std::uint8_t* b, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

TEST(VTSSHKeyNewEd25519, ToolsAcceptTheWrittenKey) {
  orv::test::TempDir dir;
  auto key = VTSSHKey::initWithNewEd25519();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), kVTSSHKeyTypeEd25519);
  EXPECT_EQ(key->keyTypeString(), "ssh-ed25519");
  EXPECT_EQ(key->keyBit(), 256);
  ASSERT_TRUE(key->publicKey());
  ASSERT_TRUE(key->comment());

  // The comment: the public key's first eight bytes as colon-separated lower-case hexadecimal.
  const Bytes& blob = *key->publicKey();
  ASSERT_EQ(blob.size(), 4u + 11 + 4 + 32);
  const std::uint8_t* pk = blob.data() + 19;
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += (i ? ":" : "") + hex(pk + i, 1);
  EXPECT_EQ(*key->comment(), expected);
  EXPECT_EQ(key->comment()->size(), 23u);
  EXPECT_EQ(key->description(), expected + " (ssh-ed25519 256-Bit)");

  // The armour and its lines.
  const std::string text(key->originalText());
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "-----BEGIN OPENSSH PRIVATE KEY-----");
  std::string last;
  while (std::getline(lines, line)) {
    if (line.rfind("-----END", 0) == 0) {
      last = line;
      break;
    }
    EXPECT_LE(line.size(), 76u);
  }
  EXPECT_EQ(last, "-----END OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(text.back(), '\n');

  // ssh-keygen reads the text and finds the same public key and comment.
  auto file = dir / "id_ed25519";
  writeSecretFile(file, text);
  PublicLine pub = sshKeygenPublic(file);
  EXPECT_EQ(pub.blob, blob);
  EXPECT_EQ(pub.line, key->genericPublicKeyString());
  EXPECT_EQ(pub.line, "ssh-ed25519 " + base64(blob) + " " + expected);
  EXPECT_EQ(sshKeygenFingerprint(file).fingerprint, fingerprintSHA256(blob));

  // ssh-keygen signs with it, and our signatures pass its check.
  EXPECT_EQ(sshsigCheck(*key, 0, dir), 0);
  writeSecretFile(dir / "message", "signed by ssh-keygen\n");
  mustRun("ssh-keygen -Y sign -q -n file -f " + shellQuote(file.string()) + " " + shellQuote((dir / "message").string()));
}

TEST(VTSSHKeyNewEd25519, TextParsesBackToAnEqualKey) {
  auto key = VTSSHKey::initWithNewEd25519();
  ASSERT_TRUE(key);
  auto parsed = VTSSHKey::initWithKeyText(key->originalText());
  ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
  const auto& back = *parsed;
  EXPECT_EQ(back->publicKey(), key->publicKey());
  EXPECT_EQ(back->comment(), key->comment());
  EXPECT_EQ(back->originalText(), key->originalText());
  const Bytes message = orv::bytesFromString("data");
  EXPECT_EQ(back->signMessage(message, 0), key->signMessage(message, 0));  // Ed25519 signing is deterministic
  EXPECT_TRUE(sodiumVerify(*key->publicKey(), *key->signMessage(message, 0), message));

  // The private section: equal check integers, the fields, then padding 1, 2, 3 ... to a multiple of 8.
  Bytes data = openSSHData(key->originalText());
  OpenSSHLayout layout = openSSHLayout(data);
  EXPECT_EQ(layout.sectionOffset + layout.sectionLength, data.size());
  EXPECT_EQ(layout.sectionLength % 8, 0u);
  ZNBuffer section;
  section.appendDataByCopy(Bytes(data.begin() + static_cast<std::ptrdiff_t>(layout.sectionOffset), data.end()));
  EXPECT_EQ(section.consumeUInt32(), section.consumeUInt32());
  EXPECT_EQ(section.consumeSSHString(), std::optional<std::string>("ssh-ed25519"));
  EXPECT_EQ(section.consumeSSHData().value_or(orv::SecretBytes()).size(), 32u);
  EXPECT_EQ(section.consumeSSHData().value_or(orv::SecretBytes()).size(), 64u);
  EXPECT_EQ(section.consumeSSHString(), key->comment());
  std::uint8_t expectedPad = 1;
  while (section.length() > 0) EXPECT_EQ(section.consumeUInt8(), expectedPad++);
  EXPECT_LT(expectedPad, 9);
}

TEST(VTSSHKeyNewEd25519, KeysDiffer) {
  std::set<Bytes> blobs;
  for (int i = 0; i < 4; ++i) blobs.insert(*VTSSHKey::initWithNewEd25519()->publicKey());
  EXPECT_EQ(blobs.size(), 4u);
}

TEST(VTSSHKeyRSA, SignatureAlwaysFillsTheModulus) {
  orv::test::TempDir dir;
  auto file = dir / "rsa";
  mustRun("openssl genrsa -traditional -out " + shellQuote(file.string()) + " 1024");
  auto parsed = VTSSHKey::initWithKeyText(readFile(file));
  ASSERT_TRUE(parsed);
  const auto& key = *parsed;
  EXPECT_EQ(key->description(), "ssh-rsa 1024-Bit");
  EXPECT_EQ(key->genericPublicKeyString(), "ssh-rsa " + base64(*key->publicKey()));
  for (std::uint32_t i = 0; i < 300; ++i) {
    Bytes message(4);
    std::memcpy(message.data(), &i, 4);
    auto parts = parseSignatureBlob(*key->signMessage(message, i % 2 ? 6 : 0));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->signature.size(), 128u) << i;
    ASSERT_EQ(parts->algorithm, i % 2 ? "rsa-sha2-256" : "ssh-rsa");
  }
}

TEST(VTSSHKeyTables, KeyTypeNames) {
  struct Case {
    const char* name;
    int type;
    int nid;
  };
  const Case cases[] = {
      {"ssh-ed25519", 3, -1},          {"ED25519", 3, -1},  {"ed25519", 3, -1},
      {"ssh-rsa", 0, -1},              {"rsa-sha2-256", 0, -1}, {"rsa-sha2-512", 0, -1},
      {"RSA", 0, -1},                  {"rsa", 0, -1},      {"ssh-dss", 1, -1},
      {"dsa", 1, -1},                  {"ecdsa", 2, -1},    {"ECDSA", 2, -1},
      {"ecdsa-sha2-nistp256", 2, 415}, {"ecdsa-sha2-nistp384", 2, 715}, {"ecdsa-sha2-nistp521", 2, 716},
      {"ecdsa-sha2-nistp192", 4, -1},  {"SSH-RSA", 4, -1},  {"", 4, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VTSSHKeyTypeFromName(c.name), c.type) << c.name;
    EXPECT_EQ(VTSSHKeyECDSANidFromName(c.name), c.nid) << c.name;
  }
  EXPECT_EQ(VTSSHKeyCurveNameToNid("nistp256"), 415);
  EXPECT_EQ(VTSSHKeyCurveNameToNid("nistp384"), 715);
  EXPECT_EQ(VTSSHKeyCurveNameToNid("nistp521"), 716);
  EXPECT_EQ(VTSSHKeyCurveNameToNid("NISTP256"), -1);
  EXPECT_EQ(VTSSHKeyNidToDigestAlg(415), 2);
  EXPECT_EQ(VTSSHKeyNidToDigestAlg(715), 3);
  EXPECT_EQ(VTSSHKeyNidToDigestAlg(716), 4);
  EXPECT_EQ(VTSSHKeyNidToDigestAlg(714), -1);
}

TEST(VTSSHKeyTables, Digests) {
  const std::string abc = "abc";
  struct Case {
    int alg;
    const char* name;
    std::size_t length;
    const char* hexOfAbc;
  };
  const Case cases[] = {
      {0, "MD5", 16, "900150983cd24fb0d6963f7d28e17f72"},
      {1, "SHA1", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, "SHA256", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {3, "SHA384", 48,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {4, "SHA512", 64,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    const VTSSHKeyDigestInfo* info = VTSSHKeyDigestByAlg(c.alg);
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->name, c.name);
    EXPECT_EQ(info->length, c.length);
    std::uint8_t out[64];
    EXPECT_EQ(VTSSHKeyDigestMemory(c.alg, abc.data(), abc.size(), out, c.length), 0);
    EXPECT_EQ(hex(out, c.length), c.hexOfAbc);
    EXPECT_EQ(VTSSHKeyDigestMemory(c.alg, abc.data(), abc.size(), out, c.length - 1), -3);
  }
  std::uint8_t out[64];
  EXPECT_EQ(VTSSHKeyDigestByAlg(5), nullptr);
  EXPECT_EQ(VTSSHKeyDigestByAlg(-1), nullptr);
  EXPECT_EQ(VTSSHKeyDigestMemory(5, abc.data(), abc.size(), out, sizeof out), -3);
}

TEST(VTSSHKeyTables, ErrorDescriptions) {
  const std::pair<long, const char*> cases[] = {
      {-2, "LIBCRYPTO_ERROR"},
      {-3, "INVALID_ARGUMENT"},
      {-4, "EC_CURVE_MISMATCH"},
      {-5, "Unsupported key type."},
      {-6, "Invalid SSH private key file."},
      {-7, "The key file is protected by passphrase. Please remove it first."},
      {-8, "DATA_CORRUPTED"},
      {-9, "Unsupported key type."},
      {-10, "PUBLIC_PRIVATE_KEYS_MISMATCH"},
      {-11, "Code: -11"},
      {-1, "Code: -1"},
  };
  for (const auto& [code, text] : cases) {
    orv::Error e = VTSSHKeyErrorWithCode(code);
    EXPECT_EQ(e.domain, "VTSSHKeyError");
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.localizedDescription, text);
  }
}

}  // namespace
