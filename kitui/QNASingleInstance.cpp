/*
 * Decides whether this process becomes the running instance or passes its arguments to one that
 * already listens. start() takes a lock file, tries the hand-over, and only when that fails clears
 * the path and listens. A message is a four-byte length followed by a serialised string list, and
 * the receiver answers with one byte. Both ends compare the peer's user id before any arguments
 * are sent or read.
 */
#include "kitui/QNASingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <unistd.h>

#include "kit/QNLogger.h"

namespace {
// Limits the payload without its length prefix: 1,048,576 bytes still pass.
constexpr quint32 kMaxMessage = 1 << 20;  // a longer hand-over is refused
constexpr char kAck = 'A';

// The kernel supplies the peer's credentials, not the peer itself. A failed lookup counts as
// another user.
bool peerIsSameUser(const QLocalSocket* socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
    return false;
  return cred.uid == getuid();
}
}  // namespace

QNASingleInstance::QNASingleInstance(QString serverPath, QObject* parent)
    : QObject(parent), serverPath_(std::move(serverPath)) {
  // Must be set before listen(), which creates the socket with these permissions.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] { serve(); });
}

QNASingleInstance::~QNASingleInstance() { server_.close(); }

QString QNASingleInstance::defaultServerPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString folder = (!runtime.isEmpty() && QFileInfo(runtime).isDir()) ? runtime : QDir::tempPath();
  // For user id 1000 and a runtime folder /run/user/1000 this gives /run/user/1000/orvalo-1000.
  return QDir(folder).filePath(QStringLiteral("orvalo-%1").arg(getuid()));
}

QNASingleInstance::Role QNASingleInstance::start(const QStringList& arguments, int timeoutMs) {
  // One start at a time decides who runs: two first starts cannot both take the socket.
  QLockFile lock(serverPath_ + QStringLiteral(".lock"));
  // Zero means that age alone never makes a lock stale, so a slow start keeps it. The lock is held
  // until start() returns, by which time a new primary is listening.
  lock.setStaleLockTime(0);
  if (!lock.tryLock(timeoutMs)) QN_log("QNASingleInstance", "Could not take the start lock; going on without it");
  // Must precede the removal below, which would otherwise take the path from an instance that is
  // listening.
  if (handOver(arguments, timeoutMs)) return Role::HandedOver;
  QLocalServer::removeServer(serverPath_);  // nobody answers there: a socket left by a crash
  if (!server_.listen(serverPath_)) {
    QN_log("QNASingleInstance", "Could not listen on %s: %s", qPrintable(serverPath_),
           qPrintable(server_.errorString()));
    return Role::Failed;
  }
  return Role::Primary;
}

// True only once the acknowledgement has arrived; sending alone is not enough. The timeout applies
// to each wait separately, not to the whole exchange.
bool QNASingleInstance::handOver(const QStringList& arguments, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(serverPath_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  // The arguments may carry a sign-in redirect: they go only to an instance of the same user.
  if (!peerIsSameUser(&socket)) {
    QN_log("QNASingleInstance", "The socket at %s belongs to another user; not handing over", qPrintable(serverPath_));
    return false;
  }
  QByteArray payload;
  {
    QDataStream out(&payload, QIODevice::WriteOnly);
    out << arguments;
  }
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    // For the single argument --hidden the payload is 24 bytes (count 4, string length 4, UTF-16
    // text 16), so the message is 28.
    out << static_cast<quint32>(payload.size());
  }
  message += payload;
  socket.write(message);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  while (socket.bytesAvailable() < 1)
    if (!socket.waitForReadyRead(timeoutMs)) return false;
  char ack = 0;
  return socket.getChar(&ack) && ack == kAck;
}

void QNASingleInstance::serve() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // Connected before the user check, so that a refused socket is deleted too once abort()
    // disconnects it.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsSameUser(socket)) {
      QN_log("QNASingleInstance", "Refused a connection from another user");
      socket->abort();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (socket->bytesAvailable() < 4) return;
      // A message may arrive in pieces. Peeking leaves the length in the buffer, so each readyRead
      // starts over until the whole message is there.
      QDataStream peek(socket->peek(4));
      quint32 size = 0;
      peek >> size;
      // Checked before waiting for the body, so an oversized message is refused on its length
      // alone.
      if (size > kMaxMessage) {
        socket->abort();
        return;
      }
      if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
      socket->read(4);
      QDataStream in(socket->read(size));
      QStringList arguments;
      in >> arguments;
      if (in.status() != QDataStream::Ok) {
        socket->abort();
        return;
      }
      // Acknowledged and flushed before the signal, so the later start need not wait for the slots
      // that handle the arguments.
      socket->putChar(kAck);
      socket->flush();
      Q_EMIT argumentsReceived(arguments);
    });
  }
}
