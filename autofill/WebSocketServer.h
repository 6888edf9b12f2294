#pragma once
// A WebSocket server (RFC 6455, with the permessage-deflate extension) bound to one local address and port,
// for the browser bridge. All sockets run on the server's own network thread (one Boost.Asio io_context);
// every delegate callback is delivered on the main queue, in the order the network thread saw the events.
//
// start() binds and listens synchronously and reports a taken port at once. Right after accept, before a byte
// is read, the peer's socket is looked up by the connection's whole 4-tuple (VTProcessHelper): a peer of
// another user than the allowed one, or whose owner cannot be established, is answered "403 Forbidden" and
// closed at once. So are connections beyond the caps on pending handshakes (in all and per user, "503
// Service Unavailable"). An admitted connection sends its HTTP upgrade request within the request timeout;
// the delegate decides on the main queue whether to accept it (a refusal answers "403 Forbidden" and
// closes). Messages larger than kMaxMessageSize close the connection (code 1009). When accept fails (no
// descriptor left, say), the server waits before it accepts again, longer each time, instead of retrying at
// once.
//
// Threads: construct, start, stop and destroy on the main thread. WebSocketConnection::sendText and close
// may be called from any thread while the server exists; after stop() they do nothing.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

namespace orv {

class WebSocketSession;

// The HTTP upgrade request a connection opened with.
struct WebSocketHandshake {
  std::string target;  // path and query as sent ("/v1?clientId=...")
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// The peer of a connection as the socket reports it.
struct WebSocketPeer {
  std::string address;          // "127.0.0.1"
  std::uint16_t port = 0;       // the peer's TCP source port
  std::uint16_t localPort = 0;  // the server's port this connection came in on
  uid_t uid = 0;                // the owner of the peer's socket, established at accept
  std::uint64_t inode = 0;      // the peer's socket inode
};

// How many connections may wait for their handshake, and for how long.
struct WebSocketServerLimits {
  std::size_t maxPendingHandshakes = 32;        // accepted and not yet open or refused, in all
  std::size_t maxPendingHandshakesPerUser = 8;  // the same, per owner of the peer's socket
  std::chrono::milliseconds requestTimeout{5000};  // for the upgrade request to arrive whole
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(WebSocketHandshake handshake, WebSocketPeer peer, std::weak_ptr<WebSocketSession> session)
      : handshake_(std::move(handshake)), peer_(std::move(peer)), session_(std::move(session)) {}

  const WebSocketHandshake& handshake() const { return handshake_; }
  const WebSocketPeer& peer() const { return peer_; }
  // Queues one text frame; frames leave in the order queued. Nothing happens once the connection closed.
  void sendText(std::string text);
  // Starts a normal close (code 1000).
  void close();

  // One object the owner attaches to the connection (main thread only).
  const std::shared_ptr<void>& associatedObject() const { return associated_; }
  void setAssociatedObject(std::shared_ptr<void> object) { associated_ = std::move(object); }

 private:
  WebSocketHandshake handshake_;
  WebSocketPeer peer_;
  std::weak_ptr<WebSocketSession> session_;
  std::shared_ptr<void> associated_;
};

using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

// Receives the server's events on the main queue. The server holds its delegate weakly.
class WebSocketServerDelegate {
 public:
  virtual ~WebSocketServerDelegate() = default;
  // Whether to complete the handshake of the connection's request. The connection is not open yet; an
  // object attached to it now stays attached once it opens.
  virtual bool webSocketShouldAccept(const WebSocketConnectionPtr& connection) = 0;
  virtual void webSocketDidOpen(const WebSocketConnectionPtr& connection) = 0;
  virtual void webSocketDidReceiveText(const WebSocketConnectionPtr& connection, const std::string& text) = 0;
  virtual void webSocketDidReceiveBinary(const WebSocketConnectionPtr& connection, const Bytes& data) = 0;
  // A connection that opened has ended; wasClean is false when it failed (reported first through
  // webSocketDidFail).
  virtual void webSocketDidClose(const WebSocketConnectionPtr& connection, int code, const std::string& reason,
                                 bool wasClean) = 0;
  virtual void webSocketDidFail(const WebSocketConnectionPtr& connection, const std::string& error) = 0;
};

class WebSocketServer {
 public:
  static constexpr std::size_t kMaxMessageSize = 1024 * 1024;
  static constexpr std::size_t kMaxHandshakeHeaderSize = 16 * 1024;
  // A message is read in pieces of at most kReadChunkSize bytes into a buffer that never grows past
  // kReadBufferLimit, whatever length a frame declares: a compressed frame's declared length says nothing
  // of what it inflates to, and nothing a peer declares is allocated up front. The message limit (close
  // code 1009, inflated size included) ends a message before the buffer's limit does.
  static constexpr std::size_t kReadChunkSize = 64 * 1024;
  static constexpr std::size_t kReadBufferLimit = kMaxMessageSize + kReadChunkSize;

  // allowedUid: the only user whose sockets may connect.
  WebSocketServer(std::string host, std::uint16_t port, uid_t allowedUid, std::weak_ptr<WebSocketServerDelegate> delegate,
                  WebSocketServerLimits limits = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Binds and listens; an error (port taken, bad address) comes back at once and nothing listens.
  Result<void> start();
  // Closes the listening socket and every connection and joins the network thread. Idempotent.
  void stop();
  // The bound port (the one asked for, or the one the system chose for port 0); 0 before start.
  std::uint16_t port() const { return boundPort_; }
  const std::string& host() const { return host_; }

  // Raises the process's soft limit of open descriptors to its hard limit, so that the descriptors the
  // connections, the agent and the vault take are not bounded by the desktop's default of 1024. Called once
  // at start-up.
  static void raiseOpenFileLimit();

 private:
  struct Impl;
  std::string host_;
  std::uint16_t port_;
  uid_t allowedUid_;
  WebSocketServerLimits limits_;
  std::uint16_t boundPort_ = 0;
  bool listening_ = false;
  std::weak_ptr<WebSocketServerDelegate> delegate_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
