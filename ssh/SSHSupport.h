#pragma once
// Small helpers private to the SSH library, for what the kit and the platform do not offer.

#include <sodium.h>

#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"

namespace orv::sshsupport {

// Decodes the base64 of an armoured key body, skipping every character outside the alphabet (the armour's
// dashes, line breaks, blanks and padding). A trailing group of two or three characters yields its one or
// two whole bytes; a lone character is dropped. The decoding itself is orv::base64Decode's.
Bytes base64DecodeIgnoringUnknown(std::string_view text);

// Overwrites the bytes with zeros before they are released.
inline void wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}
inline void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace orv::sshsupport
