/*
 * Builds log lines and sends them to standard error, the system log, a file and a custom block.
 * QN_log and QN_logWithLevel hand the message to the log action if one is set; otherwise it passes
 * through QNLog, which adds time, thread mark and module, to QNLogRawLine, which writes it out
 * under outputLock. File lines are written at once and forced to disk later by a detached flusher
 * thread, or by QNLoggerFlush. Around this sit the choice and clearing out of log files and a
 * terminate handler that logs an uncaught exception.
 */
#include "kit/QNLogger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/QNString.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

constexpr std::time_t kLogMaxAgeSeconds = 604800;  // seven days
constexpr int kMaxCallStackDepth = 128;
// Lines reach the file (the kernel's cache) as they are logged; the flusher forces them to disk this long
// after the first unsynced line, and QNLoggerFlush (at exit, on an uncaught exception) at once.
constexpr auto kFlushDelay = std::chrono::seconds(1);

struct LoggerState {
  // Atomic, so a disabled logger can return before it formats anything or takes a lock.
  std::atomic<bool> enabled{true};
  std::atomic<std::uint64_t> mask{QNLogOutputSystemLog | QNLogOutputFile};

  orv::Mutex outputLock;  // serialises every write; guards the members below
  int fd GUARDED_BY(outputLock) = -1;
  std::optional<std::string> path GUARDED_BY(outputLock);
  std::function<void(const std::string&)> customBlock GUARDED_BY(outputLock);
  std::function<void(const std::string&)> systemLogWriter GUARDED_BY(outputLock);
  bool unsynced GUARDED_BY(outputLock) = false;  // lines written to fd since its last fsync
  bool flusherStarted GUARDED_BY(outputLock) = false;
  std::condition_variable flushWake;  // waited on with outputLock
  std::atomic<std::uint64_t> syncCount{0};

  // Separate from outputLock, so fetching the action does not wait for a line being written.
  orv::Mutex actionLock;  // guards action
  std::shared_ptr<const QNLogAction> action GUARDED_BY(actionLock);

  std::atomic<std::terminate_handler> previousTerminateHandler{nullptr};
  std::atomic<bool> hasPreviousTerminateHandler{false};
};

// Process-wide and never freed, so threads that log during exit still find it.
LoggerState& state() {
  static LoggerState* s = new LoggerState();
  return *s;
}

// Tries a stack buffer first. vsnprintf returns the full length without the closing zero: 511
// characters still fit into 512 bytes, while 512 need the second pass with a string of 513,
// trimmed afterwards. Each pass reads its own va_copy, since a va_list cannot be read twice.
QN_PRINTF_FORMAT(1, 0) std::string formatMessage(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_copy(copy, arguments);
  std::vsnprintf(out.data(), out.size(), format, copy);
  va_end(copy);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// write may take only part of the bytes, so the loop goes on where it stopped. On false, errno
// tells why, and part of the line may already be in the file.
bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void syncLocked(LoggerState& s) REQUIRES(s.outputLock) {
  // With no new lines there is nothing to force out, so repeated flushes cost no disk access.
  if (s.fd < 0 || !s.unsynced) return;
  s.unsynced = false;
  ::fsync(s.fd);
  s.syncCount.fetch_add(1);
}

void closeFileLocked(LoggerState& s) REQUIRES(s.outputLock) {
  // Has to come before the close: once fd is -1, syncLocked would pass over the waiting lines.
  syncLocked(s);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// The flusher thread: waits for unsynced lines, lets more gather for kFlushDelay, then syncs a duplicate
// of the file's descriptor with the lock released, so writers never wait for the disk.
void flusherLoop() NO_THREAD_SAFETY_ANALYSIS {
  LoggerState& s = state();
  orv::UniqueLock lock(s.outputLock);
  for (;;) {
    while (!s.unsynced) s.flushWake.wait(lock.native());
    // Lines at 0, 0.3 and 0.8 s share one sync at about 1 s, because later lines do not move the
    // deadline. A notify or a spurious wake-up can end wait_until early, hence the loop. The waits
    // release outputLock, so logging goes on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kFlushDelay;
    while (std::chrono::steady_clock::now() < deadline) s.flushWake.wait_until(lock.native(), deadline);
    // During the wait the file may have been flushed, closed or exchanged for another.
    if (s.fd < 0 || !s.unsynced) continue;
    // The duplicate stays open even if the log file is closed during the fsync. If none can be
    // had, unsynced stays set and the loop tries again after another delay.
    const int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) continue;
    // Cleared before the lock is released, so a line written during the fsync sets it again and
    // gets a sync of its own.
    s.unsynced = false;
    lock.unlock();
    ::fsync(fd);
    ::close(fd);
    s.syncCount.fetch_add(1);
    lock.lock();
  }
}

void startFlusherLocked(LoggerState& s) REQUIRES(s.outputLock) {
  if (s.flusherStarted) return;
  s.flusherStarted = true;
  // The state is never freed, so the detached thread never meets a destroyed logger.
  std::thread(flusherLoop).detach();
  std::atexit(QNLoggerFlush);
}

std::vector<std::string> callStackSymbols(int skip) {
  void* frames[kMaxCallStackDepth];
  int count = backtrace(frames, kMaxCallStackDepth);
  std::vector<std::string> out;
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) return out;
  // skip counts from the innermost frame, which is this function, so callers pass 1 to leave it
  // out.
  for (int i = skip; i < count; ++i) out.emplace_back(symbols[i]);
  // backtrace_symbols returns one block that holds the texts as well, so a single free is right
  // once they are copied.
  std::free(symbols);
  return out;
}

// An array printed as a property-list style list: "(\n    a,\n    b\n)".
std::string describeList(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "\n    " + items[i];
    if (i + 1 < items.size()) out += ",";
  }
  out += "\n)";
  return out;
}

// "yyyy-MM-dd-HHmmss" of a time in the local time zone.
std::string fileNameStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

// Reads "yyyy-MM-dd-HHmmss" in the local time zone; nullopt when the text does not have exactly that form.
std::optional<std::time_t> parseFileNameStamp(const std::string& text) {
  // A d stands for a digit, and the other places must hold a dash, 17 characters in all. After
  // this check num sees digits only, so atoi gives no negative number.
  static const char kShape[] = "dddd-dd-dd-dddddd";
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != '-') return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) { return std::atoi(text.substr(pos, len).c_str()); };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month 00 turns into -1 and is refused
  // below.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(13, 2);
  tm.tm_sec = num(15, 2);
  // Lets mktime work out whether daylight saving time holds at that moment.
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  const int month = tm.tm_mon, day = tm.tm_mday;
  std::time_t t = std::mktime(&tm);
  // mktime moves days that do not exist on to real ones: February 30 comes back as a day in March,
  // so the month differs and the text is refused. The hour is not compared, so a time moved by the
  // change to daylight saving time passes.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mon != month || tm.tm_mday != day) return std::nullopt;
  return t;
}

// An exception_ptr can be looked into only by throwing it again. It must not be null;
// QNLoggerExceptionHandler checks that first.
std::string describeException(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // A thrown value not derived from std::exception, such as an int, has no message to ask for,
    // so its type name stands in.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? QNDemangledTypeName(*type) : std::string("unknown exception");
  }
}

// QNLoggerExceptionHandler passes on to the previous handler itself, so only the branch without an
// exception calls it here. A terminate handler must not return; abort covers a previous handler
// that is missing or comes back.
[[noreturn]] void terminateHandler() {
  std::exception_ptr exception = std::current_exception();
  if (exception) {
    QNLoggerExceptionHandler(exception);
  } else {
    std::terminate_handler previous = state().previousTerminateHandler.load();
    if (previous) previous();
  }
  std::abort();
}

QN_PRINTF_FORMAT(3, 0) void logWithActionOrLine(std::string_view module, QNLogLevel level, const char* format,
                                                va_list arguments) {
  LoggerState& s = state();
  // Copied under the lock and called after it, so the action may log or set another action; the
  // copy keeps the old one alive until its call is over.
  std::shared_ptr<const QNLogAction> action;
  {
    orv::LockGuard lock(s.actionLock);
    action = s.action;
  }
  // An action gets messages even while the logger is disabled. Formatting is spared only when
  // nobody would take the result.
  if (!action && !s.enabled.load()) return;
  std::string message = formatMessage(format, arguments);
  if (action) {
    (*action)(level, std::string(module), message);
    return;
  }
  // The level is not part of the line. The message goes in as an argument, so percent signs in it
  // are not read as format directives.
  QNLog(module, "%s", message.c_str());
}

}  // namespace

void QNLoggerSetEnabled(bool enabled) { state().enabled.store(enabled); }

bool QNLoggerIsEnabled() { return state().enabled.load(); }

void QNLoggerSetOutputMethod(std::uint64_t mask) { state().mask.store(mask); }

void QNLoggerSetLogFilePath(const std::string& path) {
  LoggerState& s = state();
  // Held from closing the old file to opening the new one, so a line logged meanwhile waits for
  // the new file.
  orv::LockGuard lock(s.outputLock);
  closeFileLocked(s);
  if (path.empty()) {
    s.path.reset();
    return;
  }
  // Kept even if the open fails: QNLoggerGetLogFilePath then still returns it, while fd is -1 and
  // no line goes to a file.
  s.path = path;
  // O_APPEND keeps an existing file and writes at its end. A log file is the user's alone whatever the
  // umask, and so becomes one an earlier version left readable by others (a device given as the path is
  // left as it is).
  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (s.fd >= 0) {
    struct stat st {};
    // The mode given to open counts only when the file is created, hence this step for an existing
    // one. For example, 0644 & 077 is 044, not zero, so that file is set to 0600.
    if (::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(s.fd, 0600);
    startFlusherLocked(s);
  }
}

void QNLoggerFlush() {
  LoggerState& s = state();
  orv::LockGuard lock(s.outputLock);
  syncLocked(s);
}

std::optional<std::string> QNLoggerGetLogFilePath() {
  LoggerState& s = state();
  orv::LockGuard lock(s.outputLock);
  return s.path;
}

void QNLog(std::string_view module, const char* format, ...) {
  if (!state().enabled.load()) return;
  va_list arguments;
  va_start(arguments, format);
  QNLogV(module, format, arguments);
  va_end(arguments);
}

void QNLogV(std::string_view module, const char* format, va_list arguments) {
  if (!state().enabled.load()) return;
  std::string message = formatMessage(format, arguments);
  std::string line = QN_logStyleCurrentDateTime();
  // One character either way, * for the main thread and a blank for others, so the module starts
  // in the same column.
  line += orv::isMainThread() ? "*" : " ";
  line += "[";
  line += module;
  line += "] ";
  line += message;
  line += "\n";
  QNLogRawLine(line);
}

void QNLogRawLine(const std::string& line) {
  LoggerState& s = state();
  if (!s.enabled.load()) return;
  // Read once, so a change of the mask does not take effect in the middle of a line.
  const std::uint64_t mask = s.mask.load();
  // Held through all outputs, so lines from different threads come whole and in the same order
  // everywhere. The system log writer and the custom block run under it too; they must not call
  // functions here that take it, as the mutex is not recursive.
  orv::LockGuard lock(s.outputLock);
  if (mask & QNLogOutputStderr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (mask & QNLogOutputSystemLog) {
    if (s.systemLogWriter) {
      s.systemLogWriter(line);
    } else {
      syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
    }
  }
  if ((mask & QNLogOutputFile) && s.fd >= 0) {
    if (!writeAll(s.fd, line)) {
      // Reported on the plain console, never through the logger itself.
      std::fprintf(stderr, "Failed to write log: %s\n", std::strerror(errno));
      // Keeps closeFileLocked from syncing the file that has just failed. With fd at -1, later
      // lines pass over the file until a path is set again.
      s.unsynced = false;
      closeFileLocked(s);
    } else if (!s.unsynced) {
      // Only the first line after a sync wakes the flusher; those that follow fall under the same
      // delay.
      s.unsynced = true;
      s.flushWake.notify_one();
    }
  }
  // Called whatever the mask says.
  if (s.customBlock) s.customBlock(line);
}

void QNLoggerSetLogCustomActionBlock(std::function<void(const std::string& line)> block) {
  LoggerState& s = state();
  orv::LockGuard lock(s.outputLock);
  s.customBlock = std::move(block);
}

void QNLoggerInstallUncaughtExceptionHandler() {
  LoggerState& s = state();
  std::terminate_handler previous = std::set_terminate(terminateHandler);
  // set_terminate returns the handler it replaced. Getting our own back means this ran before, and
  // remembering it as the previous one would make it call itself without end.
  if (previous == terminateHandler) {
    std::set_terminate(previous);
    return;  // already installed; keep the first remembered handler
  }
  s.previousTerminateHandler.store(previous);
  s.hasPreviousTerminateHandler.store(true);
}

void QNLoggerExceptionHandler(std::exception_ptr exception) {
  std::string description = exception ? describeException(exception) : std::string("(null)");
  std::string stack = describeList(callStackSymbols(1));
  QNLog(kQNLoggerModule, "Uncaught Exception, description:%s, call stack:%s", description.c_str(), stack.c_str());
  // Done before passing on, since the previous handler may end the process before the flusher's
  // delay is over.
  QNLoggerFlush();
  LoggerState& s = state();
  if (s.hasPreviousTerminateHandler.load()) {
    std::terminate_handler previous = s.previousTerminateHandler.load();
    if (previous) previous();
  }
}

void QNLoggerPrintCallStack() {
  // Checked here as well, to spare the backtrace when QNLog would drop the line.
  if (!state().enabled.load()) return;
  std::string stack = describeList(callStackSymbols(1));
  QNLog(kQNLoggerModule, "Call stack:%s", stack.c_str());
}

void _QNAssert(const char* function, const char* file, int line, const char* condition) {
  char header[64];
  std::snprintf(header, sizeof header, ":%d, ", line);
  std::string message = std::string("Assert failed! ") + (file ? file : "") + header + (function ? function : "") +
                        " " + (condition ? condition : "");
  QNLog(kQNAssertModule, "%s", message.c_str());
  QNLoggerPrintCallStack();
}

// Clears out old logs, then starts a file named after the current second. The path is changed
// last, so the lines about deleted files go to the outputs set before this call.
void QNLoggerSetLogFileDirectory(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  // A folder that does not exist yet sets ec and gives no names; the clearing is skipped and the
  // folder is created below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (names.size() >= 2) {
    // The stamps run from year to second in fixed widths, so sorting the text in descending order
    // puts the newest first. The loop starts at 1 and leaves the first name alone, however old it
    // is.
    std::sort(names.begin(), names.end(), std::greater<>());
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 1; i < names.size(); ++i) {
      std::optional<std::time_t> stamp = parseFileNameStamp(fs::path(names[i]).stem().string());
      // Names without the stamp form are passed over. A log 604800 s old stays, one of 604801 s
      // goes.
      if (!stamp || now - *stamp <= kLogMaxAgeSeconds) continue;
      std::string path = (fs::path(folder) / names[i]).string();
      QNLog(kQNLoggerModule, "Auto delete log: %s", path.c_str());
      fs::remove(path, ec);
    }
  }
  fs::create_directories(folder, ec);
  // A second call within the same second gives the same name, and the file is then appended to.
  QNLoggerSetLogFilePath((fs::path(folder) / (fileNameStamp(std::time(nullptr)) + ".log")).string());
}

void QN_log(std::string_view module, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logWithActionOrLine(module, QNLogLevelInfo, format, arguments);
  va_end(arguments);
}

void QN_logWithLevel(std::string_view module, QNLogLevel level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logWithActionOrLine(module, level, format, arguments);
  va_end(arguments);
}

void QN_setLogAction(QNLogAction action) {
  LoggerState& s = state();
  orv::LockGuard lock(s.actionLock);
  // An empty function is stored as null, which brings back the plain log lines.
  s.action = action ? std::make_shared<const QNLogAction>(std::move(action)) : nullptr;
}

std::string QNDemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A name that cannot be demangled is returned in its raw form. The demangled one comes from
  // malloc, hence the free, which accepts null as well.
  std::string out = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return out;
}

// The result points into path and lives only as long as it does. "a/b.cpp" gives "b.cpp", a path
// without a slash comes back whole, and one that ends in a slash gives an empty string.
const char* QNFileBaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Counts the syncs of the flusher thread as well as those of a flush or a close.
std::uint64_t qnlogger_testing::fileSyncCount() { return state().syncCount.load(); }

void qnlogger_testing::setSystemLogWriter(std::function<void(const std::string& line)> writer) {
  LoggerState& s = state();
  orv::LockGuard lock(s.outputLock);
  // A writer takes the place of syslog; an empty function brings syslog back.
  s.systemLogWriter = std::move(writer);
}
