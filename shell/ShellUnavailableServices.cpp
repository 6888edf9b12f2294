/*
 * Stubs for two shell services: local authentication answers each request at once with a failure,
 * and the Dropbox redirect handler claims no URL.
 */
#include "shell/ShellUnavailableServices.h"

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "AppDelegate";
}

void UnavailableLocalAuthentication::evaluate(int policy, const std::string& reason, Reply reply) {
  (void)reason;
  QN_log(kModule, "Local authentication (policy %d) is not available on this desktop", policy);
  reply(false, kNotAvailable);
}

ShellDropboxRedirect::Result UnavailableDropboxRedirect::handleRedirect(const QString& url) {
  (void)url;
  return Result::NotRedirect;
}
