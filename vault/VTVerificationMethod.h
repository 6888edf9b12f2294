#pragma once
// How the user proves presence again before a sensitive action (revealing or copying a secret field,
// opening an attachment or the input helper, editing, filling, signing with an SSH key). A security policy
// keeps the method's number under "sensitiveFieldsVerification"; the preferences' popup lists the methods
// in the order of their numbers.
#include <cstdint>
#include <optional>

enum class VTVerificationMethod : std::int32_t {
  none = 0,            // nothing: the action goes ahead at once
  masterPassword = 1,  // the master-password sheet
  biometrics = 2,      // Touch ID; the master-password sheet where biometrics cannot be evaluated
  watch = 3,           // Apple Watch; the master-password sheet where no watch can be used
};

// What a stored number that names no method (damaged settings) is read as: the master password, never
// none.
inline constexpr VTVerificationMethod kVTVerificationMethodForUnknown = VTVerificationMethod::masterPassword;

// The method a stored number names; nothing for any other number.
constexpr std::optional<VTVerificationMethod> VTVerificationMethodFromStored(std::int64_t stored) {
  if (stored < static_cast<std::int64_t>(VTVerificationMethod::none) ||
      stored > static_cast<std::int64_t>(VTVerificationMethod::watch))
    return std::nullopt;
  return static_cast<VTVerificationMethod>(stored);
}

// The number stored for the method.
constexpr std::int32_t VTVerificationMethodToStored(VTVerificationMethod method) {
  return static_cast<std::int32_t>(method);
}
