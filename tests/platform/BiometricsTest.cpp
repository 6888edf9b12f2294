// Local authentication: the platform answers "not available"; the double drives every other path.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/biometrics/LocalAuthentication.h"
#include "platform/biometrics/LocalAuthenticationDouble.h"

using namespace orv;

namespace {

// Checks local authentication through contexts from makeLAContext(), which come from the platform
// until a LocalAuthenticationDouble is installed and from the double until it is uninstalled. Each
// test sets up the double, installs it, asks a context whether a policy can be evaluated, then
// runs the evaluation through a helper that turns the asynchronous reply into a plain value. The
// installed double is shared by the whole process, so the fixture removes it after each test.
constexpr LAPolicy kBiometrics = LAPolicy::DeviceOwnerAuthenticationWithBiometrics;
constexpr LAPolicy kWatch = LAPolicy::DeviceOwnerAuthenticationWithWatch;

struct Answer {
  bool success = false;
  std::optional<Error> error;
  // Starts as the value the tests reject, so only a reply that really came from another thread
  // passes.
  bool onCallerThread = true;
};

// Evaluates the policy and waits for the reply.
Answer evaluate(LAContext& context, LAPolicy policy, const std::string& reason) {
  // The callback holds this local by reference, which works because get() below blocks until the
  // reply is set. A reply that never came would hang the test, and a second one would make
  // set_value throw.
  std::promise<Answer> promise;
  auto caller = std::this_thread::get_id();
  context.evaluatePolicy(policy, reason, [&promise, caller](bool success, std::optional<Error> error) {
    promise.set_value(Answer{success, std::move(error), std::this_thread::get_id() == caller});
  });
  return promise.get_future().get();
}

class LocalAuthenticationTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so the next test doesn't start with this one's
  // double.
  void TearDown() override { LocalAuthenticationDouble::uninstall(); }
};

TEST_F(LocalAuthenticationTest, PlatformHasNeitherBiometricsNorWatch) {
  struct Case {
    LAPolicy policy;
    long code;
  };
  for (const Case& c : {Case{kBiometrics, LAErrorBiometryNotAvailable}, Case{kWatch, LAErrorWatchNotAvailable}}) {
    auto context = makeLAContext();
    Error error;
    EXPECT_FALSE(context->canEvaluatePolicy(c.policy, &error));
    EXPECT_EQ(error.domain, kLAErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.localizedDescription.empty());
    // The error pointer is optional: null gives the same refusal without details.
    EXPECT_FALSE(context->canEvaluatePolicy(c.policy, nullptr));

    Answer answer = evaluate(*context, c.policy, "perform biometrics authentication");
    EXPECT_FALSE(answer.success);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, c.code);
    EXPECT_FALSE(answer.onCallerThread);
    EXPECT_EQ(context->biometryType(), LABiometryType::None);
    EXPECT_FALSE(context->evaluatedPolicyDomainState());
  }
}

TEST_F(LocalAuthenticationTest, DoubleAnswersEachOutcome) {
  auto fake = LocalAuthenticationDouble::create();
  fake->setAvailable(kBiometrics, true);
  fake->setAvailable(kWatch, true);
  fake->install();
  struct Case {
    LocalAuthenticationDouble::Outcome outcome;
    bool success;
    // Empty for success, where no error may be delivered.
    std::optional<long> code;
  };
  const std::vector<Case> cases = {
      {LocalAuthenticationDouble::Outcome::Success, true, std::nullopt},
      {LocalAuthenticationDouble::Outcome::Failure, false, LAErrorAuthenticationFailed},
      {LocalAuthenticationDouble::Outcome::UserCancel, false, LAErrorUserCancel},
      {LocalAuthenticationDouble::Outcome::UserFallback, false, LAErrorUserFallback},
  };
  for (LAPolicy policy : {kBiometrics, kWatch}) {
    for (const Case& c : cases) {
      fake->setOutcome(c.outcome);
      auto context = makeLAContext();
      EXPECT_TRUE(context->canEvaluatePolicy(policy, nullptr));
      Answer answer = evaluate(*context, policy, "unlock your vault");
      EXPECT_EQ(answer.success, c.success);
      EXPECT_EQ(answer.error.has_value(), c.code.has_value());
      // The EXPECT above doesn't stop the test on a mismatch, so both optionals are checked before
      // they are dereferenced.
      if (answer.error && c.code) {
        EXPECT_EQ(answer.error->domain, kLAErrorDomain);
        EXPECT_EQ(answer.error->code, *c.code);
      }
      EXPECT_FALSE(answer.onCallerThread);
    }
  }
  // Two policies times four outcomes give 8 records; the canEvaluatePolicy calls add none. The
  // ASSERT protects the indexing below, where 0 is the first biometrics run and 7 the last watch
  // run.
  ASSERT_EQ(fake->evaluations().size(), 8u);
  EXPECT_EQ(fake->evaluations()[0].policy, kBiometrics);
  EXPECT_EQ(fake->evaluations()[7].policy, kWatch);
  EXPECT_EQ(fake->evaluations()[7].reason, "unlock your vault");
}

TEST_F(LocalAuthenticationTest, DoubleReportsAvailabilityPerPolicy) {
  auto fake = LocalAuthenticationDouble::create();
  fake->setAvailable(kWatch, true);
  fake->setBiometryType(LABiometryType::FaceID);
  fake->install();

  auto context = makeLAContext();
  Error error;
  EXPECT_FALSE(context->canEvaluatePolicy(kBiometrics, &error));
  EXPECT_EQ(error.code, LAErrorBiometryNotAvailable);
  // The double was given FaceID, but the type stays None while biometrics is unavailable.
  EXPECT_EQ(context->biometryType(), LABiometryType::None);
  EXPECT_TRUE(context->canEvaluatePolicy(kWatch, nullptr));
  // An unavailable policy is refused even when the outcome would be a success.
  Answer answer = evaluate(*context, kBiometrics, "perform biometrics authentication");
  EXPECT_FALSE(answer.success);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, LAErrorBiometryNotAvailable);

  fake->setAvailable(kBiometrics, true);
  fake->setAvailable(kWatch, false);
  context = makeLAContext();
  EXPECT_TRUE(context->canEvaluatePolicy(kBiometrics, nullptr));
  EXPECT_EQ(context->biometryType(), LABiometryType::FaceID);
  // The error still holds the biometry code from the first refusal, so the check below also shows
  // that it is overwritten.
  EXPECT_FALSE(context->canEvaluatePolicy(kWatch, &error));
  EXPECT_EQ(error.code, LAErrorWatchNotAvailable);

  // Uninstalled, the platform answers again.
  LocalAuthenticationDouble::uninstall();
  EXPECT_FALSE(makeLAContext()->canEvaluatePolicy(kBiometrics, nullptr));
}

TEST_F(LocalAuthenticationTest, DoubleDomainStateFollowsEnrolment) {
  auto fake = LocalAuthenticationDouble::create();
  fake->setAvailable(kBiometrics, true);
  fake->setDomainState(Bytes{1, 2, 3});
  fake->install();

  auto first = makeLAContext();
  // A fresh context has no domain state, though the double already holds one; the successful
  // evaluation below fills it in.
  EXPECT_FALSE(first->evaluatedPolicyDomainState());
  ASSERT_TRUE(evaluate(*first, kBiometrics, "unlock your vault with Touch ID").success);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(first->evaluatedPolicyDomainState(), (Bytes{1, 2, 3}));

  // The enrolled fingers change: new contexts see the new state; the earlier evaluation keeps what it saw.
  fake->setDomainState(Bytes{9, 9});
  auto second = makeLAContext();
  // This check alone, with no evaluation, is enough to give the context its domain state.
  EXPECT_TRUE(second->canEvaluatePolicy(kBiometrics, nullptr));
  EXPECT_EQ(second->evaluatedPolicyDomainState(), (Bytes{9, 9}));
  EXPECT_EQ(first->evaluatedPolicyDomainState(), (Bytes{1, 2, 3}));

  // A failed evaluation reports no new state.
  fake->setOutcome(LocalAuthenticationDouble::Outcome::Failure);
  fake->setDomainState(Bytes{7});
  auto third = makeLAContext();
  // Evaluated without calling canEvaluatePolicy first, because a positive answer there would
  // itself fill in the state and hide what the failure does.
  EXPECT_FALSE(evaluate(*third, kBiometrics, "unlock your vault with Touch ID").success);
  EXPECT_FALSE(third->evaluatedPolicyDomainState());
}

}  // namespace
