/*
 * Runs a handler on a queue once or at an interval, and builds a debounce per identifier out of
 * the one-shot form. The factories end in start, which makes the timer and its dispatch source;
 * the source reaches fire through a weak reference, and fire checks validity and suspension before
 * it calls the handler. Two process-wide tables, the hold set and the debounce table, keep timers
 * alive that the caller does not own. Handlers and actions are called with no lock held, so they
 * may use the timers again.
 */
#include "kit/QNGCDTimer.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace {

orv::Clock::duration secondsToDuration(double seconds) {
  // Written this way round so that NaN gives zero too, like negative values. Otherwise 0.25 s
  // becomes 250,000,000 ns, and half a nanosecond is cut to 0.
  if (!(seconds > 0)) return orv::Clock::duration::zero();
  return std::chrono::duration_cast<orv::Clock::duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// Timers that keep themselves alive (holdReference).
struct HoldSet {
  orv::Mutex mutex;
  std::unordered_set<std::shared_ptr<QNGCDTimer>> timers GUARDED_BY(mutex);
};
HoldSet& holdSet() {
  static auto* set = new HoldSet;  // lives for the process: timers may still run while it exits
  return *set;
}

// The pending debounce timer per identifier.
struct DebounceTable {
  orv::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<QNGCDTimer>> timers GUARDED_BY(mutex);
};
DebounceTable& debounceTable() {
  static auto* table = new DebounceTable;
  return *table;
}

}  // namespace

QNGCDTimer::QNGCDTimer(std::shared_ptr<orv::DispatchQueue> queue, Handler handler, bool repeats)
    : queue_(std::move(queue)), handler_(std::move(handler)), repeats_(repeats) {}

QNGCDTimer::~QNGCDTimer() { invalidate(); }

// A block still on the queue after the owner let go finds nothing and does nothing. While fire
// runs, the locked reference keeps the timer alive even if the handler drops the last other one.
std::function<void()> QNGCDTimer::fireBlock() {
  std::weak_ptr<QNGCDTimer> weak = weak_from_this();
  return [weak] {
    if (auto timer = weak.lock()) timer->fire();
  };
}

std::shared_ptr<QNGCDTimer> QNGCDTimer::start(std::shared_ptr<orv::DispatchQueue> queue, double seconds, bool repeats,
                                              bool invokeImmediately, Handler handler) {
  // The private constructor rules out make_shared. The timer must be in a shared_ptr before
  // fireBlock calls weak_from_this.
  std::shared_ptr<QNGCDTimer> timer(new QNGCDTimer(queue, std::move(handler), repeats));
  auto source = orv::DispatchTimer::create(queue, secondsToDuration(seconds), repeats, timer->fireBlock());
  {
    orv::LockGuard lock(timer->mutex_);
    timer->source_ = std::move(source);
  }
  // An extra fire beside the source's own: with an interval of 2 s the handler runs at about 0, 2
  // and 4 s.
  if (invokeImmediately) queue->async(timer->fireBlock());
  return timer;
}

std::shared_ptr<QNGCDTimer> QNGCDTimer::repeatingTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue,
                                                                double interval, double leeway, bool invokeImmediately,
                                                                Handler handler) {
  return repeatingTimerWithQueue(std::move(queue), interval, leeway, invokeImmediately, false, std::move(handler));
}

std::shared_ptr<QNGCDTimer> QNGCDTimer::repeatingTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue,
                                                                double interval, double /*leeway*/,
                                                                bool invokeImmediately, bool /*usingWalltime*/,
                                                                Handler handler) {
  return start(std::move(queue), interval, true, invokeImmediately, std::move(handler));
}

std::shared_ptr<QNGCDTimer> QNGCDTimer::onetimeTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double after,
                                                              Handler handler) {
  return onetimeTimerWithQueue(std::move(queue), after, false, std::move(handler));
}

std::shared_ptr<QNGCDTimer> QNGCDTimer::onetimeTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double after,
                                                              bool /*usingWalltime*/, Handler handler) {
  return start(std::move(queue), after, false, false, std::move(handler));
}

void QNGCDTimer::fire() {
  {
    orv::LockGuard lock(mutex_);
    if (!valid_) return;
    // Several fires that come due while suspended leave a single flag, so resume makes up for them
    // with one call.
    if (suspendCount_ > 0) {
      firePendingWhileSuspended_ = true;
      return;
    }
  }
  if (handler_) handler_();
  if (repeats_) return;
  bool held;
  {
    orv::LockGuard lock(mutex_);
    called_ = true;
    // Read after the handler, which may itself have called invalidate or holdReference. A one-shot
    // timer that is not held stays valid after firing; called_ tells that it has run.
    held = held_;
  }
  if (held) invalidate();
}

// Works from the destructor too: a held timer has a reference in the hold set, so one being
// destroyed is not held and shared_from_this is not reached.
void QNGCDTimer::invalidate() {
  std::shared_ptr<orv::DispatchTimer> source;
  bool wasHeld;
  {
    orv::LockGuard lock(mutex_);
    valid_ = false;
    source = std::move(source_);
    wasHeld = held_;
    held_ = false;
  }
  if (source) source->cancel();
  if (wasHeld) {
    // Only the hold set keeps a held timer alive: keep it until this call is done.
    auto keep = shared_from_this();
    auto& set = holdSet();
    // Declared after keep and so released before it: if keep is the last reference, the destructor
    // runs with the set unlocked.
    orv::LockGuard lock(set.mutex);
    set.timers.erase(keep);
  }
}

void QNGCDTimer::holdReference() {
  {
    orv::LockGuard lock(mutex_);
    // Holds do not add up; one invalidate lets go however often this was called. A timer already
    // invalidated is not held, since nothing would be due to take it out again.
    if (!valid_ || held_) return;
    held_ = true;
  }
  auto& set = holdSet();
  orv::LockGuard lock(set.mutex);
  set.timers.insert(shared_from_this());
}

void QNGCDTimer::pause() {
  orv::LockGuard lock(mutex_);
  ++suspendCount_;
}

void QNGCDTimer::resume() {
  bool post = false;
  {
    orv::LockGuard lock(mutex_);
    if (suspendCount_ == 0) return;
    // After two pauses the first resume brings the count to 1 and posts nothing; the second
    // reaches 0 and posts the fire kept back. It is posted, not called, so the handler stays on
    // its queue.
    if (--suspendCount_ == 0 && firePendingWhileSuspended_ && valid_) {
      firePendingWhileSuspended_ = false;
      post = true;
    }
  }
  if (post) queue_->async(fireBlock());
}

bool QNGCDTimer::called() const {
  orv::LockGuard lock(mutex_);
  return called_;
}

bool QNGCDTimer::isValid() const {
  orv::LockGuard lock(mutex_);
  return valid_;
}

// With a delay of 0.5 s and requests at 0, 0.2 and 0.4 s, the first two timers are invalidated and
// the third action runs at 0.9 s.
void QNGCDTimer::delayAndCombineActionWithDelay(double delay, std::shared_ptr<orv::DispatchQueue> queue,
                                                const std::string& identifier, Handler action) {
  // A second reference, because the capture below moves queue away.
  auto q = queue;
  q->async([delay, queue = std::move(queue), identifier, action = std::move(action)]() mutable {
    auto& table = debounceTable();
    std::shared_ptr<QNGCDTimer> previous;
    {
      orv::LockGuard lock(table.mutex);
      auto it = table.timers.find(identifier);
      if (it != table.timers.end()) previous = it->second;
    }
    if (previous) previous->invalidate();  // its action will not run

    // The handler removes its own entry (not a newer one stored under the same identifier meanwhile).
    auto self = std::make_shared<std::weak_ptr<QNGCDTimer>>();
    // The handler has to know its own timer, which exists only after this call, hence the shared
    // box filled afterwards. A strong reference in it would make the timer own itself through its
    // handler and never be freed.
    auto timer = onetimeTimerWithQueue(queue, delay, [identifier, action = std::move(action), self] {
      std::shared_ptr<QNGCDTimer> removed;
      {
        auto& t = debounceTable();
        orv::LockGuard lock(t.mutex);
        auto it = t.timers.find(identifier);
        if (it != t.timers.end() && it->second == self->lock()) {
          // The entry is gone before the action runs, so an action that asks for the same
          // identifier again starts afresh. The reference itself is dropped after the lock.
          removed = std::move(it->second);
          t.timers.erase(it);
        }
      }
      if (action) action();
    });
    *self = timer;
    std::shared_ptr<QNGCDTimer> replaced;
    {
      orv::LockGuard lock(table.mutex);
      auto& slot = table.timers[identifier];
      replaced = std::move(slot);  // released outside the lock
      slot = std::move(timer);
    }
  });
}

std::size_t QNGCDTimer::pendingCombinedActionCount() {
  auto& table = debounceTable();
  orv::LockGuard lock(table.mutex);
  return table.timers.size();
}
