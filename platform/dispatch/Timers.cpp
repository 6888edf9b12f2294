// Delayed blocks, timers and the clock they are measured on. One scheduler thread hands every due block
// to its queue; with the manual clock on, only DispatchClock::advance (and MainRunLoop::runFor) does.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {
namespace detail {
namespace {

constexpr Clock::duration kMinimumRepeatInterval = std::chrono::milliseconds(1);

struct TimerState {
  orv::Mutex mutex;
  std::shared_ptr<DispatchQueue> queue GUARDED_BY(mutex);
  std::shared_ptr<const Block> handler GUARDED_BY(mutex);
  Clock::duration interval GUARDED_BY(mutex){};
  bool repeats GUARDED_BY(mutex) = false;
  bool cancelled GUARDED_BY(mutex) = false;
  bool firePending GUARDED_BY(mutex) = false;  // a fire block waits on the queue

  // Drops the queue and the handler (outside the lock: either may be the last reference to something).
  void cancel() {
    std::shared_ptr<DispatchQueue> q;
    std::shared_ptr<const Block> h;
    orv::LockGuard lock(mutex);
    cancelled = true;
    q = std::move(queue);
    h = std::move(handler);
  }
};

// The block that runs the handler on the timer's queue. It holds the timer weakly: a timer dropped or
// cancelled before the block runs does not fire.
Block fireBlock(std::weak_ptr<TimerState> weak) {
  return [weak] {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<const Block> handler;
    std::shared_ptr<DispatchQueue> releasedQueue;
    {
      orv::LockGuard lock(state->mutex);
      state->firePending = false;
      if (state->cancelled) return;
      handler = state->handler;
      if (!state->repeats) {  // a one-shot timer is spent once it fires
        state->cancelled = true;
        state->handler.reset();
        releasedQueue = std::move(state->queue);
      }
    }
    if (handler && *handler) (*handler)();
  };
}

struct Entry {
  std::shared_ptr<DispatchQueue> queue;  // a delayed block: its queue and block
  Block block;
  std::weak_ptr<TimerState> timer;       // or a timer fire
};

class Scheduler {
 public:
  static Scheduler& instance() {
    static Scheduler* s = new Scheduler;  // never destroyed: the exit hook stops it
    return *s;
  }

  Clock::time_point now() const {
    return manual_.load() ? Clock::time_point(Clock::duration(manualNow_.load())) : Clock::now();
  }
  bool isManual() const { return manual_.load(); }

  void setManual(bool manual) {
    orv::LockGuard lock(mutex_);
    if (manual && !manual_.load()) {
      // The manual clock starts at the real time, and never goes back across switches.
      auto real = Clock::now().time_since_epoch().count();
      manualNow_.store(std::max(manualNow_.load(), real));
    }
    manual_.store(manual);
    wake_.notify_all();
  }

  void add(Clock::time_point due, Entry entry) {
    orv::UniqueLock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      return;  // exiting: the entry is dropped here, outside the lock
    }
    if (!threadStarted_) {
      threadStarted_ = true;
      startWorkerThread("dispatch-timers", [this] { run(); });
    }
    entries_.emplace(due, std::move(entry));  // equal times keep their order of arrival
    wake_.notify_all();
  }

  // Hands the entry's block to its queue; a repeating timer is scheduled again.
  void handOver(Entry& entry, Clock::time_point due) {
    if (entry.queue) {
      entry.queue->async(std::move(entry.block));
      return;
    }
    auto state = entry.timer.lock();
    if (!state) return;
    std::shared_ptr<DispatchQueue> queue;
    bool post = true;
    Clock::duration interval{};
    {
      orv::LockGuard lock(state->mutex);
      if (state->cancelled) return;
      queue = state->queue;
      interval = state->repeats ? state->interval : Clock::duration::zero();
      // On the real clock a fire that finds the previous one still waiting is merged into it.
      if (state->firePending && !isManual()) post = false;
      if (post) state->firePending = true;
    }
    if (post) queue->async(fireBlock(state));
    if (interval > Clock::duration::zero()) {
      Clock::time_point next = due + interval;
      if (!isManual()) {
        auto real = Clock::now();
        if (next <= real) next += ((real - next) / interval + 1) * interval;
      }
      add(next, Entry{nullptr, nullptr, state});
    }
  }

  // Hands over the earliest entry due by the limit; false when there is none. With step set (advance),
  // the manual clock moves to the entry's time first.
  bool handOverNext(Clock::time_point limit, bool step) {
    orv::LockGuard order(handOverMutex_);  // keeps hand-overs in due order across threads
    Entry entry;
    Clock::time_point due;
    {
      orv::LockGuard lock(mutex_);
      if (entries_.empty() || entries_.begin()->first > limit) return false;
      auto it = entries_.begin();
      due = it->first;
      entry = std::move(it->second);
      entries_.erase(it);
      if (step && manual_.load())
        manualNow_.store(std::max(manualNow_.load(), due.time_since_epoch().count()));
    }
    handOver(entry, due);
    return true;
  }

  void advance(Clock::duration by) {
    if (!isManual()) return;
    Clock::time_point target = now() + std::max(by, Clock::duration::zero());
    while (handOverNext(target, true)) {
    }
    orv::LockGuard lock(mutex_);
    manualNow_.store(std::max(manualNow_.load(), target.time_since_epoch().count()));
  }

  void stop() {
    std::multimap<Clock::time_point, Entry> dropped;
    orv::LockGuard lock(mutex_);
    stopped_ = true;
    dropped.swap(entries_);
    wake_.notify_all();
    // dropped goes after the lock (declared first, destroyed last)
  }

 private:
  void run() {
    orv::UniqueLock lock(mutex_);
    while (!stopped_) {
      if (entries_.empty()) {
        wake_.wait(lock.native());
        continue;
      }
      // With the manual clock on, only advance() hands entries over, so tests see one order of events.
      if (manual_.load()) {
        wake_.wait(lock.native());
        continue;
      }
      Clock::time_point due = entries_.begin()->first;
      if (due > Clock::now()) {
        wake_.wait_until(lock.native(), due);
        continue;
      }
      lock.unlock();
      while (handOverNext(Clock::now(), false)) {
      }
      lock.lock();
    }
  }

  orv::Mutex handOverMutex_ ACQUIRED_BEFORE(mutex_);
  orv::Mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, Entry> entries_ GUARDED_BY(mutex_);
  std::atomic<bool> manual_{false};
  std::atomic<Clock::rep> manualNow_{0};
  bool threadStarted_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

class TimerImpl final : public DispatchTimer {
 public:
  explicit TimerImpl(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  ~TimerImpl() override { state_->cancel(); }
  void cancel() override { state_->cancel(); }
  bool isValid() const override {
    orv::LockGuard lock(state_->mutex);
    return !state_->cancelled;
  }

 private:
  std::shared_ptr<TimerState> state_;
};

std::shared_ptr<DispatchTimer> makeTimer(std::shared_ptr<DispatchQueue> queue, Clock::duration firstDelay,
                                         Clock::duration interval, bool repeats, Block handler) {
  auto state = std::make_shared<TimerState>();
  {
    orv::LockGuard lock(state->mutex);  // not shared yet; the lock only satisfies the analysis
    state->queue = std::move(queue);
    state->handler = std::make_shared<const Block>(std::move(handler));
    state->repeats = repeats;
    state->interval = std::max(interval, kMinimumRepeatInterval);
  }
  auto timer = std::make_shared<TimerImpl>(state);
  auto& scheduler = Scheduler::instance();
  Clock::time_point due = scheduler.now() + std::max(firstDelay, Clock::duration::zero());
  Entry entry{nullptr, nullptr, state};
  if (firstDelay <= Clock::duration::zero())
    scheduler.handOver(entry, due);  // queued at once, still run by the queue later
  else
    scheduler.add(due, std::move(entry));
  return timer;
}

}  // namespace

void scheduleAfter(std::shared_ptr<DispatchQueue> queue, Clock::duration delay, Block block) {
  if (delay <= Clock::duration::zero()) {
    queue->async(std::move(block));
    return;
  }
  auto& scheduler = Scheduler::instance();
  scheduler.add(scheduler.now() + delay, Entry{std::move(queue), std::move(block), {}});
}

void stopScheduler() { Scheduler::instance().stop(); }

bool handOverNextDue(Clock::time_point limit) { return Scheduler::instance().handOverNext(limit, true); }

}  // namespace detail

std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue, Clock::duration interval,
                                                     bool repeats, Block handler) {
  return detail::makeTimer(std::move(queue), interval, interval, repeats, std::move(handler));
}

std::shared_ptr<DispatchTimer> DispatchTimer::createRepeating(std::shared_ptr<DispatchQueue> queue,
                                                              Clock::duration firstDelay, Clock::duration interval,
                                                              Block handler) {
  return detail::makeTimer(std::move(queue), firstDelay, interval, true, std::move(handler));
}

Clock::time_point DispatchClock::now() { return detail::Scheduler::instance().now(); }
void DispatchClock::useManualClock(bool manual) { detail::Scheduler::instance().setManual(manual); }
bool DispatchClock::isManual() { return detail::Scheduler::instance().isManual(); }
void DispatchClock::advance(Clock::duration by) { detail::Scheduler::instance().advance(by); }

}  // namespace orv
