#pragma once
// Pieces the benchmarks of the program itself on an X display share: a set-up vault in a fresh home, a
// keyring when there is a session bus, the program started and ended, waiting for X events and for the
// program's window, and keys sent with XTest.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "BenchSupport.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace bench {

inline constexpr double kXTimeoutMs = 60000;
inline constexpr const char* kXPassword = "correct horse battery staple 39";

// A set-up vault of `items` logins where the program looks for it, so that it starts on the unlock view;
// every tenth is a favourite, so the list the unlock opens on (Favorites) has rows.
inline bool makeProgramVault(int items) {
  auto defaults = VTUserDefaults::sharedDefaults();
  defaults->setSetupCompleted(true);
  VTSyncChannelSaveToDefaults(VTSyncChannel::local);
  orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->synchronize();
  const std::string path = orv::paths::appGroupContainer() + "/Data/" + std::string(kVTDataManagerVaultFolderName);
  std::filesystem::create_directories(path);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
  if (!store->createNewDatabaseWithError(kXPassword, orv::newUUIDString())) return false;
  store->beginBatchOperations();
  for (int i = 0; i < items; ++i) {
    auto login = sampleLogin(i);
    if (i % 10 == 0) login->setFavIdx(i + 1);
    store->addItem(login);
  }
  store->endBatchOperations();
  store->lock();
  orv::MainRunLoop::drain();
  return true;
}

// A keyring on the session bus, when there is a bus and a daemon: its variables go to the programs started.
inline void startKeyring() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  FILE* out = ::popen("echo | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null", "r");
  if (!out) return;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto equals = text.find('=');
    if (equals != std::string::npos) setenv(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str(), 1);
  }
  ::pclose(out);
}

inline bool namedOrvalo(Display* display, Window window) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = std::strcmp(name, "Orvalo") == 0;
  XFree(name);
  return same;
}

// Milliseconds a thread of the process has run on a processor (the main thread's id is the process's):
// unlike the times on the clock, hardly moved by other work on a busy machine.
inline double cpuMs(pid_t pid, pid_t thread) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(file, "%llu", &ns) != 1) ns = 0;
  std::fclose(file);
  return static_cast<double>(ns) / 1e6;
}

// The program started with its output discarded; started is when it was started.
struct Program {
  pid_t pid = -1;
  Clock::time_point started;

  explicit Program(const char* path) : started(Clock::now()) {
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
};

// Waits until the descriptor is readable, at most `ms` milliseconds.
inline void waitReadable(int fd, double ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  const long us = std::max(0L, static_cast<long>(ms * 1000));
  timeval wait{us / 1000000, us % 1000000};
  ::select(fd + 1, &readable, nullptr, nullptr, &wait);
}

// Reads the display's events until one satisfies the condition, or the time-out; the event, if any.
template <typename Condition>
std::optional<XEvent> waitForEvent(Display* display, Condition condition) {
  const auto start = Clock::now();
  while (msSince(start) < kXTimeoutMs) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (condition(event)) return event;
    }
    waitReadable(ConnectionNumber(display), 1);
  }
  return std::nullopt;
}

// The mapping of a top-level window titled "Orvalo" (the root's substructure events selected).
inline std::optional<Window> waitForWindow(Display* display) {
  const auto event = waitForEvent(
      display, [display](const XEvent& e) { return e.type == MapNotify && namedOrvalo(display, e.xmap.window); });
  if (!event) return std::nullopt;
  return event->xmap.window;
}

// A key pressed and released (XTest); with shift, Shift held around it.
inline void key(Display* display, KeySym symbol, bool shift = false) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
}

// Gives the window the focus (no window manager), types the password into the unlock view and presses Return
// once the typing has settled; returns when Return was sent. The events read so far are dropped.
inline void typePasswordAndReturn(Display* display, Window window) {
  ::usleep(1500 * 1000);  // the start settles
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  ::usleep(300 * 1000);
  for (const char* c = kXPassword; *c; ++c) key(display, *c == ' ' ? XK_space : static_cast<KeySym>(*c));
  XSync(display, False);
  ::usleep(300 * 1000);
  XSync(display, True);  // the events so far are of the locked window
}

// The window's growth to its unlocked frame (which it does once the list is filled).
inline bool waitForUnlockedFrame(Display* display, Window window) {
  return waitForEvent(display, [window](const XEvent& e) {
           return e.type == ConfigureNotify && e.xconfigure.window == window && e.xconfigure.width > 440;
         }).has_value();
}

// A fresh home with a private runtime folder, the program on the xcb platform.
inline std::filesystem::path makeProgramHome(const std::string& prefix) {
  const std::filesystem::path home = makeTemporaryHome(prefix);
  const std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return home;
}

}  // namespace bench
