// Keys made by ssh-keygen and openssl while the test runs: each parses, its public key and fingerprint equal
// what ssh-keygen derives from the same file, and its signatures verify under independent code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSHKeyTestSupport.h"
#include "ssh/VTSSHKey.h"

namespace {

using orv::Bytes;
using orv::test::shellQuote;
using namespace orv::sshtest;

struct ToolKey {
  const char* name;
  // Shell command that writes the private key to $KEY.
  const char* command;
  int type;
  const char* keyTypeString;
  int bits;
  const char* comment;  // nullptr for PEM keys, which carry none
  bool signs = true;     // false for a DSA key whose q is wider than SSH's 160 bits
};

void PrintTo(const ToolKey& k, std::ostream* os) { *os << k.name; }

const ToolKey kToolKeys[] = {
    {"openssh_rsa1024", "ssh-keygen -q -t rsa -b 1024 -N '' -C 'rsa 1024' -f \"$KEY\"", 0, "ssh-rsa", 1024,
     "rsa 1024"},
    {"openssh_rsa2048", "ssh-keygen -q -t rsa -b 2048 -N '' -C 'me@host' -f \"$KEY\"", 0, "ssh-rsa", 2048, "me@host"},
    {"openssh_rsa3072", "ssh-keygen -q -t rsa -b 3072 -N '' -C 'three' -f \"$KEY\"", 0, "ssh-rsa", 3072, "three"},
    {"openssh_rsa4096", "ssh-keygen -q -t rsa -b 4096 -N '' -C 'four' -f \"$KEY\"", 0, "ssh-rsa", 4096, "four"},
    {"openssh_dsa", "ssh-keygen -q -t dsa -N '' -C 'old dsa' -f \"$KEY\"", 1, "ssh-dss", 1024, "old dsa"},
    {"openssh_ecdsa256", "ssh-keygen -q -t ecdsa -b 256 -N '' -C 'p256' -f \"$KEY\"", 2, "ecdsa-sha2-nistp256", 256,
     "p256"},
    {"openssh_ecdsa384", "ssh-keygen -q -t ecdsa -b 384 -N '' -C 'p384' -f \"$KEY\"", 2, "ecdsa-sha2-nistp384", 384,
     "p384"},
    {"openssh_ecdsa521", "ssh-keygen -q -t ecdsa -b 521 -N '' -C 'p521' -f \"$KEY\"", 2, "ecdsa-sha2-nistp521", 521,
     "p521"},
    {"openssh_ed25519", "ssh-keygen -q -t ed25519 -N '' -C 'édouard@laptop' -f \"$KEY\"", 3, "ssh-ed25519", 256,
     "édouard@laptop"},
    {"openssh_ed25519_no_comment", "ssh-keygen -q -t ed25519 -N '' -C '' -f \"$KEY\"", 3, "ssh-ed25519", 256,
     nullptr},
    {"keygen_pem_rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f \"$KEY\"", 0, "ssh-rsa", 2048, nullptr},
    {"keygen_pem_dsa", "ssh-keygen -q -t dsa -m PEM -N '' -f \"$KEY\"", 1, "ssh-dss", 1024, nullptr},
    {"keygen_pem_ecdsa384", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -f \"$KEY\"", 2, "ecdsa-sha2-nistp384", 384,
     nullptr},
    {"openssl_rsa1024", "openssl genrsa -traditional -out \"$KEY\" 1024", 0, "ssh-rsa", 1024, nullptr},
    {"openssl_rsa2048", "openssl genrsa -traditional -out \"$KEY\" 2048", 0, "ssh-rsa", 2048, nullptr},
    {"openssl_rsa3072", "openssl genrsa -traditional -out \"$KEY\" 3072", 0, "ssh-rsa", 3072, nullptr},
    // openssl 3 writes new DSA keys as PKCS #8; openssl dsa rewrites them in the traditional form. Its
    // dsaparam makes a 224-bit q for 1024-bit keys: such a key loads, but neither OpenSSH nor we can make an
    // SSH signature with it (r and s must fit 20 bytes). gendsa on 160-bit parameters makes a usable key.
    {"openssl_dsaparam_genkey", "openssl dsaparam -genkey -noout 1024 | openssl dsa -out \"$KEY\"", 1, "ssh-dss",
     1024, nullptr, false},
    {"openssl_gendsa",
     "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 "
     "-out \"$KEY.param\" && openssl gendsa \"$KEY.param\" | openssl dsa -out \"$KEY\"",
     1, "ssh-dss", 1024, nullptr},
    {"openssl_ec256", "openssl ecparam -genkey -noout -name prime256v1 -out \"$KEY\"", 2, "ecdsa-sha2-nistp256", 256,
     nullptr},
    {"openssl_ec384", "openssl ecparam -genkey -noout -name secp384r1 -out \"$KEY\"", 2, "ecdsa-sha2-nistp384", 384,
     nullptr},
    {"openssl_ec521", "openssl ecparam -genkey -noout -name secp521r1 -out \"$KEY\"", 2, "ecdsa-sha2-nistp521", 521,
     nullptr},
    // The parameters block ahead of the key, explicit curve parameters, and a compressed public point.
    {"openssl_ec256_with_parameters", "openssl ecparam -genkey -name prime256v1 -out \"$KEY\"", 2,
     "ecdsa-sha2-nistp256", 256, nullptr},
    {"openssl_ec256_explicit", "openssl ecparam -genkey -noout -name prime256v1 -param_enc explicit -out \"$KEY\"", 2,
     "ecdsa-sha2-nistp256", 256, nullptr},
    {"openssl_ec384_compressed", "openssl ecparam -genkey -noout -name secp384r1 -conv_form compressed -out \"$KEY\"",
     2, "ecdsa-sha2-nistp384", 384, nullptr},
};

class ToolKeyTest : public ::testing::TestWithParam<ToolKey> {
 protected:
  void SetUp() override {
    keyFile_ = dir_ / "key";
    mustRun("KEY=" + shellQuote(keyFile_.string()) + "; " + GetParam().command);
    // ssh-keygen must derive everything from the private key file itself.
    std::filesystem::remove(keyFile_.string() + ".pub");
    text_ = readFile(keyFile_);
  }

  orv::test::TempDir dir_;
  std::filesystem::path keyFile_;
  std::string text_;
};

TEST_P(ToolKeyTest, ParsesLikeSSHKeygen) {
  const ToolKey& tool = GetParam();
  auto parsed = VTSSHKey::initWithKeyText(text_);
  ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
  const auto& key = *parsed;
  EXPECT_EQ(key->type(), tool.type);
  EXPECT_EQ(key->keyTypeString(), tool.keyTypeString);
  EXPECT_EQ(key->keyBit(), tool.bits);
  EXPECT_EQ(key->originalText(), text_);
  if (tool.comment) {
    EXPECT_EQ(key->comment(), std::optional<std::string>(tool.comment));
    EXPECT_EQ(key->description(),
              std::string(tool.comment) + " (" + tool.keyTypeString + " " + std::to_string(tool.bits) + "-Bit)");
  } else {
    EXPECT_FALSE(key->comment().has_value());
    EXPECT_EQ(key->description(), std::string(tool.keyTypeString) + " " + std::to_string(tool.bits) + "-Bit");
  }

  PublicLine pub = sshKeygenPublic(keyFile_);
  ASSERT_TRUE(key->publicKey());
  EXPECT_EQ(*key->publicKey(), pub.blob);
  EXPECT_EQ(pub.type, tool.keyTypeString);
  // ssh-keygen -y writes the comment of an OpenSSH key after the key, exactly as the one-line form does.
  EXPECT_EQ(key->genericPublicKeyString(), pub.line);

  // ssh-keygen -l does not read a private key behind a parameters block; it reads the public line then.
  std::filesystem::path listed = keyFile_;
  if (text_.rfind("-----BEGIN EC PARAMETERS-----", 0) == 0) {
    listed = dir_ / "key.pub";
    writeSecretFile(listed, pub.line + "\n");
  }
  KeygenFingerprint fp = sshKeygenFingerprint(listed);
  EXPECT_EQ(fingerprintSHA256(*key->publicKey()), fp.fingerprint);
  EXPECT_EQ(key->keyBit(), fp.bits);
}

TEST_P(ToolKeyTest, SignaturesVerify) {
  const ToolKey& tool = GetParam();
  auto parsed = VTSSHKey::initWithKeyText(text_);
  ASSERT_TRUE(parsed);
  const auto& key = *parsed;
  const Bytes message = orv::bytesFromString("session identifier and user-auth request");
  if (!tool.signs) {
    EXPECT_FALSE(key->signMessage(message, 0).has_value());
    return;
  }

  struct Expect {
    std::uint32_t flags;
    std::string algorithm;
  };
  std::vector<Expect> expectations;
  switch (tool.type) {
    case 0:
      expectations = {{0, "ssh-rsa"}, {2, "rsa-sha2-256"}, {4, "rsa-sha2-512"}, {6, "rsa-sha2-256"},
                      {1, "ssh-rsa"}, {8, "ssh-rsa"}};
      break;
    case 1: expectations = {{0, "ssh-dss"}, {6, "ssh-dss"}}; break;
    case 2: expectations = {{0, tool.keyTypeString}, {2, tool.keyTypeString}}; break;
    case 3: expectations = {{0, "ssh-ed25519"}, {4, "ssh-ed25519"}}; break;
  }
  for (const auto& expect : expectations) {
    SCOPED_TRACE("flags " + std::to_string(expect.flags));
    std::optional<Bytes> blob = key->signMessage(message, expect.flags);
    ASSERT_TRUE(blob);
    auto parts = parseSignatureBlob(*blob);
    ASSERT_TRUE(parts) << "not an SSH signature blob";
    EXPECT_EQ(parts->algorithm, expect.algorithm);
    switch (tool.type) {
      case 0: EXPECT_EQ(parts->signature.size(), static_cast<std::size_t>(tool.bits / 8)); break;
      case 1: EXPECT_EQ(parts->signature.size(), 40u); break;
      case 3: EXPECT_EQ(parts->signature.size(), 64u); break;
    }
    // The signature verifies over the data and not over other data.
    Bytes other = message;
    other[0] ^= 1;
    auto verify = [&](const Bytes& data) {
      return tool.type == 3 ? sodiumVerify(*key->publicKey(), *blob, data) : opensslVerify(keyFile_, *blob, data);
    };
    EXPECT_TRUE(verify(message));
    EXPECT_FALSE(verify(other));
  }

  // ssh-keygen itself checks an SSHSIG signature made by the key (it takes SHA-2 signatures from RSA keys).
  std::uint32_t flags = tool.type == 0 ? 4 : 0;
  EXPECT_EQ(sshsigCheck(*key, flags, dir_), 0);
  if (tool.type == 0) {
    EXPECT_EQ(sshsigCheck(*key, 2, dir_), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolKeyTest, ::testing::ValuesIn(kToolKeys),
                         [](const ::testing::TestParamInfo<ToolKey>& p) { return std::string(p.param.name); });

}  // namespace
