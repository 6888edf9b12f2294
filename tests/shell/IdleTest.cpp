// The idle lock: the check's interval by the setting, the soft lock after the idle time (the key is kept),
// never while the user is active, never on a locked vault, and stopping when the setting goes to 0.
#include "shell/ShellFixture.h"

class IdleTest : public ShellFixture {
 protected:
  // An unlocked vault, the setting, and the idle time the desktop reports.
  void start(std::int64_t minutes) {
    services.sensitiveSettings->autoLockMinutes_ = minutes;
    launch(/*withVault=*/true, /*autoUnlocks=*/true);
    ASSERT_EQ(services.dataManager->storeState(), kShellStoreUnlocked);
  }
  int softLocks() const {
    return static_cast<int>(std::count(log->entries().begin(), log->entries().end(), "unlocker.softLockStore"));
  }
};

TEST_F(IdleTest, CheckIntervalFollowsTheSetting) {
  const struct {
    std::int64_t minutes;
    std::optional<double> interval;
  } cases[] = {{-3, std::nullopt}, {0, std::nullopt}, {1, 10.0}, {2, 60.0}, {30, 60.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    services.sensitiveSettings->autoLockMinutes_ = c.minutes;
    delegate->setupIdleTimer();
    EXPECT_EQ(delegate->autoLockTimerInterval(), c.interval);
  }
}

TEST_F(IdleTest, OneMinuteLocksAtTheFirstCheckPastSixtySeconds) {
  start(1);
  // The user works for a while: the idle time stays small at every check.
  services.idleSource->idleSeconds_ = 3.0;
  services.process->advance(600);
  EXPECT_EQ(softLocks(), 0);
  // Exactly the limit is not past it.
  services.idleSource->idleSeconds_ = 60.0;
  services.process->advance(10);
  EXPECT_EQ(softLocks(), 0);
  // 65 seconds without input: the next check (within 10 seconds) locks, keeping the key.
  services.idleSource->idleSeconds_ = 65.0;
  services.process->advance(10);
  EXPECT_EQ(softLocks(), 1);
  EXPECT_EQ(services.dataManager->storeState(), kShellStoreLocked);
  EXPECT_FALSE(log->contains("unlocker.lockStore"));
  // Locked: later checks do nothing.
  services.idleSource->idleSeconds_ = 5000.0;
  services.process->advance(600);
  EXPECT_EQ(softLocks(), 1);
}

TEST_F(IdleTest, LongerSettingChecksEveryMinuteAndStopsWhenSetToNever) {
  start(5);
  services.idleSource->idleSeconds_ = 299.0;
  services.process->advance(60);
  EXPECT_EQ(softLocks(), 0);
  // Between N×60 and N×60+60 seconds.
  services.idleSource->idleSeconds_ = 301.0;
  services.process->advance(59);
  EXPECT_EQ(softLocks(), 0);
  services.process->advance(1);
  EXPECT_EQ(softLocks(), 1);

  // Unlocked again, then the preferences switch the lock off: no check runs any more.
  unlockVault();
  services.sensitiveSettings->autoLockMinutes_ = 0;
  delegate->setupIdleTimer();
  services.idleSource->idleSeconds_ = 100000.0;
  services.process->advance(3600);
  EXPECT_EQ(softLocks(), 1);
  EXPECT_EQ(services.dataManager->storeState(), kShellStoreUnlocked);
}

TEST_F(IdleTest, NoIdleTimeFromTheDesktopNeverLocks) {
  start(1);
  services.idleSource->idleSeconds_.reset();
  services.process->advance(600);
  EXPECT_EQ(softLocks(), 0);
}

// ---- The desktop's idle time over the session bus (GNOME's idle monitor, a fake one here) ----
#include <QDBusConnection>
#include <QThread>

#include <atomic>

#include "shell/tasks/ShellIdle.h"

namespace {
class FakeIdleMonitor : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
 public:
  std::atomic<qulonglong> idleMilliseconds{0};

 public Q_SLOTS:
  qulonglong GetIdletime() { return idleMilliseconds.load(); }
};
}  // namespace

TEST_F(IdleTest, DesktopIdleMonitorDrivesTheLock) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !QDBusConnection::sessionBus().isConnected())
    GTEST_SKIP() << "no session bus (the tests run inside dbus-run-session)";
  auto source = std::make_shared<ShellDesktopIdleSource>();
  // No monitor on the bus (and no X display here): the desktop cannot tell, nothing locks.
  EXPECT_EQ(source->secondsSinceLastInput(), std::nullopt);

  // The monitor answers on a thread of its own (the source asks and waits).
  QThread thread;
  auto* monitor = new FakeIdleMonitor;
  monitor->moveToThread(&thread);
  QObject::connect(&thread, &QThread::finished, monitor, &QObject::deleteLater);
  thread.start();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-idle"));
  ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"), monitor,
                                 QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.gnome.Mutter.IdleMonitor")));
  monitor->idleMilliseconds = 2500;
  EXPECT_EQ(source->secondsSinceLastInput(), 2.5);

  ShellServices wired = services;
  wired.idleSource = source;
  delegate = std::make_unique<AppDelegate>(wired);
  start(1);
  services.process->advance(30);
  EXPECT_EQ(softLocks(), 0);
  monitor->idleMilliseconds = 61000;
  services.process->advance(10);
  EXPECT_EQ(softLocks(), 1);

  bus.unregisterService(QStringLiteral("org.gnome.Mutter.IdleMonitor"));
  bus.unregisterObject(QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-idle"));
  thread.quit();
  thread.wait();
}

#include "IdleTest.moc"
