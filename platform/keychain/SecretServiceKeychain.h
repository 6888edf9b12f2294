#pragma once
// The keychain on the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC ...) over the session
// bus, through libsecret. Items carry the attributes "service", "label" and "account" under the schema
// below; new items go to the default keyring, labelled with the query's label.
//
// Values are stored as their base64 text. Secret Service providers differ in how faithfully they keep
// non-text secrets (several keep a content type, some only text), and libsecret's own text calls insist
// on UTF-8; base64 text survives every provider and every keyring file, zero bytes included.
//
// A locked default keyring is unlocked through the service's own prompt before the call goes on; a
// dismissed prompt makes the call answer Locked. Every call opens its own connection to the service, so
// a keyring that starts or stops between calls is seen at once.
//
// The GLib headers stay inside the .cpp: they must not meet Qt's keyword macros.
#include <memory>

#include "platform/keychain/Keychain.h"

namespace orv {

inline constexpr const char* kSecretServiceSchemaName = "app.orvalo.Orvalo.GenericPassword";

std::shared_ptr<Keychain> makeSecretServiceKeychain();

}  // namespace orv
