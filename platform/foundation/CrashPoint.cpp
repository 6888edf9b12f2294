/*
 * Reads a kill setting from the environment once, counts the passings that match it across all
 * threads, and ends the process at the chosen one. The parsed setting and the counter are shared
 * by the whole process.
 */
#include "platform/foundation/CrashPoint.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orv::crash_point_detail {
namespace {

struct Setting {
  std::string name;  // the point counted, or "*" for every point
  std::string at;    // when set, only passings at a path holding this text count
  long count = 0;    // the passing that kills; 0: no point is armed
};

const Setting& setting() {
  static const Setting parsed = [] {
    Setting s;
    const char* text = std::getenv("ORVALO_CRASH_POINT");
    if (!text) return s;
    // Splitting at the last colon lets the name or path text contain colons: "rename@/Metadata/:3"
    // gives "rename", "/Metadata/" and 3.
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text) return s;
    char* end = nullptr;
    const long count = std::strtol(colon + 1, &end, 10);
    // A malformed or non-positive count returns the default setting, which leaves the points
    // unarmed.
    if (!end || *end != '\0' || count <= 0) return s;
    s.name.assign(text, colon);
    if (const auto sign = s.name.find('@'); sign != std::string::npos) {
      s.at = s.name.substr(sign + 1);
      s.name.resize(sign);
    }
    s.count = count;
    return s;
  }();
  return parsed;
}

std::atomic<long> gPassed{0};

}  // namespace

bool armed() {
  static const bool isArmed = setting().count > 0;
  return isArmed;
}

void pass(const char* name, const char* where) {
  const Setting& s = setting();
  if (s.name != "*" && s.name != name) return;
  if (!s.at.empty() && !std::strstr(where, s.at.c_str())) return;
  // The atomic increment gives each matching passing its own number, so just one thread gets past
  // this line.
  if (gPassed.fetch_add(1, std::memory_order_acq_rel) + 1 != s.count) return;
  const std::string at = std::string(name) + "\t" + where + "\n";
  if (const char* report = std::getenv("ORVALO_CRASH_POINT_REPORT")) {
    const int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Written straight to the descriptor, since SIGKILL leaves no chance to flush a buffer.
      [[maybe_unused]] const ssize_t reported = ::write(fd, at.data(), at.size());
      ::close(fd);
    }
  }
  const std::string line = "crash point " + at;
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
}

}  // namespace orv::crash_point_detail
