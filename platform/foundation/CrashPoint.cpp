#include "platform/foundation/CrashPoint.h"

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
  long count = 0;    // the passing that kills; 0: no point is armed
};

const Setting& setting() {
  static const Setting parsed = [] {
    Setting s;
    const char* text = std::getenv("ORVALO_CRASH_POINT");
    if (!text) return s;
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon == text) return s;
    char* end = nullptr;
    const long count = std::strtol(colon + 1, &end, 10);
    if (!end || *end != '\0' || count <= 0) return s;
    s.name.assign(text, colon);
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

void pass(const char* name) {
  const Setting& s = setting();
  if (s.name != "*" && s.name != name) return;
  if (gPassed.fetch_add(1, std::memory_order_acq_rel) + 1 != s.count) return;
  const std::string line = std::string("crash point ") + name + " reached, killing the process\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
}

}  // namespace orv::crash_point_detail
