#pragma once
// One favicon fetch for one domain: the home page over up to four addresses ("http://d/", "http://www.d/",
// "https://d/", "https://www.d/"), the best icon link of the first page that has one, the icon itself, and as
// the last resort "favicon.ico" on the plain-HTTP home page. The whole chain runs, one step after another, on
// the worker queue the task is given; it never touches the main thread except through VTFavicon's completion.
//
// VTFaviconTransport is the only way out to the network: libcurl, HTTP and HTTPS only (also for redirects, at
// most 5), certificate checks on, no cookies, the environment's proxy, time-outs and a size limit per request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;
namespace orv {
class DispatchQueue;
}

struct VTFaviconResponse {
  bool ok = false;  // bytes arrived (whatever the HTTP status)
  long status = 0;
  std::string contentType;  // the "content-type" header's value
  std::vector<std::uint8_t> body;
  bool truncated = false;  // the body reached the size limit
  std::string error;       // when not ok
};

class VTFaviconTransport {
 public:
  struct Request {
    std::chrono::milliseconds timeout{5000};
    std::size_t maxBytes = 2 * 1024 * 1024;
    // At the limit: true keeps the first maxBytes (a page: its head is what counts); false fails.
    bool keepTruncated = false;
    bool userAgent = true;  // sends the mobile browser User-Agent of the page loads
  };
  virtual ~VTFaviconTransport() = default;
  // Loads the address; blocking, for worker threads.
  virtual VTFaviconResponse get(const std::string& address, const Request& request) const;
  // Loads libcurl and sets it up as the first fetch would, so that the fetches a list starts as it is first
  // drawn do not load it meanwhile. Blocking, for worker threads.
  static void prepare();

  // Tests: "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (libcurl's connect-to), and a check of every
  // socket address before it is connected (false refuses the connection).
  std::vector<std::string> connectTo;
  std::function<bool(const std::string& address, int port)> allowConnection;
  // nullopt: the environment's proxy settings; "" : no proxy.
  std::optional<std::string> proxy;
  // Page loads and the fallback, and the icon download.
  Request pageRequest{std::chrono::milliseconds(5000), 2 * 1024 * 1024, true, true};
  Request iconRequest{std::chrono::milliseconds(30000), 1024 * 1024, false, false};

  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 12_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Mobile/15E148";
  // Set at exit: transfers in flight end at once, so no worker keeps the process waiting.
  static std::atomic<bool> cancelAll;
};

class VTFaviconTask : public std::enable_shared_from_this<VTFaviconTask> {
 public:
  using Decoder = std::function<bool(const std::vector<std::uint8_t>& bytes, double* width)>;
  struct Outcome {
    std::function<void(const std::shared_ptr<VTFaviconTask>&, const std::vector<std::uint8_t>&)> completed;
    std::function<void(const std::shared_ptr<VTFaviconTask>&)> failed;
  };

  // Makes the task and starts it at once on the queue.
  static std::shared_ptr<VTFaviconTask> taskWithDomain(const std::string& domain,
                                                       std::shared_ptr<const VTFaviconTransport> transport,
                                                       std::shared_ptr<orv::DispatchQueue> queue,
                                                       Decoder decoder, Outcome outcome);

  const std::string& domain() const { return domain_; }
  const std::vector<std::string>& urls() const { return urls_; }
  // Main thread only (VTFavicon adds askers while the fetch runs and calls them at its end).
  std::vector<std::function<void(const QImage&)>>& completionHandlers() { return handlers_; }

 private:
  VTFaviconTask() = default;
  void run();
  bool tryPage(const std::string& page);
  bool finishWithIcon(const VTFaviconResponse& response);

  std::string domain_;
  std::vector<std::string> urls_;
  std::optional<std::string> currentURL_;  // worker queue only
  std::shared_ptr<const VTFaviconTransport> transport_;
  std::shared_ptr<orv::DispatchQueue> queue_;
  Decoder decoder_;
  Outcome outcome_;
  std::vector<std::function<void(const QImage&)>> handlers_;
};
