// The favicon fetch chain and its libcurl transport.
#include "mainwindow/icons/VTFaviconTask.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "kit/QNLogger.h"
#include "kit/QNString.h"
#include "mainwindow/icons/VTFaviconPage.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr const char* kModule = "VTFaviconTask";

// What the libcurl callbacks receive as their user pointer. It borrows the transport, request and
// response of one get() call and lives on that call's stack, which is enough because
// curl_easy_perform blocks.
struct Transfer {
  const VTFaviconTransport* transport = nullptr;
  const VTFaviconTransport::Request* request = nullptr;
  VTFaviconResponse* response = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  auto& body = transfer->response->body;
  // std::min keeps the unsigned subtraction from wrapping. Example: with a limit of 1000, 900
  // bytes kept and 300 arriving, the room is 100; those 100 are appended and the transfer ends as
  // truncated. Data that exactly fill the room do not count as truncated.
  const size_t room = transfer->request->maxBytes - std::min(body.size(), transfer->request->maxBytes);
  if (length > room) {
    body.insert(body.end(), data, data + room);
    transfer->response->truncated = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  body.insert(body.end(), data, data + length);
  return length;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // libcurl passes a header line without a terminating null, so the length must be given.
  std::string line(data, length);
  // A new response (after a redirect) starts over.
  if (line.rfind("HTTP/", 0) == 0) transfer->response->contentType.clear();
  // Splits at the first colon, as a value may hold further ones. Lines without a colon, such as
  // the status line or the blank line at the end, set nothing.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so "Content-Type" and "content-type" must compare equal.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") {
      std::string value = line.substr(colon + 1);
      const auto begin = value.find_first_not_of(" \t");
      const auto end = value.find_last_not_of(" \t\r\n");
      // When begin is npos the value is blank; that case is taken first because substr would throw
      // on npos.
      transfer->response->contentType = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
    }
  }
  return length;
}

// A result other than 0 makes libcurl abort the transfer. It calls this also while no data arrive,
// so a stalled fetch notices cancelAll too.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return VTFaviconTransport::cancelAll.load() ? 1 : 0;
}

// libcurl calls this for a connection it is about to open, after the name is resolved, also when
// it follows a redirect. allowConnection therefore sees the numeric address and port that would
// really be used.
curl_socket_t openSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->transport->allowConnection) {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    // An address of another family reaches the check with an empty text and port 0.
    // CURL_SOCKET_BAD tells libcurl that the connection cannot be made.
    if (!transfer->transport->allowConnection(text, port)) return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

void initCurlOnce() {
  static std::once_flag once;
  // Fetches may begin on several worker threads. call_once lets one of them do the global set-up
  // while the others wait for it to finish.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::atomic<bool> VTFaviconTransport::cancelAll{false};

void VTFaviconTransport::prepare() {
  initCurlOnce();
  curl_easy_cleanup(curl_easy_init());
}

VTFaviconResponse VTFaviconTransport::get(const std::string& address, const Request& request) const {
  VTFaviconResponse response;
  // Tested before any handle is made, so a fetch that begins after cancelAll is set opens no
  // connection.
  if (cancelAll.load()) {
    response.error = "cancelled";
    return response;
  }
  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error = "curl_easy_init failed";
    return response;
  }
  Transfer transfer{this, &request, &response};
  curl_slist* connectToList = nullptr;
  // curl_slist_append copies the text, but libcurl does not copy the list itself for
  // CURLOPT_CONNECT_TO; it must last until the transfer is over and is freed after it.
  for (const auto& entry : connectTo) connectToList = curl_slist_append(connectToList, entry.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its time-outs, which would not work in a process with
  // many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // This limit covers the whole transfer with its redirects; the connect limit below has the same
  // value and so cannot lengthen it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  // Compressed answers are inflated by libcurl; the size limit applies to what is kept.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl leaves the progress function uncalled unless this is set to 0; without it cancelAll
  // could not end a running transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  if (request.userAgent) curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  if (connectToList) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectToList);
  if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  // No cookie engine is switched on: nothing is stored or sent.

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // When writeBody stops at the limit, libcurl reports a write error although the kept bytes are
  // wanted. Such a response counts as ok if the request keeps truncated bodies and something was
  // stored.
  if (code == CURLE_OK || (response.truncated && request.keepTruncated && !response.body.empty())) {
    response.ok = true;
  } else {
    response.ok = false;
    response.error = curl_easy_strerror(code);
    // A failed response carries no partial body, so a caller cannot mistake half a file for a
    // whole one.
    response.body.clear();
  }
  curl_slist_free_all(connectToList);
  curl_easy_cleanup(curl);
  return response;
}

std::shared_ptr<VTFaviconTask> VTFaviconTask::taskWithDomain(const std::string& domain,
                                                             std::shared_ptr<const VTFaviconTransport> transport,
                                                             std::shared_ptr<orv::DispatchQueue> queue,
                                                             Decoder decoder, Outcome outcome) {
  // The constructor is private, so std::make_shared could not reach it. A shared_ptr must own the
  // task before run() uses shared_from_this().
  std::shared_ptr<VTFaviconTask> task(new VTFaviconTask());
  task->domain_ = domain;
  for (const char* format : {"http://%s/", "http://www.%s/", "https://%s/", "https://www.%s/"}) {
    std::string page = format;
    page.replace(page.find("%s"), 2, domain);
    // The order of the formats is the order in which run() tries the addresses, and the first one
    // is also the base of the favicon.ico fallback.
    task->urls_.push_back(std::move(page));
  }
  task->transport_ = std::move(transport);
  task->queue_ = std::move(queue);
  task->decoder_ = std::move(decoder);
  task->outcome_ = std::move(outcome);
  // The queue's block keeps the task alive until the chain ends.
  task->queue_->async([task] {
    task->run();
    // The TLS library keeps per-thread state that it frees only when a thread ends; the workers live as long
    // as the process, so free it after each fetch.
    OPENSSL_thread_stop();
  });
  // The block may already be running on the queue, or even be done, when the caller gets the task.
  // That is why all members are set before the async call.
  return task;
}

// Calls one of the two outcomes once, on the worker queue: completed through finishWithIcon, or
// failed from here.
void VTFaviconTask::run() {
  ORV_ASSERT_ON_QUEUE(queue_);
  // The domain becomes the host of every address: text that would change the address ("user@host",
  // "host/path", "host#x") is not a domain.
  if (!isValidHostnameAllowsPort(domain_, true) || domain_.find(':') != domain_.rfind(':')) {
    QN_log(kModule, "Not a domain name: %s", domain_.c_str());
    outcome_.failed(shared_from_this());
    return;
  }
  for (const auto& page : urls_) {
    currentURL_ = page;
    // True means that completed has been called, so the chain must stop here. A page whose icon
    // cannot be loaded or decoded does not end it: the next address is tried.
    if (tryPage(page)) return;
  }
  // Every page failed: the plain-HTTP home page's favicon.ico.
  const std::string fallback = urls_.front() + "favicon.ico";
  QN_log(kModule, "Start favicon.ico request: %s", fallback.c_str());
  // The page session's time-out and User-Agent, the icon's size limit.
  const VTFaviconTransport::Request request{transport_->pageRequest.timeout, transport_->iconRequest.maxBytes, false,
                                            true};
  const VTFaviconResponse response = transport_->get(fallback, request);
  if (finishWithIcon(response)) return;
  outcome_.failed(shared_from_this());
}

bool VTFaviconTask::tryPage(const std::string& page) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_log(kModule, "Start HTML request: %s", page.c_str());
  const VTFaviconResponse response = transport_->get(page, transport_->pageRequest);
  if (!response.ok) return false;
  // A view into response.body, which must stay alive while the page is parsed; the links hold
  // copies.
  const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  const auto links = VTFaviconIconLinks(text, response.contentType);
  for (const auto& link : links)
    QN_log(kModule, "<link rel=\"%s\" href=\"%s\" size=%ld>", link.rel.c_str(), link.href.value_or("").c_str(),
           link.size);
  const auto best = VTFaviconBestIconLink(links);
  // Size alone decides which link is best, so the winner may have no href; the page then counts as
  // failed.
  if (!best || !best->href) return false;
  const auto address = VTFaviconIconAddress(*best->href, page);
  if (!address) return false;
  const VTFaviconResponse icon = transport_->get(*address, transport_->iconRequest);
  return finishWithIcon(icon);
}

bool VTFaviconTask::finishWithIcon(const VTFaviconResponse& response) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (!response.ok || response.body.empty()) return false;
  double width = 0;
  // ok says nothing of the HTTP status, so the HTML of an error page can get this far. The
  // decoder's answer decides whether the bytes count as an icon.
  if (!decoder_(response.body, &width)) return false;
  QN_log(kModule, "Favicon download completed for domain: %s, size: %.0f", domain_.c_str(), width);
  outcome_.completed(shared_from_this(), response.body);
  return true;
}
