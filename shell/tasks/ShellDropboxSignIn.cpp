/*
 * Puts the shell's Dropbox sign-in calls through to one shared authorizer and turns its outcomes
 * into the shell's result values. A sign-in takes two calls: beginSignIn gives the address to
 * open, and handleRedirect later receives the URL that comes back. A URL reaches the authorizer
 * only once it matches the configured redirect address. Without an authorizer there is no address
 * to open, and a URL is reported as NotRedirect.
 */
#include "shell/tasks/ShellDropboxSignIn.h"

#include <QUrl>
#include <QUrlQuery>

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "AppDelegate+CommonTask";
}

ShellDropboxSignIn::ShellDropboxSignIn(std::shared_ptr<orv::dropbox::Authorizer> authorizer,
                                       std::shared_ptr<ShellSyncerMessageRelay> uploadErrors,
                                       std::function<void()> reloadSyncer)
    : authorizer_(std::move(authorizer)), uploadErrors_(std::move(uploadErrors)), reloadSyncer_(std::move(reloadSyncer)) {}

void ShellDropboxSignIn::setUploadErrorAction(std::function<void(const std::string& message)> action) {
  if (uploadErrors_) uploadErrors_->set(std::move(action));
}

std::optional<std::string> ShellDropboxSignIn::beginSignIn() {
  if (!authorizer_) return std::nullopt;
  return authorizer_->beginSignIn();
}

ShellDropboxRedirect::Result ShellDropboxSignIn::handleRedirect(const QString& url) {
  if (!authorizer_) return Result::NotRedirect;
  const QString redirect = QString::fromStdString(authorizer_->settings().redirectURI);
  const QUrl parsed(url);
  const QUrl expected(redirect);
  // "orvalo://dropbox-auth?…" and "orvalo://dropbox-auth/?…" are the same place.
  auto path = [](const QUrl& u) { return u.path() == QLatin1String("/") ? QString() : u.path(); };
  // The query is left out of the comparison because it carries the answer and differs from one
  // sign-in to the next.
  if (parsed.scheme() != expected.scheme() || parsed.host() != expected.host() || path(parsed) != path(expected))
    return Result::NotRedirect;
  const bool refused = QUrlQuery(parsed).queryItemValue(QStringLiteral("error")) == QLatin1String("access_denied");
  if (auto signedIn = authorizer_->handleRedirectURL(url.toStdString()); !signedIn) {
    // The text comes from the server or the client, never the code or the tokens.
    QN_LOG_ERROR(kModule, signedIn.error().localizedDescription.c_str());
    // The refusal only chooses between two kinds of failure. A redirect that the authorizer
    // accepts is a Success whatever its "error" item says.
    return refused ? Result::Cancelled : Result::Failed;
  }
  return Result::Success;
}
