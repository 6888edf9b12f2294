// Bad key input: each refusal carries the code the user sees, and nothing crashes on cut or altered keys.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "SSHKeyTestSupport.h"
#include "ssh/VTSSHBuffer.h"
#include "ssh/VTSSHKey.h"

namespace {

using orv::Bytes;
using orv::test::shellQuote;
using namespace orv::sshtest;

// Decoded OpenSSH key data put together from its parts.
struct OpenSSHParts {
  std::string cipher = "none";
  Bytes keyCount = {0, 0, 0, 1};
  Bytes publicBlob;
  std::uint32_t check1 = 0x5eed5eed;
  std::uint32_t check2 = 0x5eed5eed;
  Bytes body;  // key-type name, key fields and comment

  Bytes build() const {
    Bytes section;
    appendSSHUInt32(section, check1);
    appendSSHUInt32(section, check2);
    section.insert(section.end(), body.begin(), body.end());
    for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
    Bytes data = orv::bytesFromString(std::string("openssh-key-v1") + '\0');
    appendSSHString(data, cipher);
    appendSSHString(data, cipher == "none" ? "none" : "bcrypt");
    appendSSHString(data, "");
    data.insert(data.end(), keyCount.begin(), keyCount.end());
    appendSSHData(data, publicBlob);
    appendSSHData(data, section);
    return data;
  }
};

OpenSSHParts ed25519Parts() {
  Bytes pk(32), sk(64);
  crypto_sign_ed25519_keypair(pk.data(), sk.data());
  OpenSSHParts parts;
  appendSSHString(parts.publicBlob, "ssh-ed25519");
  appendSSHData(parts.publicBlob, pk);
  appendSSHString(parts.body, "ssh-ed25519");
  appendSSHData(parts.body, pk);
  appendSSHData(parts.body, sk);
  appendSSHString(parts.body, "comment");
  return parts;
}

// A P-256 key's wire fields: the uncompressed public point and the private scalar.
struct ECFields {
  Bytes point;
  Bytes scalarMpint;
};

ECFields p256Fields() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ECFields f;
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  f.point.resize(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, f.point.data(), n, &n);
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  appendSSHBIGNUM(f.scalarMpint, priv);
  BN_clear_free(priv);
  EVP_PKEY_free(key);
  return f;
}

OpenSSHParts ecdsaParts(const ECFields& f, const std::string& typeName, const std::string& curve, const Bytes& point) {
  OpenSSHParts parts;
  appendSSHString(parts.publicBlob, "ecdsa-sha2-nistp256");
  appendSSHString(parts.publicBlob, "nistp256");
  appendSSHData(parts.publicBlob, f.point);
  appendSSHString(parts.body, typeName);
  appendSSHString(parts.body, curve);
  appendSSHData(parts.body, point);
  parts.body.insert(parts.body.end(), f.scalarMpint.begin(), f.scalarMpint.end());
  appendSSHString(parts.body, "");
  return parts;
}

Bytes mpint(unsigned long value) {
  BIGNUM* bn = BN_new();
  BN_set_word(bn, value);
  Bytes out;
  appendSSHBIGNUM(out, bn);
  BN_free(bn);
  return out;
}

TEST(VTSSHKeyErrors, OpenSSHDataCases) {
  const ECFields ec = p256Fields();
  Bytes compressed = ec.point;
  compressed[0] = 0x02;
  compressed.resize(33);

  struct Case {
    const char* name;
    OpenSSHParts parts;
    long code;  // 0: a key
    const char* description = nullptr;
  };
  std::vector<Case> cases;
  cases.push_back({"valid Ed25519", ed25519Parts(), 0});
  cases.push_back({"valid ECDSA", ecdsaParts(ec, "ecdsa-sha2-nistp256", "nistp256", ec.point), 0});
  {
    auto p = ed25519Parts();
    p.cipher = "aes256-ctr";
    cases.push_back({"encrypted", p, -7, "The key file is protected by passphrase. Please remove it first."});
  }
  {
    auto p = ed25519Parts();
    p.keyCount = {0, 0, 0, 2};
    cases.push_back({"two keys", p, -11, "Code: -11"});
  }
  {
    auto p = ed25519Parts();
    p.keyCount = {0, 0, 0, 0};
    cases.push_back({"no key", p, -11, "Code: -11"});
  }
  {
    auto p = ed25519Parts();
    p.check2 ^= 1;
    cases.push_back({"check integers differ", p, -7});
  }
  {
    auto p = ed25519Parts();
    p.publicBlob.back() ^= 0x40;
    cases.push_back({"altered public blob", p, -10, "PUBLIC_PRIVATE_KEYS_MISMATCH"});
  }
  {
    auto p = ed25519Parts();
    p.body.clear();
    appendSSHString(p.body, "ssh-foo");
    cases.push_back({"unknown key type", p, -9, "Unsupported key type."});
  }
  {
    auto p = ed25519Parts();
    p.body.clear();
    appendSSHData(p.body, Bytes{'s', 's', 'h', 0xFF});
    cases.push_back({"key type not UTF-8", p, -6, "Invalid SSH private key file."});
  }
  {
    auto p = ed25519Parts();
    p.body.clear();
    appendSSHData(p.body, Bytes(31, 1));
    p.body.insert(p.body.begin(), {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'});
    appendSSHData(p.body, Bytes(64, 2));
    cases.push_back({"short Ed25519 public key", p, -6});
  }
  cases.push_back({"short name ecdsa", ecdsaParts(ec, "ecdsa", "nistp256", ec.point), -3, "INVALID_ARGUMENT"});
  cases.push_back({"unsupported curve", ecdsaParts(ec, "ecdsa-sha2-nistp192", "nistp192", ec.point), -9});
  cases.push_back({"curve mismatch", ecdsaParts(ec, "ecdsa-sha2-nistp256", "nistp384", ec.point), -4,
                   "EC_CURVE_MISMATCH"});
  cases.push_back({"compressed point", ecdsaParts(ec, "ecdsa-sha2-nistp256", "nistp256", compressed), -10});
  cases.push_back({"empty point", ecdsaParts(ec, "ecdsa-sha2-nistp256", "nistp256", Bytes{}), -10});
  {
    // RSA factors the crypto library cannot work with (p = 1 leaves no CRT exponent).
    OpenSSHParts p;
    appendSSHString(p.publicBlob, "ssh-rsa");
    appendSSHString(p.body, "ssh-rsa");
    for (unsigned long v : {3233ul, 17ul, 2753ul, 1ul, 1ul, 3233ul}) {
      Bytes m = mpint(v);
      p.body.insert(p.body.end(), m.begin(), m.end());
    }
    cases.push_back({"unusable RSA numbers", p, -2, "LIBCRYPTO_ERROR"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = VTSSHKey::initWithData(c.parts.build());
    auto fromText = VTSSHKey::initWithKeyText(openSSHText(c.parts.build()));
    if (c.code == 0) {
      ASSERT_TRUE(key) << key.error().localizedDescription;
      ASSERT_TRUE(fromText);
      EXPECT_EQ((*fromText)->publicKey(), (*key)->publicKey());
      continue;
    }
    ASSERT_FALSE(key);
    ASSERT_FALSE(fromText);
    EXPECT_EQ(key.error().domain, "VTSSHKeyError");
    EXPECT_EQ(key.error().code, c.code);
    if (c.description) {
      EXPECT_EQ(key.error().localizedDescription, c.description);
    }
    // The armoured text of the same bytes fails the same way.
    EXPECT_EQ(fromText.error(), key.error());
  }
}

TEST(VTSSHKeyErrors, NotOpenSSHDataIsAnInvalidKeyFile) {
  Bytes valid = ed25519Parts().build();
  Bytes wrongMagic = valid;
  wrongMagic[13] = '2';  // "openssh-key-v2"
  Bytes noZero = valid;
  noZero[14] = ' ';
  for (const Bytes& data : {wrongMagic, noZero, Bytes(valid.begin(), valid.begin() + 14), Bytes{}}) {
    auto key = VTSSHKey::initWithData(data);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), VTSSHKeyErrorWithCode(kVTSSHKeyErrorInvalidKeyFile));
  }
}

TEST(VTSSHKeyErrors, TextsInNeitherFormat) {
  for (const char* text : {"", "hello", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEpk5OQ user@host",
                           "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
                           "-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all\n-----END RSA PRIVATE KEY-----\n"}) {
    SCOPED_TRACE(text);
    auto key = VTSSHKey::initWithKeyText(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().domain, "VTSSHKeyError");
    EXPECT_EQ(key.error().code, -6);
    EXPECT_EQ(key.error().localizedDescription, "Invalid SSH private key file.");
  }
}

TEST(VTSSHKeyErrors, KeysTheToolsMakeButWeRefuse) {
  orv::test::TempDir dir;
  auto path = [&](const char* name) { return shellQuote((dir / name).string()); };
  struct Case {
    const char* name;
    std::string command;  // writes the file "key"
    long code;
  };
  const Case cases[] = {
      {"OpenSSH key with a passphrase", "ssh-keygen -q -t ed25519 -N 'secret phrase' -f " + path("key"), -7},
      {"OpenSSH RSA key with a passphrase", "ssh-keygen -q -t rsa -b 1024 -N 'secret phrase' -f " + path("key"), -7},
      // Encrypted PEM keys of every kind read here, as openssl and ssh-keygen write them, ask for the
      // passphrase to be removed, like encrypted OpenSSH keys.
      {"PEM RSA key with a passphrase",
       "openssl genrsa -traditional -aes128 -passout pass:secret -out " + path("key") + " 1024", -7},
      {"PEM RSA key with a passphrase, triple DES",
       "openssl genrsa -traditional -des3 -passout pass:secret -out " + path("key") + " 1024", -7},
      {"PEM EC key with a passphrase",
       "openssl ecparam -genkey -noout -name prime256v1 | openssl ec -aes128 -passout pass:secret -out " +
           path("key"),
       -7},
      {"PEM DSA key with a passphrase",
       "openssl dsaparam -genkey -noout 1024 | openssl dsa -aes256 -passout pass:secret -out " + path("key"), -7},
      {"ssh-keygen PEM RSA key with a passphrase",
       "ssh-keygen -q -m PEM -t rsa -b 1024 -N 'secret phrase' -f " + path("key"), -7},
      {"ssh-keygen PEM ECDSA key with a passphrase",
       "ssh-keygen -q -m PEM -t ecdsa -b 384 -N 'secret phrase' -f " + path("key"), -7},
      // A PEM key with a broken body is not taken for an encrypted one.
      {"PEM RSA key with a broken body",
       "openssl genrsa -traditional -out " + path("key") + " 1024 && sed -i '2s/^..../AAAA/' " + path("key"), -6},
      // PKCS #8 keys are not read, encrypted or not.
      {"PKCS #8 key", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + path("key"), -6},
      {"encrypted PKCS #8 key",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes128 -pass pass:secret -out " +
           path("key"),
       -6},
      {"EC key on a curve SSH does not name", "openssl ecparam -genkey -noout -name secp256k1 -out " + path("key"),
       -9},
      // The first PEM key behind an RSA label is an Ed25519 key: not a kind read here, an unsupported type.
      {"other key kind first",
       "openssl genpkey -algorithm ED25519 -out " + path("key") + " && openssl genrsa -traditional 1024 >> " +
           path("key"),
       -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "key");
    mustRun(c.command);
    std::string text = readFile(dir / "key");
    auto key = VTSSHKey::initWithKeyText(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().domain, "VTSSHKeyError");
    EXPECT_EQ(key.error().code, c.code);
    EXPECT_EQ(key.error().localizedDescription, VTSSHKeyErrorWithCode(c.code).localizedDescription);
  }
}

// Every cut of a real key's decoded data and of its text is refused with "Invalid SSH private key file."
// (also data shorter than the magic); a cut that keeps all of the key's
// bytes (inside the end marker) still loads the same key.
TEST(VTSSHKeyErrors, TruncationSweep) {
  orv::test::TempDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa -b 1024"}) {
    SCOPED_TRACE(type);
    auto file = dir / (std::string("key-") + std::string(type).substr(0, 3));
    mustRun(std::string("ssh-keygen -q -N '' -C 'sweep' -t ") + type + " -f " + shellQuote(file.string()));
    const std::string text = readFile(file);
    const Bytes data = openSSHData(text);
    auto whole = VTSSHKey::initWithData(data);
    ASSERT_TRUE(whole);

    for (std::size_t n = 0; n < data.size(); ++n) {
      auto key = VTSSHKey::initWithData(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
      ASSERT_FALSE(key) << n;
      ASSERT_EQ(key.error().code, -6) << n;
    }

    const std::size_t bodyStart = text.find('\n') + 1;
    const std::size_t bodyEnd = text.rfind("-----END");
    auto base64Characters = [&](std::size_t end) {
      std::size_t count = 0;
      for (std::size_t i = bodyStart; i < std::min(end, bodyEnd); ++i)
        count += (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '/') ? 1 : 0;
      return count;
    };
    for (std::size_t n = 0; n < text.size(); ++n) {
      auto key = VTSSHKey::initWithKeyText(std::string_view(text).substr(0, n));
      if (key) {
        ASSERT_EQ((*key)->publicKey(), (*whole)->publicKey()) << n;
        ASSERT_EQ(base64Characters(n), base64Characters(bodyEnd)) << n;  // nothing of the key was cut
        continue;
      }
      ASSERT_EQ(key.error().code, -6) << n;
    }
  }

  // A traditional PEM key cut anywhere.
  auto pem = dir / "pem";
  mustRun("openssl genrsa -traditional -out " + shellQuote(pem.string()) + " 1024");
  const std::string text = readFile(pem);
  ASSERT_TRUE(VTSSHKey::initWithKeyText(text));
  for (std::size_t n = 0; n + 1 < text.size(); ++n) {
    auto key = VTSSHKey::initWithKeyText(std::string_view(text).substr(0, n));
    ASSERT_FALSE(key) << n;
    ASSERT_EQ(key.error().code, -6) << n;
  }
}

}  // namespace
