/*
 * Starts a program with its output going into a pipe, gathers that output on a worker thread and
 * hands it to the caller's completion. The launch sets up the pipe and the child's surroundings,
 * spawns it and records its pid, then gives the pipe's read end to a detached thread. That thread
 * reads to the end, reaps the child, takes the pid off the list and only then calls back. The pid
 * set behind its mutex is the state shared by launches, worker threads and the running count.
 */
#include "kit/QNProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/Paths.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

extern char** environ;

namespace {

// The programs started and not yet reaped.
orv::Guarded<std::set<pid_t>>& runningTasks() {
  // Detached workers may still use the set while the process exits, so it must not be torn down
  // with the other statics.
  static orv::NoDestructor<orv::Guarded<std::set<pid_t>>> tasks;
  return *tasks;
}

// The code is a parameter because the two callers get it differently: pipe2 sets errno,
// posix_spawn returns the error.
orv::Error launchError(const std::string& launchPath, int code) {
  return orv::Error(QNProcess::kErrorDomain, QNProcess::kErrorCodeLaunchFailed,
                    "Failed to launch " + launchPath + ": " + std::strerror(code));
}

// Spawn attributes and file actions, released however the launch ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
// waiting first could hang both sides.
void waitAndDeliver(pid_t pid, int readFd, QNProcess::CompletionHandler completion) {
  orv::Bytes output;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n > 0) {
      output.insert(output.end(), buffer, buffer + n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(readFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 is reported as 128 + 9 = 137.
  int exitStatus = -1;
  if (WIFEXITED(status))
    exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exitStatus = 128 + WTERMSIG(status);
  {
    // The lock ends with this block, before the completion runs, so a completion may start another
    // program or ask for the count without deadlock.
    auto& running = runningTasks();
    orv::LockGuard lock(running.mutex);
    running.value.erase(pid);
  }
  if (completion) completion(std::move(output), std::nullopt, exitStatus);
}

}  // namespace

void QNProcess::runAndGetOutputWithLaunchPath(const std::string& launchPath,
                                              const std::optional<std::vector<std::string>>& arguments,
                                              CompletionHandler completionHandler) {
  int fds[2];
  // O_CLOEXEC keeps programs launched at the same time from inheriting the write end, which would
  // delay this reader's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Launch failures call back on the caller's own thread, before this method returns.
    if (completionHandler) completionHandler(std::nullopt, launchError(launchPath, errno), -1);
    return;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  const std::string folder = orv::paths::temporary();
  // The child changes folder before it executes, so a relative launch path is resolved from the
  // temporary folder.
  posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
  // The child starts with default signal handling and no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // Without these flags the two signal sets above are ignored.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.push_back(launchPath);
  if (arguments) args.insert(args.end(), arguments->begin(), arguments->end());
  std::vector<char*> argv;
  // The pointers reach into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  {
    // Listed before the completion can run, so the list always holds every running program.
    auto& running = runningTasks();
    orv::LockGuard lock(running.mutex);
    rc = ::posix_spawn(&pid, launchPath.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc == 0) running.value.insert(pid);
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (completionHandler) completionHandler(std::nullopt, launchError(launchPath, rc), -1);
    return;
  }
  // The parent's write end is closed by now; while it stayed open, the worker's read would never
  // report the end.
  std::thread(waitAndDeliver, pid, fds[0], std::move(completionHandler)).detach();
}

std::size_t QNProcess::runningTaskCount() {
  auto& running = runningTasks();
  orv::LockGuard lock(running.mutex);
  return running.value.size();
}
