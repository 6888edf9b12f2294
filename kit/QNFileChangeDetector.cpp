/*
 * Turns raw inotify events on a path into one delayed report on the caller's queue. A reader
 * thread sleeps in poll, gathers the events of the current watch into a set of flags and posts
 * them to the queue. There each post replaces the running delay timer, and the timer that survives
 * calls the callback and opens the watch again. The reader, the queue and the owner share one
 * state object; invalidating it sets the dead flag, which the steps on the queue check before they
 * go on.
 */
#include "kit/QNFileChangeDetector.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/QNLogger.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

constexpr const char* kModule = "QNFileChangeDetector";
// IN_CREATE, IN_DELETE and the two IN_MOVED events are raised for entries of a watched folder, the
// self events for the watched path. IN_ATTRIB is needed although attributes are not reported: a
// changed link count shows up through it.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

orv::Clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<orv::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct QNFileChangeDetector::State : std::enable_shared_from_this<QNFileChangeDetector::State> {
  std::string path;
  std::shared_ptr<orv::DispatchQueue> queue;

  orv::Mutex mutex;  // the fields marked so; the descriptors and the reader are set before it runs
  Callback callback GUARDED_BY(mutex);
  double delay GUARDED_BY(mutex) = 0.5;
  bool dead GUARDED_BY(mutex) = false;
  int inotifyFd = -1;
  int wakeFd = -1;
  // -1 when there is no watch; readLoop drops events that carry any other descriptor.
  int watch GUARDED_BY(mutex) = -1;
  // Size and link count at the last look at the path, which flagsOf compares with.
  long long lastSize GUARDED_BY(mutex) = -1;
  long long lastLinks GUARDED_BY(mutex) = -1;
  std::shared_ptr<orv::DispatchTimer> delayTimer GUARDED_BY(mutex);
  std::thread reader;

  void start() {
    // Non-blocking, so that readLoop can read until nothing is left and go back to poll instead of
    // hanging in read.
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotifyFd < 0 || wakeFd < 0) {
      QN_logWithLevel(kModule, QNLogLevelError, "Open file for event failed: %s, %s", path.c_str(), std::strerror(errno));
      return;
    }
    // The thread holds a bare this, so invalidate has to end it before the state goes away.
    reader = std::thread([this] { readLoop(); });
  }

  // A path that cannot be read gets size -1 and link count 0. When a file with one link is
  // deleted, the count goes from 1 to 0 here and flagsOf reports a link change.
  void remember() REQUIRES(mutex) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      lastSize = st.st_size;
      lastLinks = static_cast<long long>(st.st_nlink);
    } else {
      lastSize = -1;
      lastLinks = 0;
    }
  }

  void setup() {
    // Carried out of the locked block, so that logging, which may run a caller's log action,
    // happens without the lock.
    int error = 0;
    {
      orv::LockGuard lock(mutex);
      if (dead || inotifyFd < 0) return;
      // The path may name another file by now, and adding alone would leave the watch on the
      // replaced one in place. Events still queued for the old descriptor no longer match watch
      // and are skipped.
      if (watch >= 0) ::inotify_rm_watch(inotifyFd, watch);
      watch = ::inotify_add_watch(inotifyFd, path.c_str(), kWatchMask);
      if (watch < 0)
        error = errno;
      else
        remember();
    }
    if (error) QN_logWithLevel(kModule, QNLogLevelError, "Open file for event failed: %s, %s", path.c_str(), std::strerror(error));
  }

  void pause() {
    orv::LockGuard lock(mutex);
    if (watch >= 0 && inotifyFd >= 0) ::inotify_rm_watch(inotifyFd, watch);
    watch = -1;
  }

  bool watching() {
    orv::LockGuard lock(mutex);
    return watch >= 0;
  }

  // The flags of one inotify event on the current watch (under the lock).
  unsigned long flagsOf(const inotify_event& ev) REQUIRES(mutex) {
    unsigned long flags = 0;
    // Events that name an entry of a watched folder: only entries coming and going change the folder.
    if (ev.len > 0 && !(ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) return 0;
    if (ev.mask & IN_DELETE_SELF) flags |= QNFileChangeEventDelete;
    if (ev.mask & IN_MOVE_SELF) flags |= QNFileChangeEventRename;
    if (ev.mask & IN_UNMOUNT) flags |= QNFileChangeEventRevoke;
    if (ev.mask & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) flags |= QNFileChangeEventWrite;
    if (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
      // The old values are saved before remember overwrites them. A file growing from 100 to 150
      // bytes gives Write and Extend, 0x2 | 0x4 = 0x6; one that shrinks gives Write alone. An
      // IN_ATTRIB that leaves the link count as it was gives 0, and so no report.
      const long long size = lastSize, links = lastLinks;
      remember();
      if ((ev.mask & IN_MODIFY) && lastSize > size) flags |= QNFileChangeEventExtend;
      if (lastLinks != links) flags |= QNFileChangeEventLink;
    }
    return flags;
  }

  void readLoop() {
    alignas(inotify_event) char buffer[8192];
    while (true) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      unsigned long flags = 0;
      // Drains the descriptor and merges the reads into one set of flags, so a batch costs one
      // post to the queue.
      while (true) {
        ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
        if (n <= 0) break;
        orv::LockGuard lock(mutex);
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          // Each event is followed by ev->len bytes of name and padding, so the next one starts
          // after the header plus len.
          if (ev->wd == watch && watch >= 0) flags |= flagsOf(*ev);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (flags == 0) continue;
      std::weak_ptr<State> weak = weak_from_this();
      queue->async([weak, flags] {
        if (auto self = weak.lock()) self->receiveEvent(flags);
      });
    }
  }

  // Restarts the delay. With 0.5 s and batches at 0, 0.3 and 0.6 s, the first two timers are
  // cancelled and the third reports at 1.1 s.
  void receiveEvent(unsigned long flags) {
    QN_logWithLevel(kModule, QNLogLevelVerbose, "Event %#lx for: %s", flags, path.c_str());
    double seconds;
    std::shared_ptr<orv::DispatchTimer> old;
    {
      orv::LockGuard lock(mutex);
      if (dead) return;
      old = std::move(delayTimer);
      seconds = delay;
    }
    if (old) old->cancel();
    std::weak_ptr<State> weak = weak_from_this();
    auto timer = orv::DispatchTimer::create(queue, secondsToDuration(seconds), false, [weak, flags] {
      auto self = weak.lock();
      if (!self) return;
      // Both are filled under the lock and used after it: the callback may call setDelay, pause or
      // invalidate, which need the same mutex.
      Callback report;
      std::shared_ptr<orv::DispatchTimer> spent;
      {
        orv::LockGuard lock(self->mutex);
        if (self->dead) return;
        spent = std::move(self->delayTimer);
        report = self->callback;
      }
      if (report) report(flags);
      // If the callback invalidated the detector, dead makes this call do nothing.
      self->setup();
    });
    orv::LockGuard lock(mutex);
    // invalidate may have run since the first check, and it could not see this timer yet.
    if (dead) {
      timer->cancel();
      return;
    }
    delayTimer = std::move(timer);
  }

  // The order matters: dead is set under the lock, then the reader is woken and joined without it,
  // since readLoop takes the same mutex, and the descriptors are closed last.
  void invalidate() {
    std::shared_ptr<orv::DispatchTimer> timer;
    Callback dropped;
    {
      orv::LockGuard lock(mutex);
      if (dead) return;
      dead = true;
      timer = std::move(delayTimer);
      dropped = std::move(callback);
      if (watch >= 0 && inotifyFd >= 0) ::inotify_rm_watch(inotifyFd, watch);
      watch = -1;
    }
    if (timer) timer->cancel();
    if (wakeFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }
    if (reader.joinable()) {
      if (reader.get_id() == std::this_thread::get_id())
        reader.detach();
      else
        reader.join();
    }
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
    inotifyFd = wakeFd = -1;
  }
};

QNFileChangeDetector::QNFileChangeDetector(std::string path, std::shared_ptr<orv::DispatchQueue> queue,
                                           Callback callback)
    : path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->path = path_;
  state_->queue = std::move(queue);
  {
    orv::LockGuard lock(state_->mutex);
    state_->callback = std::move(callback);
  }
  // start has to come first, because setup adds its watch to the inotify descriptor opened there.
  state_->start();
  setup();
}

QNFileChangeDetector::~QNFileChangeDetector() { invalidate(); }

void QNFileChangeDetector::setup() { state_->setup(); }
void QNFileChangeDetector::invalidate() { state_->invalidate(); }
void QNFileChangeDetector::pause() { state_->pause(); }
void QNFileChangeDetector::resume() {
  // A live watch is kept, so a needless resume does not reset the size and link count that later
  // events are compared with.
  if (!state_->watching()) state_->setup();
}

double QNFileChangeDetector::delay() const {
  orv::LockGuard lock(state_->mutex);
  return state_->delay;
}

void QNFileChangeDetector::setDelay(double seconds) {
  orv::LockGuard lock(state_->mutex);
  // A timer already running keeps the delay it was made with; the next batch of events uses the
  // new one.
  state_->delay = seconds;
}
