/*
 * Measures and logs for development: processor load from kernel clocks, the duration of a block, a
 * folder's contents, objects still alive after a delay, and differences between dictionaries or
 * between a file and its expected bytes. The helpers at the top read the clocks and report failure
 * as an empty optional where the caller has to know. Only the load figure keeps state between
 * calls; the other functions work from their arguments alone.
 */
#include "kit/QNDebugger.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "kit/QNString.h"
#include "kit/QNUtilities.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

constexpr const char* kDebuggerModule = "QNDebugger";
constexpr const char* kBenchmarkModule = "QNDebuggerBenchmark";

std::int64_t wallClockMicroseconds() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // The cast comes before the multiplication, so the product is formed in 64 bits.
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Seconds since boot, sleep included (the clock the kernel's process start times are measured on).
double bootSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds since boot at which this process started (field 22 of /proc/self/stat, in clock ticks).
std::optional<double> processStartSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search runs from the end because the command name may itself hold a ")".
  auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  // Skips ")" and the space after it, so the first word read is field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After ")" come field 3 (state) onwards; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  // The tick rate is asked of the system; at 100 ticks per second a field of 12345 means 123.45
  // seconds.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(std::stoll(field)) / static_cast<double>(ticks);
}

std::optional<double> processCPUSeconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Divides the processor time used since the last successful reading by the time passed. The
// baseline belongs to the whole process, so two callers polling in turn shorten each other's
// interval.
float QNDebuggerCPUUsage() {
  struct Last {
    orv::Mutex mutex;
    std::optional<double> cpu GUARDED_BY(mutex);
    std::optional<double> wall GUARDED_BY(mutex);
  };
  static Last last;
  orv::LockGuard lock(last.mutex);
  auto cpu = processCPUSeconds();
  // Returns before the baseline is touched, so the next call still measures from the last good
  // reading.
  if (!cpu) return -1;
  const double wall = bootSeconds();
  double sinceCPU = 0, sinceWall = 0;
  if (last.cpu && last.wall) {
    sinceCPU = *last.cpu;
    sinceWall = *last.wall;
  } else {
    // With no earlier reading the interval begins at process start, where the processor time used
    // was 0, so sinceCPU stays 0.
    auto start = processStartSeconds();
    if (!start) return -1;
    sinceWall = *start;
  }
  last.cpu = cpu;
  last.wall = wall;
  const double elapsed = wall - sinceWall;
  // Two calls at the same clock reading would otherwise divide by zero.
  if (elapsed <= 0) return 0;
  // 1.5 seconds of processor time over 0.5 seconds gives 300: several busy threads can exceed 100.
  return static_cast<float>((*cpu - sinceCPU) / elapsed * 100.0);
}

std::string QNDebuggerBenchmarkMessage(const std::string& label, std::int64_t microseconds) {
  // The division drops the remainder: 10999 gives "10 ms", while 10000 is still written as "10000
  // μs".
  if (microseconds >= 10001) return label + ": " + std::to_string(microseconds / 1000) + " ms";
  return label + ": " + std::to_string(microseconds) + " μs";
}

void QNDebuggerRunBenchmark(const std::function<void()>& block, const std::string& label) {
  const std::int64_t start = wallClockMicroseconds();
  if (block) block();
  const std::int64_t end = wallClockMicroseconds();
  QNLog(kBenchmarkModule, "%s", QNDebuggerBenchmarkMessage(label, end - start).c_str());
}

std::string QNDebuggerDirectoryListing(const std::string& folder) {
  std::string out = std::filesystem::path(folder).filename().string();
  // For "/a/b/" filename() is empty, and parent_path() is "/a/b", which yields "b".
  if (out.empty()) out = std::filesystem::path(folder).parent_path().filename().string();  // a trailing "/"
  out += "\n";
  auto paths = QN_subpathsOfDirectoryAtPathByDeepSearch(folder);
  // When the search gives no result, the listing is the name line alone.
  if (!paths) return out;
  for (const auto& relative : *paths) {
    struct stat st {};
    const std::string full = (std::filesystem::path(folder) / relative).string();
    // Folders are listed without a size: theirs is a file-system detail, not content.
    const long long size =
        ::lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
    // Zero stands for folders, empty files and items lstat could not read. A symbolic link shows
    // its own size, since lstat does not follow it.
    if (size != 0)
      out += relative + " (" + stringFromByteCount(static_cast<std::uint64_t>(size)) + ")\n";
    else
      out += relative + "\n";
  }
  return out;
}

void QNDebuggerCheckReleaseWeak(std::weak_ptr<const void> object, const void* address, const std::type_info& type) {
  const std::string description = QNDemangledTypeName(type);
  // The block holds only a weak pointer, so the check does not keep the object alive; the address
  // is printed and not dereferenced.
  orv::DispatchQueue::main()->asyncAfter(std::chrono::seconds(2), [object, address, description] {
    if (object.expired()) return;
    QNLog(kDebuggerModule, "WARNING: Object didn't release: %p: %s", address, description.c_str());
  });
}

void QNDebuggerDiffDictionaries(const orv::Map& a, const orv::Map& b) {
  QNLog(kDebuggerModule, "==== Start diff two dictionaries ====");
  for (const auto& [key, value] : a) {
    const orv::Value* other = b.find(key);
    if (!other) {
      QNLog(kDebuggerModule, "Key %s doesn't exist in B: %s", key.c_str(), QNValueDescription(value).c_str());
    } else if (!(*other == value)) {
      QNLog(kDebuggerModule, "Key %s mismatch: A: %s, B: %s", key.c_str(), QNValueDescription(value).c_str(),
            QNValueDescription(*other).c_str());
    }
  }
  // The second pass looks only for missing keys, since differing values were already logged in the
  // first.
  for (const auto& [key, value] : b) {
    if (!a.contains(key))
      QNLog(kDebuggerModule, "Key %s doesn't exist in A: %s", key.c_str(), QNValueDescription(value).c_str());
  }
  QNLog(kDebuggerModule, "==== End diff two dictionaries ====");
}

void QNDebuggerVerifyWrittenData(const std::string& path, const orv::Bytes& data) {
  auto disk = orv::readFile(path);
  const long long diskSize = disk ? static_cast<long long>(disk->size()) : 0;
  const long long expected = static_cast<long long>(data.size());
  // An unreadable file fails even when the expected data is empty, though both sizes are then
  // logged as 0.
  if (disk && *disk == data) {
    QNLog(kDebuggerModule, "Data verification successed: %s, disk size: %lld, expected size: %lld", path.c_str(),
          diskSize, expected);
  } else {
    QNLog(kDebuggerModule, "WARNING: Data verification failed: %s, disk size: %lld, expected size: %lld",
          path.c_str(), diskSize, expected);
  }
}
