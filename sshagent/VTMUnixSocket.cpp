/*
 * Runs UNIX-domain stream sockets on one network thread shared by the process and hands their
 * results to the dispatch queue each socket was given. A listener checks the user ID of each peer
 * it accepts, then wraps the descriptor in a connection that shares its queue, user data and close
 * handler. Reads, writes and disconnects are posted to the network thread, so timers, the write
 * queue and the closed flag need no lock there; the handlers have a mutex because other threads
 * clear them. A connection reads nothing until readDataToLength is called, once per piece of data.
 */
#include "sshagent/VTMUnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "sshagent/VTMAsio.h"

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr const char* kModule = "VTMUnixSocket";
constexpr const char* kSocketErrorDomain = "VTMUnixSocketError";
constexpr long kSocketErrorTimeout = 3;
constexpr const char* kSocketMessageTimeout = "The operation timed out.";

// The network thread: one io_context for every socket of the process. It is never destroyed, so a
// socket released while the process ends never meets a destroyed context.
struct NetworkLoop {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; without it the thread would end
  // before the first socket is made.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Must stay the last member: members are built in declaration order, and the thread uses io as
  // soon as it starts.
  std::thread thread;

  NetworkLoop() : thread([this] { run(); }) {}

  // No exception leaves the network thread: one that escapes a handler is logged and the loop goes on
  // with the other sockets.
  void run() {
    for (;;) {
      try {
        // A normal return means the context was stopped or ran out of work. After an exception
        // run() may be called again without a restart.
        io.run();
        return;
      } catch (const std::exception& e) {
        QN_logWithLevel(kModule, QNLogLevelError, "The network thread caught: %s", e.what());
      } catch (...) {
        QN_logWithLevel(kModule, QNLogLevelError, "The network thread caught an unknown exception");
      }
    }
  }
};

asio::io_context& networkContext() {
  static NetworkLoop* loop = new NetworkLoop();
  return loop->io;
}

// A negative value means no override. The type is wider than uid_t, so a real user ID cannot
// collide with -1.
std::atomic<long long> gAllowedPeerUID{-1};

uid_t allowedPeerUID() {
  long long v = gAllowedPeerUID.load();
  return v < 0 ? ::geteuid() : static_cast<uid_t>(v);
}

orv::Error errorFrom(const boost::system::error_code& ec) {
  return orv::Error(orv::kPOSIXErrorDomain, ec.value(), ec.message());
}

}  // namespace

// Pending operations hold a reference to this struct together with a shared pointer to the owning
// socket; that pointer keeps the reference valid until the last handler has run.
struct VTMUnixSocket::Impl {
  explicit Impl(std::shared_ptr<orv::DispatchQueue> q)
      : queue(std::move(q)), readTimer(networkContext()), writeTimer(networkContext()) {}

  std::shared_ptr<orv::DispatchQueue> queue;
  // Handlers: set at creation, dropped by clearHandlers (on any thread), read under the mutex.
  orv::Mutex mutex;
  AcceptHandler onAccept GUARDED_BY(mutex);
  CloseHandler onClose GUARDED_BY(mutex);
  bool handlersCleared GUARDED_BY(mutex) = false;

  // Network-thread state.
  std::optional<stream_protocol::acceptor> acceptor;
  std::optional<stream_protocol::socket> socket;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  // Cancelling a timer cannot recall a timeout handler that is already queued, so each handler
  // carries the number of its operation. The first read takes 1 and its completion raises the
  // counter to 2; a late timeout still holding 1 sees the mismatch and does nothing.
  std::uint64_t readGeneration = 0;
  std::uint64_t writeGeneration = 0;
  bool closed = false;
  bool writing = false;
  bool closeAfterWrites = false;
  // The front element is the buffer being sent. A deque keeps references to its elements valid
  // across push_back, so more data can be queued during a write.
  std::deque<orv::Bytes> writes;

  // Atomic because listen() sets it on the caller's thread while closeNow clears it on the network
  // thread.
  std::atomic<bool> listening{false};

  bool cleared() {
    orv::LockGuard lock(mutex);
    return handlersCleared;
  }
  void setHandlers(AcceptHandler accept, CloseHandler close) {
    orv::LockGuard lock(mutex);
    onAccept = std::move(accept);
    onClose = std::move(close);
  }
  CloseHandler closeHandler() {
    orv::LockGuard lock(mutex);
    return onClose;
  }
};

using CloseHandler = VTMUnixSocket::CloseHandler;

namespace {

// On the network thread: closes the socket once; a connection reports the close on its queue.
void closeNow(const std::shared_ptr<VTMUnixSocket>& self, VTMUnixSocket::Impl& d,
              const std::optional<orv::Error>& error) {
  // A time-out, a failed operation and a disconnect can all arrive for one socket; the first one
  // decides which error is reported.
  if (d.closed) return;
  d.closed = true;
  d.listening = false;
  boost::system::error_code ignored;
  if (d.acceptor) d.acceptor->close(ignored);
  if (d.socket) {
    d.socket->shutdown(stream_protocol::socket::shutdown_both, ignored);
    d.socket->close(ignored);
  }
  d.readTimer.cancel();
  d.writeTimer.cancel();
  d.writes.clear();
  // A listener has no connected socket, so its closing is not reported to the close handler.
  if (!d.socket) return;
  // The cleared flag is tested when the block runs, so clearHandlers also silences a report
  // already queued. The handler is copied and called outside the lock, which lets it call
  // clearHandlers itself without a deadlock.
  d.queue->async([self, error, &d] {
    CloseHandler handler;
    {
      orv::LockGuard lock(d.mutex);
      if (d.handlersCleared) return;
      handler = d.onClose;
    }
    if (handler) handler(self, error);
  });
}

// Sends the front of the queue, then calls itself from the completion until the queue is empty.
// Call it only while no write is in flight. The time limit starts afresh for each message, and
// messages queued behind a running write inherit the limit passed along this chain.
void startWrite(const std::shared_ptr<VTMUnixSocket>& self, VTMUnixSocket::Impl& d,
                std::chrono::milliseconds timeout) {
  if (d.closed || d.writes.empty()) return;
  d.writing = true;
  std::uint64_t generation = ++d.writeGeneration;
  d.writeTimer.expires_after(timeout);
  d.writeTimer.async_wait([self, &d, generation](const boost::system::error_code& ec) {
    if (ec || generation != d.writeGeneration || !d.writing) return;
    closeNow(self, d, orv::Error(kSocketErrorDomain, kSocketErrorTimeout, kSocketMessageTimeout));
  });
  asio::async_write(*d.socket, asio::buffer(d.writes.front()),
                    [self, &d, timeout](const boost::system::error_code& ec, std::size_t) {
                      d.writing = false;
                      ++d.writeGeneration;
                      d.writeTimer.cancel();
                      // closeNow has emptied the queue by then, so the pop_front below would act
                      // on an empty deque.
                      if (d.closed) return;
                      if (ec) return closeNow(self, d, errorFrom(ec));
                      d.writes.pop_front();
                      if (!d.writes.empty()) return startWrite(self, d, timeout);
                      if (d.closeAfterWrites) closeNow(self, d, std::nullopt);
                    });
}

}  // namespace

VTMUnixSocket::VTMUnixSocket() = default;

VTMUnixSocket::~VTMUnixSocket() = default;

void VTMUnixSocket::setAllowedPeerUIDForTesting(std::optional<uid_t> uid) {
  gAllowedPeerUID = uid ? static_cast<long long>(*uid) : -1;
}

namespace {

void startAccept(const std::shared_ptr<VTMUnixSocket>& listener, VTMUnixSocket::Impl& d,
                 const std::function<std::shared_ptr<VTMUnixSocket>(stream_protocol::socket, const VTMPeerCredentials&)>&
                     makeConnection);

}  // namespace

// Returns an object even on failure: the caller must look at error, and a failed listener is
// already marked closed. The close handler given here is the one that accepted connections report
// to.
std::shared_ptr<VTMUnixSocket> VTMUnixSocket::listen(const std::string& path, std::string userData,
                                                     std::shared_ptr<orv::DispatchQueue> queue, AcceptHandler onAccept,
                                                     CloseHandler onClose, std::optional<orv::Error>& error) {
  std::shared_ptr<VTMUnixSocket> listener(new VTMUnixSocket());
  listener->path_ = path;
  listener->userData_ = std::move(userData);
  listener->impl_ = std::make_shared<Impl>(queue);
  Impl& d = *listener->impl_;
  d.setHandlers(std::move(onAccept), std::move(onClose));

  // The path needs room for its terminating zero: with the 108-byte sun_path of Linux, 107 bytes
  // pass and 108 are refused. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = orv::Error(orv::kPOSIXErrorDomain, ENAMETOOLONG, "The socket path is too long: " + path);
    d.closed = true;
    return listener;
  }
  boost::system::error_code ec;
  d.acceptor.emplace(networkContext());
  d.acceptor->open(stream_protocol(), ec);
  // The file a bind creates takes the socket's mode (less the umask): 0600 from the start.
  if (!ec && ::fchmod(d.acceptor->native_handle(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  // Bind fails with EADDRINUSE if a file already exists at the path, and closing the acceptor does
  // not remove the file, so the caller has to clear old ones away.
  if (!ec) d.acceptor->bind(stream_protocol::endpoint(path), ec);
  // Done before listen(), while connection attempts are still refused, so the mode is settled
  // before the first client gets in.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = errorFrom(ec);
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
    d.closed = true;
    return listener;
  }

  d.listening = true;
  // The close handler is fetched at each accept rather than captured once, so a connection made
  // after clearHandlers gets none.
  auto makeConnection = [queue, userData = listener->userData_, impl = listener->impl_](
                            stream_protocol::socket socket, const VTMPeerCredentials& peer) {
    std::shared_ptr<VTMUnixSocket> connection(new VTMUnixSocket());
    connection->userData_ = userData;
    connection->peer_ = peer;
    connection->impl_ = std::make_shared<Impl>(queue);
    connection->impl_->setHandlers(nullptr, impl->closeHandler());
    connection->impl_->socket.emplace(std::move(socket));
    return connection;
  };
  asio::post(networkContext(), [listener, makeConnection] { startAccept(listener, *listener->impl_, makeConnection); });
  return listener;
}

namespace {

// Keeps one accept pending and starts the next from its completion. The pending handler owns the
// listener, so dropping the outside pointers does not stop it; disconnect() does, by aborting the
// accept.
void startAccept(const std::shared_ptr<VTMUnixSocket>& listener, VTMUnixSocket::Impl& d,
                 const std::function<std::shared_ptr<VTMUnixSocket>(stream_protocol::socket, const VTMPeerCredentials&)>&
                     makeConnection) {
  if (d.closed) return;
  d.acceptor->async_accept([listener, &d, makeConnection](const boost::system::error_code& ec,
                                                           stream_protocol::socket socket) {
    if (d.closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      QN_logWithLevel(kModule, QNLogLevelError, "accept failed: %s", ec.message().c_str());
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(networkContext(), std::chrono::milliseconds(100));
      timer->async_wait([listener, &d, makeConnection, timer](const boost::system::error_code&) {
        startAccept(listener, d, makeConnection);
      });
      return;
    }
    // The kernel records these credentials when the peer connects, so they do not depend on
    // anything the peer sends.
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.uid != allowedPeerUID()) {
      QN_logWithLevel(kModule, QNLogLevelError, "Refused a peer of uid %d on %s", static_cast<int>(cred.uid),
                      listener->path().c_str());
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      VTMPeerCredentials peer{cred.pid, cred.uid, cred.gid};
      auto connection = makeConnection(std::move(socket), peer);
      d.queue->async([listener, connection, &d] {
        VTMUnixSocket::AcceptHandler handler;
        {
          orv::LockGuard lock(d.mutex);
          // Handlers may have been cleared after the accept. Calling disconnect() under the lock
          // is fine since it only posts to the network thread.
          if (d.handlersCleared) {
            connection->disconnect();
            return;
          }
          handler = d.onAccept;
        }
        if (handler) handler(listener, connection);
      });
    }
    startAccept(listener, d, makeConnection);
  });
}

}  // namespace

// Delivers exactly length bytes on the queue, or nothing: on an error or time-out the socket
// closes and the close handler is told instead. Start one read at a time, because a second would
// take over the shared timer and generation counter.
void VTMUnixSocket::readDataToLength(std::size_t length, std::chrono::milliseconds timeout, ReadHandler handler) {
  auto self = shared_from_this();
  asio::post(networkContext(), [self, length, timeout, handler = std::move(handler)]() mutable {
    Impl& d = *self->impl_;
    if (d.closed || !d.socket) return;
    auto buffer = std::make_shared<orv::Bytes>(length);
    std::uint64_t generation = ++d.readGeneration;
    d.readTimer.expires_after(timeout);
    d.readTimer.async_wait([self, &d, generation](const boost::system::error_code& ec) {
      if (ec || generation != d.readGeneration) return;
      closeNow(self, d, orv::Error(kSocketErrorDomain, kSocketErrorTimeout, kSocketMessageTimeout));
    });
    asio::async_read(*d.socket, asio::buffer(*buffer),
                     [self, &d, buffer, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                      std::size_t) mutable {
                       ++d.readGeneration;
                       d.readTimer.cancel();
                       if (d.closed) return;
                       if (ec) return closeNow(self, d, errorFrom(ec));
                       d.queue->async([self, &d, buffer, handler = std::move(handler)] {
                         // Data that arrived before clearHandlers but was not yet delivered is
                         // dropped here.
                         if (d.cleared()) return;
                         handler(self, std::move(*buffer));
                       });
                     });
  });
}

// Calls from one thread are sent in call order, since each is posted to the single network thread
// and appended to the queue.
void VTMUnixSocket::writeData(orv::Bytes data, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  asio::post(networkContext(), [self, data = std::move(data), timeout]() mutable {
    Impl& d = *self->impl_;
    if (d.closed || !d.socket) return;
    d.writes.push_back(std::move(data));
    if (!d.writing) startWrite(self, d, timeout);
  });
}

// Drops writes that are still queued. Repeated calls are harmless because closeNow acts once.
void VTMUnixSocket::disconnect() {
  auto self = shared_from_this();
  asio::post(networkContext(), [self] { closeNow(self, *self->impl_, std::nullopt); });
}

// With nothing to send it closes at once; otherwise the completion of the last queued write
// closes. An answer passed to writeData just before this call is therefore sent first.
void VTMUnixSocket::disconnectAfterWriting() {
  auto self = shared_from_this();
  asio::post(networkContext(), [self] {
    Impl& d = *self->impl_;
    d.closeAfterWrites = true;
    if (!d.writing && d.writes.empty()) closeNow(self, d, std::nullopt);
  });
}

// Permanent for this socket, and it does not close it. A handler that was already copied out for a
// call may still run once after this returns.
void VTMUnixSocket::clearHandlers() {
  orv::LockGuard lock(impl_->mutex);
  impl_->handlersCleared = true;
  impl_->onAccept = nullptr;
  impl_->onClose = nullptr;
}

std::string VTMUnixSocket::description() const {
  if (impl_->acceptor) return "<listener " + path_ + ">";
  return "<connection pid " + std::to_string(peer_.pid) + ">";
}
