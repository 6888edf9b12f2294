#pragma once
// The application in front, as the desktop tells it: on X11 the window manager's active window
// (_NET_ACTIVE_WINDOW on the root window), its process (_NET_WM_PID), and that process's application
// identifier. Wayland does not tell one client which other client is in front: there the answer is none.
//
// An application identifier stands in for a bundle identifier: the id of the desktop entry the process was
// started from (the entry's file name without ".desktop"), else the name of its executable.
//
// Main thread only (the X11 queries run on Qt's own connection).
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ShellProcessApplication {
  std::string identifier;      // desktop entry id, else the executable's name
  std::string localizedName;   // the entry's "Name", else the executable's name
  std::string executablePath;  // /proc/<pid>/exe, empty when it cannot be read
};

// The application of a process of this user: the desktop entry named by the process's launch environment
// (GIO_LAUNCHED_DESKTOP_FILE, BAMF_DESKTOP_FILE_HINT), else the installed entry whose Exec or TryExec runs
// the same executable, else the executable's name. Nothing when the process is gone.
std::optional<ShellProcessApplication> ShellApplicationForProcess(long pid);

// The process of the active window; nothing without X11, without an active window, or when the window
// does not name its process.
std::optional<long> ShellActiveWindowProcess();

// Brings the process's window to the front: a _NET_ACTIVE_WINDOW request to the window manager for the
// topmost managed window whose _NET_WM_PID is the process, sent as a pager does (the user asked for it here).
// False without X11 or when no managed window names the process.
bool ShellActivateProcessWindow(long pid);

// Brings the window to the front the same way (the managed window it belongs to: itself or an ancestor in the
// window manager's client list). False without X11.
bool ShellActivateWindow(std::uint32_t window);

// Tells each change of the active window: the window manager's _NET_ACTIVE_WINDOW on the root window
// (PropertyNotify on Qt's connection). Nothing happens without X11. Main thread.
class ShellActiveWindowWatcher : public QAbstractNativeEventFilter {
 public:
  explicit ShellActiveWindowWatcher(std::function<void()> changed);
  ~ShellActiveWindowWatcher() override;
  // False without X11.
  bool start();
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void()> changed_;
  std::uint32_t atom_ = 0;
  bool started_ = false;
};

// Tells when a process ends (a pidfd, else a look at /proc every second). One process at a time: watching a
// new one forgets the one before. Main thread.
class ShellProcessEndWatcher {
 public:
  explicit ShellProcessEndWatcher(std::function<void(long pid)> ended);
  ~ShellProcessEndWatcher();
  void watch(long pid);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
