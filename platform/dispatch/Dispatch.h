#pragma once
// Dispatch queues in the shape the rest of the system expects: serial queues labelled by their owner,
// one global concurrent pool, and the main queue, which runs only while the main thread's loop runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;

// A queue is a capability of clang's thread-safety analysis: state touched on one serial queue only is
// declared GUARDED_BY(*queue_), and code that touches it states where it runs with ORV_ASSERT_ON_QUEUE,
// so clang refuses, at compile time, a read or write of such state from code that did not.
class CAPABILITY("queue") DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  // A new serial queue: blocks run one at a time, in submission order, on one worker thread. When the
  // last reference goes, the queued blocks still run, then the thread ends.
  //
  // At process exit every worker queue finishes the blocks it holds and its thread is joined (a main
  // thread that exits keeps serving the workers' syncs onto the main queue meanwhile); delayed blocks,
  // timer fires and plain main-queue blocks still pending are dropped.
  static std::shared_ptr<DispatchQueue> serial(const std::string& label);
  // The process-wide concurrent queue (a small thread pool).
  static std::shared_ptr<DispatchQueue> global();
  // The main queue: drained by the main run loop on the main thread.
  static std::shared_ptr<DispatchQueue> main();

  const std::string& label() const { return label_; }

  virtual void async(Block block) = 0;
  // Runs the block and waits for it. On a serial queue, a call made from that queue runs the block at
  // once instead of deadlocking. A serial or the global queue runs a sync block on the calling thread
  // (once the queue's earlier blocks are done), so the caller's own queues stay current inside it; the
  // main queue runs it on the main thread (at once when called there).
  virtual void sync(const Block& block) = 0;
  // Runs the block after the delay (measured on DispatchClock).
  virtual void asyncAfter(Clock::duration delay, Block block) = 0;
  // True when the calling thread is currently running a block of this queue.
  virtual bool isCurrent() const = 0;

  template <typename F>
  auto syncReturn(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      sync([&] { f(); });
    } else {
      std::optional<R> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

bool isMainThread();

// Work that must not be lost at process exit, such as a save still waiting for its timer. Each registered
// block runs once on its serial queue (after the blocks the queue already holds): when runExitWork is
// called, else at exit (std::exit or a return from main), from an atexit handler registered with the
// block, so before the static objects made before the registration are destroyed and before delayed
// blocks and timer fires are dropped. A block whose queue is gone by then is dropped. The block must not
// wait for the main queue. Returns a token for removeExitWork.
std::uint64_t addExitWork(const std::shared_ptr<DispatchQueue>& queue, Block block);
// Takes the work back (its owner goes away); unknown tokens are ignored.
void removeExitWork(std::uint64_t token);
// Runs every registered block now, each synchronously on its queue, and forgets them. The application
// calls it on its way out; exit does it for whatever is still registered.
void runExitWork();

namespace detail {
// Reports that code meant for one queue runs elsewhere, naming the queue, the function and the place,
// then aborts. Use ORV_ASSERT_ON_QUEUE.
[[noreturn]] void queueRuleBroken(const DispatchQueue* queue, const char* function, const char* file, int line);

// The check behind ORV_ASSERT_ON_QUEUE, and its form in the delivered build, which checks nothing. Both
// tell the analysis that the caller runs on the queue from here on.
inline void assertOnQueue(const DispatchQueue& queue, const char* function, const char* file, int line)
    ASSERT_CAPABILITY(queue) {
  if (!queue.isCurrent()) queueRuleBroken(&queue, function, file, line);
}
inline void declareOnQueue(const DispatchQueue& queue) ASSERT_CAPABILITY(queue) { static_cast<void>(queue); }
}  // namespace detail

}  // namespace orv

// Checks that the calling thread runs a block of the queue (a std::shared_ptr or a pointer to a
// DispatchQueue): state kept "on the queue only" is declared GUARDED_BY(*queue) and code touching it
// asserts the queue first (a block posted to the queue too: clang analyses a lambda on its own). The
// check is active in builds without NDEBUG (development builds and the tests) and empty in the delivered
// build; in every build it declares the queue held to clang's thread-safety analysis.
#ifndef NDEBUG
#define ORV_ASSERT_ON_QUEUE(queue) \
  ::orv::detail::assertOnQueue(*(queue), __PRETTY_FUNCTION__, __FILE__, __LINE__)
#else
#define ORV_ASSERT_ON_QUEUE(queue) ::orv::detail::declareOnQueue(*(queue))
#endif

namespace orv {

// The clock every delay and timer of the dispatch layer is measured on. Normally the steady clock; tests
// switch it to a manual clock and advance it, so no test sleeps for the seconds a delay names. While the
// manual clock is on, advancing it runs every timer and delayed block that becomes due (on its queue);
// nothing delayed is handed over otherwise (a zero delay still queues the block at once). The manual
// clock starts at the real time and never goes back, also across switches.
namespace DispatchClock {
Clock::time_point now();
void useManualClock(bool manual);
bool isManual();
// Moves the manual clock forward and waits until the blocks that became due have been handed to their
// queues, in due order (the main queue's blocks still need the main loop to run). A repeating timer is
// handed one block per interval passed. Does nothing while the steady clock is in use.
void advance(Clock::duration by);
}  // namespace DispatchClock

// The main thread's loop. Headless programs and tests drive it; the application hands the main queue to
// Qt's event loop through setMainQueueWaker without any caller changing.
namespace MainRunLoop {
// Marks the calling thread as the main thread. Called once, first thing in main() (tests do it in their
// environment set-up); until then the first thread that touches the main queue counts as main.
void adoptCurrentThreadAsMain();
// Runs pending main-queue blocks until the predicate holds or the time-out passes. Returns the
// predicate's last value. Must be called on the main thread. The time-out is real time, also while the
// manual clock is on (the predicate is checked again at least every few milliseconds, so it may wait
// on other threads' work).
bool runUntil(const std::function<bool()>& predicate, Clock::duration timeout);
// Runs the loop for a while (all blocks due in that time run). With the manual clock on, no real time
// passes: the clock is advanced through the duration step by step, running the main queue at each step.
void runFor(Clock::duration duration);
// Runs every block already queued on the main queue (and those they queue in turn), then returns.
void drain();
// Installs a function called (from any thread) whenever the main queue gets work, so an outside event
// loop can schedule a drain on the main thread. nullptr restores the headless behaviour.
void setMainQueueWaker(std::function<void()> waker);
}  // namespace MainRunLoop

// A one-shot or repeating timer on a queue. The handler stops firing once cancel() is called or the
// timer is destroyed; a repeating timer held by an owner stops when the owner releases it. The handler
// always runs on the queue, never inside create(), even with a zero delay. A one-shot timer is no longer
// valid once its handler ran. Repeating intervals shorter than one millisecond count as one millisecond.
// On the steady clock, fires missed while the handler was still pending are merged into one (as dispatch
// timer sources do); on the manual clock every due fire is delivered.
class DispatchTimer {
 public:
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue, Clock::duration interval,
                                               bool repeats, Block handler);
  // A repeating timer whose first fire comes after firstDelay (zero: as soon as the queue runs it), then
  // every interval.
  static std::shared_ptr<DispatchTimer> createRepeating(std::shared_ptr<DispatchQueue> queue,
                                                        Clock::duration firstDelay, Clock::duration interval,
                                                        Block handler);
  virtual ~DispatchTimer() = default;
  virtual void cancel() = 0;
  virtual bool isValid() const = 0;
};

}  // namespace orv
