// The orvalo program itself, over a set-up vault of 10,000 logins in a fresh home, on an X display
// (xvfb-run -a; under dbus-run-session a keyring is started too, as on a desktop):
// - start-up: from starting the program to the mapping of its window (the unlock view), against the same time
//   of the smallest Qt window program, alternating in one run;
// - unlock: the password typed into the unlock view with real X input, from Return to the window growing to
//   its unlocked frame (which it does once the list is filled), against the key derivation alone in the same
//   round, and against the program's own key derivation of that unlock (which its log times: the unlocks run
//   with the log on), the steadier anchor, as the derivation's time swings from process to process.
// Printed: each figure's median and range, and the ratios of the medians. Arguments: the orvalo program and
// the empty window program (by default those of this build).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "XBenchSupport.h"
#include "vault/VTVaultFormat.h"

#ifndef ORVALO_PROGRAM
#define ORVALO_PROGRAM "orvalo"
#define EMPTY_WINDOW_PROGRAM "empty_window_program"
#endif

namespace {

// BENCH_APP_RUNS sets both numbers of runs (a profile needs one).
int kStartRuns = 9;
int kUnlockRuns = 5;
constexpr int kItems = 10000;
using bench::cpuMs;
using bench::key;
using bench::Program;
using bench::waitForWindow;

struct Timing {
  double clock = 0;  // ms on the clock
  double cpu = 0;    // ms the program's main thread ran
  std::optional<double> derivation;  // ms of the program's own key derivation, from its log
};

// The log folder of the program (its log is on during the unlock runs).
std::filesystem::path logFolder() { return std::filesystem::path(orv::paths::logs()) / orv::paths::kBundleIdentifier; }

// The key derivation time the program logged last ("crypto_pwhash in N ms"), if it has logged one.
std::optional<double> loggedDerivationMs() {
  std::optional<double> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(logFolder(), ignored)) {
    FILE* file = std::fopen(entry.path().c_str(), "r");
    if (!file) continue;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
      const char* at = std::strstr(line, "crypto_pwhash in ");
      double ms = 0;
      if (at && std::sscanf(at, "crypto_pwhash in %lf ms", &ms) == 1) found = ms;
    }
    std::fclose(file);
  }
  return found;
}

// Starts the program and returns the time until its window is mapped.
std::optional<Timing> timeToWindow(Display* display, const char* path) {
  Program program(path);
  const auto window = waitForWindow(display);
  if (!window) return std::nullopt;
  const double shown = bench::msSince(program.started);
  return Timing{shown, cpuMs(program.pid, program.pid)};
}

// Starts the program, types the password into its unlock view and returns the milliseconds from Return to
// the window's growth to its unlocked frame (and the main thread's processor time meanwhile: the window's own
// work, without the derivation, which runs on another thread).
std::optional<Timing> timeToUnlock(Display* display, const char* path) {
  Program program(path);
  const auto window = waitForWindow(display);
  if (!window) return std::nullopt;
  bench::typePasswordAndReturn(display, *window);
  const double cpuBefore = cpuMs(program.pid, program.pid);
  const auto pressed = bench::Clock::now();
  key(display, XK_Return);
  XFlush(display);
  if (!bench::waitForUnlockedFrame(display, *window)) return std::nullopt;
  const double clock = bench::msSince(pressed);
  Timing timing{clock, cpuMs(program.pid, program.pid) - cpuBefore};
  // The log reaches its file about a second after a line.
  for (int wait = 0; wait < 40 && !timing.derivation; ++wait) {
    ::usleep(100 * 1000);
    timing.derivation = loggedDerivationMs();
  }
  return timing;
}

void print(const char* what, const bench::Samples& f) {
  std::printf("%-52s median %8.1f ms   range %8.1f – %8.1f ms\n", what, f.median(), f.at(0), f.worst());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* runs = std::getenv("BENCH_APP_RUNS")) kStartRuns = kUnlockRuns = std::max(1, std::atoi(runs));
  const char* orvalo = argc > 1 ? argv[1] : ORVALO_PROGRAM;
  const char* empty = argc > 2 ? argv[2] : EMPTY_WINDOW_PROGRAM;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::printf("bench_app: skipped, it needs an X display (xvfb-run -a)\n");
    return 0;
  }
  const std::filesystem::path home = bench::makeProgramHome("bench-app-");
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (!bench::makeProgramVault(kItems)) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  bench::startKeyring();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);

  bench::Samples emptyStarts, orvaloStarts, emptyCpu, orvaloCpu;
  // A first start of each fills the page cache; it is not counted.
  for (int run = -1; run < kStartRuns; ++run) {
    const auto a = timeToWindow(display, empty);
    const auto b = timeToWindow(display, orvalo);
    if (!a || !b) {
      std::fprintf(stderr, "no window within %.0f s (%s)\n", bench::kXTimeoutMs / 1000, a ? orvalo : empty);
      return 1;
    }
    if (run < 0) continue;
    emptyStarts.add(a->clock);
    orvaloStarts.add(b->clock);
    emptyCpu.add(a->cpu);
    orvaloCpu.add(b->cpu);
  }
  std::printf("bench_app: %d logins; %d starts of each program, %d unlocks\n", kItems, kStartRuns, kUnlockRuns);
  print("start: empty Qt window program", emptyStarts);
  print("start: orvalo to the unlock view", orvaloStarts);
  std::printf("start: ratio of the medians (orvalo / empty window)   %8.2f\n",
              orvaloStarts.median() / emptyStarts.median());
  print("start: empty Qt window program, main thread's CPU", emptyCpu);
  print("start: orvalo, main thread's CPU", orvaloCpu);
  std::printf("start: ratio of the CPU medians                      %8.2f\n", orvaloCpu.median() / emptyCpu.median());
  std::fflush(stdout);

  // The unlocks run with the program's log on, which times its own key derivation.
  orv::UserDefaults::standard()->setBool("LogEnabled", true);
  const orv::Bytes salt(VTVaultFormat::kSaltSize, std::uint8_t{7});
  bench::Samples derivation, unlock, over, unlockCpu, programDerivation, beyond;
  for (int run = 0; run < kUnlockRuns; ++run) {
    std::error_code ignored;
    std::filesystem::remove_all(logFolder(), ignored);
    auto start = bench::Clock::now();
    if (!VTVaultFormat::derivePasswordKey(bench::kXPassword, salt)) return 1;
    const double derived = bench::msSince(start);
    const auto unlocked = timeToUnlock(display, orvalo);
    if (!unlocked) {
      std::fprintf(stderr, "the window did not unlock within %.0f s\n", bench::kXTimeoutMs / 1000);
      return 1;
    }
    derivation.add(derived);
    unlock.add(unlocked->clock);
    over.add(unlocked->clock - derived);
    unlockCpu.add(unlocked->cpu);
    if (unlocked->derivation) {
      programDerivation.add(*unlocked->derivation);
      beyond.add(unlocked->clock - *unlocked->derivation);
    }
  }
  print("unlock: key derivation alone", derivation);
  print("unlock: Return to the unlocked window", unlock);
  print("unlock: the window minus the derivation of the round", over);
  std::printf("unlock: ratio of the medians (window / derivation)    %8.2f\n", unlock.median() / derivation.median());
  print("unlock: the window's main thread's CPU meanwhile", unlockCpu);
  if (!programDerivation.values.empty()) {
    print("unlock: the program's own key derivation (its log)", programDerivation);
    print("unlock: the window minus the program's own derivation", beyond);
  }
  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
