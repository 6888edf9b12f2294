/*
 * Posts, replaces and closes desktop notifications over D-Bus and passes clicks back to the
 * application. The application names a notification by its identifier, the server by a number it
 * sends later, and shown_ links the two. An entry therefore starts with id 0, and the reply
 * handler in deliver() settles whatever was posted or removed in the meantime. Signals from the
 * server are matched to entries by that number.
 */
#include "shell/tasks/ShellDBusNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "AppDelegate+CommonTask";
constexpr const char* kApplicationName = "Orvalo";
constexpr const char* kDesktopEntry = "app.orvalo.Orvalo";
// The server decides how long a notification stays (removal is ours).
constexpr int kServerDefaultTimeout = -1;
}  // namespace

ShellDBusNotifications::ShellDBusNotifications(QDBusConnection connection, QString service)
    : connection_(std::move(connection)), service_(std::move(service)) {
  // Qt matches these slots by their text at run time, so the signatures in SLOT() must stay equal
  // to the declared slots and to the arguments the signals carry.
  connection_.connect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                      QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
  connection_.connect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                      QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

ShellDBusNotifications::~ShellDBusNotifications() {
  connection_.disconnect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                         QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
  connection_.disconnect(service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                         QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

uint ShellDBusNotifications::serverIdFor(const std::string& identifier) const {
  auto it = shown_.find(identifier);
  return it == shown_.end() ? 0 : it->second.id;
}

void ShellDBusNotifications::deliver(const ShellNotificationRequest& request) {
  if (!connection_.isConnected()) {
    // The flag is shared with failed calls below and is not cleared, so a missing server is logged
    // once for the life of this object.
    if (!reportedMissingServer_) QN_log(kModule, "No session bus: notifications are not shown");
    reportedMissingServer_ = true;
    return;
  }
  // The server shows a summary and a body: the subtitle leads the body.
  QString body = QString::fromStdString(request.body);
  if (!request.subtitle.empty()) body = QString::fromStdString(request.subtitle) + QLatin1Char('\n') + body;
  QStringList actions;
  // The protocol takes actions as a flat list of key and label pairs, hence the title twice.
  // Without a category the list stays empty and the notification offers no action.
  if (request.categoryIdentifier) {
    const QString title = QString::fromStdString(request.actionButtonTitle.value_or(""));
    // A click on the notification itself, and the button.
    actions << QString::fromLatin1(kShellNotificationDefaultAction) << title
            << QString::fromStdString(*request.categoryIdentifier) << title;
  }
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));

  Shown& shown = shown_[request.identifier];
  // A new entry has id 0, which the protocol reads as "replace nothing"; a known id makes the
  // server replace that notification.
  const uint replaces = shown.id;
  shown.category = request.categoryIdentifier;
  // A new post cancels a removal that was still waiting for the server's number.
  shown.closeWhenKnown = false;

  QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface), QStringLiteral("Notify"));
  // The order and types must match the Notify method: name, replaced id, icon, summary, body,
  // actions, hints, timeout.
  call << QString::fromLatin1(kApplicationName) << replaces << QString() << QString::fromStdString(request.title)
       << body << actions << hints << kServerDefaultTimeout;
  auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
  const std::string identifier = request.identifier;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    QDBusPendingReply<uint> reply = *finished;
    // Looked up again by identifier because the entry may have been erased since the call was
    // sent.
    auto it = shown_.find(identifier);
    if (reply.isError()) {
      if (!reportedMissingServer_)
        QN_LOG_ERROR(kModule, ("Notification not shown: " + reply.error().message().toStdString()).c_str());
      reportedMissingServer_ = true;
      // Only an entry that never got a number is dropped; one with a number still stands for the
      // earlier notification.
      if (it != shown_.end() && it->second.id == 0) shown_.erase(it);
      return;
    }
    if (it == shown_.end()) {
      close(reply.value());  // removed while the server was still answering
      return;
    }
    // Two posts under one identifier before the server named the first: the older one goes.
    if (it->second.id != 0 && it->second.id != reply.value()) close(it->second.id);
    // Two quick posts, both sent with 0, may be answered with 7 and then 8: 7 is stored, then
    // closed and replaced by 8.
    it->second.id = reply.value();
    if (it->second.closeWhenKnown) {
      close(it->second.id);
      shown_.erase(it);
    }
  });
}

void ShellDBusNotifications::removeDelivered(const std::string& identifier) {
  auto it = shown_.find(identifier);
  if (it == shown_.end()) return;
  if (it->second.id == 0) {
    it->second.closeWhenKnown = true;  // closed as soon as the server names it
    return;
  }
  close(it->second.id);
  // Forgotten at once, so the server's later NotificationClosed signal finds no entry.
  shown_.erase(it);
}

void ShellDBusNotifications::close(uint id) {
  QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface),
                                                     QStringLiteral("CloseNotification"));
  call << id;
  connection_.asyncCall(call);
}

void ShellDBusNotifications::actionInvoked(uint id, const QString& actionKey) {
  // Only our own notifications: the signal is broadcast to every client of the server.
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second.id != id || id == 0) continue;
    // Copied before the call, because the handler may remove this notification and erase the
    // entry. For the same reason the loop ends without touching the iterator again.
    const std::string identifier = it->first;
    const auto category = it->second.category;
    if (responseHandler_) responseHandler_(identifier, category, actionKey.toStdString());
    return;
  }
}

// However the notification ended, its number is dropped, so the next post under that identifier
// starts a new one. Entries still waiting with id 0 are not matched.
void ShellDBusNotifications::notificationClosed(uint id, uint reason) {
  (void)reason;
  for (auto it = shown_.begin(); it != shown_.end(); ++it)
    if (it->second.id == id && id != 0) {
      shown_.erase(it);
      return;
    }
}
