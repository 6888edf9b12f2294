#pragma once
// The application's few keychain items: generic passwords of the service "Orvalo" whose label and account
// are both the item's identifier (the key of the sensitive settings is the one in use).
//
// The keychain behind it is the desktop's Secret Service unless another was installed (tests install
// orv::InMemoryKeychain). Every operation can also hand back the keychain's status, so that a caller can
// tell a missing item (NotFound) from a keychain that cannot be used right now (Unavailable, Locked).
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/keychain/Keychain.h"

inline constexpr const char* kVTKeychainService = "Orvalo";

inline constexpr orv::KeychainAccessibility kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    orv::KeychainAccessibility::WhenUnlockedThisDeviceOnly;
inline constexpr orv::KeychainAccessibility kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    orv::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;

class VTKeychain {
 public:
  VTKeychain() = delete;

  // The query of the item: service "Orvalo", label and account the identifier; without an identifier,
  // every item of the service.
  static orv::KeychainQuery baseQueryWithIdentifier(const std::optional<std::string>& identifier);

  // Replaces the value of the matching item, or adds the item (after first unlock, this device only).
  // False on failure, logged. *status, when given, gets the keychain's status.
  static bool writeData(orv::ByteView data, const std::optional<std::string>& identifier,
                        orv::KeychainStatus* status = nullptr);
  // The value of the matching item, or nullopt: then *status (when given) says whether the item is
  // missing (NotFound) or the keychain failed.
  static std::optional<orv::SecretBytes> dataWithIdentifier(const std::optional<std::string>& identifier,
                                                            orv::KeychainStatus* status = nullptr);
  // Deletes the matching items; true only when some were deleted.
  static bool deleteKeychainItemWithIdentifier(const std::optional<std::string>& identifier,
                                               orv::KeychainStatus* status = nullptr);
  // Moves every item of the service with the first accessibility to the second.
  static void tryUpdateAttrAccessibleFlagFrom(orv::KeychainAccessibility from, orv::KeychainAccessibility to);
  // From "when unlocked" to "after first unlock", both for this device only.
  static void updateAllItemsFlag();

  // The keychain in use; the Secret Service one unless another was installed.
  static std::shared_ptr<orv::Keychain> keychain();
  // Installs the keychain to use from now on; nullptr goes back to the Secret Service.
  static void setKeychain(std::shared_ptr<orv::Keychain> keychain);
};
