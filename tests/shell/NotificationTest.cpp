// User notifications: posted, replaced and closed on the desktop's notification server (a fake one on the
// test's private session bus), removed after their delay, and a click reaching its action.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QVariantMap>

#include <unistd.h>

#include "platform/dispatch/Dispatch.h"
#include "shell/ShellDoubles.h"
#include "shell/ShellFixture.h"
#include "shell/tasks/ShellDBusNotifications.h"

namespace {
// A notification server that records what it is asked.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Notified {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    uint id = 0;
  };
  std::vector<Notified> notified;
  std::vector<uint> closed;

 public Q_SLOTS:
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)icon;
    (void)timeout;
    const uint id = replacesId ? replacesId : nextId_++;
    notified.push_back({appName, replacesId, summary, body, actions, hints, id});
    return id;
  }
  void CloseNotification(uint id) { closed.push_back(id); }
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

 private:
  uint nextId_ = 41;
};

// Watches the server's ActionInvoked signals on this process's connection, for the barrier marks.
class SignalWatcher : public QObject {
  Q_OBJECT
 public:
  QStringList keys;
 public Q_SLOTS:
  void actionInvoked(uint id, const QString& actionKey) {
    if (id == 0) keys << actionKey;
  }
};
}  // namespace

class NotificationTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !QDBusConnection::sessionBus().isConnected())
      GTEST_SKIP() << "no session bus (the tests run inside dbus-run-session)";
    // The server on a connection of its own, under a name of this process (tests run side by side).
    serverBus = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notification-server")));
    ASSERT_TRUE(serverBus->isConnected());
    serviceName = QStringLiteral("app.orvalo.test.Notifications.p%1").arg(::getpid());
    ASSERT_TRUE(serverBus->registerObject(QString::fromLatin1(ShellDBusNotifications::kPath), &server,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus->registerService(serviceName));
    center = std::make_shared<ShellDBusNotifications>(QDBusConnection::sessionBus(), serviceName);
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(
        serviceName, QString::fromLatin1(ShellDBusNotifications::kPath),
        QString::fromLatin1(ShellDBusNotifications::kInterface), QStringLiteral("ActionInvoked"), &watcher,
        SLOT(actionInvoked(uint, QString))));
    QApplication::processEvents();
  }

  // A barrier for the calls the center made: a call on the center's own connection, answered once the
  // server handled every call the center sent before it (one sender's messages arrive in order).
  bool serverHandledTheCentersCalls() {
    QDBusMessage ping = QDBusMessage::createMethodCall(serviceName, QString::fromLatin1(ShellDBusNotifications::kPath),
                                                       QString::fromLatin1(ShellDBusNotifications::kInterface),
                                                       QStringLiteral("GetCapabilities"));
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(ping);
    return waitFor([&] { return call.isFinished(); });
  }
  // A barrier for the signals the server sent: a last ActionInvoked for no notification (id 0, which no
  // client takes for its own); once it reached this process's connection, every signal sent before it was
  // delivered there too, in order, and the main queue is drained after them.
  bool centerHandledTheServersSignals() {
    const QString mark = QStringLiteral("barrier-%1").arg(++barriers);
    invoke(0, mark);
    if (!waitFor([&] { return watcher.keys.contains(mark); })) return false;
    orv::MainRunLoop::drain();
    QApplication::processEvents();
    return true;
  }

  void TearDown() override {
    QDBusConnection::sessionBus().disconnect(
        serviceName, QString::fromLatin1(ShellDBusNotifications::kPath),
        QString::fromLatin1(ShellDBusNotifications::kInterface), QStringLiteral("ActionInvoked"), &watcher,
        SLOT(actionInvoked(uint, QString)));
    center.reset();
    if (serverBus) {
      serverBus->unregisterService(serviceName);
      serverBus->unregisterObject(QString::fromLatin1(ShellDBusNotifications::kPath));
      serverBus.reset();
      QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-server"));
    }
    ShellFixture::TearDown();
  }

  // The server says the user clicked.
  void invoke(uint id, const QString& actionKey) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(ShellDBusNotifications::kPath),
                                                     QString::fromLatin1(ShellDBusNotifications::kInterface),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    ASSERT_TRUE(serverBus->send(signal));
  }

  FakeNotificationServer server;
  std::unique_ptr<QDBusConnection> serverBus;
  QString serviceName;
  std::shared_ptr<ShellDBusNotifications> center;
  SignalWatcher watcher;
  int barriers = 0;
};

TEST_F(NotificationTest, PostsReplaceByIdentifierAndCloseTheServersNotification) {
  center->deliver({"Sync Failed", "Failed to upload changes to Dropbox", "Quota exceeded", "dropbox-upload-error",
                   std::nullopt, std::nullopt});
  ASSERT_TRUE(waitFor([&] { return center->serverIdFor("dropbox-upload-error") != 0; }));
  ASSERT_EQ(server.notified.size(), 1u);
  const auto first = server.notified[0];
  EXPECT_EQ(first.appName, QStringLiteral("Orvalo"));
  EXPECT_EQ(first.replacesId, 0u);
  EXPECT_EQ(first.summary, QStringLiteral("Sync Failed"));
  EXPECT_EQ(first.body, QStringLiteral("Failed to upload changes to Dropbox\nQuota exceeded"));
  EXPECT_TRUE(first.actions.isEmpty());
  EXPECT_EQ(first.hints.value(QStringLiteral("suppress-sound")).toBool(), true);
  EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("app.orvalo.Orvalo"));

  // The same identifier replaces it; another identifier is a notification of its own.
  center->deliver({"Sync Failed", "", "Still no space", "dropbox-upload-error", std::nullopt, std::nullopt});
  center->deliver({"Orvalo", "", "Filled", "autofill", std::nullopt, std::nullopt});
  ASSERT_TRUE(waitFor([&] { return server.notified.size() == 3 && center->serverIdFor("autofill") != 0; }));
  EXPECT_EQ(server.notified[1].replacesId, first.id);
  EXPECT_EQ(server.notified[1].body, QStringLiteral("Still no space"));
  EXPECT_EQ(server.notified[2].replacesId, 0u);
  EXPECT_NE(server.notified[2].id, first.id);

  // Removal closes exactly the one, and only once.
  center->removeDelivered("dropbox-upload-error");
  center->removeDelivered("dropbox-upload-error");
  ASSERT_TRUE(waitFor([&] { return !server.closed.empty(); }));
  QApplication::processEvents();
  EXPECT_EQ(server.closed, std::vector<uint>{first.id});
  EXPECT_EQ(center->serverIdFor("dropbox-upload-error"), 0u);
}

TEST_F(NotificationTest, PostsAndRemovalsBeforeTheServerAnsweredLeaveNothingBehind) {
  center->deliver({"Orvalo", "", "Code copied", "otpcode", std::nullopt, std::nullopt});
  center->removeDelivered("otpcode");  // the id is not known yet
  ASSERT_TRUE(waitFor([&] { return !server.closed.empty(); }));
  ASSERT_EQ(server.notified.size(), 1u);
  EXPECT_EQ(server.closed, std::vector<uint>{server.notified[0].id});

  // Two posts under one identifier in a row: the server made two, the older one is closed.
  server.closed.clear();
  center->deliver({"Orvalo", "", "Filled", "autofill", std::nullopt, std::nullopt});
  center->deliver({"Orvalo", "", "Filled again", "autofill", std::nullopt, std::nullopt});
  // Once the center took the third answer, any close it sent reached the server before the barrier.
  ASSERT_TRUE(waitFor([&] {
    return server.notified.size() == 3 && center->serverIdFor("autofill") == server.notified[2].id;
  }));
  ASSERT_TRUE(serverHandledTheCentersCalls());
  EXPECT_EQ(server.closed, std::vector<uint>{server.notified[1].id});
  EXPECT_EQ(center->serverIdFor("autofill"), server.notified[2].id);
}

TEST_F(NotificationTest, ClicksOnTheBodyAndTheButtonReachTheUpdateAction) {
  ShellServices wired = services;
  wired.notifications = center;
  delegate = std::make_unique<AppDelegate>(wired);
  delegate->applicationWillFinishLaunching();
  services.updater->fetchedURLs_.clear();

  delegate->sendNotificationWithTitle("Update Available", std::string("Version 1.5(1.5.0) is ready to install."),
                                      "Click to show details.", "update", std::string("Update"),
                                      std::string("update"));
  ASSERT_TRUE(waitFor([&] { return center->serverIdFor("update") != 0; }));
  const auto posted = server.notified.back();
  EXPECT_EQ(posted.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Update"),
                                         QStringLiteral("update"), QStringLiteral("Update")}));
  EXPECT_EQ(delegate->notificationCategoryMap().at("update"), "Update");

  // Another program's notification: not ours, nothing happens.
  invoke(posted.id + 100, QStringLiteral("default"));
  // A click on the body counts as the button.
  invoke(posted.id, QStringLiteral("default"));
  ASSERT_TRUE(waitFor([&] { return delegate->readyToShowUpdate(); }));
  ASSERT_TRUE(waitFor([&] { return services.updater->fetchedURLs_.size() == 1; }));
  EXPECT_EQ(services.updater->fetchedURLs_[0], services.updater->stableFeedURL_);
  alerts->answer(0);
}

TEST_F(NotificationTest, DelayedRemovalAndClicksWithoutAnAction) {
  ShellServices wired = services;
  wired.notifications = center;
  delegate = std::make_unique<AppDelegate>(wired);
  delegate->applicationWillFinishLaunching();
  services.updater->fetchedURLs_.clear();

  delegate->sendNotificationWithTitle("Orvalo", std::nullopt, "Password filled", "autofill", 5.0);
  delegate->sendNotificationWithTitle("SSH Agent", std::nullopt, "Key used", "ssh-key-sign");
  ASSERT_TRUE(waitFor([&] { return center->serverIdFor("autofill") && center->serverIdFor("ssh-key-sign"); }));
  const uint autofill = center->serverIdFor("autofill");
  services.process->advance(4.9);
  QApplication::processEvents();
  EXPECT_TRUE(server.closed.empty());
  services.process->advance(0.1);
  ASSERT_TRUE(waitFor([&] { return !server.closed.empty(); }));
  // With no delay it stays.
  services.process->advance(3600);
  QApplication::processEvents();
  EXPECT_EQ(server.closed, std::vector<uint>{autofill});

  // A notification without an action ignores clicks.
  invoke(center->serverIdFor("ssh-key-sign"), QStringLiteral("default"));
  ASSERT_TRUE(centerHandledTheServersSignals());
  EXPECT_FALSE(delegate->readyToShowUpdate());
  EXPECT_TRUE(services.updater->fetchedURLs_.empty());
}

TEST(NotificationActionTest, OnlyTheUpdateActionDoesSomething) {
  auto log = std::make_shared<ShellCallLog>();
  ShellDoubles services(log);
  AppDelegate delegate(services);
  delegate.handleNotificationAction("open-vault");
  delegate.didReceiveNotificationResponse("update", std::string("later"), "later");
  QApplication::processEvents();
  EXPECT_FALSE(delegate.readyToShowUpdate());
  EXPECT_TRUE(services.updater->fetchedURLs_.empty());
}

#include "NotificationTest.moc"
