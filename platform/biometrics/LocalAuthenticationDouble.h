#pragma once
// A stand-in for biometrics and the Apple Watch, for tests. Configure what is available, what the next
// evaluations answer and which biometric domain state the device reports, then install it: every context
// made by makeLAContext() is then one of its contexts, until uninstall().
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/biometrics/LocalAuthentication.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

class LocalAuthenticationDouble : public std::enable_shared_from_this<LocalAuthenticationDouble> {
 public:
  // What an evaluation of an available policy answers.
  enum class Outcome {
    Success,       // YES, no error
    Failure,       // NO, LAErrorAuthenticationFailed
    UserCancel,    // NO, LAErrorUserCancel
    UserFallback,  // NO, LAErrorUserFallback (the user picked the password)
  };

  struct Evaluation {
    LAPolicy policy;
    std::string reason;
  };

  static std::shared_ptr<LocalAuthenticationDouble> create();

  // Makes makeLAContext() hand out this double's contexts (the factory keeps the double alive).
  void install();
  // Restores the platform's contexts.
  static void uninstall();

  // Nothing is available until set.
  void setAvailable(LAPolicy policy, bool available);
  // The biometrics kind reported while biometrics are available (Touch ID unless set).
  void setBiometryType(LABiometryType type);
  // The enrolment state contexts report from now on; a new value stands for changed enrolled fingers.
  void setDomainState(std::optional<Bytes> state);
  // The answer of every later evaluation of an available policy (Success unless set).
  void setOutcome(Outcome outcome);

  // Every evaluation asked for so far, in order.
  std::vector<Evaluation> evaluations() const;

  std::shared_ptr<LAContext> makeContext();

 private:
  LocalAuthenticationDouble() = default;
  friend class DoubleLAContext;

  struct Snapshot {
    bool available = false;
    LABiometryType biometryType = LABiometryType::None;
    std::optional<Bytes> domainState;
    Outcome outcome = Outcome::Success;
  };
  Snapshot snapshot(LAPolicy policy) const;
  void record(LAPolicy policy, const std::string& reason);

  mutable orv::Mutex mutex_;
  std::set<LAPolicy> available_ GUARDED_BY(mutex_);
  LABiometryType biometryType_ GUARDED_BY(mutex_) = LABiometryType::TouchID;
  std::optional<Bytes> domainState_ GUARDED_BY(mutex_);
  Outcome outcome_ GUARDED_BY(mutex_) = Outcome::Success;
  std::vector<Evaluation> evaluations_ GUARDED_BY(mutex_);
};

}  // namespace orv
