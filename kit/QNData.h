#pragma once
// Byte-data operations: the secretbox seal and open (XSalsa20-Poly1305, the 16-byte tag followed by the
// ciphertext, no nonce in the output), random bytes, MD5 and SHA-256, hexadecimal forms, and small byte
// helpers (decoding, splitting, searching, appending fixed-width values).
//
// Failures give nullopt, never an error value and never a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

inline constexpr std::size_t kQNSecretboxKeyLength = 32;
inline constexpr std::size_t kQNSecretboxNonceLength = 24;
inline constexpr std::size_t kQNSecretboxTagLength = 16;

// ---- Sealing and random bytes ----

// The envelope (tag, then ciphertext; input length + 16). nullopt when the key is not 32 bytes or a given
// nonce is not 24 bytes; no nonce means 24 zero bytes. The data and the key may be plain or secret bytes.
std::optional<orv::Bytes> secretboxWithKey(orv::ByteView data, orv::ByteView key,
                                           const std::optional<orv::Bytes>& nonce);
std::optional<orv::Bytes> secretboxWithKey(orv::ByteView data, orv::ByteView key);
// The same envelope made from the data in pieces (their concatenation), written straight into the
// output, so that a large message such as a vault's record list never exists as one plaintext buffer. A
// message of more than kQNSecretboxSealPiece bytes is enciphered on several threads (the caller's and the
// pool's), that many bytes at a time; the bytes are those of secretboxWithKey all the same.
inline constexpr std::size_t kQNSecretboxSealPiece = std::size_t{32} << 10;
std::optional<orv::Bytes> secretboxPiecesWithKey(const std::vector<orv::ByteView>& pieces, orv::ByteView key,
                                                 const std::optional<orv::Bytes>& nonce);
// The plaintext (input length - 16), as secret bytes. nullopt for a wrong key or nonce length, an input
// shorter than the 16-byte tag, or an envelope that does not authenticate. The 16-byte envelope of empty
// data opens to empty data.
std::optional<orv::SecretBytes> secretboxOpenWithKey(orv::ByteView envelope, orv::ByteView key,
                                                     const std::optional<orv::Bytes>& nonce);
std::optional<orv::SecretBytes> secretboxOpenWithKey(orv::ByteView envelope, orv::ByteView key);
// The same, opened in the envelope's own buffer (no second copy of a large file): true when it opened, and
// the buffer then holds the plaintext; false for the faults above, leaving the buffer as it was.
bool secretboxOpenInPlaceWithKey(orv::SecretBytes& envelope, orv::ByteView key, const std::optional<orv::Bytes>& nonce);
// For a buffer a reader handed back as plain bytes: the caller wipes the plaintext (orv::wipeBytes) when done.
bool secretboxOpenInPlaceWithKey(orv::Bytes& envelope, orv::ByteView key, const std::optional<orv::Bytes>& nonce);
// For a buffer in memory someone else owns (and wipes): on success the view is shortened to the plaintext.
bool secretboxOpenInPlaceWithKey(std::span<std::uint8_t>& envelope, orv::ByteView key,
                                 const std::optional<orv::Bytes>& nonce);
// The same for a large envelope, opened on several threads (the caller's and the pool's): the tag is
// checked over the whole ciphertext first, and only then is the key stream applied, in pieces of
// kQNSecretboxOpenPiece bytes at once, each on whichever thread is free. The plaintext is left where the
// ciphertext was, 16 bytes into the buffer, and the view becomes it; the bytes equal those of the forms
// above. A failure (the faults above) writes nothing and leaves the view as it was.
inline constexpr std::size_t kQNSecretboxOpenPiece = std::size_t{1} << 20;
bool secretboxOpenInPlaceInParallel(std::span<std::uint8_t>& envelope, orv::ByteView key,
                                    const std::optional<orv::Bytes>& nonce);
// length bytes from libsodium's random source.
orv::Bytes securityRandomDataWithLength(std::size_t length);
// The same as secret bytes, for a key.
orv::SecretBytes secretRandomDataWithLength(std::size_t length);

// ---- Digests and hexadecimal forms ----

std::string QN_MD5(const orv::Bytes& data);         // 32 lower-case hex digits
orv::Bytes QN_SHA256(const orv::Bytes& data);       // the raw 32-byte digest
std::string QN_MD5(std::string_view text);          // of the UTF-8 bytes up to the first NUL
orv::Bytes QN_MD5Data(std::string_view text);       // the same digest as 16 bytes
std::string hexadecimalString(const orv::Bytes& data);  // "01ab"
std::string hexadecimalStringWithSeparator(const orv::Bytes& data, std::string_view separator);  // "01:ab"
// Bytes from hex text: pairs of digits in either case; other characters between pairs are skipped
// ("de:ad be ef" gives DE AD BE EF) and a final lone digit is ignored.
orv::Bytes dataWithHEXString(std::string_view text);

// ---- Byte helpers ----

// The bytes decoded with an iconv encoding name ("UTF-8", "ISO-8859-1", "UTF-16LE", ...); nullopt when
// they are not valid in that encoding or the encoding is unknown.
std::optional<std::string> stringWithEncoding(const orv::Bytes& data, const char* encoding);
std::optional<std::string> stringWithUTF8Encoding(const orv::Bytes& data);
// UTF-8 text, or, when the bytes are not valid UTF-8, one character per byte (ISO Latin 1).
std::string stringValue(const orv::Bytes& data);
// The non-empty pieces between occurrences of the separator.
std::vector<orv::Bytes> componentsSeparatedByData(const orv::Bytes& data, const orv::Bytes& separator);
// A copy of the bytes in [location, location + length); nullopt when the range leaves the data.
std::optional<orv::Bytes> subdataWithRangeByCopy(const orv::Bytes& data, std::size_t location, std::size_t length);
bool QN_containsSubdata(const orv::Bytes& data, const orv::Bytes& subdata);
// Non-overlapping occurrences, searching on from the end of each match (0 for an empty pattern).
std::size_t QN_numbersOfSubdata(const orv::Bytes& data, const orv::Bytes& subdata);
inline orv::Bytes deepCopy(const orv::Bytes& data) { return orv::Bytes(data); }
// Append the value in host byte order (little-endian on every supported processor).
void QN_appendUInt32(orv::Bytes& data, std::uint32_t value);
void QN_appendUInt16(orv::Bytes& data, std::uint16_t value);
void QN_appendUInt8(orv::Bytes& data, std::uint8_t value);
