#pragma once
// Writers of the SSH data types (RFC 4251 section 5), appending to a byte vector.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

// The largest magnitude, in bytes, that appendSSHBIGNUM writes (16384 bits).
inline constexpr std::size_t kVTSSHBufferMaximumBignumBytes = 2048;

// Each writer appends to plain bytes or, for a private key's blob, to secret bytes.
// A big-endian uint32 (network order), as the SSH wire form writes every count.
void appendSSHUInt32(orv::Bytes& data, std::uint32_t value);
void appendSSHUInt32(orv::SecretBytes& data, std::uint32_t value);
// The count as a big-endian uint32, then the bytes.
void appendSSHBytes(orv::Bytes& data, const std::uint8_t* bytes, std::size_t length);
void appendSSHBytes(orv::SecretBytes& data, const std::uint8_t* bytes, std::size_t length);
void appendSSHData(orv::Bytes& data, orv::ByteView bytes);
void appendSSHData(orv::SecretBytes& data, orv::ByteView bytes);
// The text's UTF-8 bytes with their byte count; an empty text writes four zero bytes.
void appendSSHString(orv::Bytes& data, std::string_view text);
void appendSSHString(orv::SecretBytes& data, std::string_view text);
// The number as an mpint: minimal big-endian two's complement, zero as the empty string. Negative numbers
// and magnitudes above kVTSSHBufferMaximumBignumBytes are refused: nothing is appended and false returned.
bool appendSSHBIGNUM(orv::Bytes& data, const BIGNUM* number);
