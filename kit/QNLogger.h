#pragma once
// The one logging facility of the system. Every line reads
//   "<local time with microseconds> <'*' on the main thread, else ' '>[<module>] <message>\n"
// and goes, under one lock, to the system log (syslog), the open log file and/or standard error, as the
// output mask says. Logging is enabled until QNLoggerSetEnabled(false); the application sets it from the
// "LogEnabled" default at launch.
//
// Module names: a class logs under its own name (pass it, or QN_logModuleName(*this)); the kit's free
// functions use "QNLogger", "NSAssert" and "JSONHelper".
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#define QN_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))

// Output mask bits.
inline constexpr std::uint64_t QNLogOutputSystemLog = 2;
inline constexpr std::uint64_t QNLogOutputFile = 4;
inline constexpr std::uint64_t QNLogOutputStderr = 8;

// Levels, seen only by a log action (QN_setLogAction); they never change the line.
using QNLogLevel = std::int8_t;
inline constexpr QNLogLevel QNLogLevelError = 1;
inline constexpr QNLogLevel QNLogLevelInfo = 2;
inline constexpr QNLogLevel QNLogLevelVerbose = 4;

// Fixed module names of the kit.
inline constexpr const char* kQNLoggerModule = "QNLogger";
inline constexpr const char* kQNAssertModule = "NSAssert";

void QNLoggerSetEnabled(bool enabled);
bool QNLoggerIsEnabled();
// Replaces the output mask (default QNLogOutputSystemLog | QNLogOutputFile).
void QNLoggerSetOutputMethod(std::uint64_t mask);
// Closes the current log file, creates the file when missing and opens it for appending. An empty path
// only closes the current file.
// Lines reach the file as they are logged; a background thread forces them to disk about a second later
// (one sync for every line of that second), and QNLoggerFlush does at once. The logger flushes at exit
// and before an uncaught exception ends the process.
void QNLoggerSetLogFilePath(const std::string& path);
void QNLoggerFlush();
std::optional<std::string> QNLoggerGetLogFilePath();

// Formats the message (printf-style) and writes one line under the module. Does nothing, not even the
// formatting, while logging is disabled.
void QNLog(std::string_view module, const char* format, ...) QN_PRINTF_FORMAT(2, 3);
void QNLogV(std::string_view module, const char* format, va_list arguments) QN_PRINTF_FORMAT(2, 0);
// Writes an already finished line (with its newline) to the outputs.
void QNLogRawLine(const std::string& line);
// Receives every finished line after the outputs, under the output lock (it must not log). nullptr clears.
void QNLoggerSetLogCustomActionBlock(std::function<void(const std::string& line)> block);

// Installs a terminate handler that logs the uncaught exception with the call stack, then hands over to
// the handler that was installed before.
void QNLoggerInstallUncaughtExceptionHandler();
// Logs "Uncaught Exception, description:<what()>, call stack:<stack>" under "QNLogger", then calls the
// previously installed terminate handler, if one was remembered.
void QNLoggerExceptionHandler(std::exception_ptr exception);
// Logs "Call stack:" with the current thread's return addresses as symbol strings, innermost first.
void QNLoggerPrintCallStack();
// Logs "Assert failed! <file>:<line>, <function> <condition>" under "NSAssert" and the call stack, then
// returns: execution goes on.
void _QNAssert(const char* function, const char* file, int line, const char* condition);
// Deletes dated log files ("yyyy-MM-dd-HHmmss.log") older than seven days from the folder, always keeping
// the newest entry, then opens a new file named after the current time there.
void QNLoggerSetLogFileDirectory(const std::string& folder);

// The object-side logging calls.
using QNLogAction = std::function<void(QNLogLevel level, const std::string& module, const std::string& message)>;
// Formats the message; hands it to the log action with level 2 when one is set, else writes it with QNLog.
void QN_log(std::string_view module, const char* format, ...) QN_PRINTF_FORMAT(2, 3);
// The same with a level; without a log action the level is dropped.
void QN_logWithLevel(std::string_view module, QNLogLevel level, const char* format, ...) QN_PRINTF_FORMAT(3, 4);
// Replaces the log action process-wide; nullptr clears it.
void QN_setLogAction(QNLogAction action);

// The class name of an object's dynamic type (as the type was declared, namespaces included).
std::string QNDemangledTypeName(const std::type_info& type);
template <typename T>
std::string QN_logModuleName(const T& object) {
  return QNDemangledTypeName(typeid(object));
}

// The base name of a source path (what the error and assertion lines print).
const char* QNFileBaseName(const char* path);

// Reports a failed condition through _QNAssert and goes on.
#define QNAssert(condition)                                                                      \
  do {                                                                                           \
    if (!(condition)) _QNAssert(__PRETTY_FUNCTION__, QNFileBaseName(__FILE__), __LINE__, #condition); \
  } while (0)

// Logs an error line "ERROR (<file>:<line>): <text>" at level 1. text is a C string.
#define QN_LOG_ERROR(module, text) \
  QN_logWithLevel((module), QNLogLevelError, "ERROR (%s:%d): %s", QNFileBaseName(__FILE__), __LINE__, (text))

namespace qnlogger_testing {
// Replaces the system-log writer (tests only; nullptr restores syslog).
void setSystemLogWriter(std::function<void(const std::string& line)> writer);
// How many times the log file was forced to disk since the process started.
std::uint64_t fileSyncCount();
}  // namespace qnlogger_testing
