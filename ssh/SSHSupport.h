#pragma once
// Small helpers private to the SSH library, for what the kit and the platform do not offer.

#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

namespace orv::sshsupport {

// Decodes the base64 of an armoured key body, skipping every character outside the alphabet (the armour's
// dashes, line breaks, blanks and padding). A trailing group of two or three characters yields its one or
// two whole bytes; a lone character is dropped. The decoding itself is orv::base64Decode's.
// The body is a private key: the bytes, and the symbols gathered on the way, are secret storage.
SecretBytes base64DecodeIgnoringUnknown(std::string_view text);

}  // namespace orv::sshsupport
