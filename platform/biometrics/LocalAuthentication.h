#pragma once
// Local authentication of the device owner: biometrics (Touch ID, Face ID) and an Apple Watch. Linux has
// neither, so the platform's context answers "not available" for both and the callers take their master-
// password paths. Tests install LocalAuthenticationDouble to drive every other path.
//
// One context serves one attempt, as on the platform the callers were written for: ask whether a policy
// can be evaluated, evaluate it with a reason shown to the user, then read the biometric domain state the
// evaluation saw (it changes when the enrolled fingers or faces change).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

namespace orv {

enum class LAPolicy : int {
  DeviceOwnerAuthenticationWithBiometrics = 1,
  DeviceOwnerAuthenticationWithWatch = 3,
};

enum class LABiometryType { None, TouchID, FaceID };

inline constexpr const char* kLAErrorDomain = "LAErrorDomain";

// Codes of kLAErrorDomain.
enum LAErrorCode : long {
  LAErrorAuthenticationFailed = -1,
  LAErrorUserCancel = -2,
  LAErrorUserFallback = -3,  // the user chose to enter the password instead
  LAErrorSystemCancel = -4,
  LAErrorBiometryNotAvailable = -6,
  LAErrorWatchNotAvailable = -11,
};

// success, and the error when it did not succeed.
using LAReply = std::function<void(bool success, std::optional<Error> error)>;

class LAContext {
 public:
  virtual ~LAContext() = default;

  // Whether the policy can be evaluated now; when not, *error (if given) says why.
  virtual bool canEvaluatePolicy(LAPolicy policy, Error* error) = 0;
  // Asks the user to authenticate. The reply comes once, on a thread of the platform (never the caller's
  // thread during the call); callers move to the main queue themselves.
  virtual void evaluatePolicy(LAPolicy policy, const std::string& localizedReason, LAReply reply) = 0;
  // The kind of biometrics, known once canEvaluatePolicy has answered for the biometrics policy.
  virtual LABiometryType biometryType() const = 0;
  // The biometric enrolment state seen by the last canEvaluatePolicy or successful evaluatePolicy.
  virtual std::optional<Bytes> evaluatedPolicyDomainState() const = 0;
};

// A new context from the installed factory, else the platform's.
std::shared_ptr<LAContext> makeLAContext();

using LAContextFactory = std::function<std::shared_ptr<LAContext>()>;
// Replaces the factory process-wide (tests); nullptr restores the platform's.
void setLAContextFactory(LAContextFactory factory);

// The platform's context: nothing can be evaluated on this system.
std::shared_ptr<LAContext> makePlatformLAContext();

}  // namespace orv
