/*
 * Stretches a master password into a key, derives subkeys from a master key, seals and opens vault
 * file bodies under them, and reads or builds the "Index" map. The password and file paths meet
 * only in the caller: derivePasswordKey takes the salt that parseIndex extracts, while
 * deriveSubkey starts from a master key passed in, and its result feeds the seal and open
 * functions. The only state kept is one constant nonce. Failures come back as an empty optional,
 * empty bytes or false, so results need checking before use.
 */
#include "vault/VTVaultFormat.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "kit/QNData.h"
#include "kit/QNMessagePack.h"
#include "kit/QNString.h"
#include "platform/foundation/NoDestructor.h"

namespace VTVaultFormat {

std::string metadataBlockFileName(int blockNumber) { return std::to_string(blockNumber); }

std::optional<int> metadataBlockNumberForFileName(std::string_view name) {
  if (name.empty() || name.size() > 2) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  // Formatting the number again rejects other spellings: "07" parses as 7 but formats as "7". "-1"
  // and "64" fail the range test.
  if (n < 0 || n >= kMetadataBlockCount || metadataBlockFileName(n) != name) return std::nullopt;
  return n;
}

orv::SecretBytes passwordBytes(std::string_view password) {
  // "pässword" is 9 bytes but 8 UTF-16 units, so its final "d" is dropped. The cut can also fall
  // inside a character.
  std::size_t length = std::min(QNUTF16Length(password), password.size());
  return orv::SecretBytes(password.begin(), password.begin() + static_cast<std::ptrdiff_t>(length));
}

namespace {
// The byte length of the UTF-8 sequence a lead byte starts (a stray byte counts as one).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // 0xF0 to 0xF7 are already handled, so a lead above 0xEF here is 0xF8 or higher and counts as
  // one byte.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}
}  // namespace

MasterPasswordAssessment assessMasterPassword(std::string_view password) {
  MasterPasswordAssessment a;
  a.typedBytes = password.size();
  a.effectiveBytes = std::min(QNUTF16Length(password), password.size());
  for (std::size_t i = 0; i < password.size();) {
    const std::size_t next = std::min(password.size(), i + sequenceLength(static_cast<unsigned char>(password[i])));
    ++a.typedCharacters;
    // A character counts only if its last byte is within the cut. "ééé" has 6 bytes and 3 units:
    // its characters end at 2, 4 and 6, so one counts.
    if (next <= a.effectiveBytes) ++a.countedCharacters;
    i = next;
  }
  using Verdict = MasterPasswordAssessment::Verdict;
  // Empty must be tested first, since zero equals zero would otherwise give Whole. The minimum
  // applies only to cut passwords: "abc" is Whole.
  if (password.empty())
    a.verdict = Verdict::Empty;
  else if (a.effectiveBytes == a.typedBytes)
    a.verdict = Verdict::Whole;
  else if (a.effectiveBytes < kMinimumShortenedPasswordBytes)
    a.verdict = Verdict::TooShort;
  else
    a.verdict = Verdict::Shortened;
  return a;
}

std::optional<orv::SecretBytes> derivePasswordKey(std::string_view password, orv::ByteView salt) {
  static_assert(kSaltSize == crypto_pwhash_SALTBYTES);
  // libsodium reads the salt through a bare pointer, so its size is checked first. sodium_init may
  // be called repeatedly; only a negative result is failure.
  if (salt.size() != kSaltSize || sodium_init() < 0) return std::nullopt;
  orv::SecretBytes bytes = passwordBytes(password);
  orv::SecretBytes key(kKeySize);
  // An empty password has no bytes and an empty vector may have no storage: libsodium still wants a pointer.
  static const char kNoBytes = 0;
  const char* passwordData = bytes.empty() ? &kNoBytes : reinterpret_cast<const char*>(bytes.data());
  int rc = crypto_pwhash(key.data(), key.size(), passwordData, bytes.size(),
                         salt.data(), kPasswordHashOpsLimit, kPasswordHashMemLimit, crypto_pwhash_ALG_ARGON2ID13);
  if (rc != 0) return std::nullopt;
  return key;
}

orv::SecretBytes deriveSubkey(orv::ByteView masterKey, std::uint32_t subkeyID, std::size_t size) {
  static_assert(sizeof kSubkeyContext == crypto_kdf_CONTEXTBYTES);
  if (masterKey.size() != crypto_kdf_KEYBYTES || size < crypto_kdf_BYTES_MIN || size > crypto_kdf_BYTES_MAX)
    return {};
  if (sodium_init() < 0) return {};
  orv::SecretBytes subkey(size);
  if (crypto_kdf_derive_from_key(subkey.data(), subkey.size(), subkeyID, kSubkeyContext, masterKey.data()) != 0)
    return {};
  return subkey;
}

const orv::Bytes& vaultFileNonce() {
  static const orv::NoDestructor<orv::Bytes> nonce(kNonceSize, std::uint8_t{0});
  return *nonce;
}

std::optional<orv::Bytes> sealFile(orv::ByteView plain, orv::ByteView subkey) {
  return secretboxWithKey(plain, subkey, vaultFileNonce());
}

std::optional<orv::Bytes> sealFilePieces(const std::vector<orv::ByteView>& pieces, orv::ByteView subkey) {
  return secretboxPiecesWithKey(pieces, subkey, vaultFileNonce());
}

std::optional<orv::SecretBytes> openFile(orv::ByteView sealed, orv::ByteView subkey) {
  return secretboxOpenWithKey(sealed, subkey, vaultFileNonce());
}

bool openFileInPlace(orv::Bytes& sealed, orv::ByteView subkey) {
  return secretboxOpenInPlaceWithKey(sealed, subkey, vaultFileNonce());
}

// The span is taken by reference because success changes the view itself: 100 sealed bytes become
// an 84-byte body.
bool openFileInPlace(std::span<std::uint8_t>& sealed, orv::ByteView subkey) {
  return secretboxOpenInPlaceInParallel(sealed, subkey, vaultFileNonce());
}

namespace {
std::optional<orv::Bytes> dataEntry(const orv::Map& map, const char* key) {
  const orv::Value* v = map.find(key);
  if (v && v->isData()) return v->data();
  return std::nullopt;
}
}  // namespace

Index parseIndex(const orv::Bytes& data) {
  Index index;
  auto value = QNMessagePackDecode(data);
  // Anything else leaves the map empty, so the lookups below simply find nothing.
  if (value && value->isMap()) index.map = value->map();
  if (const orv::Value* v = index.map.find(kIndexVersionKey); v && v->isInteger()) index.version = v->toInt();
  index.salt = dataEntry(index.map, kIndexSaltKey);
  index.descriptor = dataEntry(index.map, kIndexDescriptorKey);
  index.descriptorNonce = dataEntry(index.map, kIndexDescriptorNonceKey);
  // Presence alone sets this flag; the stored value is not read.
  index.allMetadata = index.map.contains(kIndexAllMetadataKey);
  return index;
}

orv::Map makeIndexMap(const orv::Bytes& descriptor, const orv::Bytes& nonce, const orv::Bytes& salt) {
  orv::Map map;
  map.set(kIndexDescriptorKey, descriptor);
  map.set(kIndexDescriptorNonceKey, nonce);
  map.set(kIndexSaltKey, salt);
  map.set(kIndexVersionKey, orv::Value(kIndexVersion));
  map.set(kIndexAllMetadataKey, true);
  return map;
}

}  // namespace VTVaultFormat
