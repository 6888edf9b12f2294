#pragma once
// User notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus): a post with an identifier already shown replaces that notification (its replace id), a
// removal closes it, and a click (the notification itself or its button) reaches the response handler.
// Without a server on the bus every call does nothing but log once.
//
// Main thread only: the bus's replies and signals are delivered on the main thread.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "shell/ShellServices.h"

class QDBusPendingCallWatcher;

class ShellDBusNotifications : public QObject, public ShellNotifications {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  // service: the bus name of the server (tests run their own under another name).
  explicit ShellDBusNotifications(QDBusConnection connection, QString service = QString::fromLatin1(kService));
  ~ShellDBusNotifications() override;

  // The server's signals are connected from the start.
  void becomeDelegate() override {}
  // Remote notifications (a push service) do not exist on this desktop: the syncers poll.
  void registerForRemoteNotifications() override {}
  void deliver(const ShellNotificationRequest& request) override;
  void setResponseHandler(ResponseHandler handler) override { responseHandler_ = std::move(handler); }
  void removeDelivered(const std::string& identifier) override;

  // The server's id of the notification shown under the identifier, or 0.
  uint serverIdFor(const std::string& identifier) const;

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& actionKey);
  void notificationClosed(uint id, uint reason);

 private:
  struct Shown {
    uint id = 0;             // 0 while the server has not answered
    bool closeWhenKnown = false;
    std::optional<std::string> category;
  };
  void close(uint id);

  ResponseHandler responseHandler_;
  QDBusConnection connection_;
  QString service_;
  std::map<std::string, Shown> shown_;  // by identifier
  bool reportedMissingServer_ = false;
};
