#pragma once
// The Dropbox sign-in of the shell over the OAuth client of platform/dropbox: a sign-in starts with a new
// PKCE verifier (the address the user's browser opens), and the redirect that comes back through the
// "orvalo" URL is checked (its state) and exchanged for the tokens. The user's refusal in the browser
// ("access_denied") counts as cancelled.
//
// Main thread only. The exchange blocks the caller for one token request.
#include <memory>

#include "platform/dropbox/DropboxClient.h"
#include "shell/ShellServices.h"

class ShellDropboxSignIn : public ShellDropboxRedirect {
 public:
  ShellDropboxSignIn(std::shared_ptr<ShellCallLog> log, std::shared_ptr<orv::dropbox::Authorizer> authorizer);
  std::optional<std::string> beginSignIn() override;
  Result handleRedirect(const QString& url) override;

 private:
  std::shared_ptr<orv::dropbox::Authorizer> authorizer_;
};
