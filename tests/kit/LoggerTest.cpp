/*
 * Drives a logger with process-wide settings through its public calls and checks what arrives at
 * the system log, standard error, a log file and a custom block. The fixture hooks capturing
 * callbacks into the logger, so a test logs something and then compares the captured lines, often
 * against one shared line pattern. Settings outlive a single test, so the fixture resets them
 * after each one and a test may change the mask, path or action freely. File tests work in a
 * temporary directory and read the file back while logging is still set up. The death test stands
 * outside the fixture because its process has to end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// not as an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives local time in the form 2024-03-05-140709. The fields run from year to second and are
// zero-padded, so comparing two stamps as text also orders them by clock time, which the directory
// tests depend on.
std::string stampOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

// The stream is a temporary, so the file is written and closed by the end of the statement.
// Existing content is replaced.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Captures what reaches each output and puts the logger back into its start-up state afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both callbacks hold a pointer to this fixture and may run on a logging thread, hence the
    // lock inside each and their removal in TearDown.
    qnlogger_testing::setSystemLogWriter([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      systemLog_.push_back(line);
    });
    QNLoggerSetLogCustomActionBlock([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      custom_.push_back(line);
    });
  }
  // The callbacks must go before the fixture is destroyed, or a later log line would write into
  // dead vectors.
  void TearDown() override {
    QNLoggerSetLogCustomActionBlock(nullptr);
    qnlogger_testing::setSystemLogWriter(nullptr);
    // An action set by a test can refer to that test's locals, which no longer exist here, so it
    // is removed before anything else logs.
    QN_setLogAction(nullptr);
    QNLoggerSetLogFilePath("");
    QNLoggerSetOutputMethod(QNLogOutputSystemLog | QNLogOutputFile);
    QNLoggerSetEnabled(true);
  }
  // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<std::string> systemLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    return systemLog_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return custom_;
  }

  // Guards both vectors below.
  std::mutex mutex_;
  std::vector<std::string> systemLog_;
  std::vector<std::string> custom_;
};

// Group 1 is the thread mark, group 2 the module, group 3 the message. A dot does not match a
// newline, so a full match means exactly one line with its ending, such as "2024-01-02
// 03:04:05.000006*[VTStore] opened 3 files from disk\n".
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}([* ])\[([^\]]*)\] (.*)\n)");

TEST_F(LoggerTest, LineFormatAndDefaultOutputs) {
  testing::internal::CaptureStderr();
  QNLog("VTStore", "opened %d files from %s", 3, "disk");
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(systemLog().size(), 1u);
  std::smatch m;
  // Kept in a named string because the match results point into it; a temporary would be gone
  // before the groups are read.
  std::string line = systemLog()[0];
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[1], "*");  // the test body runs on the main thread
  EXPECT_EQ(m[2], "VTStore");
  EXPECT_EQ(m[3], "opened 3 files from disk");
  EXPECT_EQ(err, "");  // standard error is not in the default mask, and no file is open
  EXPECT_EQ(QNLoggerGetLogFilePath(), std::nullopt);
  EXPECT_EQ(lines(), systemLog());  // the custom block sees the same finished line
}

TEST_F(LoggerTest, BackgroundThreadMarkAndStderrOutput) {
  // The mask is replaced, not added to, which is why the system log stays empty at the end.
  QNLoggerSetOutputMethod(QNLogOutputStderr);
  testing::internal::CaptureStderr();
  // The join guarantees that the line has been written before the capture is closed.
  std::thread([] { QNLog("Worker", "from %s", "background"); }).join();
  std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, kLine)) << err;
  EXPECT_EQ(m[1], " ");
  EXPECT_EQ(m[3], "from background");
  EXPECT_TRUE(systemLog().empty());
}

TEST_F(LoggerTest, DisabledLoggerWritesNothing) {
  // The switch holds back all three entry points, and the custom block too, not just the outputs
  // named in the mask.
  QNLoggerSetEnabled(false);
  EXPECT_FALSE(QNLoggerIsEnabled());
  QNLog("M", "one");
  QN_log("M", "two");
  QNLogRawLine("raw\n");
  EXPECT_TRUE(lines().empty());
  QNLoggerSetEnabled(true);
  // A raw line passes through unchanged, with no time, mark or module put in front.
  QNLogRawLine("raw\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"raw\n"});
}

TEST_F(LoggerTest, LevelsAndLogAction) {
  // Without a log action the level is dropped and the line is the same.
  QN_logWithLevel("Importer", QNLogLevelError, "ERROR (%s:%d): %s", "Importer.cpp", 12, "bad row");
  QN_log("Importer", "ERROR (%s:%d): %s", "Importer.cpp", 12, "bad row");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(l[0], a, kLine));
  ASSERT_TRUE(std::regex_match(l[1], b, kLine));
  EXPECT_EQ(a[3], "ERROR (Importer.cpp:12): bad row");
  EXPECT_EQ(a[3], b[3]);

  // With a log action nothing reaches the line writer, and QN_log passes level 2.
  std::vector<std::tuple<QNLogLevel, std::string, std::string>> seen;
  // The action gets the module and the formatted message separately, without the time stamp. It
  // stores into a local by reference, so it must not be called once this test has returned.
  QN_setLogAction([&](QNLogLevel level, const std::string& module, const std::string& message) {
    seen.emplace_back(level, module, message);
  });
  QN_log("Sync", "n=%d", 5);
  QN_logWithLevel("Sync", QNLogLevelVerbose, "trace");
  // The macro puts "ERROR (file:line): " in front of the message itself, so the action sees that
  // prefix as part of the text.
  QN_LOG_ERROR("Sync", "boom");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(QNLogLevelInfo, std::string("Sync"), std::string("n=5")));
  EXPECT_EQ(std::get<0>(seen[1]), QNLogLevelVerbose);
  EXPECT_EQ(std::get<0>(seen[2]), QNLogLevelError);
  EXPECT_TRUE(std::regex_match(std::get<2>(seen[2]), std::regex(R"(ERROR \(LoggerTest\.cpp:\d+\): boom)")));
  // Still the two lines from before the action was set.
  EXPECT_EQ(lines().size(), 2u);
}

// The virtual destructor makes the type polymorphic. Without it, a typeid taken through a Widget
// reference would name Widget, not the derived class.
struct Widget {
  virtual ~Widget() = default;
};
struct FancyWidget : Widget {};

TEST_F(LoggerTest, ModuleNameOfAnObjectIsItsDynamicClass) {
  FancyWidget fancy;
  const Widget& asBase = fancy;
  EXPECT_EQ(QN_logModuleName(asBase), "(anonymous namespace)::FancyWidget");
  EXPECT_EQ(QNFileBaseName("/a/b/VTStore.cpp"), std::string("VTStore.cpp"));
}

TEST_F(LoggerTest, LogFileAppendsAndIsReopenedWithoutTruncation) {
  orv::test::TempDir dir;
  fs::path path = dir / "x.log";
  QNLoggerSetLogFilePath(path.string());
  EXPECT_TRUE(fs::exists(path));  // created at once, empty
  EXPECT_EQ(QNLoggerGetLogFilePath(), path.string());
  QNLog("A", "first");
  QNLoggerSetLogFilePath(path.string());  // the same path again appends
  QNLog("A", "second");
  std::string text = readText(path);
  EXPECT_NE(text.find("[A] first\n"), std::string::npos);
  EXPECT_NE(text.find("[A] second\n"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));

  // Without the file bit the file gets nothing.
  QNLoggerSetOutputMethod(QNLogOutputSystemLog);
  QNLog("A", "third");
  EXPECT_EQ(readText(path).find("third"), std::string::npos);
}

// Under the usual umask 022 a new log file, and one an earlier version left 0644, are the user's alone.
TEST_F(LoggerTest, LogFileIsPrivateWhateverTheUmask) {
  orv::test::TempDir dir;
  // The mask belongs to the whole process, so the old value is saved and put back before the
  // assertions, which can leave the test early.
  const mode_t previous = ::umask(022);
  fs::path fresh = dir / "fresh.log";
  QNLoggerSetLogFilePath(fresh.string());
  QNLog("A", "line");
  fs::path old = dir / "old.log";
  touch(old);
  // Sets the mode explicitly, so the starting point is 0644 whatever touch produced.
  fs::permissions(old, fs::perms(0644));
  QNLoggerSetLogFilePath(old.string());
  QNLog("A", "line");
  ::umask(previous);
  for (const fs::path& path : {fresh, old}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file type bits and leaves the permission and special bits to
    // compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(LoggerTest, FileLinesAreForcedToDiskInTheBackgroundNotPerLine) {
  orv::test::TempDir dir;
  fs::path path = dir / "sync.log";
  QNLoggerSetLogFilePath(path.string());
  // Only differences from this value are checked, so syncs counted earlier in the process do not
  // matter.
  const std::uint64_t before = qnlogger_testing::fileSyncCount();
  constexpr int kLines = 500;
  for (int i = 0; i < kLines; ++i) QNLog("A", "line %d", i);
  // Every line is in the file at once (the kernel has it); the disk is forced far less often than per line.
  std::string text = readText(path);
  EXPECT_NE(text.find("[A] line 0\n"), std::string::npos);
  EXPECT_NE(text.find("[A] line 499\n"), std::string::npos);
  // With 500 lines the limit is 50 forced writes.
  EXPECT_LT(qnlogger_testing::fileSyncCount() - before, static_cast<std::uint64_t>(kLines / 10));

  // The background flusher gets to them without being asked (its delay is real time).
  EXPECT_TRUE(orv::test::waitFor([&] { return qnlogger_testing::fileSyncCount() > before; }));

  // A flush forces what is pending at once; with nothing pending it does nothing.
  QNLog("A", "last");
  // Whether or not the background flusher got to the last line first, nothing is pending after
  // this call, so the second flush must leave the count alone.
  QNLoggerFlush();
  const std::uint64_t flushed = qnlogger_testing::fileSyncCount();
  QNLoggerFlush();
  EXPECT_EQ(qnlogger_testing::fileSyncCount(), flushed);
  EXPECT_NE(readText(path).find("[A] last\n"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableFileIsSkippedSilently) {
  orv::test::TempDir dir;
  std::string path = (dir / "missing-folder" / "x.log").string();
  QNLoggerSetLogFilePath(path);
  // The path is reported back as set even though its folder is missing and no file could be
  // opened.
  EXPECT_EQ(QNLoggerGetLogFilePath(), path);
  QNLog("A", "still logged");
  EXPECT_EQ(systemLog().size(), 1u);
}

TEST_F(LoggerTest, FailedWriteIsReportedOnceAndStopsFileOutput) {
  // Writes to this device fail as if the disk were full, while opening it works. Systems without
  // it skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  QNLoggerSetLogFilePath("/dev/full");
  testing::internal::CaptureStderr();
  QNLog("A", "one");
  QNLog("A", "two");
  std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" check. The next search begins at 1 to look for a second report.
  EXPECT_EQ(err.rfind("Failed to write log: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Failed to write log", 1), std::string::npos);  // reported once; the file is closed
  // Losing the file does not affect the other outputs: both lines still arrive.
  EXPECT_EQ(systemLog().size(), 2u);
}

TEST_F(LoggerTest, AssertionReportsAndContinues) {
  bool continued = false;
  int value = 1;
  QNAssert(value == 2);
  continued = true;
  auto l = lines();
  // One failed assertion makes two lines, the report and then the call stack.
  ASSERT_EQ(l.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[0], m, kLine));
  EXPECT_EQ(m[2], "NSAssert");
  EXPECT_TRUE(std::regex_match(std::string(m[3]),
                               std::regex(R"(Assert failed! LoggerTest\.cpp:\d+, .*AssertionReportsAndContinues.* value == 2)")))
      << m[3];
  ASSERT_TRUE(std::regex_search(l[1], m, std::regex(R"(\[QNLogger\] Call stack:\()")));
  EXPECT_TRUE(continued);

  // Calling the function behind the report directly allows a fixed function name, file and line,
  // so the text can be compared exactly. It adds two more lines, at indexes 2 and 3.
  _QNAssert("-[ZNMSheetModal showInWindow:]", "ZNMSheetModal.m", 77, "window != nil");
  l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_NE(l[2].find("] Assert failed! ZNMSheetModal.m:77, -[ZNMSheetModal showInWindow:] window != nil\n"),
            std::string::npos);
}

// A terminate handler is a plain function pointer and cannot capture, so the count has to be a
// global.
int gPreviousCalls = 0;
void countingPreviousHandler() { ++gPreviousCalls; }

TEST_F(LoggerTest, ExceptionHandlerLogsAndChains) {
  // The counting handler must be in place before the install call, which is what makes it the
  // previous handler that gets chained to.
  std::terminate_handler original = std::set_terminate(countingPreviousHandler);
  QNLoggerInstallUncaughtExceptionHandler();
  // Called directly instead of through std::terminate, so control comes back here once the
  // counting handler returns.
  QNLoggerExceptionHandler(std::make_exception_ptr(std::runtime_error("disk on fire")));
  EXPECT_EQ(gPreviousCalls, 1);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(std::regex_search(l[0], std::regex(R"(\[QNLogger\] Uncaught Exception, description:disk on fire, call stack:\()")))
      << l[0];
  QNLoggerExceptionHandler(std::make_exception_ptr(42));  // not a std::exception: the type is named
  EXPECT_NE(lines().back().find("description:int,"), std::string::npos);
  std::set_terminate(original);
}

TEST(LoggerDeathTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which matters in a process where threads have been running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is searched in the child's standard error, so the block first sends the log there.
  // Settings changed inside the block affect only the child.
  EXPECT_DEATH(
      {
        QNLoggerSetOutputMethod(QNLogOutputStderr);
        QNLoggerInstallUncaughtExceptionHandler();
        // An exception that leaves a thread's function ends the process through std::terminate.
        std::thread([] { throw std::logic_error("nobody caught me"); }).join();
      },
      R"(\[QNLogger\] Uncaught Exception, description:nobody caught me, call stack:\()");
}

TEST_F(LoggerTest, LogFileDirectoryRemovesOnlyOldDatedFilesAndKeepsTheNewest) {
  orv::test::TempDir dir;
  const std::time_t now = std::time(nullptr);
  const std::time_t yearsAgo = now - 5 * 365 * 86400;
  std::string older = stampOf(yearsAgo - 86400) + ".log";
  std::string newer = stampOf(yearsAgo) + ".log";
  std::string recent = stampOf(now - 3600) + ".log";
  std::string undated = "notes.log";
  // Old enough to go, but the extra "x" after the stamp breaks the dated form, so it must survive.
  std::string almostDated = stampOf(yearsAgo - 2 * 86400) + "x.log";
  for (const auto& name : {older, newer, recent, undated, almostDated}) touch(dir / name);

  QNLoggerSetLogFileDirectory(dir.str());
  // notes.log sorts first (newest by name) and is always kept; both dated old files go, the recent stays.
  EXPECT_FALSE(fs::exists(dir / older));
  // The more recent of the two old files goes as well, because notes.log has already taken the
  // place of the one that is kept.
  EXPECT_FALSE(fs::exists(dir / newer));
  EXPECT_TRUE(fs::exists(dir / recent));
  EXPECT_TRUE(fs::exists(dir / undated));
  EXPECT_TRUE(fs::exists(dir / almostDated));
  int deletions = 0;
  for (const auto& line : lines())
    if (line.find("[QNLogger] Auto delete log: " + dir.str() + "/") != std::string::npos) ++deletions;
  EXPECT_EQ(deletions, 2);

  // Setting a directory also picks a log file inside it, named by a time stamp and created at
  // once.
  auto path = QNLoggerGetLogFilePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2}-\d{6}\.log)")));
  EXPECT_EQ(fs::path(*path).parent_path(), dir.path());
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LoggerTest, LogFileDirectoryKeepsTheNewestOfTwoOldFiles) {
  orv::test::TempDir dir;
  // With no undated name in the folder, the newer of the two old files sorts first and is the one
  // kept, although it is three years old.
  const std::time_t yearsAgo = std::time(nullptr) - 3 * 365 * 86400;
  std::string older = stampOf(yearsAgo - 86400) + ".log";
  std::string newer = stampOf(yearsAgo) + ".log";
  touch(dir / older);
  touch(dir / newer);
  QNLoggerSetLogFileDirectory(dir.str());
  EXPECT_FALSE(fs::exists(dir / older));
  EXPECT_TRUE(fs::exists(dir / newer));
}

TEST_F(LoggerTest, LogFileDirectoryWithOneOldFileDeletesNothingAndCreatesTheFolder) {
  orv::test::TempDir dir;
  const std::string old = stampOf(std::time(nullptr) - 10 * 365 * 86400) + ".log";
  touch(dir / old);
  QNLoggerSetLogFileDirectory(dir.str());
  EXPECT_TRUE(fs::exists(dir / old));

  // Neither level exists yet, so both have to be created.
  fs::path nested = dir / "a" / "b";
  QNLoggerSetLogFileDirectory(nested.string());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(fs::path(*QNLoggerGetLogFilePath()).parent_path(), nested);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  orv::test::TempDir dir;
  QNLoggerSetLogFilePath((dir / "t.log").string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Four threads with 25 lines each give the 100 lines expected below, in the file and in the
      // custom block alike.
      for (int i = 0; i < 25; ++i) QNLog("T", "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  // Read only after all the joins. A torn or merged line would break the pattern or the count;
  // getline strips the newline, so it is added back for the match.
  std::ifstream in(dir / "t.log");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count)
    EXPECT_TRUE(std::regex_match(line + "\n", kLine)) << line;
  EXPECT_EQ(count, 100);
  EXPECT_EQ(lines().size(), 100u);
}

}  // namespace
