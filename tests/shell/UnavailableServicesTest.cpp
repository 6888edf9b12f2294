// What this desktop lacks says so: local authentication fails as not available, the Dropbox sign-in without
// an app key takes no redirect and starts nothing; and a syncer's failed uploads reach whatever action is set
// when they happen.
#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <thread>
#include <vector>

#include "shell/ShellSyncers.h"
#include "shell/ShellUnavailableServices.h"

TEST(UnavailableServicesTest, LocalAuthenticationAndTheDropboxSignInSayTheyAreNotThere) {
  UnavailableLocalAuthentication authentication;
  for (int policy : {1, 3}) {
    bool answered = false;
    authentication.evaluate(policy, "perform biometrics authentication", [&](bool success, std::optional<long> code) {
      answered = true;
      EXPECT_FALSE(success);
      EXPECT_EQ(code, ShellLocalAuthentication::kNotAvailable);
    });
    EXPECT_TRUE(answered) << policy;
  }

  UnavailableDropboxRedirect dropbox;
  EXPECT_EQ(dropbox.handleRedirect(QStringLiteral("orvalo://dropbox-auth?code=x&state=y")),
            ShellDropboxRedirect::Result::NotRedirect);
  EXPECT_EQ(dropbox.beginSignIn(), std::nullopt);
}

TEST(UnavailableServicesTest, UploadErrorsReachTheActionSetWhenTheyHappen) {
  ShellSyncerMessageRelay relay;
  relay("before any action");  // nothing set: dropped
  std::vector<std::string> messages;
  relay.set([&messages](const std::string& message) { messages.push_back(message); });
  std::thread syncer([&relay] { relay("Quota exceeded"); });
  syncer.join();
  EXPECT_EQ(messages, std::vector<std::string>{"Quota exceeded"});
}
