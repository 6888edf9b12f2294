#pragma once
// Small helpers private to the SSH library: the text codecs and the log line it needs.
//
// These stand in for the kit's own helpers (base64, hexadecimal text, UTF-8 checking and the logger) until
// the SSH library can call them; each is kept to what the key code uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"

namespace orv::sshsupport {

// Standard base64 with padding, on one line.
std::string base64Encode(const std::uint8_t* bytes, std::size_t length);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Decodes base64, skipping every character outside the alphabet (armour, line breaks, blanks and padding).
// A trailing group of two or three characters yields its one or two whole bytes; a lone character is dropped.
Bytes base64DecodeIgnoringUnknown(std::string_view text);

// Every byte as two lower-case hexadecimal digits with the separator between bytes.
std::string hexadecimalStringWithSeparator(const std::uint8_t* bytes, std::size_t length,
                                           std::string_view separator);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUTF8(const std::uint8_t* bytes, std::size_t length);

// One log line under the given module; level 1 is an error, 4 a verbose trace. Never pass key material.
void log(const char* module, int level, const std::string& message);

// Overwrites the bytes with zeros before they are released.
void wipe(Bytes& bytes);
void wipe(std::string& text);

}  // namespace orv::sshsupport
