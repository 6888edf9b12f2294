/*
 * Runs one WebSocket connection on a network thread of its own and hands its events to the main
 * queue. open() starts the thread and posts the connect; from then on each completion handler
 * starts the next step: TCP connect, handshake, then a read that re-arms itself. The socket,
 * outbox, open and ended belong to the network thread, which is why sendText() posts its work
 * there; client.open_ is the main queue's copy, updated by the delivered events. A client connects
 * once, so another attempt needs a new object.
 */
#include "safari-extension/WebSocketClient.h"

// Boost 1.74's Asio needs <utility> before its headers under C++20 (std::exchange).
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include "platform/dispatch/Dispatch.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace orv {

namespace {
// Limits the TCP connect alone; the handshake runs under the WebSocket stream's own timeouts, set
// in connect().
constexpr auto kConnectTimeout = std::chrono::seconds(10);
}

// Handlers and posted work use a bare Impl pointer. That holds because the client's destructor
// joins the network thread before impl_ is freed.
struct WebSocketClient::Impl {
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool open = false;
  bool ended = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
  Callbacks callbacks;
  std::weak_ptr<WebSocketClient> owner;

  // Network thread -> main queue, only while the client exists.
  void deliver(std::function<void(WebSocketClient&)> event) {
    DispatchQueue::main()->async([owner = owner, event = std::move(event)] {
      if (auto client = owner.lock()) event(*client);
    });
  }

  // ended lets the first error through and drops the rest: closing the socket here also makes a
  // pending read end with an error and come back to this method.
  void fail(const beast::error_code& error) {
    if (ended) return;
    ended = true;
    const bool wasOpen = open;
    open = false;
    outbox.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // A closing handshake on an open connection becomes onClose; a refused connect, a failed
    // handshake or a broken socket becomes onFail.
    if (wasOpen && (error == websocket::error::closed)) {
      const int code = static_cast<int>(ws.reason().code);
      std::string reason(ws.reason().reason.c_str());
      deliver([code, reason](WebSocketClient& client) {
        client.open_ = false;
        if (client.impl_->callbacks.onClose) client.impl_->callbacks.onClose(code, reason);
      });
      return;
    }
    std::string message = error.message();
    deliver([message](WebSocketClient& client) {
      client.open_ = false;
      if (client.impl_->callbacks.onFail) client.impl_->callbacks.onFail(message);
    });
  }

  void connect() {
    beast::error_code error;
    auto address = net::ip::make_address(host, error);
    if (error) return fail(error);
    beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
    beast::get_lowest_layer(ws).async_connect(tcp::endpoint(address, port), [this](beast::error_code ec) {
      if (ec) return fail(ec);
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      websocket::permessage_deflate deflate;
      deflate.client_enable = true;
      ws.set_option(deflate);
      ws.read_message_max(kMaxMessageSize);
      ws.async_handshake(host + ":" + std::to_string(port), target, [this](beast::error_code ec2) {
        if (ec2) return fail(ec2);
        open = true;
        deliver([](WebSocketClient& client) {
          client.open_ = true;
          if (client.impl_->callbacks.onOpen) client.impl_->callbacks.onOpen();
        });
        read();
      });
    });
  }

  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec);
      const bool text = ws.got_text();
      std::string message = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would arrive with the
      // previous one in front.
      buffer.consume(buffer.size());
      if (text) {
        deliver([message = std::move(message)](WebSocketClient& client) {
          if (client.impl_->callbacks.onText) client.impl_->callbacks.onText(message);
        });
      }
      read();
    });
  }

  void writeNext() {
    ws.text(true);
    // net::buffer() only refers to the string, so the frame stays at the front of the outbox until
    // its write has ended.
    ws.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec);
      outbox.pop_front();
      if (!outbox.empty()) writeNext();
    });
  }
};

std::shared_ptr<WebSocketClient> WebSocketClient::create(std::string host, std::uint16_t port, std::string target,
                                                         Callbacks callbacks) {
  std::shared_ptr<WebSocketClient> client(new WebSocketClient());
  client->impl_ = std::make_unique<Impl>();
  client->impl_->host = std::move(host);
  client->impl_->port = port;
  client->impl_->target = std::move(target);
  client->impl_->callbacks = std::move(callbacks);
  client->impl_->owner = client;
  return client;
}

WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
  }
}

void WebSocketClient::open() {
  if (impl_->thread.joinable()) return;
  impl_->work.emplace(net::make_work_guard(impl_->io));
  net::post(impl_->io, [impl = impl_.get()] { impl->connect(); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void WebSocketClient::sendText(std::string text) {
  if (!impl_->thread.joinable()) return;
  net::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (!impl->open || impl->ended) return;
    impl->outbox.push_back(std::move(text));
    // Size 1 means no write was running; at 2 or more the running write's handler picks the new
    // frame up. Beast allows one write at a time.
    if (impl->outbox.size() == 1) impl->writeNext();
  });
}

}  // namespace orv
