#pragma once
// A real Secret Service for keychain tests: a private D-Bus session bus for this test process and a
// gnome-keyring daemon on it whose keyring files live in a test folder.
//
// Every test process gets its own bus because test cases run in parallel and only one Secret Service can
// own its name on a bus; a keyring shared between tests would also let one test lock another's keyring.
// The bus has no service activation, so nothing but the daemons started here ever answers on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"

extern char** environ;

namespace orv::test {

namespace keyring_detail {

inline bool toolExists(const std::string& name) {
  int status = 0;
  runCommand("command -v " + shellQuote(name) + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Starts a program with the given extra environment; stdin from the returned pipe's write end when
// wantStdin, stdout into the returned pipe's read end when wantStdout. Output not captured goes to logPath.
struct Spawned {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
};

inline Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     const std::vector<std::string>& removedEnv, bool wantStdin, bool wantStdout,
                     const std::string& logPath) {
  Spawned out;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : removedEnv) drop = drop || name == r;
    for (const auto& x : extraEnv) drop = drop || name == x.substr(0, x.find('='));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (wantStdin && pipe2(inPipe, O_CLOEXEC) != 0) return out;
  if (wantStdout && pipe2(outPipe, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (wantStdin)
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (wantStdout)
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (wantStdin) close(inPipe[0]);
  if (wantStdout) close(outPipe[1]);
  if (rc != 0) {
    if (wantStdin) close(inPipe[1]);
    if (wantStdout) close(outPipe[0]);
    return out;
  }
  out.pid = pid;
  out.stdinFd = wantStdin ? inPipe[1] : -1;
  out.stdoutFd = wantStdout ? outPipe[0] : -1;
  return out;
}

inline void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Asks the bus daemon a question with dbus-send; returns its reply text ("" on failure).
inline std::string busCall(const std::string& address, const std::string& destination, const std::string& path,
                           const std::string& method, const std::string& argument) {
  int status = 0;
  std::string reply = runCommand("dbus-send --bus=" + shellQuote(address) + " --print-reply --dest=" +
                                     shellQuote(destination) + " " + shellQuote(path) + " " + shellQuote(method) +
                                     " " + shellQuote(argument) + " 2>/dev/null",
                                 &status);
  return status == 0 ? reply : std::string();
}

// Between two questions to a daemon that is coming up or going away (each one a dbus-send process); it
// tells no one when it is ready, so the readiness loops ask again after this pause.
inline void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
// Bound on waiting for a daemon to come up or go away (a readiness bound, not a speed requirement).
inline constexpr int kReadinessAttempts = 1500;

}  // namespace keyring_detail

// The private session bus of this process, started on first use and stopped when the process ends.
// DBUS_SESSION_BUS_ADDRESS points to it from then on.
class PrivateSessionBus {
 public:
  // nullptr, with the reason, when the bus cannot be had (dbus-daemon or dbus-send missing).
  static PrivateSessionBus* shared(std::string* whyNot) {
    static std::string failure;
    static std::unique_ptr<PrivateSessionBus> bus = [] {
      auto b = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus());
      failure = b->start();
      if (!failure.empty()) b.reset();
      return b;
    }();
    if (!bus && whyNot) *whyNot = failure;
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
    return bus.get();
  }

  const std::string& address() const { return address_; }

  ~PrivateSessionBus() { keyring_detail::stopProcess(pid_); }

 private:
  PrivateSessionBus() = default;

  std::string start() {
    if (!keyring_detail::toolExists("dbus-daemon") || !keyring_detail::toolExists("dbus-send"))
      return "dbus-daemon and dbus-send are needed for a session bus (package dbus); none is installed";
    auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    auto spawned = keyring_detail::spawn(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {}, {}, false, true,
        (dir_ / "bus.log").string());
    if (spawned.pid <= 0) return "dbus-daemon could not be started";
    pid_ = spawned.pid;
    std::string line;
    char c = 0;
    while (read(spawned.stdoutFd, &c, 1) == 1 && c != '\n') line += c;
    close(spawned.stdoutFd);
    if (line.empty()) return "dbus-daemon printed no address";
    address_ = line;
    return {};
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A gnome-keyring daemon serving the Secret Service on the private bus, its keyrings in dataHome.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(std::filesystem::path dataHome) : dataHome_(std::move(dataHome)) {
    std::filesystem::create_directories(runtimeDir_.path() / "run");
    chmod((runtimeDir_.path() / "run").c_str(), 0700);
  }
  ~PrivateKeyring() { stop(); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the daemon and unlocks (or, the first time, creates) the login keyring with the password.
  // The daemon reads the password as one line: an empty line is the empty password.
  bool start(const std::string& password, std::string* error) {
    stop();
    PrivateSessionBus* bus = PrivateSessionBus::shared(error);
    if (!bus) return false;
    if (!keyring_detail::toolExists("gnome-keyring-daemon")) {
      if (error) *error = "gnome-keyring-daemon is not installed";
      return false;
    }
    auto spawned = keyring_detail::spawn(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "XDG_DATA_HOME=" + dataHome_.string(),
         "XDG_RUNTIME_DIR=" + (runtimeDir_.path() / "run").string()},
        {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}, true, false, (runtimeDir_.path() / "keyring.log").string());
    if (spawned.pid <= 0) {
      if (error) *error = "gnome-keyring-daemon could not be started";
      return false;
    }
    pid_ = spawned.pid;
    std::string line = password + "\n";
    [[maybe_unused]] auto written = write(spawned.stdinFd, line.data(), line.size());
    close(spawned.stdinFd);
    // Ready once the service answers which keyring is the default one.
    for (int i = 0; i < keyring_detail::kReadinessAttempts; ++i) {
      std::string reply = keyring_detail::busCall(bus->address(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service.ReadAlias", "string:default");
      if (reply.find("/org/freedesktop/secrets/collection/") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (error) *error = "gnome-keyring-daemon ended early; see " + (runtimeDir_.path() / "keyring.log").string();
        return false;
      }
      keyring_detail::pause();
    }
    if (error) *error = "gnome-keyring-daemon did not come up on the bus";
    stop();
    return false;
  }

  // Ends the daemon and waits until its name has left the bus.
  void stop() {
    if (pid_ <= 0) return;
    keyring_detail::stopProcess(pid_);
    std::string whyNot;
    PrivateSessionBus* bus = PrivateSessionBus::shared(&whyNot);
    if (!bus) return;
    for (int i = 0; i < keyring_detail::kReadinessAttempts; ++i) {
      std::string reply = keyring_detail::busCall(bus->address(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets");
      if (reply.find("boolean false") != std::string::npos) return;
      keyring_detail::pause();
    }
  }

  bool running() const { return pid_ > 0; }

 private:
  std::filesystem::path dataHome_;
  TempDir runtimeDir_;
  pid_t pid_ = -1;
};

// Points DBUS_SESSION_BUS_ADDRESS elsewhere for the object's lifetime.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::optional<std::string>& address) {
    if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    if (address)
      setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~ScopedBusAddress() {
    if (old_)
      setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ScopedBusAddress(const ScopedBusAddress&) = delete;
  ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace orv::test
