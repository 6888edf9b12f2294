#pragma once
// A WebSocket client (RFC 6455, offering permessage-deflate) for one connection to a loopback server.
// The socket runs on the client's own network thread (one Boost.Asio io_context); every callback is
// delivered on the main queue, in the order the network thread saw the events, and only while the client
// object still exists, so an owner that drops a client hears nothing more from it.
//
// Threads: create, open, send, close and destroy on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orv {

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  static constexpr std::size_t kMaxMessageSize = 1024 * 1024;

  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void(const std::string& error)> onFail;  // the connection never opened, or broke off
    std::function<void(const std::string& text)> onText;
    std::function<void(int code, const std::string& reason)> onClose;  // an open connection was closed
  };

  // host: a numeric address ("127.0.0.1"); target: path and query ("/v1?clientId=...").
  static std::shared_ptr<WebSocketClient> create(std::string host, std::uint16_t port, std::string target,
                                                 Callbacks callbacks);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and performs the handshake; reports onOpen or onFail.
  void open();
  // Queues one text frame; frames leave in order. Nothing happens unless the connection is open.
  void sendText(std::string text);
  // Main thread: whether onOpen has been delivered and no end since.
  bool isOpen() const { return open_; }

 private:
  struct Impl;
  WebSocketClient() = default;

  std::unique_ptr<Impl> impl_;
  bool open_ = false;
};

}  // namespace orv
