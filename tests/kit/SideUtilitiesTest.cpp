#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNDebugger.h"
#include "kit/QNFileChangeDetector.h"
#include "kit/QNLogger.h"
#include "kit/QNPlistDefaults.h"
#include "kit/QNProcess.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProcessResult {
  std::optional<orv::Bytes> output;
  std::optional<orv::Error> error;
  int status = 0;
  bool mainThread = true;
};

ProcessResult run(const std::string& path, std::optional<std::vector<std::string>> args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<ProcessResult> result;
  QNProcess::runAndGetOutputWithLaunchPath(path, args, [&](auto output, auto error, int status) {
    std::lock_guard<std::mutex> lock(m);
    result = ProcessResult{std::move(output), std::move(error), status, orv::isMainThread()};
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

// Collects the lines the logger writes.
struct LineCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineCapture() {
    QNLoggerSetEnabled(true);
    QNLoggerSetOutputMethod(0);
    QNLoggerSetLogCustomActionBlock([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    });
  }
  ~LineCapture() { QNLoggerSetLogCustomActionBlock(nullptr); }
  // The messages of the lines under the module, without timestamps and newline.
  std::vector<std::string> messages(const std::string& module) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    const std::string tag = "[" + module + "] ";
    for (const auto& l : lines) {
      auto at = l.find(tag);
      if (at == std::string::npos) continue;
      std::string msg = l.substr(at + tag.size());
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(msg);
    }
    return out;
  }
};

void writeFile(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream out(p, append ? std::ios::app : std::ios::trunc);
  out << text;
}

// Runs the main queue until the predicate holds, without moving the manual clock.
bool waitOnMain(const std::function<bool()>& predicate) {
  return orv::MainRunLoop::runUntil(predicate, 10s);
}

// Test fixture for timers on the manual clock.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { orv::DispatchClock::useManualClock(true); }
  void TearDown() override { orv::DispatchClock::useManualClock(false); }
  static void advance(double seconds) {
    orv::DispatchClock::advance(std::chrono::round<orv::Clock::duration>(std::chrono::duration<double>(seconds)));
  }
};

}  // namespace

// ---- Process runner ----

TEST(Process, CapturesOutputAndExitStatus) {
  auto ok = run("/bin/sh", std::vector<std::string>{"-c", "echo out; echo err >&2; pwd"});
  ASSERT_FALSE(ok.error);
  ASSERT_TRUE(ok.output);
  std::string text = orv::stringFromBytes(*ok.output);
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_NE(text.find(fs::canonical(orv::paths::temporary()).string()), std::string::npos);  // run in the temp folder
  EXPECT_EQ(ok.status, 0);
  EXPECT_FALSE(ok.mainThread);

  // An error status still delivers the output and no error.
  auto failed = run("/bin/sh", std::vector<std::string>{"-c", "printf partial; exit 3"});
  ASSERT_FALSE(failed.error);
  EXPECT_EQ(orv::stringFromBytes(*failed.output), "partial");
  EXPECT_EQ(failed.status, 3);

  // Arguments go to the program as they are: nothing is interpreted by a shell.
  auto literal = run("/bin/echo", std::vector<std::string>{"$HOME", "a;b", "`id`"});
  EXPECT_EQ(orv::stringFromBytes(*literal.output), "$HOME a;b `id`\n");

  auto noArgs = run("/bin/true", std::nullopt);
  EXPECT_EQ(noArgs.status, 0);
  EXPECT_TRUE(noArgs.output->empty());
  EXPECT_EQ(QNProcess::runningTaskCount(), 0u);
}

TEST(Process, LaunchFailureIsReportedAtOnce) {
  bool called = false;
  QNProcess::runAndGetOutputWithLaunchPath("/nonexistent/program", std::nullopt,
                                           [&](auto output, auto error, int status) {
                                             called = true;
                                             EXPECT_FALSE(output);
                                             ASSERT_TRUE(error);
                                             EXPECT_EQ(error->domain, "QNProcess");
                                             EXPECT_EQ(error->code, 1);
                                             EXPECT_FALSE(error->localizedDescription.empty());
                                             EXPECT_EQ(status, -1);
                                           });
  EXPECT_TRUE(called);  // before the call returned
  EXPECT_EQ(QNProcess::runningTaskCount(), 0u);
}

// ---- File-change detector ----

class FileChangeDetector : public ManualClock {
 protected:
  std::mutex mutex;
  std::vector<unsigned long> flags;
  LineCapture log;

  QNFileChangeDetector::Callback recorder() {
    return [this](unsigned long f) {
      std::lock_guard<std::mutex> lock(mutex);
      flags.push_back(f);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return flags.size();
  }
  unsigned long last() {
    std::lock_guard<std::mutex> lock(mutex);
    return flags.back();
  }
  // The flags of the events the detector received (it logs each one as "Event 0x.. for: <path>").
  std::vector<unsigned long> receivedEvents() {
    std::vector<unsigned long> out;
    for (const auto& m : log.messages("QNFileChangeDetector")) {
      if (m.rfind("Event ", 0) == 0) out.push_back(std::stoul(m.substr(6), nullptr, 16));
    }
    return out;
  }
  // Waits (in real time, the manual clock standing still) until the detector received an event with all
  // the flags; the change happens on the kernel's and the reader thread's time.
  bool waitForEvent(unsigned long wanted, std::size_t after) {
    return orv::MainRunLoop::runUntil(
        [&] {
          auto events = receivedEvents();
          for (std::size_t i = after; i < events.size(); ++i) {
            if ((events[i] & wanted) == wanted) return true;
          }
          return false;
        },
        10s);
  }
  // Lets the delay pass and waits for the callback.
  bool waitForCallback(std::size_t expected) {
    advance(0.5);
    return orv::MainRunLoop::runUntil([&] { return count() >= expected; }, 10s);
  }
};

TEST_F(FileChangeDetector, ReportsWriteRenameAndDelete) {
  orv::test::TempDir dir;
  const fs::path file = dir / "watched.txt";
  writeFile(file, "one");
  QNFileChangeDetector detector(file.string(), orv::DispatchQueue::main(), recorder());
  EXPECT_DOUBLE_EQ(detector.delay(), 0.5);
  EXPECT_EQ(detector.path(), file.string());

  writeFile(file, "more", true);
  ASSERT_TRUE(waitForEvent(QNFileChangeEventWrite | QNFileChangeEventExtend, 0));
  ASSERT_TRUE(waitForCallback(1));
  EXPECT_EQ(last(), QNFileChangeEventWrite | QNFileChangeEventExtend);

  std::size_t seen = receivedEvents().size();
  fs::rename(file, dir / "moved.txt");
  ASSERT_TRUE(waitForEvent(QNFileChangeEventRename, seen));
  ASSERT_TRUE(waitForCallback(2));
  EXPECT_EQ(last(), QNFileChangeEventRename);

  // A new file at the path is watched after the next setup.
  writeFile(file, "new");
  detector.setup();
  auto failuresBefore = log.messages("QNFileChangeDetector").size();
  seen = receivedEvents().size();
  fs::remove(file);
  ASSERT_TRUE(waitForEvent(QNFileChangeEventDelete, seen));
  ASSERT_TRUE(waitForCallback(3));
  EXPECT_TRUE(last() & QNFileChangeEventDelete);
  EXPECT_EQ(count(), 3u);
  // Watching the vanished path again fails, and is logged once.
  auto messages = log.messages("QNFileChangeDetector");
  std::size_t failures = 0;
  for (std::size_t i = failuresBefore; i < messages.size(); ++i) {
    failures += messages[i].rfind("Open file for event failed: " + file.string() + ", ", 0) == 0;
  }
  EXPECT_EQ(failures, 1u);
}

TEST_F(FileChangeDetector, BurstGivesOneCallbackWithTheLastFlags) {
  orv::test::TempDir dir;
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  QNFileChangeDetector detector(folder.string(), orv::DispatchQueue::main(), recorder());
  // Three new files 0.1 s apart, then a new subfolder (which also changes the folder's link count).
  for (int i = 0; i < 3; ++i) {
    const std::size_t seen = receivedEvents().size();
    writeFile(folder / ("f" + std::to_string(i)), "x");
    ASSERT_TRUE(waitForEvent(QNFileChangeEventWrite, seen));
    advance(0.1);
  }
  const std::size_t seen = receivedEvents().size();
  fs::create_directory(folder / "sub");
  ASSERT_TRUE(waitForEvent(QNFileChangeEventWrite | QNFileChangeEventLink, seen));
  advance(0.4);
  orv::MainRunLoop::drain();
  EXPECT_EQ(count(), 0u);  // not yet 0.5 s after the last change
  ASSERT_TRUE(waitForCallback(1));
  EXPECT_EQ(last(), QNFileChangeEventWrite | QNFileChangeEventLink);
  // Writing inside an existing file changes the file, not the folder.
  const std::size_t before = receivedEvents().size();
  writeFile(folder / "f0", "more", true);

  // Paused: nothing is seen; resumed: changes are seen again.
  detector.pause();
  writeFile(folder / "g", "x");
  // A notification the kernel should not make sits on no queue to drain: a short real pause shows none comes.
  orv::MainRunLoop::runUntil([] { return false; }, 50ms);
  EXPECT_EQ(receivedEvents().size(), before);
  detector.resume();
  writeFile(folder / "h", "x");
  ASSERT_TRUE(waitForEvent(QNFileChangeEventWrite, before));
  ASSERT_TRUE(waitForCallback(2));

  // Invalidated: silent for good, also for a delay already running.
  const std::size_t last = receivedEvents().size();
  writeFile(folder / "i", "x");
  ASSERT_TRUE(waitForEvent(QNFileChangeEventWrite, last));
  detector.invalidate();
  advance(1);
  orv::MainRunLoop::drain();  // the delay came due and was handed to the main queue
  EXPECT_EQ(count(), 2u);
}

// ---- Plist defaults ----

class PlistDefaults : public ManualClock {};

TEST_F(PlistDefaults, ValuesAndReadings) {
  orv::test::TempDir dir;
  QNDefaults d((dir / "d.plist").string());
  d.setDefaultValues(orv::Map{{"fallback", 7}});
  EXPECT_EQ(d.integerForKey("fallback"), 7);
  d.setInteger(3, "fallback");
  EXPECT_EQ(d.integerForKey("fallback"), 3);
  d.removeObjectForKey("fallback");
  EXPECT_EQ(d.integerForKey("fallback"), 7);

  d.setObject("yes", "text");
  d.setObject(orv::Date{1000, 0}, "date");
  d.setBool(true, "flag");
  d.setDouble(2.5, "ratio");
  d.setFloat(1.5f, "scale");
  EXPECT_TRUE(d.boolForKey("text"));    // a string's own reading
  EXPECT_FALSE(d.boolForKey("date"));   // a date has none
  EXPECT_TRUE(d.boolForKey("flag"));
  EXPECT_DOUBLE_EQ(d.doubleForKey("ratio"), 2.5);
  EXPECT_FLOAT_EQ(d.floatForKey("scale"), 1.5f);
  EXPECT_EQ(d.objectForKey("missing"), orv::Value());
  d.setObject(orv::Value(), "text");
  EXPECT_EQ(d.objectForKey("text"), orv::Value());
}

TEST_F(PlistDefaults, ABurstIsSavedOnceOneSecondAfterTheLastChange) {
  orv::test::TempDir dir;
  const std::string path = (dir / "d.plist").string();
  QNDefaults d(path);
  d.setObject("a", "k1");
  advance(0.5);
  d.setObject("b", "k2");
  advance(0.9);
  EXPECT_FALSE(fs::exists(path));  // 1.4 s after the first change, 0.9 s after the second
  advance(0.1);
  // The save runs on the global queue.
  ASSERT_TRUE(orv::MainRunLoop::runUntil([&] { return fs::exists(path); }, 10s));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto parsed = orv::propertyListFromXML(*orv::readFile(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->map(), (orv::Map{{"k1", "a"}, {"k2", "b"}}));

  // A new store reads the file; defaults are never saved.
  QNDefaults again(path);
  again.setDefaultValues(orv::Map{{"d", 1}});
  EXPECT_EQ(again.objectForKey("k2"), orv::Value("b"));
  EXPECT_TRUE(again.synchronize());
  EXPECT_EQ(orv::propertyListFromXML(*orv::readFile(path))->map(), (orv::Map{{"k1", "a"}, {"k2", "b"}}));
}

TEST_F(PlistDefaults, MalformedFileStartsEmptyAndPendingChangesSurviveTheStore) {
  orv::test::TempDir dir;
  const std::string path = (dir / "d.plist").string();
  writeFile(path, "not a property list");
  {
    QNDefaults d(path);
    EXPECT_EQ(d.objectForKey("x"), orv::Value());
    d.setInteger(5, "x");
  }  // gone before its save came due
  QNDefaults back(path);
  EXPECT_EQ(back.integerForKey("x"), 5);
}

// ---- Debug functions ----

TEST(Debugger, BenchmarkMessages) {
  EXPECT_EQ(QNDebuggerBenchmarkMessage("load", 10000), "load: 10000 μs");
  EXPECT_EQ(QNDebuggerBenchmarkMessage("load", 10001), "load: 10 ms");
  EXPECT_EQ(QNDebuggerBenchmarkMessage("load", 2500000), "load: 2500 ms");
  LineCapture log;
  bool ran = false;
  QNDebuggerRunBenchmark([&] { ran = true; }, "quick");
  EXPECT_TRUE(ran);
  auto lines = log.messages("QNDebuggerBenchmark");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("quick: ", 0), 0u);
}

TEST(Debugger, DirectoryListing) {
  orv::test::TempDir dir;
  fs::create_directories(dir / "vault");
  EXPECT_EQ(QNDebuggerDirectoryListing((dir / "vault").string()), "vault\n");
  fs::create_directories(dir / "vault/sub");
  writeFile(dir / "vault/Index", std::string(1536, 'x'));
  writeFile(dir / "vault/sub/empty", "");
  const std::string listing = QNDebuggerDirectoryListing((dir / "vault").string());
  EXPECT_EQ(listing, "vault\nIndex (2 KB)\nsub\nsub/empty\n");
}

TEST(Debugger, DiffAndVerify) {
  LineCapture log;
  QNDebuggerDiffDictionaries(orv::Map{{"a", 1}, {"b", "x"}, {"c", 3}}, orv::Map{{"a", 1}, {"b", "y"}, {"d", 4}});
  EXPECT_EQ(log.messages("QNDebugger"),
            (std::vector<std::string>{"==== Start diff two dictionaries ====", "Key b mismatch: A: x, B: y",
                                      "Key c doesn't exist in B: 3", "Key d doesn't exist in A: 4",
                                      "==== End diff two dictionaries ===="}));

  orv::test::TempDir dir;
  const std::string path = (dir / "f").string();
  writeFile(path, "abc");
  LineCapture verify;
  QNDebuggerVerifyWrittenData(path, orv::bytesFromString("abc"));
  QNDebuggerVerifyWrittenData(path, orv::bytesFromString("abcd"));
  EXPECT_EQ(verify.messages("QNDebugger"),
            (std::vector<std::string>{
                "Data verification successed: " + path + ", disk size: 3, expected size: 3",
                "WARNING: Data verification failed: " + path + ", disk size: 3, expected size: 4"}));
}

TEST(Debugger, CPUUsage) {
  EXPECT_GE(QNDebuggerCPUUsage(), 0.0f);
  volatile double sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + i;
  EXPECT_GE(QNDebuggerCPUUsage(), 0.0f);
}

class DebuggerRelease : public ManualClock {};

TEST_F(DebuggerRelease, WarnsOnlyAboutObjectsStillAlive) {
  LineCapture log;
  auto kept = std::make_shared<std::string>("kept");
  auto released = std::make_shared<int>(1);
  QNDebuggerCheckRelease(kept);
  QNDebuggerCheckRelease(released);
  QNDebuggerCheckRelease(std::shared_ptr<int>());
  released.reset();
  advance(1.9);
  orv::MainRunLoop::drain();
  EXPECT_TRUE(log.messages("QNDebugger").empty());
  advance(0.1);
  waitOnMain([&] { return !log.messages("QNDebugger").empty(); });
  auto lines = log.messages("QNDebugger");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARNING: Object didn't release: ", 0), 0u);
  EXPECT_NE(lines[0].find("string"), std::string::npos);
}
