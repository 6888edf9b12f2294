#include "ssh/VTSSHKey.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/foundation/Base64.h"
#include "ssh/SSHSupport.h"
#include "ssh/VTSSHBuffer.h"
#include "ssh/ZNBuffer.h"

namespace {

using orv::Bytes;

constexpr const char* kModule = "VTSSHKey";

constexpr std::string_view kOpenSSHBeginLabel = "BEGIN OPENSSH PRIVATE KEY";
constexpr std::string_view kOpenSSHEndLabel = "END OPENSSH PRIVATE KEY";
constexpr std::string_view kOpenSSHBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kPEMBeginLabels[] = {"BEGIN RSA PRIVATE KEY", "BEGIN DSA PRIVATE KEY",
                                                "BEGIN EC PRIVATE KEY"};
constexpr char kAuthMagic[] = "openssh-key-v1";  // followed by one zero byte
constexpr std::size_t kAuthMagicLength = sizeof kAuthMagic;  // includes the zero byte: 15
constexpr std::size_t kTextLineLength = 76;
constexpr const char* kUnknownKeyTypeName = "ssh-unknown";

constexpr int kPKeyRSA = 6;    // EVP_PKEY_RSA
constexpr int kPKeyDSA = 116;  // EVP_PKEY_DSA
constexpr int kPKeyEC = 408;   // EVP_PKEY_EC
static_assert(kPKeyRSA == EVP_PKEY_RSA && kPKeyDSA == EVP_PKEY_DSA && kPKeyEC == EVP_PKEY_EC);
static_assert(kVTSSHKeyNidP256 == NID_X9_62_prime256v1 && kVTSSHKeyNidP384 == NID_secp384r1 &&
              kVTSSHKeyNidP521 == NID_secp521r1);

struct KeyTypeRow {
  const char* name;
  const char* shortName;
  int type;
  int nid;
  bool sigOnly;
};

constexpr KeyTypeRow kKeyTypes[] = {
    {"ssh-ed25519", "ED25519", kVTSSHKeyTypeEd25519, 0, false},
    {"ssh-rsa", "RSA", kVTSSHKeyTypeRSA, 0, false},
    {"rsa-sha2-256", "RSA", kVTSSHKeyTypeRSA, 0, true},
    {"rsa-sha2-512", "RSA", kVTSSHKeyTypeRSA, 0, true},
    {"ssh-dss", "DSA", kVTSSHKeyTypeDSA, 0, false},
    {"ecdsa-sha2-nistp256", "ECDSA", kVTSSHKeyTypeECDSA, kVTSSHKeyNidP256, false},
    {"ecdsa-sha2-nistp384", "ECDSA", kVTSSHKeyTypeECDSA, kVTSSHKeyNidP384, false},
    {"ecdsa-sha2-nistp521", "ECDSA", kVTSSHKeyTypeECDSA, kVTSSHKeyNidP521, false},
};

struct CurveRow {
  int nid;
  const char* sshName;
  int digestAlg;
  int bits;
};

constexpr CurveRow kCurves[] = {
    {kVTSSHKeyNidP256, "nistp256", kVTSSHKeyDigestSHA256, 256},
    {kVTSSHKeyNidP384, "nistp384", kVTSSHKeyDigestSHA384, 384},
    {kVTSSHKeyNidP521, "nistp521", kVTSSHKeyDigestSHA512, 521},
};

constexpr VTSSHKeyDigestInfo kDigests[] = {
    {kVTSSHKeyDigestMD5, "MD5", 16},       {kVTSSHKeyDigestSHA1, "SHA1", 20},
    {kVTSSHKeyDigestSHA256, "SHA256", 32}, {kVTSSHKeyDigestSHA384, "SHA384", 48},
    {kVTSSHKeyDigestSHA512, "SHA512", 64},
};

const CurveRow* curveByNid(int nid) {
  for (const auto& row : kCurves)
    if (row.nid == nid) return &row;
  return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The first key-type row for a type and curve: its name, or "ssh-unknown".
std::string keyTypeName(int type, int nid) {
  for (const auto& row : kKeyTypes)
    if (row.type == type && (row.nid == 0 || row.nid == nid)) return row.name;
  return kUnknownKeyTypeName;
}

const EVP_MD* digestMD(int alg) {
  switch (alg) {
    case kVTSSHKeyDigestMD5: return EVP_md5();
    case kVTSSHKeyDigestSHA1: return EVP_sha1();
    case kVTSSHKeyDigestSHA256: return EVP_sha256();
    case kVTSSHKeyDigestSHA384: return EVP_sha384();
    case kVTSSHKeyDigestSHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Owners of the crypto library's objects.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }  // clears the secure block of private numbers
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BNCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BNCtxPtr = std::unique_ptr<BN_CTX, BNCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using orv::BignumPtr;

// Makes a key of the named kind from the parameters a builder collected.
PKeyPtr keyFromParams(const char* kind, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKeyPtr(key);
}

BignumPtr bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BignumPtr(bn);
}

// The public point of an EC key in uncompressed form.
std::optional<Bytes> ecPublicPoint(const EVP_PKEY* key, int nid) {
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1 || length == 0)
    return std::nullopt;
  Bytes encoded(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length) != 1)
    return std::nullopt;
  encoded.resize(length);
  GroupPtr group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return std::nullopt;
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) != 1)
    return std::nullopt;
  std::size_t size = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  if (size == 0) return std::nullopt;
  Bytes out(size);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      size)
    return std::nullopt;
  return out;
}

// Signs a digest with the key; the output is the crypto library's encoding (raw for RSA, DER otherwise).
std::optional<Bytes> pkeySign(EVP_PKEY* key, const EVP_MD* md, bool rsaPadding, const std::uint8_t* digest,
                              std::size_t digestLength) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::nullopt;
  if (rsaPadding && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return std::nullopt;
  std::size_t length = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, digestLength) != 1 || length == 0) return std::nullopt;
  Bytes out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest, digestLength) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// Digests the data into a zeroed-after-use area and signs the digest.
std::optional<Bytes> digestAndSign(EVP_PKEY* key, int alg, bool rsaPadding, const Bytes& data) {
  const VTSSHKeyDigestInfo* info = VTSSHKeyDigestByAlg(alg);
  if (!info) return std::nullopt;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  std::optional<Bytes> sig;
  if (VTSSHKeyDigestMemory(alg, data.data(), data.size(), digest, sizeof digest) == 0)
    sig = pkeySign(key, digestMD(alg), rsaPadding, digest, info->length);
  sodium_memzero(digest, sizeof digest);
  ERR_clear_error();
  return sig;
}

Bytes signatureBlob(std::string_view name, const Bytes& signature) {
  Bytes blob;
  appendSSHString(blob, name);
  appendSSHData(blob, signature);
  return blob;
}

// A passphrase callback that refuses every passphrase, so that an encrypted key fails instead of prompting,
// and notes in *asked (a bool) that the library wanted one: the key is encrypted.
int refusePassphrase(char*, int, int, void* asked) {
  if (asked) *static_cast<bool*>(asked) = true;
  return -1;
}

orv::Error fail(long code) { return VTSSHKeyErrorWithCode(code); }

// An SSH string: nothing when the data is cut short; inside, nothing when the bytes are not UTF-8 (they are
// consumed all the same).
std::optional<std::optional<std::string>> readText(ZNBuffer& buffer) {
  std::optional<orv::SecretBytes> data = buffer.consumeSSHData();
  if (!data) return std::nullopt;
  return stringWithUTF8Encoding(orv::Bytes(data->begin(), data->end()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Tables

orv::Error VTSSHKeyErrorWithCode(long code) {
  std::string text;
  switch (code) {
    case kVTSSHKeyErrorLibcrypto: text = "LIBCRYPTO_ERROR"; break;
    case kVTSSHKeyErrorInvalidArgument: text = "INVALID_ARGUMENT"; break;
    case kVTSSHKeyErrorCurveMismatch: text = "EC_CURVE_MISMATCH"; break;
    case kVTSSHKeyErrorUnsupported:
    case kVTSSHKeyErrorUnsupportedKeyType: text = "Unsupported key type."; break;
    case kVTSSHKeyErrorInvalidKeyFile: text = "Invalid SSH private key file."; break;
    case kVTSSHKeyErrorPassphraseProtected:
      text = "The key file is protected by passphrase. Please remove it first.";
      break;
    case kVTSSHKeyErrorDataCorrupted: text = "DATA_CORRUPTED"; break;
    case kVTSSHKeyErrorPublicPrivateMismatch: text = "PUBLIC_PRIVATE_KEYS_MISMATCH"; break;
    default: text = "Code: " + std::to_string(code); break;
  }
  return orv::Error(kVTSSHKeyErrorDomain, code, std::move(text));
}

int VTSSHKeyTypeFromName(std::string_view name) {
  for (const auto& row : kKeyTypes)
    if (name == row.name || equalsIgnoringCase(name, row.shortName)) return row.type;
  return kVTSSHKeyTypeUnknown;
}

int VTSSHKeyECDSANidFromName(std::string_view name) {
  for (const auto& row : kKeyTypes)
    if (row.type == kVTSSHKeyTypeECDSA && name == row.name) return row.nid;
  return -1;
}

int VTSSHKeyCurveNameToNid(std::string_view curveName) {
  for (const auto& row : kCurves)
    if (curveName == row.sshName) return row.nid;
  return -1;
}

int VTSSHKeyECDSAKeyToNid(const EVP_PKEY* key) {
  // The crypto library names the group of a key also when the key file spells out the parameters of a
  // named curve, so the group name answers for both forms.
  if (!key) return -1;
  char groupName[80] = {};
  int nid = NID_undef;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, groupName, sizeof groupName, nullptr) == 1) {
    nid = OBJ_sn2nid(groupName);
    if (nid == NID_undef) nid = EC_curve_nist2nid(groupName);
    if (nid == NID_undef) nid = OBJ_txt2nid(groupName);
  }
  ERR_clear_error();
  return nid > 0 ? nid : -1;
}

int VTSSHKeyNidToDigestAlg(int nid) {
  const CurveRow* row = curveByNid(nid);
  return row ? row->digestAlg : -1;
}

const VTSSHKeyDigestInfo* VTSSHKeyDigestByAlg(int alg) {
  for (const auto& row : kDigests)
    if (row.alg == alg) return &row;
  return nullptr;
}

int VTSSHKeyDigestMemory(int alg, const void* data, std::size_t length, std::uint8_t* digest, std::size_t digestSize) {
  const VTSSHKeyDigestInfo* info = VTSSHKeyDigestByAlg(alg);
  if (!info || digestSize < info->length) return -3;
  unsigned int written = 0;
  if (EVP_Digest(data, length, digest, &written, digestMD(alg), nullptr) != 1 || written != info->length) {
    ERR_clear_error();
    return -2;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Parsing the OpenSSH format

struct VTSSHKey::Parser {
  VTSSHKey& key;
  ZNBuffer& section;  // the private section
  long code = 0;

  bool failWith(long c) {
    code = c;
    return false;
  }

  // Reads the mpints in order; false (an invalid key file) when the section is cut short. A number the
  // library could not hold is left null.
  bool readBignums(std::initializer_list<BignumPtr*> fields) {
    for (BignumPtr* field : fields) {
      std::optional<BignumPtr> value = section.consumeBIGNUM();
      if (!value) return failWith(kVTSSHKeyErrorInvalidKeyFile);
      *field = std::move(*value);
    }
    return true;
  }

  bool readRSA() {
    BignumPtr n, e, d, iqmp, p, q;
    if (!readBignums({&n, &e, &d, &iqmp, &p, &q})) return false;
    if (!n || !e || !d || !iqmp || !p || !q) return failWith(kVTSSHKeyErrorLibcrypto);
    // The CRT exponents d mod (p - 1) and d mod (q - 1), computed in constant time.
    BNCtxPtr ctx(BN_CTX_secure_new());
    BignumPtr dmp1(BN_secure_new()), dmq1(BN_secure_new()), aux(BN_secure_new());
    if (!ctx || !dmp1 || !dmq1 || !aux) return failWith(kVTSSHKeyErrorLibcrypto);
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_set_flags(aux.get(), BN_FLG_CONSTTIME);
    if (!BN_sub(aux.get(), q.get(), BN_value_one()) || !BN_mod(dmq1.get(), d.get(), aux.get(), ctx.get()) ||
        !BN_sub(aux.get(), p.get(), BN_value_one()) || !BN_mod(dmp1.get(), d.get(), aux.get(), ctx.get())) {
      ERR_clear_error();
      return failWith(kVTSSHKeyErrorLibcrypto);
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
      return failWith(kVTSSHKeyErrorLibcrypto);
    PKeyPtr pkey = keyFromParams("RSA", bld.get());
    if (!pkey) {
      ERR_clear_error();
      return failWith(kVTSSHKeyErrorLibcrypto);
    }
    key.pkey_ = pkey.release();
    return true;
  }

  bool readDSA() {
    BignumPtr p, q, g, y, x;
    if (!readBignums({&p, &q, &g, &y, &x})) return false;
    if (!p || !q || !g || !y || !x) return failWith(kVTSSHKeyErrorLibcrypto);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
      return failWith(kVTSSHKeyErrorLibcrypto);
    PKeyPtr pkey = keyFromParams("DSA", bld.get());
    if (!pkey) {
      ERR_clear_error();
      return failWith(kVTSSHKeyErrorLibcrypto);
    }
    key.pkey_ = pkey.release();
    return true;
  }

  bool readECDSA() {
    int nid = VTSSHKeyECDSANidFromName(key.keyTypeString_);
    if (nid == -1) return failWith(kVTSSHKeyErrorInvalidArgument);
    key.ecdsa_nid_ = nid;
    std::optional<std::optional<std::string>> curveName = readText(section);
    if (!curveName) return failWith(kVTSSHKeyErrorInvalidKeyFile);
    if (!*curveName || VTSSHKeyCurveNameToNid(**curveName) != nid) return failWith(kVTSSHKeyErrorCurveMismatch);
    GroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return failWith(kVTSSHKeyErrorLibcrypto);
    Bytes point;
    BignumPtr priv;
    if (!section.consumeECKey(group.get(), point)) return failWith(kVTSSHKeyErrorInvalidKeyFile);
    if (!readBignums({&priv})) return false;
    if (!priv) return failWith(kVTSSHKeyErrorLibcrypto);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) ||
        (!point.empty() &&
         !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()))
      return failWith(kVTSSHKeyErrorLibcrypto);
    PKeyPtr pkey = keyFromParams("EC", bld.get());
    if (!pkey) {
      ERR_clear_error();
      return failWith(kVTSSHKeyErrorLibcrypto);
    }
    key.pkey_ = pkey.release();
    return true;
  }

  bool readEd25519() {
    std::optional<orv::SecretBytes> pk = section.consumeSSHData();
    std::optional<orv::SecretBytes> sk = section.consumeSSHData();
    bool ok = pk && sk && pk->size() == key.ed25519_pk_.size() && sk->size() == key.ed25519_sk_.size();
    if (ok) {
      std::memcpy(key.ed25519_pk_.data(), pk->data(), pk->size());
      std::memcpy(key.ed25519_sk_.data(), sk->data(), sk->size());
    }
    return ok || failWith(kVTSSHKeyErrorInvalidKeyFile);
  }
};

orv::Result<std::shared_ptr<VTSSHKey>> VTSSHKey::initWithData(orv::ByteView data) {
  // Key data cut short anywhere, even before the magic, is an invalid key file.
  const auto cutShort = [] { return fail(kVTSSHKeyErrorInvalidKeyFile); };
  if (data.size() < kAuthMagicLength) return cutShort();
  ZNBuffer buffer;
  buffer.appendDataByCopy(data);
  std::optional<orv::SecretBytes> magic = buffer.consumeBytesExpectedLengthByCopy(kAuthMagicLength);
  if (!magic || std::memcmp(magic->data(), kAuthMagic, kAuthMagicLength) != 0) {
    QN_log(kModule, "Magic bytes not found");
    return fail(kVTSSHKeyErrorInvalidKeyFile);
  }
  std::optional<std::optional<std::string>> cipherName = readText(buffer);
  std::optional<std::optional<std::string>> kdfName = readText(buffer);
  const std::optional<orv::SecretBytes> kdfData = buffer.consumeSSHData();
  if (!cipherName || !kdfName || !kdfData) return cutShort();
  const Bytes kdf(kdfData->begin(), kdfData->end());  // the salt and rounds of a passphrase: not secret
  QN_logWithLevel(kModule, QNLogLevelVerbose, "ciphername: %s", *cipherName ? (*cipherName)->c_str() : "(null)");
  QN_logWithLevel(kModule, QNLogLevelVerbose, "kdfname: %s", *kdfName ? (*kdfName)->c_str() : "(null)");
  QN_logWithLevel(kModule, QNLogLevelVerbose, "kdf: %s", hexadecimalString(kdf).c_str());
  std::string cipher = cipherName->value_or("");
  std::transform(cipher.begin(), cipher.end(), cipher.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (cipher != "none") return fail(kVTSSHKeyErrorPassphraseProtected);

  static constexpr std::uint8_t kOneKey[4] = {0, 0, 0, 1};
  std::optional<orv::SecretBytes> count = buffer.consumeBytesExpectedLengthByCopy(4);
  if (!count) return cutShort();
  if (std::memcmp(count->data(), kOneKey, 4) != 0) return fail(kVTSSHKeyErrorKeyCount);

  const std::optional<orv::SecretBytes> storedPublicKeyData = buffer.consumeSSHData();
  if (!storedPublicKeyData) return cutShort();
  const Bytes storedPublicKey(storedPublicKeyData->begin(), storedPublicKeyData->end());  // public
  std::optional<orv::SecretBytes> sectionData = buffer.consumeSSHData();
  if (!sectionData) return cutShort();
  ZNBuffer section;
  section.appendDataByTransfer(std::move(*sectionData));

  std::optional<std::uint32_t> check1 = section.consumeUInt32(), check2 = section.consumeUInt32();
  if (!check1 || !check2) return cutShort();
  if (*check1 != *check2) return fail(kVTSSHKeyErrorPassphraseProtected);

  std::shared_ptr<VTSSHKey> key(new VTSSHKey());
  std::optional<std::optional<std::string>> typeName = readText(section);
  if (!typeName || !*typeName) return fail(kVTSSHKeyErrorInvalidKeyFile);
  key->keyTypeString_ = **typeName;
  key->type_ = VTSSHKeyTypeFromName(**typeName);
  if (key->type_ == kVTSSHKeyTypeUnknown) return fail(kVTSSHKeyErrorUnsupportedKeyType);

  Parser parser{*key, section};
  bool ok = false;
  switch (key->type_) {
    case kVTSSHKeyTypeRSA: ok = parser.readRSA(); break;
    case kVTSSHKeyTypeDSA: ok = parser.readDSA(); break;
    case kVTSSHKeyTypeECDSA: ok = parser.readECDSA(); break;
    case kVTSSHKeyTypeEd25519: ok = parser.readEd25519(); break;
    default: break;
  }
  if (!ok) return fail(parser.code);

  if (section.length() > 0) {
    std::optional<std::optional<std::string>> comment = readText(section);
    if (!comment) return cutShort();
    if (*comment && !(*comment)->empty()) key->comment_ = std::move(*comment);
  }

  key->publicKey_ = key->buildPublicKey();
  if (!key->publicKey_ || *key->publicKey_ != storedPublicKey)
    return fail(kVTSSHKeyErrorPublicPrivateMismatch);
  return key;
}

// ---------------------------------------------------------------------------------------------------------
// Reading key texts

orv::Result<std::shared_ptr<VTSSHKey>> VTSSHKey::initWithKeyText(std::string_view text) {
  if (text.find(kOpenSSHBeginLabel) != std::string_view::npos) {
    orv::SecretString body(text);
    for (std::string_view label : {kOpenSSHBeginLabel, kOpenSSHEndLabel}) {
      for (std::size_t at = body.find(label); at != std::string::npos; at = body.find(label, at))
        body.erase(at, label.size());
    }
    orv::SecretBytes data = orv::sshsupport::base64DecodeIgnoringUnknown(body.view());
    auto key = initWithData(data);
    if (key) (*key)->originalText_ = orv::SecretString(text);
    return key;
  }
  for (std::string_view label : kPEMBeginLabels)
    if (text.find(label) != std::string_view::npos) return parsePEM(text);
  return fail(kVTSSHKeyErrorInvalidKeyFile);
}

orv::Result<std::shared_ptr<VTSSHKey>> VTSSHKey::parsePEM(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail(kVTSSHKeyErrorInvalidKeyFile);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  bool passphraseAsked = false;
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &passphraseAsked) : nullptr;
  ERR_clear_error();
  if (!raw) {
    QN_log(kModule, "!pkey");
    // An encrypted key is not a broken one: the user is told to remove its passphrase, as for OpenSSH keys.
    return fail(passphraseAsked ? kVTSSHKeyErrorPassphraseProtected : kVTSSHKeyErrorInvalidKeyFile);
  }
  PKeyPtr pkey(raw);
  int kind = EVP_PKEY_get_base_id(pkey.get());
  QN_log(kModule, "EVP_PKEY_base_id %d", kind);

  std::shared_ptr<VTSSHKey> key(new VTSSHKey());
  switch (kind) {
    case kPKeyRSA: key->type_ = kVTSSHKeyTypeRSA; break;
    case kPKeyDSA: key->type_ = kVTSSHKeyTypeDSA; break;
    case kPKeyEC: {
      key->type_ = kVTSSHKeyTypeECDSA;
      key->ecdsa_nid_ = VTSSHKeyECDSAKeyToNid(pkey.get());
      break;
    }
    default: return fail(kVTSSHKeyErrorUnsupportedKeyType);
  }
  key->pkey_ = pkey.release();
  key->keyTypeString_ = keyTypeName(key->type_, key->ecdsa_nid_);
  // A key on a curve that SSH does not name has no public key blob and cannot sign: refuse it here.
  if (key->keyTypeString_ == kUnknownKeyTypeName) return fail(kVTSSHKeyErrorUnsupportedKeyType);
  key->publicKey_ = key->buildPublicKey();
  if (!key->publicKey_) return fail(kVTSSHKeyErrorLibcrypto);
  key->originalText_ = orv::SecretString(text);
  return key;
}

// ---------------------------------------------------------------------------------------------------------
// New Ed25519 keys and their OpenSSH text

std::shared_ptr<VTSSHKey> VTSSHKey::initWithNewEd25519() {
  if (sodium_init() < 0) return nullptr;
  std::shared_ptr<VTSSHKey> key(new VTSSHKey());
  crypto_sign_ed25519_keypair(key->ed25519_pk_.data(), key->ed25519_sk_.data());
  key->type_ = kVTSSHKeyTypeEd25519;
  key->keyTypeString_ = "ssh-ed25519";
  // The first eight bytes of the public key, as "0a:1b:...".
  key->comment_ = hexadecimalStringWithSeparator(Bytes(key->ed25519_pk_.begin(), key->ed25519_pk_.begin() + 8), ":");
  key->publicKey_ = key->buildPublicKey();
  auto text = key->rebuildText();
  if (!text) return nullptr;
  key->originalText_ = std::move(*text);
  return key;
}

std::optional<orv::SecretString> VTSSHKey::rebuildText() const {
  if (type_ != kVTSSHKeyTypeEd25519) return std::nullopt;
  std::uint32_t check = randombytes_random();
  orv::SecretBytes section;
  section.reserve(256 + (comment_ ? comment_->size() : 0));
  appendSSHUInt32(section, check);
  appendSSHUInt32(section, check);
  appendSSHString(section, keyTypeString_);
  appendSSHBytes(section, ed25519_pk_.data(), ed25519_pk_.size());
  appendSSHBytes(section, ed25519_sk_.data(), ed25519_sk_.size());
  if (comment_) appendSSHString(section, *comment_);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  orv::SecretBytes outer;
  outer.reserve(section.size() + 256);
  outer.assign(kAuthMagic, kAuthMagic + kAuthMagicLength);
  appendSSHString(outer, "none");
  appendSSHString(outer, "none");
  appendSSHString(outer, "");
  appendSSHUInt32(outer, 1);
  appendSSHData(outer, publicKey_.value_or(Bytes()));
  appendSSHData(outer, section);

  orv::SecretString encoded = orv::base64EncodeSecret(outer);
  orv::SecretString text;
  text.reserve(encoded.size() + encoded.size() / kTextLineLength + 80);
  text += kOpenSSHBeginLine;
  text += '\n';
  for (std::size_t at = 0; at < encoded.size(); at += kTextLineLength) {
    if (at > 0) text += '\n';
    text.append(encoded, at, kTextLineLength);
  }
  text += '\n';
  text += kOpenSSHEndLine;
  text += '\n';
  return text;
}

// ---------------------------------------------------------------------------------------------------------
// The key's answers

VTSSHKey::VTSSHKey() = default;

VTSSHKey::~VTSSHKey() {
  EVP_PKEY_free(pkey_);
}

std::string VTSSHKey::ssh_name_plain() const { return keyTypeName(type_, ecdsa_nid_); }

std::int32_t VTSSHKey::keyBit() const {
  switch (type_) {
    case kVTSSHKeyTypeRSA:
    case kVTSSHKeyTypeDSA: return pkey_ ? EVP_PKEY_get_bits(pkey_) : 0;
    case kVTSSHKeyTypeECDSA: {
      const CurveRow* curve = curveByNid(ecdsa_nid_);
      return pkey_ && curve ? curve->bits : 0;
    }
    case kVTSSHKeyTypeEd25519: return 256;
    default: return 0;
  }
}

std::optional<Bytes> VTSSHKey::buildPublicKey() const {
  Bytes blob;
  appendSSHString(blob, ssh_name_plain());
  switch (type_) {
    case kVTSSHKeyTypeRSA: {
      if (!pkey_) return std::nullopt;
      BignumPtr e = bnParam(pkey_, OSSL_PKEY_PARAM_RSA_E), n = bnParam(pkey_, OSSL_PKEY_PARAM_RSA_N);
      if (!e || !n || !appendSSHBIGNUM(blob, e.get()) || !appendSSHBIGNUM(blob, n.get())) return std::nullopt;
      return blob;
    }
    case kVTSSHKeyTypeDSA: {
      if (!pkey_) return std::nullopt;
      for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                               OSSL_PKEY_PARAM_PUB_KEY}) {
        BignumPtr bn = bnParam(pkey_, name);
        if (!bn || !appendSSHBIGNUM(blob, bn.get())) return std::nullopt;
      }
      return blob;
    }
    case kVTSSHKeyTypeECDSA: {
      const CurveRow* curve = curveByNid(ecdsa_nid_);
      if (!pkey_ || !curve) return std::nullopt;
      std::optional<Bytes> point = ecPublicPoint(pkey_, ecdsa_nid_);
      ERR_clear_error();
      if (!point) return std::nullopt;
      appendSSHString(blob, curve->sshName);
      appendSSHData(blob, *point);
      return blob;
    }
    case kVTSSHKeyTypeEd25519:
      appendSSHBytes(blob, ed25519_pk_.data(), ed25519_pk_.size());
      return blob;
    default: return std::nullopt;
  }
}

std::string VTSSHKey::genericPublicKeyString() const {
  std::string line = keyTypeString_ + " " + (publicKey_ ? orv::base64Encode(*publicKey_) : std::string());
  if (comment_) line += " " + *comment_;
  return line;
}

std::string VTSSHKey::description() const {
  std::string bits = std::to_string(keyBit()) + "-Bit";
  if (comment_ && !comment_->empty()) return *comment_ + " (" + keyTypeString_ + " " + bits + ")";
  return keyTypeString_ + " " + bits;
}

std::optional<Bytes> VTSSHKey::signMessage(const Bytes& data, std::uint32_t flags) const {
  switch (type_) {
    case kVTSSHKeyTypeRSA: return rsaSign(data, flags);
    case kVTSSHKeyTypeDSA: return dssSign(data);
    case kVTSSHKeyTypeECDSA: return ecdsaSign(data);
    case kVTSSHKeyTypeEd25519: return ed25519Sign(data);
    default: return std::nullopt;
  }
}

std::optional<Bytes> VTSSHKey::rsaSign(const Bytes& data, std::uint32_t flags) const {
  if (!pkey_) return std::nullopt;
  const char* name = "ssh-rsa";
  int alg = kVTSSHKeyDigestSHA1;
  if (flags & kVTSSHAgentRSASHA2_256) {
    name = "rsa-sha2-256";
    alg = kVTSSHKeyDigestSHA256;
  } else if (flags & kVTSSHAgentRSASHA2_512) {
    name = "rsa-sha2-512";
    alg = kVTSSHKeyDigestSHA512;
  }
  std::optional<Bytes> sig = digestAndSign(pkey_, alg, true, data);
  int modulusBytes = EVP_PKEY_get_size(pkey_);
  if (!sig || modulusBytes <= 0 || sig->size() > static_cast<std::size_t>(modulusBytes)) return std::nullopt;
  // Left-pad to the modulus size.
  sig->insert(sig->begin(), static_cast<std::size_t>(modulusBytes) - sig->size(), 0);
  return signatureBlob(name, *sig);
}

std::optional<Bytes> VTSSHKey::dssSign(const Bytes& data) const {
  if (!pkey_) return std::nullopt;
  std::optional<Bytes> der = digestAndSign(pkey_, kVTSSHKeyDigestSHA1, false, data);
  if (!der) return std::nullopt;
  const std::uint8_t* p = der->data();
  std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)> sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der->size())),
                                                       DSA_SIG_free);
  if (!sig) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM *r = nullptr, *s = nullptr;
  DSA_SIG_get0(sig.get(), &r, &s);
  constexpr int kHalf = 20;
  if (BN_num_bytes(r) > kHalf || BN_num_bytes(s) > kHalf) return std::nullopt;
  Bytes raw(2 * kHalf);
  if (BN_bn2binpad(r, raw.data(), kHalf) != kHalf || BN_bn2binpad(s, raw.data() + kHalf, kHalf) != kHalf)
    return std::nullopt;
  return signatureBlob("ssh-dss", raw);
}

std::optional<Bytes> VTSSHKey::ecdsaSign(const Bytes& data) const {
  int alg = VTSSHKeyNidToDigestAlg(ecdsa_nid_);
  if (!pkey_ || alg < 0) return std::nullopt;
  std::optional<Bytes> der = digestAndSign(pkey_, alg, false, data);
  if (!der) return std::nullopt;
  const std::uint8_t* p = der->data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())), ECDSA_SIG_free);
  if (!sig) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes raw;
  if (!appendSSHBIGNUM(raw, ECDSA_SIG_get0_r(sig.get())) || !appendSSHBIGNUM(raw, ECDSA_SIG_get0_s(sig.get())))
    return std::nullopt;
  return signatureBlob(ssh_name_plain(), raw);
}

std::optional<Bytes> VTSSHKey::ed25519Sign(const Bytes& data) const {
  Bytes sig(crypto_sign_ed25519_BYTES);
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, data.data(), data.size(), ed25519_sk_.data()) != 0)
    return std::nullopt;
  return signatureBlob("ssh-ed25519", sig);
}
