#pragma once
// The keychain as the rest of the system sees it: generic-password items of one service, found by
// service, label and account, each holding one secret value. The application's backend is the desktop's
// Secret Service (SecretServiceKeychain.h); tests use InMemoryKeychain.h.
//
// Every call answers a status. Callers must keep "no such item" (NotFound) apart from "the keychain
// cannot be used right now" (Unavailable, Locked): only the first says that a stored secret is gone.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Error.h"

namespace orv {

// The numbers are the keychain status codes other keychains log for the same conditions, so log lines
// read the same everywhere.
enum class KeychainStatus : int {
  Success = 0,
  // No item matches the query.
  NotFound = -25300,
  // No keychain service can be reached: no session bus, or no Secret Service on it.
  Unavailable = -25291,
  // The keychain holding the items is locked and was not unlocked (the unlock prompt was dismissed or
  // could not be shown), or the service refused access.
  Locked = -25308,
  // Any other failure, including a stored value that cannot be decoded.
  Failed = -2070,
};

// A short English text for the status ("item not found", ...).
const char* keychainStatusDescription(KeychainStatus status);

// When an item may be read. Only the two classes the system uses are named. The Secret Service has no
// such attribute: every item there can be read while its keyring is unlocked, which is what
// AfterFirstUnlockThisDeviceOnly means, so its backend reports every item with that class.
enum class KeychainAccessibility {
  WhenUnlockedThisDeviceOnly,
  AfterFirstUnlockThisDeviceOnly,
};

// The accessibility's name for log lines ("WhenUnlockedThisDeviceOnly", ...).
const char* keychainAccessibilityName(KeychainAccessibility accessibility);

// Which items a call is about: every item of the service, narrowed by each attribute that is set.
struct KeychainQuery {
  std::string service;
  std::optional<std::string> label;
  std::optional<std::string> account;
  std::optional<KeychainAccessibility> accessibility;

  bool operator==(const KeychainQuery&) const = default;
};

// The outcome of a call: its status and, on failure, what the service said (for the log; never secret).
struct KeychainReply {
  KeychainStatus status = KeychainStatus::Success;
  std::string message;

  bool ok() const { return status == KeychainStatus::Success; }
  // The outcome as an error value (domain kKeychainErrorDomain, code = the status number).
  Error error() const;
};

struct KeychainReadReply : KeychainReply {
  SecretBytes value;  // the secret, when status is Success
};

struct KeychainCountReply : KeychainReply {
  std::size_t count = 0;  // matching items, when status is Success (never 0 then: no match is NotFound)
};

inline constexpr const char* kKeychainErrorDomain = "OrvaloKeychain";

// One keychain. Implementations are safe to call from any thread; calls may block while the service asks
// the user to unlock the keychain.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The value of the first matching item; NotFound when none matches.
  virtual KeychainReadReply read(const KeychainQuery& query) = 0;
  // How many items match, without reading their values; NotFound when none matches.
  virtual KeychainCountReply count(const KeychainQuery& query) = 0;
  // Replaces the value of every item matching the query or, when none matches, adds one item with the
  // query's attributes, the accessibility and the value. The value may hold any bytes, zero bytes too.
  virtual KeychainReply write(const KeychainQuery& query, KeychainAccessibility accessibility,
                              ByteView value) = 0;
  // Deletes every matching item; NotFound when none matches.
  virtual KeychainReply remove(const KeychainQuery& query) = 0;
  // Gives every matching item the accessibility; NotFound when none matches.
  virtual KeychainReply updateAccessibility(const KeychainQuery& query, KeychainAccessibility to) = 0;
};

}  // namespace orv
