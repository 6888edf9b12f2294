#pragma once
// The waits of the window tests: the Qt loop and the main queue run together until a condition holds, or
// until what is queued has run (for checks that something did not happen).
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>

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

}  // namespace orv::test::qt
