#pragma once
// The application in front, as the desktop tells it: on X11 the window manager's active window
// (_NET_ACTIVE_WINDOW on the root window), its process (_NET_WM_PID), and that process's application
// identifier. Wayland does not tell one client which other client is in front: there the answer is none.
//
// An application identifier stands in for a bundle identifier: the id of the desktop entry the process was
// started from (the entry's file name without ".desktop"), else the name of its executable.
//
// Main thread only (the X11 queries run on Qt's own connection).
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
