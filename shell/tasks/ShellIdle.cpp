/*
 * Tells how long ago the last input came by asking two sources in turn and taking the first
 * answer. Both report milliseconds, which become seconds here, so 1500 gives 1.5. A source that
 * cannot be reached gives nothing instead of zero, since zero would mean that the user is active
 * right now.
 */
#include "shell/tasks/ShellIdle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>

// X11 headers last: they define None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "AppDelegate";

std::optional<double> screenSaverIdleSeconds() {
  // Null when Qt does not run on X11, which leads on to the next source. The display belongs to Qt
  // and must not be closed here.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return std::nullopt;
  int eventBase = 0;
  int errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<double> seconds;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
    seconds = static_cast<double>(info->idle) / 1000.0;
  // Reached whether or not the query worked, so the structure is freed in both cases.
  XFree(info);
  return seconds;
}

std::optional<double> gnomeIdleMonitorSeconds() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
      QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
  // Blocks the caller for at most 1000 ms. A missing service, a timeout or a reply of another type
  // makes the reply invalid.
  QDBusReply<qulonglong> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 1000);
  if (!reply.isValid()) return std::nullopt;
  return static_cast<double>(reply.value()) / 1000.0;
}
}  // namespace

std::optional<double> ShellDesktopIdleSource::secondsSinceLastInput() {
  if (auto seconds = screenSaverIdleSeconds()) return seconds;
  if (auto seconds = gnomeIdleMonitorSeconds()) return seconds;
  if (!reportedUnavailable_) QN_log(kModule, "The desktop does not tell the idle time: no idle lock");
  reportedUnavailable_ = true;
  return std::nullopt;
}
