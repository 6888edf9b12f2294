/*
 * Writes crash and exception reports as text files. start() creates the folder, copies its path to
 * a static buffer and installs the handlers, which build their report in fixed buffers and write
 * it through a raw descriptor. notify() runs in ordinary code, so it may use strings, and works
 * from folder_ instead of the static buffer.
 */
#include "shell/tasks/ShellCrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "kit/QNLogger.h"
#include "platform/foundation/Paths.h"

namespace {
constexpr const char* kModule = "AppDelegate";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Written once by start(), read by the handlers (no allocation in a signal handler).
char gFolder[1024] = {0};
// Never reset, so a process writes one crash report: the abort that follows an uncaught exception
// raises SIGABRT, and its handler finds the flag set.
std::atomic<bool> gWritingReport{false};
std::terminate_handler gPreviousTerminate = nullptr;

// Appends the decimal number to the buffer (async-signal-safe).
void appendNumber(char* buffer, std::size_t capacity, unsigned long value) {
  // Digits come out last first and are copied back in reverse: 407 is stored as 7, 0, 4. The do
  // loop makes 0 yield one digit.
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && count < 23);
  std::size_t length = std::strlen(buffer);
  while (count > 0 && length + 1 < capacity) buffer[length++] = digits[--count];
  buffer[length] = '\0';
}

void appendText(char* buffer, std::size_t capacity, const char* text) {
  // One byte is kept for the terminator; text that does not fit is cut.
  std::size_t length = std::strlen(buffer);
  while (*text && length + 1 < capacity) buffer[length++] = *text++;
  buffer[length] = '\0';
}

void writeText(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(fd, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

// A report file "crash-<pid>-<seconds>.txt": the reason and the call stack.
void writeCrashReport(const char* reason, unsigned long number) {
  if (!gFolder[0] || gWritingReport.exchange(true)) return;
  // Large enough for a 1023-character folder, "/crash-", two numbers of up to 20 digits, a dash
  // and ".txt": 1075 characters.
  char path[1200] = {0};
  appendText(path, sizeof path, gFolder);
  appendText(path, sizeof path, "/crash-");
  appendNumber(path, sizeof path, static_cast<unsigned long>(::getpid()));
  appendText(path, sizeof path, "-");
  appendNumber(path, sizeof path, static_cast<unsigned long>(::time(nullptr)));
  appendText(path, sizeof path, ".txt");
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[256] = "Orvalo crashed: ";
  appendText(line, sizeof line, reason);
  appendText(line, sizeof line, " ");
  appendNumber(line, sizeof line, number);
  appendText(line, sizeof line, "\n");
  writeText(fd, line);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
}

// On Linux a SIGSEGV gives the line "Orvalo crashed: signal 11".
void fatalSignal(int signal) {
  writeCrashReport("signal", static_cast<unsigned long>(signal));
  // The default action ends the process as it would have without us.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void uncaughtException() {
  writeCrashReport("uncaught exception", 0);
  if (gPreviousTerminate) gPreviousTerminate();
  // A terminate handler must not return, so this covers a missing or returning previous handler.
  std::abort();
}
}  // namespace

ShellLocalCrashReporter::ShellLocalCrashReporter(std::string folder, bool installHandlers)
    : folder_(std::move(folder)), installHandlers_(installHandlers) {
  if (folder_.empty()) folder_ = (std::filesystem::path(orv::paths::logs()).parent_path() / "CrashReports").string();
}

void ShellLocalCrashReporter::start() {
  started_ = true;
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
  if (!installHandlers_) return;
  // The limit is 1023 characters plus the terminator. Beyond it no handlers are installed, but
  // notify() still works.
  if (folder_.size() >= sizeof gFolder) {
    QN_LOG_ERROR(kModule, "The crash report folder's path is too long");
    return;
  }
  // Filled before any handler is installed, since an empty buffer makes writeCrashReport() return
  // at once.
  std::strncpy(gFolder, folder_.c_str(), sizeof gFolder - 1);
  struct sigaction action {};
  action.sa_handler = fatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  std::terminate_handler previous = std::set_terminate(uncaughtException);
  // On a second start() the previous handler is our own; storing it would make uncaughtException()
  // call itself without end.
  if (previous != uncaughtException) gPreviousTerminate = previous;
}

void ShellLocalCrashReporter::notify(const std::string& description) {
  if (!started_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The last number counts microseconds, which keeps reports of one process apart; O_EXCL refuses
  // to overwrite an existing one.
  const std::string path = folder_ + "/exception-" + std::to_string(::getpid()) + "-" + std::to_string(seconds) + ".txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    QN_LOG_ERROR(kModule, "The exception report could not be written");
    return;
  }
  const std::string text = "Orvalo reported an exception: " + description + "\n";
  writeText(fd, text.c_str());
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  ::fsync(fd);
  ::close(fd);
}
