/*
 * Fetches the text of an update feed and hands it, unparsed, to a completion together with either
 * a body or an error text. fetchFeed checks the address on the caller's thread, then runs one
 * blocking transfer in a block on the global queue, where collect gathers the body into a local
 * Body. Nothing is shared between two fetches, but setupUpdater should run before the first one.
 */
#include "shell/tasks/ShellFeedUpdater.h"

#include <QCoreApplication>
#include <QUrl>

#include <curl/curl.h>

#include "platform/dispatch/Dispatch.h"
#include "shell/tasks/ShellUpdateFeed.h"

namespace {
constexpr long kTimeoutSeconds = 30;
// Counts within the 30 seconds above, which cover the whole transfer.
constexpr long kConnectTimeoutSeconds = 10;

struct Body {
  std::string data;
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body. A return value other than the length makes the
// transfer fail with a write error, and tooLarge records that the cap was the reason. The test
// comes before the append, so data stays within 262144 bytes; a body of exactly that size passes.
size_t collect(char* bytes, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t length = size * count;
  if (body->data.size() + length > shell_update_feed::kMaximumFeedSize) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->data.append(bytes, length);
  return length;
}
}  // namespace

bool ShellFeedUpdater::acceptableFeedURL(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  if (parsed.scheme() == QLatin1String("https")) return true;
  const QString host = parsed.host();
  return parsed.scheme() == QLatin1String("http") &&
         (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

void ShellFeedUpdater::setupUpdater() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string ShellFeedUpdater::currentVersion() {
  if (!version_.empty()) return version_;
  const std::string version = QCoreApplication::applicationVersion().toStdString();
  // The fallback keeps the answer comparable: compareVersions gives nothing for an empty version.
  return version.empty() ? "1.0.0" : version;
}

void ShellFeedUpdater::fetchFeed(const std::string& url, FeedCompletion completion) {
  if (!acceptableFeedURL(url)) {
    // This answer comes on the caller's thread, before fetchFeed returns.
    completion(std::nullopt, "the feed address is not https");
    return;
  }
  orv::DispatchQueue::global()->async([url, completion = std::move(completion)] {
    CURL* curl = curl_easy_init();
    if (!curl) {
      completion(std::nullopt, "no transfer handle");
      return;
    }
    Body body;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Cookie;");  // one empty "Cookie" header
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // A redirect could lead to an address that acceptableFeedURL has not checked. An answer of 301
    // therefore ends as a status other than 200.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Keeps libcurl from using signals for its timeouts, which does not suit a transfer off the
    // main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Orvalo");
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl does not copy the header list, so it has to live until the transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before the code, because the cap also shows up there as a plain write error.
    if (body.tooLarge) {
      completion(std::nullopt, "the feed is too large");
    } else if (code != CURLE_OK) {
      completion(std::nullopt, std::string(errorText[0] ? errorText : curl_easy_strerror(code)));
    } else if (status != 200) {
      completion(std::nullopt, "the server answered " + std::to_string(status));
    } else {
      completion(std::move(body.data), std::nullopt);
    }
  });
}
