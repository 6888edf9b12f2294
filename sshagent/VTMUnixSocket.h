#pragma once
// VTMUnixSocket: the asynchronous UNIX-domain socket layer of the SSH agent. A socket is either a listener
// on a path or a connection a listener accepted. It reads an exact number of bytes with a time-out, writes
// with a time-out, closes at once or after its pending writes, and carries one user-data text.
//
// Threads: every socket operation runs on one network thread (a Boost.Asio io_context shared by all
// sockets of the process); the calls below only hand work to it and may be made from any thread. Every
// report (accepted, bytes read, closed) reaches its owner on the dispatch queue given at creation. A read
// or write that does not complete within its time-out closes the connection.
//
// Safety: a listener's socket file is created 0600 (the mode is set on the socket before it is bound, so
// the file never exists with a wider mode); a connection whose peer runs as another user (SO_PEERCRED) is
// closed at once and never reported.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

struct VTMPeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class VTMUnixSocket : public std::enable_shared_from_this<VTMUnixSocket> {
 public:
  using AcceptHandler = std::function<void(const std::shared_ptr<VTMUnixSocket>& listener,
                                           const std::shared_ptr<VTMUnixSocket>& connection)>;
  using ReadHandler = std::function<void(const std::shared_ptr<VTMUnixSocket>& connection, orv::Bytes data)>;
  using CloseHandler = std::function<void(const std::shared_ptr<VTMUnixSocket>& connection,
                                          const std::optional<orv::Error>& error)>;

  // A listener at the path. On failure (the path too long for a socket address, bind or listen refused)
  // error is set and the listener exists without function. Accepted connections report to onAccept and,
  // when they close, to onClose, both on the queue.
  // The user data is given to the listener and to every connection it accepts.
  static std::shared_ptr<VTMUnixSocket> listen(const std::string& path, std::string userData,
                                               std::shared_ptr<orv::DispatchQueue> queue, AcceptHandler onAccept,
                                               CloseHandler onClose, std::optional<orv::Error>& error);
  ~VTMUnixSocket();
  VTMUnixSocket(const VTMUnixSocket&) = delete;
  VTMUnixSocket& operator=(const VTMUnixSocket&) = delete;

  // Reads exactly length bytes; the handler runs on the queue. Nothing is reported when the connection
  // closes first (the close handler tells).
  void readDataToLength(std::size_t length, std::chrono::milliseconds timeout, ReadHandler handler);
  // Queues the bytes for writing.
  void writeData(orv::Bytes data, std::chrono::milliseconds timeout);
  // Closes now (pending writes are dropped), or once every queued write is done.
  void disconnect();
  void disconnectAfterWriting();
  // Drops the handlers, so the owner hears nothing more of this socket (its "delegate" is cleared).
  void clearHandlers();

  // The user data: the record UUID a listener serves and its connections inherit; fixed at creation.
  const std::string& userData() const { return userData_; }

  // The peer of an accepted connection, read when it was accepted.
  const VTMPeerCredentials& peer() const { return peer_; }
  const std::string& path() const { return path_; }
  // A short name for the log.
  std::string description() const;

  // The user id a peer must run as: this process's effective uid, unless a test replaces it
  // (nullopt restores the default).
  static void setAllowedPeerUIDForTesting(std::optional<uid_t> uid);

  struct Impl;

 private:
  VTMUnixSocket();
  std::shared_ptr<Impl> impl_;
  std::string userData_;
  std::string path_;
  VTMPeerCredentials peer_;
};
