#pragma once
// Dispatch queues in the shape the rest of the system expects: serial queues labelled by their owner,
// one global concurrent pool, and the main queue, which runs only while the main thread's loop runs.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace orv {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  // A new serial queue: blocks run one at a time, in submission order, on one worker thread.
  static std::shared_ptr<DispatchQueue> serial(const std::string& label);
  // The process-wide concurrent queue (a small thread pool).
  static std::shared_ptr<DispatchQueue> global();
  // The main queue: drained by the main run loop on the main thread.
  static std::shared_ptr<DispatchQueue> main();

  const std::string& label() const { return label_; }

  virtual void async(Block block) = 0;
  // Runs the block and waits for it. On a serial queue, a call made from that queue runs the block at
  // once instead of deadlocking.
  virtual void sync(const Block& block) = 0;
  // Runs the block after the delay (measured on the steady clock).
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

// The clock every delay and timer of the dispatch layer is measured on. Normally the steady clock; tests
// switch it to a manual clock and advance it, so no test sleeps for the seconds a delay names. While the
// manual clock is on, advancing it runs every timer and delayed block that becomes due (on its queue).
namespace DispatchClock {
Clock::time_point now();
void useManualClock(bool manual);
bool isManual();
// Moves the manual clock forward and waits until the blocks that became due have been handed to their
// queues (the main queue's blocks still need the main loop to run).
void advance(Clock::duration by);
}  // namespace DispatchClock

// The main thread's loop. Headless programs and tests drive it; the application hands the main queue to
// Qt's event loop through setMainQueueWaker without any caller changing.
namespace MainRunLoop {
// Marks the calling thread as the main thread. Called once, first thing in main() (tests do it in their
// environment set-up); until then the first thread that touches the main queue counts as main.
void adoptCurrentThreadAsMain();
// Runs pending main-queue blocks until the predicate holds or the time-out passes. Returns the
// predicate's last value. Must be called on the main thread.
bool runUntil(const std::function<bool()>& predicate, Clock::duration timeout);
// Runs the loop for a while (all blocks due in that time run).
void runFor(Clock::duration duration);
// Runs every block that is already due, then returns.
void drain();
// Installs a function called (from any thread) whenever the main queue gets work, so an outside event
// loop can schedule a drain on the main thread. nullptr restores the headless behaviour.
void setMainQueueWaker(std::function<void()> waker);
}  // namespace MainRunLoop

// A one-shot or repeating timer on a queue. The handler stops firing once cancel() is called or the
// timer is destroyed; a repeating timer held by an owner stops when the owner releases it.
class DispatchTimer {
 public:
  static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue, Clock::duration interval,
                                               bool repeats, Block handler);
  virtual ~DispatchTimer() = default;
  virtual void cancel() = 0;
  virtual bool isValid() const = 0;
};

}  // namespace orv
