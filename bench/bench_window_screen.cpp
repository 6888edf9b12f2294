// The orvalo program's own window on an X display (xvfb-run -a), keystroke to screen: a vault of 10,000
// logins (`bench_window_screen N` for N; a second argument names the program, by default this build's, and a
// third the rounds of the keys after the first, 5 by default: 0 times the first key and its BackSpace alone),
// unlocked by the password typed with real X input; then search keys are sent with XTest into the search
// field, and the window's pixels are followed by the X server's DAMAGE events (each drawing request on the
// window reported as its rectangle). For every key: the time from the key to the first drawing (the field's
// echo) and to the last drawing of its frame (the list, the pane and the field; drawings less than 30 ms
// apart count as one frame), and whatever the window draws later, up to 450 ms after the key: late repaints
// (how many keys had one, how long after the key, how large) and drawings one pixel high (a line's, left
// out of the frame). Keys: the first key after the unlock (it leaves Favorites for All Items) and a BackSpace
// after it, each reported by itself; then "account 12" typed and deleted again, and a key that matches nothing ("q") deleted back to
// the whole list. Printed: each figure's minimum, median and maximum.
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "XBenchSupport.h"

#ifndef ORVALO_PROGRAM
#define ORVALO_PROGRAM "orvalo"
#endif

namespace {

constexpr int kDefaultRounds = 5;
constexpr double kFrameGapMs = 30;   // drawings closer than this are one frame
constexpr double kObserveMs = 450;   // how long after a key its drawings are followed (below the cursor's blink)
constexpr int kLargeArea = 20000;    // a late drawing at least this large (px²) repaints a part of the list

// The DAMAGE extension spoken over its own connection (its client library is not needed for two requests).
class DamageWatch {
 public:
  bool open(std::uint32_t window) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &extension_);
    if (!extension || !extension->present) return false;
    firstEvent_ = extension->first_event;
    // QueryVersion (minor 0): 1.1.
    struct {
      std::uint8_t major, minor;
      std::uint16_t length;
      std::uint32_t clientMajor, clientMinor;
    } version{0, 0, 3, 1, 1};
    send(&version, sizeof version, 0, false);
    // Create (minor 1): every drawing as its rectangle (level 0, raw rectangles).
    struct {
      std::uint8_t major, minor;
      std::uint16_t length;
      std::uint32_t damage, drawable;
      std::uint8_t level, pad[3];
    } create{0, 1, 4, xcb_generate_id(connection_), window, 0, {0, 0, 0}};
    send(&create, sizeof create, 1, true);
    xcb_flush(connection_);
    return !xcb_connection_has_error(connection_);
  }
  ~DamageWatch() {
    if (connection_) xcb_disconnect(connection_);
  }
  int fd() const { return xcb_get_file_descriptor(connection_); }

  struct Drawing {
    double at;  // ms since the mark
    int x, y, width, height;
  };
  // The drawings reported until `ms` after `mark`.
  std::vector<Drawing> collect(bench::Clock::time_point mark, double ms) {
    std::vector<Drawing> drawings;
    while (bench::msSince(mark) < ms) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == firstEvent_) {
          // DamageNotify: type, level, sequence, drawable, damage, timestamp, area (x, y, width, height), ...
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
          const auto i16 = [bytes](int at) {
            std::int16_t v;
            std::memcpy(&v, bytes + at, 2);
            return static_cast<int>(v);
          };
          drawings.push_back(Drawing{bench::msSince(mark), i16(16), i16(18), i16(20), i16(22)});
        }
        std::free(event);
      }
      bench::waitReadable(fd(), std::min(1.0, ms - bench::msSince(mark)));
    }
    return drawings;
  }
  // Reads until nothing was drawn for `quietMs` (at most `limitMs`).
  void settle(double quietMs, double limitMs) {
    const auto start = bench::Clock::now();
    auto last = start;
    while (bench::msSince(last) < quietMs && bench::msSince(start) < limitMs) {
      if (!collect(bench::Clock::now(), 5).empty()) last = bench::Clock::now();
    }
  }

 private:
  void send(void* request, std::size_t size, std::uint8_t minor, bool isVoid) {
    iovec parts[3];
    parts[2].iov_base = request;
    parts[2].iov_len = size;
    xcb_protocol_request_t protocol{1, &extension_, minor, isVoid ? std::uint8_t{1} : std::uint8_t{0}};
    const unsigned sequence = xcb_send_request(connection_, 0, parts + 2, &protocol);
    if (!isVoid) xcb_discard_reply(connection_, sequence);
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_extension_t extension_{"DAMAGE", 0};
  std::uint8_t firstEvent_ = 0;
};

struct KeyFigures {
  bench::Samples firstDrawing, frame, lateDelay, lateArea;
  int keys = 0, keysWithLate = 0, keysWithLargeLate = 0, keysWithLine = 0;
};

void measureKey(Display* display, DamageWatch& damage, KeySym symbol, KeyFigures& into) {
  damage.settle(60, 2000);
  const auto pressed = bench::Clock::now();
  bench::key(display, symbol);
  XFlush(display);
  const auto drawings = damage.collect(pressed, kObserveMs);
  ++into.keys;
  if (drawings.empty()) return;
  into.firstDrawing.add(drawings.front().at);
  // The frame: the drawings that follow each other closely, a line's alone left aside (it is counted by
  // itself, and an animated one would stretch the frame over its whole run).
  const auto isLine = [](const DamageWatch::Drawing& d) { return d.height == 1 && d.width > 1; };
  std::size_t end = 0;
  for (std::size_t i = 1; i < drawings.size(); ++i) {
    if (isLine(drawings[i])) continue;
    if (drawings[i].at - drawings[end].at >= kFrameGapMs) break;
    end = i;
  }
  into.frame.add(drawings[end].at);
  bool late = false, large = false, line = false;
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    const auto& d = drawings[i];
    if (isLine(d)) line = true;
    if (i <= end || isLine(d)) continue;
    late = true;
    into.lateDelay.add(d.at);
    into.lateArea.add(static_cast<double>(d.width) * d.height);
    if (d.width * d.height >= kLargeArea) large = true;
  }
  into.keysWithLate += late;
  into.keysWithLargeLate += large;
  into.keysWithLine += line;
}

void print(const char* what, const bench::Samples& f, const char* unit = "ms") {
  if (f.values.empty()) {
    std::printf("%-50s none\n", what);
    return;
  }
  std::printf("%-50s min %7.2f   median %7.2f   max %7.2f %s   (%zu)\n", what, f.at(0), f.median(), f.worst(), unit,
              f.values.size());
}

void report(const char* what, const KeyFigures& f) {
  std::printf("%s: %d keys\n", what, f.keys);
  print("  key to the first drawing", f.firstDrawing);
  print("  key to the frame drawn (list, pane, field)", f.frame);
  std::printf("  frames over 16 ms: %zu\n",
              static_cast<std::size_t>(std::count_if(f.frame.values.begin(), f.frame.values.end(),
                                                     [](double ms) { return ms > 16; })));
  std::printf("  keys with a later drawing: %d (of them large: %d); with a drawing one pixel high: %d\n",
              f.keysWithLate, f.keysWithLargeLate, f.keysWithLine);
  print("  later drawings: time after the key", f.lateDelay);
  print("  later drawings: area", f.lateArea, "px²");
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const char* orvalo = argc > 2 ? argv[2] : ORVALO_PROGRAM;
  const int rounds = argc > 3 ? std::max(0, std::atoi(argv[3])) : kDefaultRounds;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::printf("bench_window_screen: skipped, it needs an X display (xvfb-run -a)\n");
    return 0;
  }
  const std::filesystem::path home = bench::makeProgramHome("bench-window-screen-");
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (!bench::makeProgramVault(items)) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  bench::startKeyring();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);

  int status = 0;
  {
    bench::Program program(orvalo);
    const auto window = bench::waitForWindow(display);
    if (!window) {
      std::fprintf(stderr, "no window within %.0f s\n", bench::kXTimeoutMs / 1000);
      return 1;
    }
    bench::typePasswordAndReturn(display, *window);
    bench::key(display, XK_Return);
    XFlush(display);
    if (!bench::waitForUnlockedFrame(display, *window)) {
      std::fprintf(stderr, "the window did not unlock within %.0f s\n", bench::kXTimeoutMs / 1000);
      return 1;
    }
    DamageWatch damage;
    if (!damage.open(static_cast<std::uint32_t>(*window))) {
      std::fprintf(stderr, "the X server has no DAMAGE extension\n");
      return 1;
    }
    // The unlock's animation, the first automatic backup (5 s after the unlock) and the favicons' first
    // answers pass; the search field has the focus.
    damage.settle(1000, 8000);
    ::usleep(5500 * 1000);
    damage.settle(500, 5000);

    KeyFigures first, firstBack, typing, deleting, noMatch, backToAll;
    const std::string typed = "account 12";
    // The first key after the unlock, by itself: it switches from Favorites to All Items.
    measureKey(display, damage, static_cast<KeySym>(typed.front()), first);
    measureKey(display, damage, XK_BackSpace, firstBack);
    for (int round = 0; round < rounds; ++round) {
      for (char c : typed) measureKey(display, damage, c == ' ' ? XK_space : static_cast<KeySym>(c), typing);
      for (std::size_t i = 0; i < typed.size(); ++i) measureKey(display, damage, XK_BackSpace, deleting);
      measureKey(display, damage, XK_q, noMatch);
      measureKey(display, damage, XK_BackSpace, backToAll);
    }
    std::printf("bench_window_screen: %d logins, %d rounds, on %s\n", items, rounds, DisplayString(display));
    report("the first key after the unlock", first);
    report("BackSpace after it", firstBack);
    report("typing \"account 12\"", typing);
    report("deleting it again (BackSpace)", deleting);
    report("a key that matches nothing (\"q\")", noMatch);
    report("BackSpace from no match to the whole list", backToAll);
    KeyFigures all;
    for (const KeyFigures* f : {&first, &firstBack, &typing, &deleting, &noMatch, &backToAll}) {
      for (const auto& [to, from] : {std::make_pair(&all.firstDrawing, &f->firstDrawing),
                                     std::make_pair(&all.frame, &f->frame),
                                     std::make_pair(&all.lateDelay, &f->lateDelay),
                                     std::make_pair(&all.lateArea, &f->lateArea)})
        to->values.insert(to->values.end(), from->values.begin(), from->values.end());
      all.keys += f->keys;
      all.keysWithLate += f->keysWithLate;
      all.keysWithLargeLate += f->keysWithLargeLate;
      all.keysWithLine += f->keysWithLine;
    }
    report("every key", all);
  }
  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
