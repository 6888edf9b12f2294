/*
 * Serves WebSocket connections on one TCP address to processes of one user, and reports what
 * happens on them to a delegate on the main queue. A single network thread accepts a socket,
 * checks its owner and the handshake limits, and starts a session that reads the upgrade request,
 * waits for the delegate's decision and then reads message after message. Calls from other threads
 * enter a session through post(), which tests a running flag shared with the server. The server's
 * set and the handlers of pending operations keep a session alive until it ends. Shutdown clears
 * the flag, joins the thread and only then takes the io_context down.
 */
#include "autofill/WebSocketServer.h"

// Boost 1.74's Asio needs <utility> before its headers under C++20 (std::exchange).
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <set>
#include <strings.h>

#include "autofill/VTProcessHelper.h"
#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace orv {

namespace {

constexpr const char* kErrorDomain = "WebSocketServerErrorDomain";
constexpr const char* kModule = "WebSocketServer";
// Waits between accept attempts after accept failed: the first, and the longest.
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(20);
constexpr auto kLongestAcceptRetry = std::chrono::seconds(1);
// Refused connections are logged once in this time, with their number.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Whether the server still runs: posts to the network thread are only made while it does, under the lock,
// so nothing reaches an io_context that stop() is taking down.
struct ServerLife {
  // Held by shared pointer in the server and in each session, so a session that another thread
  // still holds can read the flag after the server is gone.
  orv::Mutex mutex;
  bool running GUARDED_BY(mutex) = true;
};

}  // namespace

// Header names compare without regard to case, and the first match wins. A header present with an
// empty value gives an empty string, not nullopt.
std::optional<std::string> WebSocketHandshake::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

// One connection from its first byte to its end. Its handlers run on the strand that came with the
// socket, so the fields need no lock; other threads must go through post(). The path is
// readRequest, onRequest, decided, then the readNext loop, and failures on the way lead to end().
// Each asynchronous operation captures a shared pointer, which keeps the session alive until the
// handler has run.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  using EndHandler = std::function<void(const std::shared_ptr<WebSocketSession>&)>;

  // onHandshakeEnd runs once, when the connection opened or ended before it did; onEnd when it ended.
  WebSocketSession(tcp::socket socket, WebSocketPeer peer, std::chrono::milliseconds requestTimeout,
                   std::weak_ptr<WebSocketServerDelegate> delegate, std::shared_ptr<ServerLife> life,
                   std::function<void()> onHandshakeEnd, EndHandler onEnd)
      : ws_(std::move(socket)),
        peer_(std::move(peer)),
        requestTimeout_(requestTimeout),
        delegate_(std::move(delegate)),
        life_(std::move(life)),
        onHandshakeEnd_(std::move(onHandshakeEnd)),
        onEnd_(std::move(onEnd)) {}

  void run() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // From any thread: runs the block on the session's strand while the server runs.
  void post(std::function<void()> block) {
    // The lock stays held while posting, so stop() cannot clear the flag between the test and the
    // post. Once it is cleared, the block is dropped without notice.
    orv::LockGuard lock(life_->mutex);
    if (!life_->running) return;
    // The captured session keeps the raw this inside the caller's block valid until the block has
    // run.
    net::post(ws_.get_executor(), [self = shared_from_this(), block = std::move(block)] { block(); });
  }

  // The stream allows one write at a time. A text starts writing only if the queue was empty; one
  // that arrives during a write makes the size 2 and waits for writeNext to reach it. Texts sent
  // before the connection is open or after close() are dropped.
  void send(std::string text) {
    post([this, text = std::move(text)]() mutable {
      if (!open_ || closing_) return;
      outbox_.push_back(std::move(text));
      if (outbox_.size() == 1) writeNext();
    });
  }

  // Texts already queued are still sent: with a write under way, writeNext closes the connection
  // after the last of them.
  void close() {
    post([this] {
      if (!open_ || closing_) return;
      closing_ = true;
      if (outbox_.empty()) closeNow();
    });
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(WebSocketServer::kMaxHandshakeHeaderSize));
    // An upgrade request carries no body; one that announces a body length fails the read.
    parser_->body_limit(0);
    // One deadline for the whole request. It is not renewed as bytes arrive, so sending slowly
    // gains no time.
    beast::get_lowest_layer(ws_).expires_after(requestTimeout_);
    // Reads from the TCP stream below the WebSocket layer, because the request must be inspected
    // before the upgrade is accepted.
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->guarded([&] { self->onRequest(ec); });
                     });
  }

  void onRequest(beast::error_code ec) {
    // Covers the deadline, an oversized header and a peer that hung up; the connection ends
    // without an answer.
    if (ec) return end();
    const auto& request = parser_->get();
    WebSocketHandshake handshake;
    // The target and the headers are copied, since the parser gives its request away when the
    // upgrade is accepted.
    handshake.target = std::string(request.target());
    for (const auto& field : request) {
      handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // An ordinary HTTP request is answered with 400, and the delegate does not hear of it.
    if (!websocket::is_upgrade(request)) return refuse(http::status::bad_request);
    connection_ = std::make_shared<WebSocketConnection>(std::move(handshake), peer_, weak_from_this());
    // While the main queue decides, no operation is pending and only the server's set holds the
    // session. The flag keeps closeOrphans from taking it for a lost one.
    awaitingDecision_ = true;

    // The decision is the delegate's, on the main queue; the answer comes back to the strand.
    auto weakSelf = weak_from_this();
    auto connection = connection_;
    auto delegate = delegate_;
    // The block holds the session weakly, so waiting on the main queue does not prolong its life.
    // If the delegate is gone, accept stays false and the connection is refused.
    runOnMain([weakSelf, connection, delegate] {
      bool accept = false;
      if (auto strong = delegate.lock()) accept = strong->webSocketShouldAccept(connection);
      if (auto self = weakSelf.lock()) self->post([self = self.get(), accept] { self->decided(accept); });
    });
  }

  void decided(bool accept) {
    awaitingDecision_ = false;
    if (!accept) return refuse(http::status::forbidden);
    websocket::permessage_deflate deflate;
    // Compression is used only if the client offers it too.
    deflate.server_enable = true;
    deflate.client_enable = true;
    ws_.set_option(deflate);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(WebSocketServer::kMaxMessageSize);
    // The WebSocket layer now keeps its own timeouts; the deadline set for the request would
    // otherwise still run and cut the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    // Hands over the request already read, so the stream does not wait for another. The parser is
    // spent afterwards, so refuse(), which reads the version from it, can only come before this.
    ws_.async_accept(parser_->release(), [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->finishHandshake();
      self->open_ = true;
      // Passed to the main queue before the first read starts, ahead of any message of this
      // connection.
      self->notify([connection = self->connection_](WebSocketServerDelegate& d) { d.webSocketDidOpen(connection); });
      self->readNext();
    });
  }

  void refuse(http::status status) {
    // Shared with the handler because the write only refers to the response, which must live until
    // it completes.
    auto response = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    response->set(http::field::connection, "close");
    response->set(http::field::content_type, "text/plain");
    response->body() = std::string(http::obsolete_reason(status)) + "\n";
    response->prepare_payload();
    // A new deadline for the answer, so that a peer that does not read cannot hold the connection
    // open.
    beast::get_lowest_layer(ws_).expires_after(requestTimeout_);
    http::async_write(ws_.next_layer(), *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                        self->end();
                      });
  }

  // Takes a message in pieces of limited size; the pieces gather in readBuffer_ until onReadSome
  // sees the end of the message.
  void readNext() {
    ws_.async_read_some(readBuffer_, WebSocketServer::kReadChunkSize, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onReadSome(ec); });
    });
  }

  void onReadSome(beast::error_code ec) {
    if (!ec && !ws_.is_message_done()) return readNext();
    onRead(ec);
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      open_ = false;
      auto connection = connection_;
      // The peers finished the closing handshake, so the delegate gets the code and reason
      // received. Any other error is reported as a failure followed by a close with 1006, the code
      // reserved for connections that ended without a close frame.
      if (ec == websocket::error::closed) {
        auto reason = ws_.reason();
        notify([connection, code = static_cast<int>(reason.code), text = std::string(reason.reason.c_str())](
                   WebSocketServerDelegate& d) { d.webSocketDidClose(connection, code, text, true); });
      } else {
        notify([connection, message = ec.message()](WebSocketServerDelegate& d) {
          d.webSocketDidFail(connection, message);
          d.webSocketDidClose(connection, 1006, "", false);
        });
      }
      return end();
    }
    auto connection = connection_;
    if (ws_.got_text()) {
      notify([connection, text = beast::buffers_to_string(readBuffer_.data())](WebSocketServerDelegate& d) {
        d.webSocketDidReceiveText(connection, text);
      });
    } else {
      auto data = readBuffer_.data();
      // A flat buffer keeps its content in one piece, so a pointer and a size cover the message.
      // The bytes are copied because the buffer is reused before the main queue gets to them.
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      notify([connection, bytes = Bytes(begin, begin + data.size())](WebSocketServerDelegate& d) {
        d.webSocketDidReceiveBinary(connection, bytes);
      });
    }
    // Without this the next message would be appended to the one just delivered.
    readBuffer_.consume(readBuffer_.size());
    readNext();
  }

  void writeNext() {
    ws_.text(true);
    // The write points into the front string, so it stays in the queue until the handler removes
    // it. Adding texts at the back of a deque does not move it.
    ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // The read side reports the failure and ends the session.
        self->outbox_.clear();
        return;
      }
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) return self->writeNext();
      if (self->closing_) self->closeNow();
    });
  }

  void closeNow() {
    // Nothing to do on completion: the handler only keeps the session alive, and the read loop
    // tells the delegate how the connection ended.
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

 public:
  // Runs a handler's work; an exception there drops this connection only.
  template <typename F>
  void guarded(F&& work) {
    // Exceptions not derived from std::exception pass through to Impl::run.
    try {
      work();
    } catch (const std::exception& e) {
      QN_logWithLevel(kModule, QNLogLevelError, "A connection failed (%s); closing it", e.what());
      abort();
    }
  }

  // On the network thread: closes the socket at once and reports the connection closed.
  void abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // A connection that never opened ends without a word to the delegate, which got no
    // webSocketDidOpen for it.
    if (open_) {
      open_ = false;
      notify([connection = connection_](WebSocketServerDelegate& d) {
        d.webSocketDidFail(connection, "the connection was dropped");
        d.webSocketDidClose(connection, 1006, "", false);
      });
    }
    end();
  }

  bool awaitingDecision() const { return awaitingDecision_; }

 private:

  template <typename F>
  void notify(F&& call) {
    // The block takes the weak delegate and not the session, so queued events neither keep a
    // session alive nor reach a delegate that has gone.
    auto delegate = delegate_;
    runOnMain([delegate, call = std::forward<F>(call)]() mutable {
      if (auto strong = delegate.lock()) call(*strong);
    });
  }

  void finishHandshake() {
    if (!onHandshakeEnd_) return;
    // Moved out and cleared before the call, so the pending count goes down once, whether the
    // handshake succeeds or the session ends first.
    auto onHandshakeEnd = std::move(onHandshakeEnd_);
    onHandshakeEnd_ = nullptr;
    onHandshakeEnd();
  }

  // May be reached more than once, for instance by abort() and then by the handler of the closed
  // socket; the handlers run the first time only. A session that ends before it opened gives back
  // its handshake slot here.
  void end() {
    open_ = false;
    finishHandshake();
    if (onEnd_) {
      auto onEnd = std::move(onEnd_);
      onEnd_ = nullptr;
      // The argument is a strong reference, so the session outlives its removal from the server's
      // set for the length of this call.
      onEnd(shared_from_this());
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebSocketPeer peer_;
  std::chrono::milliseconds requestTimeout_;
  std::weak_ptr<WebSocketServerDelegate> delegate_;
  std::shared_ptr<ServerLife> life_;
  std::function<void()> onHandshakeEnd_;
  EndHandler onEnd_;
  // Bytes of the upgrade request, apart from readBuffer_, which collects the message being
  // received.
  beast::flat_buffer buffer_;
  beast::flat_buffer readBuffer_{WebSocketServer::kReadBufferLimit};
  bool awaitingDecision_ = false;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<WebSocketConnection> connection_;
  // Texts waiting to be sent; the front one is being written.
  std::deque<std::string> outbox_;
  // True from the accepted upgrade until the session ends; sending and closing do nothing outside
  // that time.
  bool open_ = false;
  // Once set it stays set: new texts are refused while the queue drains.
  bool closing_ = false;
};

void WebSocketConnection::sendText(std::string text) {
  // After the session has gone the text is dropped and the caller is not told.
  if (auto session = session_.lock()) session->send(std::move(text));
}

void WebSocketConnection::close() {
  if (auto session = session_.lock()) session->close();
}

struct WebSocketServer::Impl {
  Impl(uid_t uid, WebSocketServerLimits serverLimits) : allowedUid(uid), limits(serverLimits) {}

  // Declared first and so destroyed last: the acceptor, the timer and the sessions belong to it.
  // The 1 says that a single thread runs it.
  net::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  net::steady_timer acceptRetry{ioc};
  std::thread thread;
  std::shared_ptr<ServerLife> life = std::make_shared<ServerLife>();
  orv::Mutex sessionsMutex;
  std::set<std::shared_ptr<WebSocketSession>> sessions GUARDED_BY(sessionsMutex);  // every live session, owned here
  // Connections accepted whose handshake has not ended, in all and per owner of the peer's socket.
  std::size_t pendingHandshakes GUARDED_BY(sessionsMutex) = 0;
  // An entry is removed when its count returns to zero, so the map holds only users with a
  // handshake under way.
  std::map<uid_t, std::size_t> pendingHandshakesByUser GUARDED_BY(sessionsMutex);
  std::weak_ptr<WebSocketServerDelegate> delegate;
  const uid_t allowedUid;
  const WebSocketServerLimits limits;
  // Network thread only.
  std::chrono::milliseconds acceptBackoff{0};
  std::size_t refusedSinceLog = 0;
  std::chrono::steady_clock::time_point lastRefusalLog{};

  // The network thread. No exception from a peer's bytes leaves it: one that escapes a handler is logged,
  // the connection it left without a pending operation is closed, and the loop goes on.
  void run() {
    for (;;) {
      try {
        // Asio allows run() to be called again after a handler threw, without a restart. A normal
        // return means that the context was stopped or has no work left, and the thread ends.
        ioc.run();
        return;
      } catch (const std::exception& e) {
        QN_logWithLevel(kModule, QNLogLevelError, "The network thread caught: %s", e.what());
      } catch (...) {
        QN_logWithLevel(kModule, QNLogLevelError, "The network thread caught an unknown exception");
      }
      closeOrphans();
    }
  }

  // A live session always has an operation pending (which holds it) or waits for the accept decision; one
  // held by nothing but the set lost its operation to the exception.
  void closeOrphans() {
    // Collected under the lock but aborted after it is released: abort() leads to the end handler,
    // which takes the same lock and erases from the set being walked.
    std::vector<std::shared_ptr<WebSocketSession>> orphans;
    {
      orv::LockGuard lock(sessionsMutex);
      for (const auto& session : sessions) {
        if (session.use_count() == 1 && !session->awaitingDecision()) orphans.push_back(session);
      }
    }
    for (const auto& session : orphans) session->abort();
  }

  void accept() {
    // One accept is pending at a time, and its handler starts the next. Every connection gets a
    // strand of its own.
    acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) return retryAcceptLater(ec);
      // A success ends the row of failures: the next one is logged again and waits the shortest
      // time.
      acceptBackoff = std::chrono::milliseconds(0);
      admit(std::move(socket));
      accept();
    });
  }

  // After a failed accept (no descriptor left, say) the listening socket stays readable: accepting again at
  // once would spin. Wait, longer after each failure in a row, up to a second.
  void retryAcceptLater(const beast::error_code& ec) {
    if (acceptBackoff.count() == 0) {
      QN_logWithLevel(kModule, QNLogLevelError, "Accepting a connection failed (%s); trying again shortly",
                      ec.message().c_str());
      acceptBackoff = kFirstAcceptRetry;
    } else {
      // In a long row of failures the waits are 20, 40, 80, 160, 320 and 640 ms, then 1 s each,
      // since 1280 ms is over the limit.
      acceptBackoff = std::min<std::chrono::milliseconds>(acceptBackoff * 2, kLongestAcceptRetry);
    }
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](beast::error_code waited) {
      if (!waited && acceptor->is_open()) accept();
    });
  }

  // Right after accept, before anything is read: whose socket is on the other end, and whether there is room.
  void admit(tcp::socket socket) {
    auto owner = VTProcessHelper::peerSocketOfConnection(socket.native_handle());
    if (!owner) return refuseAtOnce(socket, "403 Forbidden", "its owner could not be established");
    if (owner->uid != allowedUid) return refuseAtOnce(socket, "403 Forbidden", "another user's");
    {
      orv::LockGuard lock(sessionsMutex);
      // Creates the entry with 0 if the user has none; a refusal below removes it again.
      std::size_t& ofUser = pendingHandshakesByUser[owner->uid];
      if (pendingHandshakes >= limits.maxPendingHandshakes || ofUser >= limits.maxPendingHandshakesPerUser) {
        if (ofUser == 0) pendingHandshakesByUser.erase(owner->uid);
        return refuseAtOnce(socket, "503 Service Unavailable", "too many connections wait for their handshake");
      }
      // Reserved before the session exists. The handshake handler given to the session returns the
      // slot.
      ++pendingHandshakes;
      ++ofUser;
    }
    WebSocketPeer peer;
    beast::error_code endpointError;
    auto remote = socket.remote_endpoint(endpointError);
    auto local = socket.local_endpoint(endpointError);
    // If either end can no longer be read, the address and ports are left as they were, while the
    // user and inode are still filled in.
    if (!endpointError) {
      peer.address = remote.address().to_string();
      peer.port = remote.port();
      peer.localPort = local.port();
    }
    peer.uid = owner->uid;
    peer.inode = owner->inode;
    auto session = std::make_shared<WebSocketSession>(
        std::move(socket), peer, limits.requestTimeout, delegate, life,
        [this, uid = owner->uid] {
          orv::LockGuard lock(sessionsMutex);
          --pendingHandshakes;
          if (--pendingHandshakesByUser[uid] == 0) pendingHandshakesByUser.erase(uid);
        },
        [this](const std::shared_ptr<WebSocketSession>& ended) {
          orv::LockGuard lock(sessionsMutex);
          sessions.erase(ended);
        });
    {
      orv::LockGuard lock(sessionsMutex);
      // Inserted before run(), so that a session that ends quickly is already there to be erased.
      sessions.insert(session);
    }
    session->run();
  }

  // Answers the status line and closes, without waiting for anything: the bytes the peer may already have
  // sent are dropped first, so that the close is a normal one and the answer arrives.
  void refuseAtOnce(tcp::socket& socket, const char* status, const char* why) {
    ++refusedSinceLog;
    const auto now = std::chrono::steady_clock::now();
    // The empty time point means that nothing was logged yet, so the first refusal is noted at
    // once. The number includes the current one: after five silent refusals the next note says 6.
    if (lastRefusalLog == std::chrono::steady_clock::time_point{} || now - lastRefusalLog >= kRefusalLogInterval) {
      QN_log(kModule, "Refused a connection: %s (%zu refused since the last note)", why, refusedSinceLog);
      refusedSinceLog = 0;
      lastRefusalLog = now;
    }
    const int fd = socket.native_handle();
    char discard[4096];
    // At most four rounds of 4096 bytes, 16 KiB in all, so a peer that keeps sending cannot hold
    // up the network thread.
    for (int round = 0; round < 4 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++round) {
    }
    const std::string answer = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that has already closed could raise SIGPIPE, which ends the
    // process by default. The answer is a courtesy, so its result does not matter.
    [[maybe_unused]] ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    socket.close(ignored);
  }
};

// Raises the soft limit to the hard one, which needs no privilege. Every connection uses a
// descriptor; if raising fails, the old limit stays in force.
void WebSocketServer::raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QN_log(kModule, "The open-file limit stays at %llu", static_cast<unsigned long long>(before));
  }
}

WebSocketServer::WebSocketServer(std::string host, std::uint16_t port, uid_t allowedUid,
                                 std::weak_ptr<WebSocketServerDelegate> delegate, WebSocketServerLimits limits)
    : host_(std::move(host)), port_(port), allowedUid_(allowedUid), limits_(limits), delegate_(std::move(delegate)) {}

WebSocketServer::~WebSocketServer() { stop(); }

// Binds, listens and starts the network thread. A second call fails while the server runs; after
// stop() it may be started again.
Result<void> WebSocketServer::start() {
  if (impl_) return Error(kErrorDomain, 1, "The server was already started");
  // Kept local until everything has succeeded, so an early return closes the acceptor and leaves
  // the server unstarted.
  auto impl = std::make_unique<Impl>(allowedUid_, limits_);
  impl->delegate = delegate_;
  beast::error_code ec;
  auto address = net::ip::make_address(host_, ec);
  if (ec) return Error(kErrorDomain, ec.value(), ec.message());
  tcp::endpoint endpoint(address, port_);
  impl->acceptor.emplace(impl->ioc);
  auto& acceptor = *impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(kErrorDomain, ec.value(), ec.message());
  // With port 0 the system chooses one, so the port is read back from the socket.
  boundPort_ = acceptor.local_endpoint(ec).port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  // Only the pointer moves; the Impl stays at its address, so the thread's raw pointer remains
  // valid.
  impl_ = std::move(impl);
  listening_ = true;
  return {};
}

// Does nothing when not started, so the destructor may call it after an explicit stop. It joins
// the network thread and must not be called from it. Sessions still open are dropped without a
// close frame or a delegate call.
void WebSocketServer::stop() {
  if (!impl_) return;
  {
    // Waits for a post() in progress; after this no other thread adds work to the io_context.
    orv::LockGuard lock(impl_->life->mutex);
    impl_->life->running = false;
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The sockets go before the io_context they belong to.
  std::set<std::shared_ptr<WebSocketSession>> sessions;
  {
    orv::LockGuard lock(impl_->sessionsMutex);
    sessions.swap(impl_->sessions);
  }
  sessions.clear();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_.reset();
  listening_ = false;
}

}  // namespace orv
