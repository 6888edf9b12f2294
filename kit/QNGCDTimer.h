#pragma once
// One-shot and repeating timers whose handler runs on a queue chosen by the caller, owned by the caller:
// dropping the last reference cancels the timer (a one-shot timer dropped before it fired never fires).
// On top, a debounce: of a burst of requests under one identifier only the last one's action runs, once,
// the delay after that last request.
//
// Times are seconds, converted to nanoseconds (truncated). Timers are measured on orv::DispatchClock, so
// tests drive them with its manual clock. The leeway and the wall-clock choice are accepted for the
// callers' sake; the dispatch layer fires every timer on time on its one clock.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"

class QNGCDTimer : public std::enable_shared_from_this<QNGCDTimer> {
 public:
  using Handler = std::function<void()>;

  // First fire at once when invokeImmediately is set (on the queue, not inside this call), else after one
  // interval; then every interval until the timer is invalidated or released.
  static std::shared_ptr<QNGCDTimer> repeatingTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double interval,
                                                             double leeway, bool invokeImmediately, Handler handler);
  static std::shared_ptr<QNGCDTimer> repeatingTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double interval,
                                                             double leeway, bool invokeImmediately, bool usingWalltime,
                                                             Handler handler);
  // Fires once, after the delay, on the queue (a delay of 0 still fires later, on the queue).
  static std::shared_ptr<QNGCDTimer> onetimeTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double after,
                                                           Handler handler);
  static std::shared_ptr<QNGCDTimer> onetimeTimerWithQueue(std::shared_ptr<orv::DispatchQueue> queue, double after,
                                                           bool usingWalltime, Handler handler);

  // Debounce: asynchronously on the queue, the action pending under the identifier (if any) is dropped and
  // this one scheduled after the delay. Requests under different identifiers do not affect each other.
  static void delayAndCombineActionWithDelay(double delay, std::shared_ptr<orv::DispatchQueue> queue,
                                             const std::string& identifier, Handler action);

  ~QNGCDTimer();
  QNGCDTimer(const QNGCDTimer&) = delete;
  QNGCDTimer& operator=(const QNGCDTimer&) = delete;

  // Stops the timer for good; harmless when repeated or after a one-shot timer fired.
  void invalidate();
  // Keeps the timer alive without an owner until invalidate (a held one-shot timer invalidates itself
  // after firing).
  void holdReference();
  // Suspends and resumes firing; calls pair up. A fire that came due while suspended runs on resume.
  void pause();
  void resume();

  // Set once a one-shot timer's handler has run.
  bool called() const;
  bool isValid() const;

  // Pending debounce actions (tests).
  static std::size_t pendingCombinedActionCount();

 private:
  QNGCDTimer(std::shared_ptr<orv::DispatchQueue> queue, Handler handler, bool repeats);
  static std::shared_ptr<QNGCDTimer> start(std::shared_ptr<orv::DispatchQueue> queue, double seconds, bool repeats,
                                           bool invokeImmediately, Handler handler);
  std::function<void()> fireBlock();
  void fire();

  mutable orv::Mutex mutex_;
  std::shared_ptr<orv::DispatchQueue> queue_;
  Handler handler_;
  bool repeats_;
  std::shared_ptr<orv::DispatchTimer> source_ GUARDED_BY(mutex_);
  bool valid_ GUARDED_BY(mutex_) = true;
  bool called_ GUARDED_BY(mutex_) = false;
  bool held_ GUARDED_BY(mutex_) = false;
  int suspendCount_ GUARDED_BY(mutex_) = 0;
  bool firePendingWhileSuspended_ GUARDED_BY(mutex_) = false;
};
