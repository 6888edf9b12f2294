#pragma once
// The waits of the window tests: the Qt loop and the main queue run together until a condition holds, or
// until what is queued has run (for checks that something did not happen); and Qt's thread pool held busy.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThreadPool>

#include <chrono>
#include <memory>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"

namespace orv::test::qt {

// Runs the Qt loop and the main queue until the condition holds; false when it still does not after the
// bound (milliseconds).
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = static_cast<int>(kWaitBound.count())) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Runs what the main queue holds and waits a moment for more (work from other threads lands there).
    MainRunLoop::runUntil([&] { return static_cast<bool>(condition()); }, std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the Qt loop and the main queue until what they hold, and what that posts in turn, has run (a few
// rounds).
inline void drain() {
  for (int round = 0; round < 5; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    MainRunLoop::drain();
  }
}

// Keeps every thread of a pool busy until release() or the end of the scope, so work started on the pool
// meanwhile (a list preparing its search texts, on the list's pool) is certain to wait.
class HeldThreadPool {
 public:
  explicit HeldThreadPool(QThreadPool* pool) : threads_(pool->maxThreadCount()) {
    for (int i = 0; i < threads_; ++i) pool->start([held = held_] { held->acquire(); });
  }
  ~HeldThreadPool() { release(); }
  HeldThreadPool(const HeldThreadPool&) = delete;
  HeldThreadPool& operator=(const HeldThreadPool&) = delete;
  void release() {
    held_->release(threads_);
    threads_ = 0;
  }

 private:
  std::shared_ptr<QSemaphore> held_ = std::make_shared<QSemaphore>();
  int threads_;
};

}  // namespace orv::test::qt
