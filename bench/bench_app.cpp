// The orvalo program itself, over a set-up vault of 10,000 logins in a fresh home, on an X display
// (xvfb-run -a; under dbus-run-session a keyring is started too, as on a desktop):
// - start-up: from starting the program to the mapping of its window (the unlock view), against the same time
//   of the smallest Qt window program, alternating in one run;
// - unlock: the password typed into the unlock view with real X input, from Return to the window growing to
//   its unlocked frame (which it does once the list is filled), against the key derivation alone in the same
//   round, and against the program's own key derivation of that unlock (which its log times: the unlocks run
//   with the log on), the steadier anchor, as the derivation's time swings from process to process.
// Printed: each figure's median and range, and the ratios of the medians. Arguments: the orvalo program and
// the empty window program (by default those of this build).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "vault/VTVaultFormat.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#ifndef ORVALO_PROGRAM
#define ORVALO_PROGRAM "orvalo"
#define EMPTY_WINDOW_PROGRAM "empty_window_program"
#endif

namespace {

// BENCH_APP_RUNS sets both numbers of runs (a profile needs one).
int kStartRuns = 9;
int kUnlockRuns = 5;
constexpr int kItems = 10000;
constexpr double kTimeoutMs = 60000;
constexpr const char* kPassword = "correct horse battery staple 39";

// A set-up vault where the program looks for it, so that it starts on the unlock view.
bool makeVault() {
  auto defaults = VTUserDefaults::sharedDefaults();
  defaults->setSetupCompleted(true);
  VTSyncChannelSaveToDefaults(VTSyncChannel::local);
  orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->synchronize();
  const std::string path =
      orv::paths::appGroupContainer() + "/Data/" + std::string(kVTDataManagerVaultFolderName);
  std::filesystem::create_directories(path);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
  if (!store->createNewDatabaseWithError(kPassword, orv::newUUIDString())) return false;
  store->beginBatchOperations();
  for (int i = 0; i < kItems; ++i) {
    auto login = bench::sampleLogin(i);
    if (i % 10 == 0) login->setFavIdx(i + 1);  // the list the unlock opens on (Favorites) has rows
    store->addItem(login);
  }
  store->endBatchOperations();
  store->lock();
  orv::MainRunLoop::drain();
  return true;
}

// A keyring on the session bus, when there is a bus and a daemon: its variables go to the programs started.
void startKeyring() {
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

bool namedOrvalo(Display* display, Window window) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = std::strcmp(name, "Orvalo") == 0;
  XFree(name);
  return same;
}

// Milliseconds a thread of the process has run on a processor (the main thread's id is the process's):
// unlike the times on the clock, hardly moved by other work on a busy machine.
double cpuMs(pid_t pid, pid_t thread) {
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
  bench::Clock::time_point started;

  explicit Program(const char* path) : started(bench::Clock::now()) {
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
};

// Reads the display's events until one satisfies the condition, or the time-out; the event, if any.
template <typename Condition>
std::optional<XEvent> waitForEvent(Display* display, Condition condition) {
  const auto start = bench::Clock::now();
  const int fd = ConnectionNumber(display);
  while (bench::msSince(start) < kTimeoutMs) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (condition(event)) return event;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, 1000};
    ::select(fd + 1, &readable, nullptr, nullptr, &wait);
  }
  return std::nullopt;
}

// The mapping of a top-level window titled "Orvalo".
std::optional<Window> waitForWindow(Display* display) {
  const auto event =
      waitForEvent(display, [display](const XEvent& e) { return e.type == MapNotify && namedOrvalo(display, e.xmap.window); });
  if (!event) return std::nullopt;
  return event->xmap.window;
}

struct Timing {
  double clock = 0;  // ms on the clock
  double cpu = 0;    // ms the program's main thread ran
  std::optional<double> derivation;  // ms of the program's own key derivation, from its log
};

// The log folder of the program (its log is on during the unlock runs).
std::filesystem::path logFolder() { return std::filesystem::path(orv::paths::logs()) / orv::paths::kBundleIdentifier; }

// The key derivation time the program logged last ("crypto_pwhash in N ms"), if it has logged one.
std::optional<double> loggedDerivationMs() {
  std::optional<double> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(logFolder(), ignored)) {
    FILE* file = std::fopen(entry.path().c_str(), "r");
    if (!file) continue;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
      const char* at = std::strstr(line, "crypto_pwhash in ");
      double ms = 0;
      if (at && std::sscanf(at, "crypto_pwhash in %lf ms", &ms) == 1) found = ms;
    }
    std::fclose(file);
  }
  return found;
}

// Starts the program and returns the time until its window is mapped.
std::optional<Timing> timeToWindow(Display* display, const char* path) {
  Program program(path);
  const auto window = waitForWindow(display);
  if (!window) return std::nullopt;
  const double shown = bench::msSince(program.started);
  return Timing{shown, cpuMs(program.pid, program.pid)};
}

void key(Display* display, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
}

// Starts the program, types the password into its unlock view and returns the milliseconds from Return to
// the window's growth to its unlocked frame (and the main thread's processor time meanwhile: the window's own
// work, without the derivation, which runs on another thread).
std::optional<Timing> timeToUnlock(Display* display, const char* path) {
  Program program(path);
  const auto window = waitForWindow(display);
  if (!window) return std::nullopt;
  // The start settles (no window manager: the focus is given by hand).
  ::usleep(1500 * 1000);
  XSetInputFocus(display, *window, RevertToParent, CurrentTime);
  XSync(display, False);
  ::usleep(300 * 1000);
  for (const char* c = kPassword; *c; ++c) key(display, *c == ' ' ? XK_space : static_cast<KeySym>(*c));
  XSync(display, False);
  ::usleep(300 * 1000);
  XSync(display, True);  // the events so far are of the locked window
  const double cpuBefore = cpuMs(program.pid, program.pid);
  const auto pressed = bench::Clock::now();
  key(display, XK_Return);
  XFlush(display);
  const auto grown = waitForEvent(display, [&window](const XEvent& e) {
    return e.type == ConfigureNotify && e.xconfigure.window == *window && e.xconfigure.width > 440;
  });
  if (!grown) return std::nullopt;
  const double clock = bench::msSince(pressed);
  Timing timing{clock, cpuMs(program.pid, program.pid) - cpuBefore};
  // The log reaches its file about a second after a line.
  for (int wait = 0; wait < 40 && !timing.derivation; ++wait) {
    ::usleep(100 * 1000);
    timing.derivation = loggedDerivationMs();
  }
  return timing;
}

void print(const char* what, const bench::Samples& f) {
  std::printf("%-52s median %8.1f ms   range %8.1f – %8.1f ms\n", what, f.median(), f.at(0), f.worst());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* runs = std::getenv("BENCH_APP_RUNS")) kStartRuns = kUnlockRuns = std::max(1, std::atoi(runs));
  const char* orvalo = argc > 1 ? argv[1] : ORVALO_PROGRAM;
  const char* empty = argc > 2 ? argv[2] : EMPTY_WINDOW_PROGRAM;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::printf("bench_app: skipped, it needs an X display (xvfb-run -a)\n");
    return 0;
  }
  const std::filesystem::path home = bench::makeTemporaryHome("bench-app-");
  const std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (!makeVault()) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  startKeyring();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);

  bench::Samples emptyStarts, orvaloStarts, emptyCpu, orvaloCpu;
  // A first start of each fills the page cache; it is not counted.
  for (int run = -1; run < kStartRuns; ++run) {
    const auto a = timeToWindow(display, empty);
    const auto b = timeToWindow(display, orvalo);
    if (!a || !b) {
      std::fprintf(stderr, "no window within %.0f s (%s)\n", kTimeoutMs / 1000, a ? orvalo : empty);
      return 1;
    }
    if (run < 0) continue;
    emptyStarts.add(a->clock);
    orvaloStarts.add(b->clock);
    emptyCpu.add(a->cpu);
    orvaloCpu.add(b->cpu);
  }
  std::printf("bench_app: %d logins; %d starts of each program, %d unlocks\n", kItems, kStartRuns, kUnlockRuns);
  print("start: empty Qt window program", emptyStarts);
  print("start: orvalo to the unlock view", orvaloStarts);
  std::printf("start: ratio of the medians (orvalo / empty window)   %8.2f\n",
              orvaloStarts.median() / emptyStarts.median());
  print("start: empty Qt window program, main thread's CPU", emptyCpu);
  print("start: orvalo, main thread's CPU", orvaloCpu);
  std::printf("start: ratio of the CPU medians                      %8.2f\n", orvaloCpu.median() / emptyCpu.median());
  std::fflush(stdout);

  // The unlocks run with the program's log on, which times its own key derivation.
  orv::UserDefaults::standard()->setBool("LogEnabled", true);
  const orv::Bytes salt(VTVaultFormat::kSaltSize, std::uint8_t{7});
  bench::Samples derivation, unlock, over, unlockCpu, programDerivation, beyond;
  for (int run = 0; run < kUnlockRuns; ++run) {
    std::error_code ignored;
    std::filesystem::remove_all(logFolder(), ignored);
    auto start = bench::Clock::now();
    if (!VTVaultFormat::derivePasswordKey(kPassword, salt)) return 1;
    const double derived = bench::msSince(start);
    const auto unlocked = timeToUnlock(display, orvalo);
    if (!unlocked) {
      std::fprintf(stderr, "the window did not unlock within %.0f s\n", kTimeoutMs / 1000);
      return 1;
    }
    derivation.add(derived);
    unlock.add(unlocked->clock);
    over.add(unlocked->clock - derived);
    unlockCpu.add(unlocked->cpu);
    if (unlocked->derivation) {
      programDerivation.add(*unlocked->derivation);
      beyond.add(unlocked->clock - *unlocked->derivation);
    }
  }
  print("unlock: key derivation alone", derivation);
  print("unlock: Return to the unlocked window", unlock);
  print("unlock: the window minus the derivation of the round", over);
  std::printf("unlock: ratio of the medians (window / derivation)    %8.2f\n", unlock.median() / derivation.median());
  print("unlock: the window's main thread's CPU meanwhile", unlockCpu);
  if (!programDerivation.values.empty()) {
    print("unlock: the program's own key derivation (its log)", programDerivation);
    print("unlock: the window minus the program's own derivation", beyond);
  }
  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
