// For the global-shortcut test: starts the delegate on stand-in services with the real X11 key grab for
// "Ctrl+Alt+O", prints "ready", and ends with 0 once a press woke the application up and searched for the
// front application's site (its reversed identifier has stored logins), or with 1 after 30 seconds.
#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/Dispatch.h"
#include "shell/ShellDoubles.h"
#include "shell/AppDelegate.h"
#include "shell/ShellX11GlobalShortcut.h"

int main(int argc, char** argv) {
  QTemporaryDir home;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    setenv(name, (home.path() + "/" + name).toLocal8Bit().constData(), 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);

  auto log = std::make_shared<ShellCallLog>();
  ShellDoubles services(log);
  services.dataManager->hasStore_ = true;
  services.unlocker->autoUnlocks_ = true;
  ShellRunningApplication front;
  front.bundleIdentifier = "org.example.notes";
  front.localizedName = "Notes";
  front.pid = 77;
  services.workspace->frontmost_ = front;
  services.workspace->domainWithLogins_ = "example.org";
  services.standardDefaults->setString("GlobalShortcut", "Ctrl+Alt+O");

  ShellServices wired = services;
  wired.globalShortcut = std::make_shared<X11GlobalShortcut>();
  AppDelegate delegate(wired);
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  delegate.mainWindowController()->window()->close();

  int status = 1;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &application, [&] {
    // Only the key press wakes the closed window up with the search.
    if (log->contains("mainWindow.search example.org") &&
        delegate.mainWindowController()->window()->isVisible()) {
      status = 0;
      QCoreApplication::quit();
    }
  });
  poll.start(50);
  QTimer::singleShot(30000, &application, &QCoreApplication::quit);
  QTimer::singleShot(0, &application, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  QApplication::exec();
  for (const auto& entry : log->entries())
    if (entry.rfind("mainWindow.search", 0) == 0)
      std::printf("%s\n", entry.c_str());
  return status;
}
