#pragma once
// The Dropbox sign-in of the shell over the OAuth client of platform/dropbox: a sign-in starts with a new
// PKCE verifier (the address the user's browser opens), and the redirect that comes back through the
// "orvalo" URL is checked (its state) and exchanged for the tokens. The user's refusal in the browser
// ("access_denied") counts as cancelled.
//
// Main thread only. The exchange blocks the caller for one token request.
#include <functional>
#include <memory>

#include "platform/dropbox/DropboxClient.h"
#include "shell/ShellServices.h"
#include "shell/ShellSyncers.h"

class ShellDropboxSignIn : public ShellDropboxRedirect {
 public:
  // uploadErrors: where the Dropbox syncer reports its failed uploads (shell/ShellSyncers.h); reloadSyncer:
  // has the running Dropbox syncer (if any) take the client of a new sign-in.
  ShellDropboxSignIn(std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                     std::shared_ptr<ShellSyncerMessageRelay> uploadErrors, std::function<void()> reloadSyncer);
  std::optional<std::string> beginSignIn() override;
  Result handleRedirect(const QString& url) override;
  void reloadClient() override {
    if (reloadSyncer_) reloadSyncer_();
  }
  // The authoriser is made with the services; the syncer asks it for its client.
  void setupClient() override {}
  void setUploadErrorAction(std::function<void(const std::string& message)> action) override;

 private:
  std::shared_ptr<orv::dropbox::Authorizer> authorizer_;
  std::shared_ptr<ShellSyncerMessageRelay> uploadErrors_;
  std::function<void()> reloadSyncer_;
};
