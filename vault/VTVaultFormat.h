#pragma once
// The layout of a vault folder and the key hierarchy that seals its files. Every device reads what any
// other device wrote, so nothing here may change: file names, map keys, Argon2id parameters, the subkey
// context and ids, and the nonce of the sealed files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"

namespace VTVaultFormat {

// Files and folders inside the vault folder.
inline constexpr const char* kIndexFileName = "Index";
inline constexpr const char* kTrunkFileName = "Trunk";
inline constexpr const char* kMetadataFolderName = "Metadata";
inline constexpr const char* kAttachmentsFolderName = "Attachments";
inline constexpr const char* kIconsFolderName = "Icons";

// Keys of the "Index" map.
inline constexpr const char* kIndexVersionKey = "v";
inline constexpr const char* kIndexSaltKey = "s";
inline constexpr const char* kIndexDescriptorKey = "d";
inline constexpr const char* kIndexDescriptorNonceKey = "dn";
inline constexpr const char* kIndexAllMetadataKey = "amd";
inline constexpr std::int64_t kIndexVersion = 1;

// Keys of the "Trunk" map.
inline constexpr const char* kTrunkItemsKey = "items";
inline constexpr const char* kTrunkUpdatedAtKey = "trunkUpdatedAt";
// The block numbers whose records may be missing from this "Trunk" (a block that did not open, or was not
// there, when the records were merged); readers that know no such key pass over it.
inline constexpr const char* kTrunkUnmergedBlocksKey = "unmergedBlocks";

// Number of metadata blocks ("0" … "63").
inline constexpr int kMetadataBlockCount = 64;

// Sizes.
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kKeySize = 32;

// Argon2id (version 1.3) of the master password.
inline constexpr unsigned long long kPasswordHashOpsLimit = 4;
inline constexpr std::size_t kPasswordHashMemLimit = 268435456;  // 256 MiB

// Subkeys of the master key.
inline constexpr char kSubkeyContext[8] = {'O', 'r', 'v', 'a', 'l', 'o', 'D', 'B'};
inline constexpr std::uint32_t kTrunkSubkeyID = 100;
inline constexpr std::uint32_t kMetadataSubkeyIDBase = 10000;  // + block number
inline constexpr std::uint32_t kAttachmentSubkeyID = 20000;

inline std::uint32_t metadataSubkeyID(int blockNumber) {
  return kMetadataSubkeyIDBase + static_cast<std::uint32_t>(blockNumber);
}
// The file name of a metadata block: the number in decimal without leading zeros.
std::string metadataBlockFileName(int blockNumber);
// The block number a file name in "Metadata" stands for: only the exact decimal form of 0 … 63 counts.
std::optional<int> metadataBlockNumberForFileName(std::string_view name);

// The bytes Argon2id hashes for a password: its UTF-8 encoding cut to the number of its UTF-16 code units.
// Stored vaults depend on this rule.
orv::SecretBytes passwordBytes(std::string_view password);

// A new master password judged by the bytes that will seal the vault (the rule above), not by what was typed.
// Every accented letter, CJK character or emoji drops bytes from the end, so a password can look long and
// count little. Whole: every typed byte counts. Shortened: the end is cut off but at least
// kMinimumShortenedPasswordBytes bytes remain (warn before using it). TooShort: the cut leaves fewer (refuse).
// Empty: nothing typed (refuse). The wizard and the master-password change both ask this.
inline constexpr std::size_t kMinimumShortenedPasswordBytes = 8;
struct MasterPasswordAssessment {
  enum class Verdict { Empty, TooShort, Shortened, Whole };
  Verdict verdict = Verdict::Empty;
  std::size_t typedBytes = 0;         // UTF-8 bytes typed
  std::size_t effectiveBytes = 0;     // bytes that seal the vault (passwordBytes(password).size())
  std::size_t typedCharacters = 0;    // characters (code points) typed
  std::size_t countedCharacters = 0;  // leading characters all of whose bytes are hashed
};
MasterPasswordAssessment assessMasterPassword(std::string_view password);

// Argon2id of the password (password-bytes rule) over the 16-byte salt; nullopt when the salt has the wrong
// size or libsodium fails (out of memory).
std::optional<orv::SecretBytes> derivePasswordKey(std::string_view password, orv::ByteView salt);

// A 32-byte (or `size`-byte) subkey of the 32-byte master key; empty when the master key is not 32 bytes or
// the size is outside what libsodium allows.
orv::SecretBytes deriveSubkey(orv::ByteView masterKey, std::uint32_t subkeyID, std::size_t size = kKeySize);

// The one nonce of every sealed vault file except the descriptor: 24 zero bytes. (Kept as the stored
// format requires; the descriptor has its own random nonce.)
const orv::Bytes& vaultFileNonce();
// Seals/opens the body of a vault file under its subkey with the vault-file nonce.
std::optional<orv::Bytes> sealFile(orv::ByteView plain, orv::ByteView subkey);
// The same for a body given in pieces (their concatenation), sealed straight into the output.
std::optional<orv::Bytes> sealFilePieces(const std::vector<orv::ByteView>& pieces, orv::ByteView subkey);
std::optional<orv::SecretBytes> openFile(orv::ByteView sealed, orv::ByteView subkey);
// Opens in the buffer itself (for large files): true with the plain body in `sealed`, false leaving it as it was.
// The buffer came from a file reader as plain bytes: the caller wipes it (orv::wipeBytes) once it is read.
bool openFileInPlace(orv::Bytes& sealed, orv::ByteView subkey);
// The same in memory the caller owns and wipes (an arena the file was read into), opened on several threads:
// the view becomes the body, which starts 16 bytes into it.
bool openFileInPlace(std::span<std::uint8_t>& sealed, orv::ByteView subkey);

// "Index" read into its parts. Each optional is empty when the key is absent or of another type.
struct Index {
  std::optional<std::int64_t> version;
  std::optional<orv::Bytes> salt;
  std::optional<orv::Bytes> descriptor;
  std::optional<orv::Bytes> descriptorNonce;
  bool allMetadata = false;
  orv::Map map;  // the whole unpacked map (empty when the bytes are not a map)
};
// Unpacks "Index"; bytes that are not MessagePack, or a value that is not a map, read as a map without
// entries.
Index parseIndex(const orv::Bytes& data);
// The "Index" map written by a master-password change: {"d", "dn", "s", "v" = 1, "amd" = true}.
orv::Map makeIndexMap(const orv::Bytes& descriptor, const orv::Bytes& nonce, const orv::Bytes& salt);

}  // namespace VTVaultFormat
