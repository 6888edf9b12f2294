/*
 * Talks to the Dropbox HTTP API through libcurl: sign-in, token refresh, folder listing, long
 * polling, download, batch upload and delete. Authorizer runs the OAuth code flow, leaves the
 * refresh token in the keychain and caches a short-lived access token in memory. A Client call
 * builds its JSON argument and hands a work function to start(), which runs it on a thread of its
 * own. There perform() does the blocking transfer, classify() sorts a failure into a route error
 * or a request error, and TaskState::deliver() passes the answer to the caller's queue. Cancelling
 * sets an atomic flag that the running transfer polls.
 */
#include "platform/dropbox/DropboxClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/foundation/CrashPoint.h"
#include "platform/foundation/FileUtil.h"

namespace orv::dropbox {

namespace {

using json = nlohmann::json;

// Must run before the first easy handle exists. call_once makes threads that arrive together wait
// until the one initialisation is complete, so both perform() and the Client constructor can call
// it freely.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The input of perform(). The pointers are borrowed: the token and the cancel flag must stay alive
// until perform() returns.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  const SecretString* bearer = nullptr;
  long timeoutSeconds = 0;  // 0: none beyond the stall limit
  int sinkFd = -1;          // a 200 body goes here instead of into the response
  // Compared with the running byte count in onWrite, so a file of exactly this size still passes.
  std::uint64_t maximumSinkBytes = 0;  // with a sink: more than this fails the transfer (0: no limit)
  // Polled by onProgress during the transfer; null means the request cannot be cancelled, as with
  // the token requests.
  const std::atomic<bool>* cancelled = nullptr;
};

// The output of perform(). Status and code have to be read together: a transfer cut off half-way
// can carry status 200 and still have failed.
struct HttpResponse {
  long status = 0;
  std::string body;
  // A header that arrives twice keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  CURLcode code = CURLE_OK;
  std::string curlError;
  // Set by onWrite before it aborts. libcurl reports just a write error for any abort there, so
  // this flag and tooLarge keep the cause for classify().
  bool writeFailed = false;
  bool tooLarge = false;  // the body went past the request's limit
  // Bytes received for the sink, including the chunk that goes past the limit and is not written.
  std::uint64_t sunk = 0;
};

// A response body kept in memory (listings, errors) is never larger than this.
constexpr std::size_t kMaximumResponseBody = std::size_t{64} << 20;

// What the libcurl callbacks get as their user pointer. It lives on the stack of perform(), which
// outlasts the transfer.
struct TransferContext {
  CURL* curl;
  const HttpRequest* request;
  HttpResponse* response;
};

// Receives body chunks. Returning anything but the full chunk size makes libcurl abort the
// transfer, which is how a failed write or an exceeded limit stops it.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(context->curl, CURLINFO_RESPONSE_CODE, &status);
  // A body goes to the file only when the status is 200. An error body stays in memory even with a
  // sink set, so that classify() can read its JSON and the file holds no error text.
  if (status == 200 && context->request->sinkFd >= 0) {
    context->response->sunk += bytes;
    if (context->request->maximumSinkBytes > 0 && context->response->sunk > context->request->maximumSinkBytes) {
      context->response->tooLarge = true;
      return 0;
    }
    size_t done = 0;
    // write() may take fewer bytes than asked, so the rest is offered again until the chunk is
    // used up. An interrupted call is repeated and does not count as a failure.
    while (done < bytes) {
      ssize_t n = ::write(context->request->sinkFd, data + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        context->response->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    return bytes;
  }
  // Checked before appending, so the body in memory never grows past 64 MiB even when the server
  // announces no length.
  if (context->response->body.size() + bytes > kMaximumResponseBody) {
    context->response->tooLarge = true;
    return 0;
  }
  context->response->body.append(data, bytes);
  return bytes;
}

// Called once per header line. The status line, such as "HTTP/1.1 200 OK", has no colon and is
// skipped. Names are lowered because HTTP treats them without regard to case and lookups here use
// lower case, as with "retry-after".
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  const size_t bytes = size * count;
  // The data libcurl passes is not null-terminated, so the length must be given.
  std::string line(data, bytes);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    context->response->headers[name] = value;
  }
  return bytes;
}

// A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which classify()
// reports as cancelled. A cancel therefore takes effect at the next progress call, not at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* context = static_cast<TransferContext*>(user);
  return context->request->cancelled && context->request->cancelled->load() ? 1 : 0;
}

// Sends one POST and blocks the calling thread until it ends. It never throws for a network
// failure; the outcome is in code and status. Redirects are not followed, as libcurl leaves that
// off by default, so a 3xx reaches classify() as an ordinary status.
HttpResponse perform(const HttpRequest& request) {
  globalInit();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.code = CURLE_FAILED_INIT;
    response.curlError = "curl_easy_init failed";
    return response;
  }
  TransferContext context{curl, &request, &response};
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::string authorization;
  if (request.bearer) {
    authorization = "Authorization: Bearer ";
    authorization.append(request.bearer->view());
    headers = curl_slist_append(headers, authorization.c_str());
    // curl_slist_append copies the string, so this copy of the token can be wiped before the
    // transfer starts. The list's copy lasts until the list is freed below.
    sodium_memzero(authorization.data(), authorization.size());
  }
  // An empty Expect keeps libcurl from waiting for "100 Continue" on larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl writes its message here during the transfer. The first byte is zero, so an untouched
  // buffer is recognised below and the general text for the code is used.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body: it reads from the request during the transfer, so the request
  // must not change meanwhile. The explicit size lets the body contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
  // Progress reporting is off by default; without this line onProgress would never run and
  // cancelling would have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  // Transfers run on several threads, and libcurl must not use signals for its timeouts there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Ends a transfer that stays below one byte per second for this long. A long poll is silent
  // while it waits, so its own waiting time is added: with timeoutSeconds 30 the stall limit is 90
  // seconds and the total limit below 120. Other requests get a stall limit of 120 seconds and no
  // total limit, so a large file may take as long as it keeps moving.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.timeoutSeconds > 0 ? request.timeoutSeconds + 60 : 120L);
  if (request.timeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds + 90);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A file announced larger than the limit is refused before any of it arrives; one that does not announce
  // its length is stopped by onWrite when it passes the limit.
  if (request.sinkFd >= 0 && request.maximumSinkBytes > 0)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumSinkBytes));
  response.code = curl_easy_perform(curl);
  // The text is copied into the response here because errorBuffer ends with this function.
  if (response.code != CURLE_OK) response.curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(response.code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle still refers to the header list, so it is detached before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

// The readable text of an error body: "error_summary" from API routes, "error_description" from
// the token endpoint, else the raw body. With exceptions off, a body that is not JSON parses to a
// discarded value for which is_object() is false, so it too comes back raw.
std::string summaryOf(const std::string& body) {
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error_summary") && parsed["error_summary"].is_string())
    return parsed["error_summary"].get<std::string>();
  if (parsed.is_object() && parsed.contains("error_description") && parsed["error_description"].is_string())
    return parsed["error_description"].get<std::string>();
  return body;
}

// The error of a response that did not succeed: a request error, or a route error (HTTP 409).
void classify(const HttpResponse& response, std::optional<RouteError>& routeError,
              std::optional<RequestError>& requestError) {
  // Transport failures come first, because the status may already be 200 when the body was cut
  // off. At most one of the two outputs is set, and neither is ever cleared: a caller that reuses
  // them must reset them itself.
  if (response.code != CURLE_OK || response.writeFailed || response.tooLarge) {
    RequestError error;
    error.kind = RequestErrorKind::Client;
    error.cancelled = response.code == CURLE_ABORTED_BY_CALLBACK;
    // The limit can be hit in two ways: libcurl refuses an announced length, or onWrite stops the
    // stream. The second ends with a write error code, so the code is replaced below and both
    // cases look the same to the caller.
    const bool tooLarge = response.tooLarge || response.code == CURLE_FILESIZE_EXCEEDED;
    const std::string text = tooLarge               ? std::string("The response is larger than its limit")
                             : response.writeFailed ? std::string("The downloaded file could not be written")
                             : error.cancelled      ? std::string("cancelled")
                                                    : response.curlError;
    error.systemError = Error("CURLError",
                              tooLarge               ? CURLE_FILESIZE_EXCEEDED
                              : response.writeFailed ? CURLE_WRITE_ERROR
                                                     : response.code,
                              text);
    requestError = error;
    return;
  }
  // Success leaves both outputs unset, which callers take as the sign to parse the body.
  if (response.status == 200) return;
  if (response.status == 409) {
    RouteError route;
    // The summary is always filled from the body; the tag stays at its default when the body lacks
    // the expected JSON shape.
    route.summary = summaryOf(response.body);
    auto parsed = json::parse(response.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
        parsed["error"].contains(".tag") && parsed["error"][".tag"].is_string())
      route.tag = parsed["error"][".tag"].get<std::string>();
    routeError = route;
    return;
  }
  RequestError error;
  error.statusCode = static_cast<int>(response.status);
  // The default splits the remaining codes: 503 becomes InternalServer, 404 becomes Http.
  switch (response.status) {
    case 400: error.kind = RequestErrorKind::BadInput; break;
    case 401: error.kind = RequestErrorKind::Auth; break;
    case 403: error.kind = RequestErrorKind::Access; break;
    case 422: error.kind = RequestErrorKind::PathRoot; break;
    case 429: error.kind = RequestErrorKind::RateLimit; break;
    default: error.kind = response.status >= 500 ? RequestErrorKind::InternalServer : RequestErrorKind::Http;
  }
  error.errorText = summaryOf(response.body);
  // An empty body gives no text at all, so that description() does not end in a bare colon.
  if (error.errorText->empty()) error.errorText.reset();
  auto retry = response.headers.find("retry-after");
  if (retry != response.headers.end()) {
    // Seconds as leading digits (after blanks); a date or another text sets no back-off.
    const std::string& value = retry->second;
    // For a value of nothing but blanks the search returns npos; min turns that into the end of
    // the value, and the parse then fails without reading past it. A number too large for int also
    // sets no back-off.
    const char* first = value.data() + std::min(value.find_first_not_of(" \t"), value.size());
    int seconds = 0;
    if (std::from_chars(first, value.data() + value.size(), seconds).ec == std::errc()) error.backoffSeconds = seconds;
  }
  requestError = error;
}

// Percent-encodes every byte outside letters, digits and "-_.~". It works byte by byte, so a slash
// (0x2F) becomes %2F, a space %20, and a multi-byte UTF-8 character one escape per byte.
std::string formEscape(const std::string& text) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // The unsigned type keeps bytes above 127 positive, which isalnum and the table index both
  // require.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Encodes in the URL-safe alphabet without padding, so the result can stand in a URL unescaped. 32
// bytes give 43 characters, 16 bytes give 22.
std::string base64Url(const unsigned char* data, size_t size) {
  // The macro counts the terminating zero as well, 44 for 32 bytes; the resize below drops it.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The query parameter of a URL, percent-decoded.
std::optional<std::string> queryValue(const std::string& url, const std::string& name) {
  CURLU* handle = curl_url();
  std::optional<std::string> result;
  // The flag lets URLs with a scheme libcurl does not know be parsed, which a redirect into an app
  // needs. An unparsable URL or one without a query gives nullopt.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* query = nullptr;
    if (curl_url_get(handle, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
      // The query is still encoded here and is split before decoding, so an escaped ampersand
      // (%26) inside a value does not end it.
      std::string all(query);
      curl_free(query);
      size_t start = 0;
      // The bound includes the size itself, so an empty last pair is looked at too; the loop then
      // ends because start moves past the end.
      while (start <= all.size()) {
        size_t end = all.find('&', start);
        if (end == std::string::npos) end = all.size();
        std::string pair = all.substr(start, end - start);
        size_t eq = pair.find('=');
        // The first pair with the name wins. A name without "=" compares as the whole pair and
        // yields an empty value, which differs from an absent one. The name in the URL is compared
        // undecoded.
        if (pair.substr(0, eq) == name) {
          std::string raw = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
          // Plus signs become blanks before the percent-decoding. In the other order an escaped
          // plus would be lost: "x%2By+z" has to give "x+y z".
          for (auto& c : raw)
            if (c == '+') c = ' ';
          int length = 0;
          char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &length);
          if (decoded) {
            // Built with the explicit length because a decoded value may contain a zero byte.
            result = std::string(decoded, static_cast<size_t>(length));
            curl_free(decoded);
          }
          break;
        }
        start = end + 1;
      }
    }
  }
  curl_url_cleanup(handle);
  return result;
}

// Turns one API entry into Metadata, or nullopt when it cannot be used. An entry without a tag is
// refused, while an unknown tag is kept as Other. The field types are checked before each get,
// which would otherwise throw on a mismatch.
std::optional<Metadata> parseMetadata(const json& entry) {
  if (!entry.is_object() || !entry.contains(".tag") || !entry[".tag"].is_string()) return std::nullopt;
  Metadata metadata;
  const std::string tag = entry[".tag"].get<std::string>();
  metadata.kind = tag == "file"      ? Metadata::Kind::File
                  : tag == "folder"  ? Metadata::Kind::Folder
                  : tag == "deleted" ? Metadata::Kind::Deleted
                                     : Metadata::Kind::Other;
  if (entry.contains("path_display") && entry["path_display"].is_string())
    metadata.pathDisplay = entry["path_display"].get<std::string>();
  if (entry.contains("path_lower") && entry["path_lower"].is_string())
    metadata.pathLower = entry["path_lower"].get<std::string>();
  if (metadata.kind == Metadata::Kind::File) {
    auto time = entry.contains("client_modified") && entry["client_modified"].is_string()
                    ? parseTimestamp(entry["client_modified"].get<std::string>())
                    : std::nullopt;
    // A file must have a readable time and a size. The JSON parser stores whole numbers from zero
    // up as unsigned, so a negative or fractional size is refused here. Revision and hash may be
    // missing.
    if (!time || !entry.contains("size") || !entry["size"].is_number_unsigned()) return std::nullopt;
    metadata.clientModified = *time;
    metadata.size = entry["size"].get<std::uint64_t>();
    if (entry.contains("rev") && entry["rev"].is_string()) metadata.rev = entry["rev"].get<std::string>();
    if (entry.contains("content_hash") && entry["content_hash"].is_string())
      metadata.contentHash = entry["content_hash"].get<std::string>();
  }
  return metadata;
}

// A union's ".tag", or "" when the value has none.
std::string tagOf(const json& value) {
  return value.is_object() && value.contains(".tag") && value[".tag"].is_string() ? value[".tag"].get<std::string>()
                                                                                 : std::string();
}

// The commit's write mode as the API spells it: "add", "overwrite" or {".tag": "update", "update": rev}.
json writeModeValue(const CommitInfo& commit) {
  // Each enumerator returns; the line after the switch covers a value outside the enumeration.
  switch (commit.mode) {
    case WriteMode::Add:
      return "add";
    case WriteMode::Overwrite:
      return "overwrite";
    case WriteMode::Update:
      return json{{".tag", "update"}, {"update", commit.rev}};
  }
  return "add";
}

// A response body that should have been JSON but was not.
RequestError badResponse(const std::string& what) {
  RequestError error;
  // Callers get here after classify() has found no error, which is why the status is given as 200.
  error.kind = RequestErrorKind::Http;
  error.statusCode = 200;
  error.errorText = "Unexpected response from " + what;
  return error;
}

}  // namespace

// One line for logs, built from the parts that are set, for example "request error kind 0, status
// 503: text, backoff 5". The kind appears as its number in the enumeration.
std::string RequestError::description() const {
  std::string text = "request error kind " + std::to_string(static_cast<int>(kind));
  if (statusCode) text += ", status " + std::to_string(statusCode);
  if (errorText) text += ": " + *errorText;
  if (systemError) text += " (" + systemError->localizedDescription + ")";
  if (backoffSeconds) text += ", backoff " + std::to_string(*backoffSeconds);
  return text;
}

// Writes UTC to whole seconds, such as "2024-01-02T03:04:05Z"; fractions are cut off.
// parseTimestamp() reads the same form back.
std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Accepts exactly the form formatTimestamp() writes and returns nullopt for anything else,
// including empty text.
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how far the scan got but is not counted in the result, hence 6 and not 7. It is
  // reached only after the final "Z" matches: fractional seconds leave consumed at 0, and trailing
  // text makes it smaller than the size, so both are refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size())
    return std::nullopt;
  // The range checks come before the conversion because timegm does not reject fields out of range
  // but carries them over. Second 60 is let through for leap seconds.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result.
  const std::time_t seconds = timegm(&tm);
  // A time point counts nanoseconds: dates it cannot hold (beyond the years 1678 to 2262) are refused.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  if (seconds >= kLimit.count() || seconds <= -kLimit.count()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// ---------------------------------------------------------------------------------------------------------
// Authorizer

std::shared_ptr<Authorizer> Authorizer::create(Settings settings, std::shared_ptr<Keychain> keychain) {
  // The constructor is called through new here instead of make_shared, which could not reach it if
  // it is not public.
  return std::shared_ptr<Authorizer>(new Authorizer(std::move(settings), std::move(keychain)));
}

Authorizer::Authorizer(Settings settings, std::shared_ptr<Keychain> keychain)
    : settings_(std::move(settings)), keychain_(std::move(keychain)) {}

// Starts a sign-in and returns the URL to open. The verifier and the state stay in memory for
// handleRedirectURL(). A second call replaces them, so an answer to the earlier URL no longer
// matches.
std::string Authorizer::beginSignIn() {
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  SecretString verifier(base64Url(random, sizeof random));
  unsigned char stateBytes[16];
  randombytes_buf(stateBytes, sizeof stateBytes);
  const std::string state = base64Url(stateBytes, sizeof stateBytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // The challenge is the hash of the verifier's 43-character text, not of the 32 random bytes,
  // because the server hashes the text it is sent with the code.
  EVP_Digest(verifier.data(), verifier.size(), digest, &digestSize, EVP_sha256(), nullptr);
  const std::string challenge = base64Url(digest, digestSize);
  sodium_memzero(random, sizeof random);
  {
    LockGuard lock(mutex_);
    // The pair is replaced under one lock, so a redirect handled at the same time sees either the
    // old pair or the new one, never a mix.
    verifier_ = std::move(verifier);
    state_ = state;
  }
  // "offline" asks for a refresh token, without which requestTokens() would fail this sign-in.
  // Challenge and state come from base64Url() and need no escaping.
  return settings_.authorizeBase + "/oauth2/authorize?client_id=" + formEscape(settings_.appKey) +
         "&response_type=code&code_challenge=" + challenge + "&code_challenge_method=S256" +
         "&token_access_type=offline&redirect_uri=" + formEscape(settings_.redirectURI) + "&state=" + state;
}

// Finishes the sign-in: checks the redirect, trades its code for tokens and stores the refresh
// token through requestTokens(). It blocks on that network request.
Result<void> Authorizer::handleRedirectURL(const std::string& url) {
  const auto& expected = settings_.redirectURI;
  if (url.rfind(expected, 0) != 0 ||
      (url.size() > expected.size() && url[expected.size()] != '/' && url[expected.size()] != '?'))
    return simpleError("Not a Dropbox sign-in redirect");
  SecretString verifier;
  std::string expectedState;
  {
    LockGuard lock(mutex_);
    verifier = std::move(verifier_);
    // Taking the state out makes it usable once: a second redirect finds it empty and is refused
    // below. This holds even when the answer reports an error, so a new attempt has to begin with
    // beginSignIn().
    expectedState = std::exchange(state_, std::string());
  }
  if (auto error = queryValue(url, "error")) {
    auto description = queryValue(url, "error_description");
    return simpleError(description ? *description : *error);
  }
  auto state = queryValue(url, "state");
  if (expectedState.empty() || !state || *state != expectedState)
    return simpleError("The Dropbox sign-in answer does not belong to this sign-in");
  auto code = queryValue(url, "code");
  if (!code || code->empty()) return simpleError("The Dropbox sign-in answer has no code");
  std::string form = "grant_type=authorization_code&code=" + formEscape(*code) +
                     "&client_id=" + formEscape(settings_.appKey) +
                     "&redirect_uri=" + formEscape(settings_.redirectURI) + "&code_verifier=";
  form.append(verifier.view());
  auto error = requestTokens(form, true);
  // The form carries the code and the verifier, so it is wiped on success and failure alike,
  // before the result is looked at.
  sodium_memzero(form.data(), form.size());
  if (error) return Error("DropboxAuth", error->kindNumber(), error->errorText.value_or(error->description()));
  return {};
}

// Asks the keychain and not the server, so true does not mean that Dropbox still accepts the
// token; that shows at the next refresh.
bool Authorizer::hasRefreshToken() {
  KeychainQuery query{settings_.keychainService, std::nullopt, settings_.keychainAccount, std::nullopt};
  return keychain_->count(query).ok();
}

// Both copies have to go: accessToken() answers from memory without looking at the keychain while
// the cached token lasts. Nothing is sent to Dropbox.
void Authorizer::signOut() {
  KeychainQuery query{settings_.keychainService, std::nullopt, settings_.keychainAccount, std::nullopt};
  keychain_->remove(query);
  LockGuard lock(mutex_);
  accessToken_ = SecretString();
}

// Posts a form to the token endpoint and caches the access token. It takes mutex_ itself, so
// callers must not hold it. With keepRefreshToken, used at sign-in, the answer must contain a
// refresh token, which is stored; a later refresh passes false and the stored one stays as it is.
std::optional<RequestError> Authorizer::requestTokens(const std::string& form, bool keepRefreshToken) {
  HttpRequest request;
  request.url = settings_.apiBase + "/oauth2/token";
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  request.body = form;
  HttpResponse response = perform(request);
  sodium_memzero(request.body.data(), request.body.size());
  std::optional<RouteError> route;
  std::optional<RequestError> error;
  classify(response, route, error);
  if (route || (error && error->kind == RequestErrorKind::BadInput)) {
    // The token endpoint answers a refused grant with 400 (or 401): the sign-in is no longer valid.
    RequestError auth;
    auth.kind = RequestErrorKind::Auth;
    auth.statusCode = static_cast<int>(response.status);
    auth.errorText = route ? route->summary : error->errorText;
    return auth;
  }
  // Other failures, such as no network or a server error, pass through unchanged, so a caller can
  // tell them from a sign-in that has ended.
  if (error) return error;
  auto parsed = json::parse(response.body, nullptr, false);
  sodium_memzero(response.body.data(), response.body.size());
  if (!parsed.is_object() || !parsed.contains("access_token") || !parsed["access_token"].is_string())
    return badResponse("the token endpoint");
  // Four hours are assumed when the answer names no lifetime.
  long expiresIn = 4 * 3600;
  if (parsed.contains("expires_in") && parsed["expires_in"].is_number_integer())
    expiresIn = parsed["expires_in"].get<long>();
  if (keepRefreshToken) {
    if (!parsed.contains("refresh_token") || !parsed["refresh_token"].is_string())
      return badResponse("the token endpoint (no refresh token)");
    const std::string& refresh = parsed["refresh_token"].get_ref<const std::string&>();
    KeychainQuery query{settings_.keychainService, std::string("Dropbox"), settings_.keychainAccount, std::nullopt};
    // Stored before the access token is cached: if the keychain refuses, the sign-in fails as a
    // whole and does not appear to work until the access token runs out.
    auto reply = keychain_->write(query, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                                  Bytes(refresh.begin(), refresh.end()));
    if (!reply.ok()) {
      RequestError keychainError;
      keychainError.kind = RequestErrorKind::Client;
      keychainError.systemError = reply.error();
      keychainError.errorText = std::string("The Dropbox sign-in could not be kept in the keychain");
      return keychainError;
    }
  }
  LockGuard lock(mutex_);
  accessToken_ = SecretString(parsed["access_token"].get_ref<const std::string&>());
  // Refresh a minute early, so that a token never expires between the check and the request.
  accessExpiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp(expiresIn - 60, 0L, 366L * 24 * 3600));
  auto& fields = parsed.get_ref<json::object_t&>();
  // The parsed JSON holds its own copies of the tokens, so its top-level strings are wiped after
  // the last use.
  for (auto& [key, value] : fields)
    if (value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      sodium_memzero(text.data(), text.size());
    }
  return std::nullopt;
}

// Gives the caller a copy of a valid access token, refreshing it first if needed; nullopt means
// success. Lock order is refreshMutex_, then mutex_. The second is held just for short reads and
// writes, so a refresh in progress does not block sign-out or invalidation.
std::optional<RequestError> Authorizer::accessToken(SecretString& token) {
  {
    LockGuard lock(mutex_);
    if (!accessToken_.empty() && std::chrono::steady_clock::now() < accessExpiry_) {
      token = accessToken_;
      return std::nullopt;
    }
  }
  // Lets one thread at a time refresh. If two find the token expired, the first fetches a new one
  // while the second waits here, then finds it in the check below and sends no request.
  LockGuard refreshLock(refreshMutex_);
  {
    // Another thread may have refreshed meanwhile.
    LockGuard lock(mutex_);
    if (!accessToken_.empty() && std::chrono::steady_clock::now() < accessExpiry_) {
      token = accessToken_;
      return std::nullopt;
    }
  }
  KeychainQuery query{settings_.keychainService, std::nullopt, settings_.keychainAccount, std::nullopt};
  auto stored = keychain_->read(query);
  if (!stored.ok()) {
    RequestError error;
    // No stored token means the user has to sign in, reported as Auth. Any other keychain failure
    // may pass, so it is kept apart as Client.
    error.kind = stored.status == KeychainStatus::NotFound ? RequestErrorKind::Auth : RequestErrorKind::Client;
    error.systemError = stored.error();
    error.errorText = stored.status == KeychainStatus::NotFound ? std::string("Not signed in to Dropbox")
                                                                 : std::string("The keychain cannot be read");
    return error;
  }
  std::string form = "grant_type=refresh_token&client_id=" + formEscape(settings_.appKey) + "&refresh_token=";
  form += formEscape(std::string(stored.value.begin(), stored.value.end()));
  sodium_memzero(stored.value.data(), stored.value.size());
  auto error = requestTokens(form, false);
  sodium_memzero(form.data(), form.size());
  if (error) return error;
  LockGuard lock(mutex_);
  token = accessToken_;
  return std::nullopt;
}

// Clears the cache only if it still holds the refused token. A slower thread that comes with an
// old token would otherwise throw away the one another thread has just fetched.
void Authorizer::invalidateAccessToken(const SecretString& token) {
  LockGuard lock(mutex_);
  if (accessToken_ == token) accessToken_ = SecretString();
}

// ---------------------------------------------------------------------------------------------------------
// Client

struct Client::TaskState final : Task {
  // Shared by the caller's Task pointer, the worker thread and the client's list. The work
  // function sets queue before anything else, because deliver() posts to it.
  std::atomic<bool> cancelled{false};
  // Set as the worker's last act, so that start() can tell which threads it can join without a
  // long wait.
  std::atomic<bool> finished{false};
  Mutex mutex;
  std::optional<Block> replacement GUARDED_BY(mutex);
  std::shared_ptr<DispatchQueue> queue;

  // Only raises the flag. The work still runs to its end and delivers an answer, normally an error
  // marked as cancelled.
  void cancel() override { cancelled.store(true); }
  // Has an effect only until the answer is delivered. The replacement then runs whatever the
  // outcome was, even if the request succeeded.
  void setCancelledHandler(Block handler) override {
    LockGuard lock(mutex);
    replacement = std::move(handler);
  }
  // Hands the answer to the queue: the replaced handler when there is one, else the normal one.
  void deliver(Block normal) {
    Block block;
    {
      LockGuard lock(mutex);
      block = replacement ? *replacement : std::move(normal);
    }
    // Posted after the lock is released, so the mutex is not held while the queue takes the block.
    queue->async(std::move(block));
  }
};

namespace {

// An authorised request: an access token is fetched (refreshed when needed) and, when the server calls it
// invalid, refreshed once more and the request sent again.
HttpResponse performAuthorised(Authorizer& authorizer, HttpRequest request, std::optional<RequestError>& tokenError) {
  // When tokenError is set the returned response is empty, and callers must skip classify(), which
  // would read its status 0 as a failed HTTP request.
  HttpResponse response;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SecretString token;
    tokenError = authorizer.accessToken(token);
    if (tokenError) return response;
    // Points at this round's token, which outlives the blocking perform() call below.
    request.bearer = &token;
    response = perform(request);
    if (response.code != CURLE_OK || response.status != 401) return response;
    // Reached only on a 401. The next round then fetches a new token; after a second 401 the
    // response goes back as it is and classify() makes it an Auth error.
    authorizer.invalidateAccessToken(token);
  }
  return response;
}

std::string jsonArg(const json& value) { return value.dump(-1, ' ', true); }

// Entries and cursor are required, because without the cursor a listing could not be continued. A
// single entry that parseMetadata() refuses is skipped and the rest of the page kept; a missing
// "has_more" counts as false.
std::optional<ListFolderResult> parseList(const std::string& body) {
  auto parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("entries") || !parsed["entries"].is_array() ||
      !parsed.contains("cursor") || !parsed["cursor"].is_string())
    return std::nullopt;
  ListFolderResult result;
  for (const auto& entry : parsed["entries"]) {
    if (auto metadata = parseMetadata(entry)) result.entries.push_back(std::move(*metadata));
  }
  result.cursor = parsed["cursor"].get<std::string>();
  result.hasMore = parsed.contains("has_more") && parsed["has_more"].is_boolean() && parsed["has_more"].get<bool>();
  return result;
}

// Prepares a call whose argument is a JSON body. The bearer token is added by performAuthorised()
// and the cancel flag by the caller.
HttpRequest rpc(const Authorizer& authorizer, const std::string& route, const json& argument) {
  HttpRequest request;
  request.url = authorizer.settings().apiBase + "/2/" + route;
  request.headers.push_back("Content-Type: application/json");
  request.body = argument.dump();
  return request;
}

}  // namespace

// Returns null when there is no authorizer or no stored sign-in, so callers must check the result.
std::shared_ptr<Client> Client::authorizedClient(std::shared_ptr<Authorizer> authorizer) {
  if (!authorizer || !authorizer->hasRefreshToken()) return nullptr;
  return std::shared_ptr<Client>(new Client(std::move(authorizer)));
}

Client::Client(std::shared_ptr<Authorizer> authorizer) : authorizer_(std::move(authorizer)) { globalInit(); }

// Waits for every task still running. The list is swapped out so the joins happen without the
// lock, and all tasks are cancelled before the first join so that they wind down together and not
// one after another.
Client::~Client() {
  std::vector<std::pair<std::shared_ptr<TaskState>, std::thread>> running;
  {
    LockGuard lock(mutex_);
    running.swap(running_);
  }
  for (auto& [state, thread] : running) state->cancel();
  for (auto& [state, thread] : running)
    if (thread.joinable()) thread.join();
}

// Runs work on a new thread. It first collects threads whose work is over, so the list does not
// grow with every task ever started. The work functions capture the authorizer and not the client,
// and the destructor joins them.
std::shared_ptr<Task> Client::start(std::function<void(TaskState&)> work) {
  auto state = std::make_shared<TaskState>();
  std::vector<std::thread> finished;
  LockGuard lock(mutex_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->first->finished.load()) {
      finished.push_back(std::move(it->second));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  // These threads have already set finished, their last step, so joining them takes almost no
  // time.
  for (auto& thread : finished)
    if (thread.joinable()) thread.join();
  running_.emplace_back(state, std::thread([state, work = std::move(work)] {
                          work(*state);
                          state->finished.store(true);
                        }));
  return state;
}

std::shared_ptr<Task> Client::listFolder(const std::string& path, const ListOptions& options,
                                         std::shared_ptr<DispatchQueue> queue, ListHandler handler) {
  json argument = {{"path", path},
                   {"recursive", options.recursive},
                   {"include_media_info", options.includeMediaInfo},
                   {"include_deleted", options.includeDeleted},
                   {"include_has_explicit_shared_members", options.includeHasExplicitSharedMembers},
                   {"include_mounted_folders", options.includeMountedFolders},
                   {"limit", options.limit},
                   {"include_non_downloadable_files", options.includeNonDownloadableFiles}};
  return startListing("files/list_folder", std::move(argument), std::move(queue), std::move(handler));
}

// The cursor stands for the path and options of the first call, which is why they are not passed
// again.
std::shared_ptr<Task> Client::listFolderContinue(const std::string& cursor, std::shared_ptr<DispatchQueue> queue,
                                                 ListHandler handler) {
  return startListing("files/list_folder/continue", json{{"cursor", cursor}}, std::move(queue), std::move(handler));
}

// Shared by both listing calls, which differ only in route and argument. The handler gets exactly
// one of the three: a result, a route error or a request error.
std::shared_ptr<Task> Client::startListing(const std::string& route, json argument,
                                           std::shared_ptr<DispatchQueue> queue, ListHandler handler) {
  auto authorizer = authorizer_;
  return start([authorizer, route, argument = std::move(argument), queue, handler](TaskState& state) {
    state.queue = queue;
    HttpRequest request = rpc(*authorizer, route, argument);
    request.cancelled = &state.cancelled;
    std::optional<RouteError> routeError;
    std::optional<RequestError> error;
    HttpResponse response = performAuthorised(*authorizer, request, error);
    if (!error) classify(response, routeError, error);
    std::optional<ListFolderResult> result;
    if (!routeError && !error) {
      result = parseList(response.body);
      // Names the route without its first part: "files/list_folder/continue" gives
      // "list_folder/continue".
      if (!result) error = badResponse(route.substr(route.find('/') + 1));
    }
    state.deliver([handler, result, routeError, error] { handler(result, routeError, error); });
  });
}

// Waits on the server until the folder changes or the time runs out. It brings no entries: when
// changes is true, the caller fetches them with listFolderContinue().
std::shared_ptr<Task> Client::listFolderLongpoll(const std::string& cursor, int timeoutSeconds,
                                                 std::shared_ptr<DispatchQueue> queue, LongpollHandler handler) {
  auto authorizer = authorizer_;
  json argument = {{"cursor", cursor}, {"timeout", timeoutSeconds}};
  return start([authorizer, argument, queue, handler, timeoutSeconds](TaskState& state) {
    state.queue = queue;
    // The long poll needs no authorisation: the cursor names the folder.
    HttpRequest request;
    request.url = authorizer->settings().notifyBase + "/2/files/list_folder/longpoll";
    request.headers.push_back("Content-Type: application/json");
    request.body = argument.dump();
    // The same number goes to the server in the argument and to perform(), which widens its limits
    // so that the quiet wait is not taken for a stall.
    request.timeoutSeconds = timeoutSeconds;
    request.cancelled = &state.cancelled;
    HttpResponse response = perform(request);
    std::optional<RouteError> route;
    std::optional<RequestError> error;
    classify(response, route, error);
    std::optional<LongpollResult> result;
    if (!route && !error) {
      auto parsed = json::parse(response.body, nullptr, false);
      if (parsed.is_object() && parsed.contains("changes") && parsed["changes"].is_boolean()) {
        result.emplace();
        result->changes = parsed["changes"].get<bool>();
        if (parsed.contains("backoff") && parsed["backoff"].is_number_integer())
          result->backoff = parsed["backoff"].get<int>();
      } else {
        error = badResponse("list_folder/longpoll");
      }
    }
    state.deliver([handler, result, route, error] { handler(result, route, error); });
  });
}

// Downloads into a temporary file and renames it over the destination once complete, so a reader
// of the destination sees the old file or the whole new one. A maximumSize of 0 means no limit.
std::shared_ptr<Task> Client::download(const std::string& remotePath, const std::string& destination,
                                       std::shared_ptr<DispatchQueue> queue, DownloadHandler handler,
                                       std::uint64_t maximumSize) {
  auto authorizer = authorizer_;
  const std::string argument = jsonArg(json{{"path", remotePath}});
  return start([authorizer, argument, destination, queue, handler, maximumSize](TaskState& state) {
    state.queue = queue;
    std::optional<RouteError> route;
    std::optional<RequestError> error;
    std::optional<Metadata> metadata;
    const std::filesystem::path target(destination);
    // Placed in the destination's own directory, because rename cannot cross file systems. mkstemp
    // needs the six X at the end and replaces them in place, so afterwards this string holds the
    // real name.
    std::string temporary =
        (target.parent_path() / (std::string(kDownloadTemporaryPrefix) + target.filename().string() + ".XXXXXX"))
            .string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
      RequestError failure;
      failure.kind = RequestErrorKind::Client;
      failure.systemError = Error("NSPOSIXErrorDomain", errno, std::strerror(errno));
      failure.errorText = "The download could not be started: " + temporary;
      error = failure;
    } else {
      ::fchmod(fd, 0600);
      HttpRequest request;
      request.url = authorizer->settings().contentBase + "/2/files/download";
      request.headers.push_back("Dropbox-API-Arg: " + argument);
      // A header with nothing after the colon removes the form content type libcurl would add to a
      // POST; the argument is in the header above and the body is empty.
      request.headers.push_back("Content-Type:");
      request.sinkFd = fd;
      request.maximumSinkBytes = maximumSize;
      request.cancelled = &state.cancelled;
      // The same two tries as performAuthorised(), written out here because the file has to be
      // emptied between them.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // A second attempt after a refused token starts the file again.
        if (attempt > 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) break;
        SecretString token;
        error = authorizer->accessToken(token);
        if (error) break;
        request.bearer = &token;
        HttpResponse response = perform(request);
        classify(response, route, error);
        if (response.code == CURLE_OK && response.status == 401 && attempt == 0) {
          authorizer->invalidateAccessToken(token);
          // classify() has just recorded the 401 and never clears its outputs, so the error must
          // be dropped before the retry. On the second attempt the 401 stays and is reported.
          error.reset();
          continue;
        }
        // The body is the file itself, so its metadata arrives as JSON in this header, whose name
        // onHeader has put in lower case.
        if (auto result = response.headers.find("dropbox-api-result"); result != response.headers.end())
          metadata = detail::parseFileMetadata(result->second);
        break;
      }
      // The data is flushed to disk before the rename; otherwise a power loss could leave the new
      // name on incomplete contents. fsync is not called when the transfer has failed.
      bool complete = !route && !error && ::fsync(fd) == 0;
      ::close(fd);
      if (complete) crashPoint("write", destination);
      if (complete && ::rename(temporary.c_str(), destination.c_str()) != 0) {
        RequestError failure;
        failure.kind = RequestErrorKind::Client;
        failure.systemError = Error("NSPOSIXErrorDomain", errno, std::strerror(errno));
        error = failure;
        complete = false;
      } else if (complete) {
        crashPoint("rename", destination);
      }
      // A failed download leaves no temporary file behind and hands over no metadata, even if the
      // header had arrived.
      if (!complete) {
        ::unlink(temporary.c_str());
        metadata.reset();
      }
    }
    state.deliver([handler, metadata, route, error] { handler(metadata, route, error); });
  });
}

// Works in three steps: read all files into memory, send each to an upload session of its own,
// then commit the sessions in one request. Nothing appears in Dropbox before the commit, so
// stopping earlier leaves the remote files as they were.
std::shared_ptr<Task> Client::uploadBatch(const std::map<std::string, CommitInfo>& files,
                                          std::shared_ptr<DispatchQueue> queue, ProgressHandler progress,
                                          BatchHandler handler) {
  auto authorizer = authorizer_;
  return start([authorizer, files, queue, progress, handler](TaskState& state) {
    state.queue = queue;
    UploadBatchResponse answer;
    std::vector<std::pair<std::string, std::string>> sessions;  // local path, session id
    std::vector<std::pair<std::string, Bytes>> contents;
    // The sum of the files that could be read, used as the progress total. A file that cannot be
    // read is reported by itself and the others go on.
    std::int64_t expected = 0;
    for (const auto& [local, commit] : files) {
      auto data = readFile(local);
      if (!data) {
        RequestError failure;
        failure.kind = RequestErrorKind::Client;
        failure.errorText = "The file to upload cannot be read: " + local;
        answer.fileRequestErrors[local] = failure;
        continue;
      }
      expected += static_cast<std::int64_t>(data->size());
      contents.emplace_back(local, std::move(*data));
    }
    std::int64_t total = 0;
    for (auto& [local, data] : contents) {
      if (state.cancelled.load()) break;
      HttpRequest request;
      request.url = authorizer->settings().contentBase + "/2/files/upload_session/start";
      // The whole file goes in this one request, so the session is closed at once and takes no
      // more data.
      request.headers.push_back("Dropbox-API-Arg: {\"close\": true}");
      request.headers.push_back("Content-Type: application/octet-stream");
      request.body.assign(data.begin(), data.end());
      request.cancelled = &state.cancelled;
      std::optional<RouteError> route;
      std::optional<RequestError> error;
      HttpResponse response = performAuthorised(*authorizer, request, error);
      if (!error) classify(response, route, error);
      if (!route && !error) {
        auto parsed = json::parse(response.body, nullptr, false);
        if (parsed.is_object() && parsed.contains("session_id") && parsed["session_id"].is_string())
          sessions.emplace_back(local, parsed["session_id"].get<std::string>());
        else
          error = badResponse("upload_session/start");
      }
      if (error && (error->kind == RequestErrorKind::Auth || error->kind == RequestErrorKind::Access ||
                    error->kind == RequestErrorKind::PathRoot)) {
        // The account refuses every file alike: the batch ends with that error.
        answer.finishRequestError = error;
        // With no sessions left the commit below is skipped, so files uploaded before the refusal
        // are not committed either.
        sessions.clear();
        break;
      }
      // An error of this one file is recorded and the loop goes on; the commit then covers the
      // files that got a session.
      if (error) answer.fileRequestErrors[local] = *error;
      if (route) {
        // The per-file map holds request errors, so a route error is rewritten as one with status
        // 409 and its summary as text.
        RequestError failure;
        failure.kind = RequestErrorKind::Http;
        failure.statusCode = 409;
        failure.errorText = route->summary;
        answer.fileRequestErrors[local] = failure;
      }
      const auto step = static_cast<std::int64_t>(data.size());
      total += step;
      // Failed files count as well, so the total reaches the expected sum. Files of 10 and 30
      // bytes report (10, 10, 40) and then (30, 40, 40).
      if (progress) queue->async([progress, step, total, expected] { progress(step, total, expected); });
    }
    // Checked again after the loop: a cancel during the last upload must also prevent the commit.
    // An account error found earlier is kept and not overwritten.
    if (state.cancelled.load() && !answer.finishRequestError) {
      RequestError cancelled;
      cancelled.kind = RequestErrorKind::Client;
      cancelled.cancelled = true;
      cancelled.systemError = Error("CURLError", CURLE_ABORTED_BY_CALLBACK, "cancelled");
      answer.finishRequestError = cancelled;
    } else if (!sessions.empty()) {
      json entries = json::array();
      std::map<std::string, std::size_t> sizes;
      // The offset sent with the commit must equal the bytes uploaded, so it comes from the data
      // in memory; the file on disk may have changed since.
      for (const auto& [local, data] : contents) sizes[local] = data.size();
      for (const auto& [local, session] : sessions) {
        const CommitInfo& commit = files.at(local);
        entries.push_back({{"cursor", {{"session_id", session}, {"offset", sizes[local]}}},
                           {"commit",
                            {{"path", commit.path},
                             {"mode", writeModeValue(commit)},
                             {"autorename", commit.autorename},
                             {"client_modified", formatTimestamp(commit.clientModified)},
                             {"mute", commit.mute},
                             {"strict_conflict", commit.strictConflict}}}});
      }
      HttpRequest request = rpc(*authorizer, "files/upload_session/finish_batch_v2", json{{"entries", entries}});
      request.cancelled = &state.cancelled;
      std::optional<RouteError> route;
      std::optional<RequestError> error;
      HttpResponse response = performAuthorised(*authorizer, request, error);
      if (!error) classify(response, route, error);
      answer.finishError = route;
      answer.finishRequestError = error;
      if (!route && !error) {
        auto parsed = json::parse(response.body, nullptr, false);
        // Results carry no local path and are matched to sessions by position, so a different
        // count makes the whole answer unusable.
        if (parsed.is_object() && parsed.contains("entries") && parsed["entries"].is_array() &&
            parsed["entries"].size() == sessions.size()) {
          answer.fileResults.emplace();
          for (std::size_t i = 0; i < sessions.size(); ++i) {
            const auto& entry = parsed["entries"][i];
            UploadEntryResult result;
            const std::string tag = entry.is_object() && entry.contains(".tag") && entry[".tag"].is_string()
                                        ? entry[".tag"].get<std::string>()
                                        : std::string();
            result.success = tag == "success";
            if (result.success) {
              // A success entry has the file's fields beside its tag. Retagged as "file", a copy
              // of it can go through parseMetadata() like a listing entry.
              json file = entry;
              file[".tag"] = "file";
              result.metadata = parseMetadata(file);
            } else {
              const json failure = entry.is_object() && entry.contains("failure") ? entry["failure"] : json();
              // Keeps the failure as JSON text; without details the entry's tag stands in for it.
              result.failure = failure.is_null() ? tag : failure.dump();
              // {"path": {".tag": "conflict", ...}}: another version than the commit's stands at the path.
              result.conflict = tagOf(failure) == "path" && failure.contains("path") &&
                                tagOf(failure["path"]) == "conflict";
            }
            (*answer.fileResults)[sessions[i].first] = result;
          }
        } else {
          answer.finishRequestError = badResponse("upload_session/finish_batch_v2");
        }
      }
    }
    state.deliver([handler, answer] { handler(answer); });
  });
}

// Deletes a file or folder. With parentRev the server is asked to delete only that revision; when
// it is empty the field is left out and whatever is at the path goes.
std::shared_ptr<Task> Client::deleteV2(const std::string& path, std::shared_ptr<DispatchQueue> queue,
                                       DoneHandler handler, const std::string& parentRev) {
  auto authorizer = authorizer_;
  json argument = {{"path", path}};
  if (!parentRev.empty()) argument["parent_rev"] = parentRev;
  return start([authorizer, argument, queue, handler](TaskState& state) {
    state.queue = queue;
    HttpRequest request = rpc(*authorizer, "files/delete_v2", argument);
    request.cancelled = &state.cancelled;
    std::optional<RouteError> route;
    std::optional<RequestError> error;
    HttpResponse response = performAuthorised(*authorizer, request, error);
    if (!error) classify(response, route, error);
    state.deliver([handler, route, error] { handler(route, error); });
  });
}

// Computes Dropbox's content hash, which can be compared with Metadata::contentHash to see whether
// a local file matches without downloading it. Each 4 MiB block is hashed, the raw digests are
// joined and hashed again. 9 MiB give blocks of 4, 4 and 1 MiB, so 96 bytes of digests and a
// result of 64 hex characters. Empty data has no blocks and gives the hash of nothing.
std::string contentHash(const Bytes& data) {
  constexpr std::size_t kBlock = 4 * 1024 * 1024;
  auto sha256 = [](const unsigned char* bytes, std::size_t size, std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(bytes, size, digest, &digestSize, EVP_sha256(), nullptr);
    out.append(reinterpret_cast<const char*>(digest), digestSize);
  };
  std::string digests;
  for (std::size_t offset = 0; offset < data.size(); offset += kBlock)
    sha256(data.data() + offset, std::min(kBlock, data.size() - offset), digests);
  std::string whole;
  sha256(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), whole);
  // Lower case, unlike the table in formEscape(): the API spells its hashes this way and a text
  // comparison would fail otherwise.
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : whole) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

namespace detail {
// Makes the file-local parser reachable from outside this unit.
std::optional<ListFolderResult> parseListFolderBody(const std::string& body) { return parseList(body); }
std::optional<Metadata> parseFileMetadata(const std::string& body) {
  json entry = json::parse(body, nullptr, false);
  if (!entry.is_object()) return std::nullopt;
  // parseMetadata() refuses an entry without a tag and requires time and size only for files, so
  // the tag is set here before the call.
  entry[".tag"] = "file";
  return parseMetadata(entry);
}
std::optional<std::string> redirectQueryValue(const std::string& url, const std::string& name) {
  return queryValue(url, name);
}
}  // namespace detail

}  // namespace orv::dropbox
