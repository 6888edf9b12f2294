/*
 * Answers authentication requests from configured values instead of a device, so a test can choose
 * the result. The shared double holds the settings and the log of evaluations; each context it
 * makes points back to it and copies the settings afresh when a policy is checked or evaluated. A
 * setting changed later therefore reaches contexts that already exist, but not before their next
 * check or evaluation. The double and its contexts guard their fields with separate mutexes, and
 * neither is taken while the other is held.
 */
#include "platform/biometrics/LocalAuthenticationDouble.h"

#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {

Error notAvailableError(LAPolicy policy) {
  if (policy == LAPolicy::DeviceOwnerAuthenticationWithWatch)
    return Error(kLAErrorDomain, LAErrorWatchNotAvailable, "Apple Watch is not available.");
  return Error(kLAErrorDomain, LAErrorBiometryNotAvailable, "Biometry is not available.");
}

// Success has no error to report, and the return after the switch gives the same for a value
// outside the enumerators.
std::optional<Error> errorFor(LocalAuthenticationDouble::Outcome outcome) {
  switch (outcome) {
    case LocalAuthenticationDouble::Outcome::Success:
      return std::nullopt;
    case LocalAuthenticationDouble::Outcome::Failure:
      return Error(kLAErrorDomain, LAErrorAuthenticationFailed, "Authentication failed.");
    case LocalAuthenticationDouble::Outcome::UserCancel:
      return Error(kLAErrorDomain, LAErrorUserCancel, "Canceled by user.");
    case LocalAuthenticationDouble::Outcome::UserFallback:
      return Error(kLAErrorDomain, LAErrorUserFallback, "Fallback authentication mechanism selected.");
  }
  return std::nullopt;
}

}  // namespace

// Caches the biometry type and domain state seen by its last calls, so the two getters do not
// follow the double's settings by themselves.
class DoubleLAContext final : public LAContext {
 public:
  explicit DoubleLAContext(std::shared_ptr<LocalAuthenticationDouble> owner) : owner_(std::move(owner)) {}

  bool canEvaluatePolicy(LAPolicy policy, Error* error) override {
    auto snap = owner_->snapshot(policy);
    orv::LockGuard lock(mutex_);
    if (policy == LAPolicy::DeviceOwnerAuthenticationWithBiometrics) {
      // An unavailable biometrics policy clears both cached values, so an earlier state does not
      // linger; other policies leave them alone.
      biometryType_ = snap.available ? snap.biometryType : LABiometryType::None;
      domainState_ = snap.available ? snap.domainState : std::nullopt;
    }
    if (!snap.available && error) *error = notAvailableError(policy);
    return snap.available;
  }

  void evaluatePolicy(LAPolicy policy, const std::string& localizedReason, LAReply reply) override {
    owner_->record(policy, localizedReason);
    auto snap = owner_->snapshot(policy);
    // An unavailable policy fails whatever outcome is configured.
    bool success = snap.available && snap.outcome == LocalAuthenticationDouble::Outcome::Success;
    std::optional<Error> error = snap.available ? errorFor(snap.outcome) : std::optional<Error>(notAvailableError(policy));
    if (success && policy == LAPolicy::DeviceOwnerAuthenticationWithBiometrics) {
      // A failed evaluation leaves the earlier domain state in place.
      orv::LockGuard lock(mutex_);
      domainState_ = snap.domainState;
    }
    if (!reply) return;
    // The block owns the reply and copies of its results, so it does not need this context to be
    // alive when it runs.
    DispatchQueue::global()->async(
        [reply = std::move(reply), success, error = std::move(error)] { reply(success, error); });
  }

  LABiometryType biometryType() const override {
    orv::LockGuard lock(mutex_);
    return biometryType_;
  }

  std::optional<Bytes> evaluatedPolicyDomainState() const override {
    orv::LockGuard lock(mutex_);
    return domainState_;
  }

 private:
  std::shared_ptr<LocalAuthenticationDouble> owner_;
  mutable orv::Mutex mutex_;
  LABiometryType biometryType_ GUARDED_BY(mutex_) = LABiometryType::None;
  std::optional<Bytes> domainState_ GUARDED_BY(mutex_);
};

// The private constructor rules out std::make_shared, and shared ownership is required by
// shared_from_this() in install() and makeContext().
std::shared_ptr<LocalAuthenticationDouble> LocalAuthenticationDouble::create() {
  return std::shared_ptr<LocalAuthenticationDouble>(new LocalAuthenticationDouble());
}

void LocalAuthenticationDouble::install() {
  auto self = shared_from_this();
  setLAContextFactory([self] { return self->makeContext(); });
}

// Contexts already handed out hold their own reference to the double and go on answering from it.
void LocalAuthenticationDouble::uninstall() { setLAContextFactory(nullptr); }

void LocalAuthenticationDouble::setAvailable(LAPolicy policy, bool available) {
  orv::LockGuard lock(mutex_);
  if (available)
    available_.insert(policy);
  else
    available_.erase(policy);
}

void LocalAuthenticationDouble::setBiometryType(LABiometryType type) {
  orv::LockGuard lock(mutex_);
  biometryType_ = type;
}

void LocalAuthenticationDouble::setDomainState(std::optional<Bytes> state) {
  orv::LockGuard lock(mutex_);
  domainState_ = std::move(state);
}

void LocalAuthenticationDouble::setOutcome(Outcome outcome) {
  orv::LockGuard lock(mutex_);
  outcome_ = outcome;
}

std::vector<LocalAuthenticationDouble::Evaluation> LocalAuthenticationDouble::evaluations() const {
  orv::LockGuard lock(mutex_);
  return evaluations_;
}

std::shared_ptr<LAContext> LocalAuthenticationDouble::makeContext() {
  return std::make_shared<DoubleLAContext>(shared_from_this());
}

// Copies the settings under one lock, so an answer does not mix values from before and after a
// concurrent change.
LocalAuthenticationDouble::Snapshot LocalAuthenticationDouble::snapshot(LAPolicy policy) const {
  orv::LockGuard lock(mutex_);
  Snapshot s;
  s.available = available_.count(policy) > 0;
  s.biometryType = biometryType_;
  s.domainState = domainState_;
  s.outcome = outcome_;
  return s;
}

void LocalAuthenticationDouble::record(LAPolicy policy, const std::string& reason) {
  orv::LockGuard lock(mutex_);
  evaluations_.push_back(Evaluation{policy, reason});
}

}  // namespace orv
