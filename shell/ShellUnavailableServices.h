#pragma once
// The services this desktop does not offer, each an explicit implementation that says so, all in one place:
// - Touch ID and the Apple Watch (local authentication): every evaluation fails as not available; the
//   unlocker answers that neither is available, so the prompts ask for the master password instead;
// - the Dropbox sign-in without an app key: no redirect is ever the sign-in's and no sign-in starts (the
//   wizard and the preferences offer no Dropbox choice then).
//
// Main thread only.
#include "shell/ShellServices.h"

class UnavailableLocalAuthentication : public ShellLocalAuthentication {
 public:
  void evaluate(int policy, const std::string& reason, Reply reply) override;
};

class UnavailableDropboxRedirect : public ShellDropboxRedirect {
 public:
  Result handleRedirect(const QString& url) override;
  void reloadClient() override {}
  void setupClient() override {}
  std::optional<std::string> beginSignIn() override { return std::nullopt; }
  // No Dropbox syncer is ever made, so no upload can fail.
  void setUploadErrorAction(std::function<void(const std::string& message)> action) override { (void)action; }
};
