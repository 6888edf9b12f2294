#pragma once
// Base64 with the standard alphabet (RFC 4648, "+" and "/") and "=" padding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

namespace orv {

// One line of text, padded, no line breaks.
std::string base64Encode(const void* data, std::size_t size);
inline std::string base64Encode(const Bytes& data) { return base64Encode(data.data(), data.size()); }
inline std::string base64Encode(std::string_view data) { return base64Encode(data.data(), data.size()); }

// Whitespace (spaces, tabs, line breaks) anywhere is ignored. Anything else outside the alphabet, missing
// or misplaced padding gives nullopt.
std::optional<Bytes> base64Decode(std::string_view text);

// The same for secrets (a keychain value): the text and the bytes are secret types.
SecretString base64EncodeSecret(ByteView data);
std::optional<SecretBytes> base64DecodeSecret(std::string_view text);

}  // namespace orv
