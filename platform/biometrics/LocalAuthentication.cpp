/*
 * Hands out authentication contexts on a system that has neither biometrics nor a watch.
 * makeLAContext asks the installed factory first and falls back to the platform context, which
 * refuses a policy with the matching error. The factory slot is shared by the whole process, and
 * its mutex guards both reading and replacing it.
 */
#include "platform/biometrics/LocalAuthentication.h"

#include <mutex>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {

Error notAvailableError(LAPolicy policy) {
  if (policy == LAPolicy::DeviceOwnerAuthenticationWithWatch)
    return Error(kLAErrorDomain, LAErrorWatchNotAvailable, "Apple Watch authentication is not available on this system.");
  return Error(kLAErrorDomain, LAErrorBiometryNotAvailable, "Biometric authentication is not available on this system.");
}

class UnavailableLAContext final : public LAContext {
 public:
  bool canEvaluatePolicy(LAPolicy policy, Error* error) override {
    if (error) *error = notAvailableError(policy);
    return false;
  }

  void evaluatePolicy(LAPolicy policy, const std::string& /*localizedReason*/, LAReply reply) override {
    // An empty reply is ignored. Otherwise it runs on a global queue and not inside this call, so
    // a caller may hold a lock that its reply also takes.
    if (!reply) return;
    DispatchQueue::global()->async([policy, reply = std::move(reply)] { reply(false, notAvailableError(policy)); });
  }

  LABiometryType biometryType() const override { return LABiometryType::None; }
  std::optional<Bytes> evaluatedPolicyDomainState() const override { return std::nullopt; }
};

Guarded<LAContextFactory>& installedFactory() {
  static NoDestructor<Guarded<LAContextFactory>> installed;
  return *installed;
}

}  // namespace

std::shared_ptr<LAContext> makePlatformLAContext() { return std::make_shared<UnavailableLAContext>(); }

std::shared_ptr<LAContext> makeLAContext() {
  // The factory is copied out and called without the lock, so it may itself call
  // setLAContextFactory. An empty factory, or one that returns null, leads to the platform's
  // context.
  LAContextFactory factory;
  {
    auto& installed = installedFactory();
    orv::LockGuard lock(installed.mutex);
    factory = installed.value;
  }
  if (factory) {
    if (auto context = factory()) return context;
  }
  return makePlatformLAContext();
}

void setLAContextFactory(LAContextFactory factory) {
  auto& installed = installedFactory();
  orv::LockGuard lock(installed.mutex);
  installed.value = std::move(factory);
}

}  // namespace orv
