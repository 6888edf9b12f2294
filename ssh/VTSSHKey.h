#pragma once
// VTSSHKey: the SSH private key of a server item. It reads the OpenSSH private-key format
// ("openssh-key-v1") and the traditional PEM RSA, DSA and EC private keys, all without a passphrase,
// makes new Ed25519 keys (written in the OpenSSH format), and answers the SSH public key blob, the one-line
// public key, a short description and SSH signatures. A key never changes after it is made, so it may be
// read and used for signing from any thread.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Error.h"

inline constexpr const char* kVTSSHKeyErrorDomain = "VTSSHKeyError";

// Codes of the errors in kVTSSHKeyErrorDomain.
enum VTSSHKeyErrorCode : long {
  kVTSSHKeyErrorLibcrypto = -2,            // "LIBCRYPTO_ERROR"
  kVTSSHKeyErrorInvalidArgument = -3,      // "INVALID_ARGUMENT": an ECDSA key-type name names no supported curve
  kVTSSHKeyErrorCurveMismatch = -4,        // "EC_CURVE_MISMATCH"
  kVTSSHKeyErrorUnsupported = -5,          // "Unsupported key type."
  kVTSSHKeyErrorInvalidKeyFile = -6,       // "Invalid SSH private key file."
  kVTSSHKeyErrorPassphraseProtected = -7,  // "The key file is protected by passphrase. Please remove it first."
  kVTSSHKeyErrorDataCorrupted = -8,        // "DATA_CORRUPTED"
  kVTSSHKeyErrorUnsupportedKeyType = -9,   // "Unsupported key type."
  kVTSSHKeyErrorPublicPrivateMismatch = -10,  // "PUBLIC_PRIVATE_KEYS_MISMATCH"
  kVTSSHKeyErrorKeyCount = -11,            // "Code: -11": the file holds other than one key
};

// The error value of a code, with the description the user sees.
orv::Error VTSSHKeyErrorWithCode(long code);

// Key types.
enum VTSSHKeyType : std::int32_t {
  kVTSSHKeyTypeRSA = 0,
  kVTSSHKeyTypeDSA = 1,
  kVTSSHKeyTypeECDSA = 2,
  kVTSSHKeyTypeEd25519 = 3,
  kVTSSHKeyTypeUnknown = 4,
};

// Flags of an SSH agent's sign request that choose the RSA signature algorithm.
inline constexpr std::uint32_t kVTSSHAgentRSASHA2_256 = 2;
inline constexpr std::uint32_t kVTSSHAgentRSASHA2_512 = 4;

// Curve identifiers of the crypto library for the three supported curves.
inline constexpr int kVTSSHKeyNidP256 = 415;
inline constexpr int kVTSSHKeyNidP384 = 715;
inline constexpr int kVTSSHKeyNidP521 = 716;

// Digest identifiers.
enum VTSSHKeyDigestAlg : int {
  kVTSSHKeyDigestMD5 = 0,
  kVTSSHKeyDigestSHA1 = 1,
  kVTSSHKeyDigestSHA256 = 2,
  kVTSSHKeyDigestSHA384 = 3,
  kVTSSHKeyDigestSHA512 = 4,
};

struct VTSSHKeyDigestInfo {
  int alg;
  const char* name;
  std::size_t length;
};

// The type of the first key-type row whose name equals the text exactly or whose short name ("RSA", "DSA",
// "ECDSA", "ED25519") equals it without regard to case; kVTSSHKeyTypeUnknown when none.
int VTSSHKeyTypeFromName(std::string_view name);
// The curve id of the first ECDSA row whose name equals the text exactly; -1 when none.
int VTSSHKeyECDSANidFromName(std::string_view name);
// 415 for "nistp256", 715 for "nistp384", 716 for "nistp521"; -1 otherwise.
int VTSSHKeyCurveNameToNid(std::string_view curveName);
// The curve id of an EC key's group (also for explicit parameters of a named curve); -1 when it has none.
int VTSSHKeyECDSAKeyToNid(const EVP_PKEY* key);
// 2, 3 or 4 (SHA-256, SHA-384, SHA-512) for 415, 715, 716; -1 otherwise.
int VTSSHKeyNidToDigestAlg(int nid);
// The digest-table row of an identifier 0 to 4; nullptr otherwise.
const VTSSHKeyDigestInfo* VTSSHKeyDigestByAlg(int alg);
// 0 after writing the digest; -3 for an unknown identifier or an area smaller than the digest; -2 when the
// crypto library fails.
int VTSSHKeyDigestMemory(int alg, const void* data, std::size_t length, std::uint8_t* digest, std::size_t digestSize);

class VTSSHKey {
 public:
  // Parses an OpenSSH private key or a traditional PEM RSA, DSA or EC private key, without a passphrase.
  // The key (never null), or the error of kVTSSHKeyErrorDomain when the text is no such key: -7 when the key
  // is encrypted with a passphrase (in either format), -6 for a text in neither format and for decoded
  // OpenSSH data cut short, malformed or without the "openssh-key-v1" magic, -9 for a PEM key of a kind
  // other than RSA, DSA and EC.
  static orv::Result<std::shared_ptr<VTSSHKey>> initWithKeyText(std::string_view text);
  // Parses the decoded bytes of an OpenSSH private key (the base64 inside the armour); fails as above.
  static orv::Result<std::shared_ptr<VTSSHKey>> initWithData(orv::ByteView data);
  // A new random Ed25519 key; its comment is its public key's first eight bytes in hexadecimal joined by
  // colons, and originalText its OpenSSH private-key text.
  static std::shared_ptr<VTSSHKey> initWithNewEd25519();

  ~VTSSHKey();
  VTSSHKey(const VTSSHKey&) = delete;
  VTSSHKey& operator=(const VTSSHKey&) = delete;

  // kVTSSHKeyTypeRSA, kVTSSHKeyTypeDSA, kVTSSHKeyTypeECDSA or kVTSSHKeyTypeEd25519.
  std::int32_t type() const { return type_; }
  // RSA: bits of the modulus; DSA: bits of p; ECDSA: 256, 384 or 521; Ed25519: 256.
  std::int32_t keyBit() const;
  // The SSH public key blob (RFC 4253, RFC 5656, RFC 8709).
  const std::optional<orv::Bytes>& publicKey() const { return publicKey_; }
  // "<keyTypeString> <base64 blob> <comment>", without the comment when there is none.
  std::string genericPublicKeyString() const;
  // "<comment> (<keyTypeString> <bits>-Bit)", or "<keyTypeString> <bits>-Bit" without a comment.
  std::string description() const;
  // The SSH signature blob (string algorithm name, string signature) of the data. For RSA keys the
  // flags choose "rsa-sha2-256" (kVTSSHAgentRSASHA2_256, winning when both are set), "rsa-sha2-512"
  // (kVTSSHAgentRSASHA2_512) or else "ssh-rsa". Nothing when the crypto library fails.
  std::optional<orv::Bytes> signMessage(const orv::Bytes& data, std::uint32_t flags) const;

  // The text the key was made from, or the text written for a new key.
  std::string_view originalText() const { return originalText_.view(); }
  // The key-type name: as the OpenSSH file names it, or the table name of a PEM key's type and curve.
  const std::string& keyTypeString() const { return keyTypeString_; }
  // The key's comment; an empty comment is stored as none.
  const std::optional<std::string>& comment() const { return comment_; }

 private:
  VTSSHKey();

  struct Parser;
  friend struct Parser;

  static orv::Result<std::shared_ptr<VTSSHKey>> parsePEM(std::string_view text);
  std::string ssh_name_plain() const;
  std::optional<orv::Bytes> buildPublicKey() const;
  std::optional<orv::Bytes> rsaSign(const orv::Bytes& data, std::uint32_t flags) const;
  std::optional<orv::Bytes> dssSign(const orv::Bytes& data) const;
  std::optional<orv::Bytes> ecdsaSign(const orv::Bytes& data) const;
  std::optional<orv::Bytes> ed25519Sign(const orv::Bytes& data) const;
  // The OpenSSH text of an Ed25519 key (the only kind made here); nothing for the other kinds.
  std::optional<orv::SecretString> rebuildText() const;

  std::int32_t type_ = kVTSSHKeyTypeUnknown;
  EVP_PKEY* pkey_ = nullptr;  // RSA, DSA and ECDSA keys
  int ecdsa_nid_ = -1;
  orv::SecretBytes ed25519_sk_ = orv::SecretBytes(64);  // seed followed by the public key
  std::array<std::uint8_t, 32> ed25519_pk_{};
  orv::SecretString originalText_;
  std::string keyTypeString_;
  std::optional<std::string> comment_;
  std::optional<orv::Bytes> publicKey_;
};
