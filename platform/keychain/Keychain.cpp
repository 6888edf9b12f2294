/*
 * Turns keychain statuses and accessibility classes into fixed texts, and a reply into an Error
 * built from them.
 */
#include "platform/keychain/Keychain.h"

namespace orv {

const char* keychainStatusDescription(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::Success:
      return "success";
    case KeychainStatus::NotFound:
      return "item not found";
    case KeychainStatus::Unavailable:
      return "no keychain service is available";
    case KeychainStatus::Locked:
      return "the keychain is locked";
    case KeychainStatus::Failed:
      return "keychain operation failed";
  }
  // Reached only by a number outside the enumeration, since each named status returns above.
  return "keychain operation failed";
}

const char* keychainAccessibilityName(KeychainAccessibility accessibility) {
  switch (accessibility) {
    case KeychainAccessibility::WhenUnlockedThisDeviceOnly:
      return "WhenUnlockedThisDeviceOnly";
    case KeychainAccessibility::AfterFirstUnlockThisDeviceOnly:
      return "AfterFirstUnlockThisDeviceOnly";
  }
  return "";
}

Error KeychainReply::error() const {
  std::string text = keychainStatusDescription(status);
  // Locked with message "x" gives "the keychain is locked: x"; an empty message adds no colon.
  if (!message.empty()) text += ": " + message;
  return Error(kKeychainErrorDomain, static_cast<long>(status), std::move(text));
}

}  // namespace orv
