/*
 * Drives QNGCDTimer on a manual clock, so that delays pass only when a test says so and no test
 * sleeps. Moving the clock makes timers due, and draining the main run loop then runs their blocks
 * on the test's own thread; advance() does both in that order. The debounce test uses a serial
 * queue instead, so it has to wait for that queue before it reads results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kit/QNGCDTimer.h"
#include "platform/dispatch/Dispatch.h"

using namespace std::chrono_literals;

namespace {

class Timers : public ::testing::Test {
 protected:
  // The clock setting is static and so shared by the whole process; TearDown has to give it back,
  // or later tests would wait on a clock that nobody moves.
  void SetUp() override { orv::DispatchClock::useManualClock(true); }
  void TearDown() override { orv::DispatchClock::useManualClock(false); }

  // Moves the manual clock and runs what became due on the main queue.
  static void advance(double seconds) {
    // Rounds instead of truncating, because values such as 0.49 and 0.01 have no exact binary
    // form: a lost tick would leave their sum just short of the 0.5 s deadline.
    orv::DispatchClock::advance(std::chrono::round<orv::Clock::duration>(std::chrono::duration<double>(seconds)));
    orv::MainRunLoop::drain();
  }
  static auto main() { return orv::DispatchQueue::main(); }
};

}  // namespace

TEST_F(Timers, OneShotFiresOnceOnItsQueueAfterTheDelay) {
  int fired = 0;
  auto timer = QNGCDTimer::onetimeTimerWithQueue(main(), 0, [&] {
    EXPECT_TRUE(orv::isMainThread());
    ++fired;
  });
  EXPECT_EQ(fired, 0);  // not inside the factory call
  EXPECT_FALSE(timer->called());
  // Moves no time at all; it only drains the queue, where the zero-delay fire is waiting.
  advance(0);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(timer->called());
  advance(10);
  EXPECT_EQ(fired, 1);
  // Invalidating after the fire, and twice, is harmless.
  timer->invalidate();
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());

  int later = 0;
  auto delayed = QNGCDTimer::onetimeTimerWithQueue(main(), 0.5, true, [&] { ++later; });
  advance(0.49);
  EXPECT_EQ(later, 0);
  advance(0.01);
  EXPECT_EQ(later, 1);
}

TEST_F(Timers, ReleasedOrInvalidatedBeforeFiringNeverRuns) {
  int fired = 0;
  auto dropped = QNGCDTimer::onetimeTimerWithQueue(main(), 0.5, [&] { ++fired; });
  auto invalidated = QNGCDTimer::onetimeTimerWithQueue(main(), 0.5, [&] { ++fired; });
  // The test holds the only lasting reference, so letting go of it cancels the timer just as
  // invalidate() does.
  dropped.reset();
  invalidated->invalidate();
  advance(1);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(invalidated->called());
}

TEST_F(Timers, RepeatingTimerFiresUntilItsOwnerReleasesIt) {
  std::vector<std::string> fires;
  auto immediate = QNGCDTimer::repeatingTimerWithQueue(main(), 1.0, 0.1, true, [&] { fires.push_back("i"); });
  auto later = QNGCDTimer::repeatingTimerWithQueue(main(), 1.0, 0.1, false, false, [&] { fires.push_back("l"); });
  orv::MainRunLoop::drain();
  EXPECT_EQ(fires, (std::vector<std::string>{"i"}));  // at once, on the queue
  advance(0.99);
  EXPECT_EQ(fires.size(), 1u);
  advance(0.01);
  // One fire at once, then one from each timer at 1 s. The next second adds two more, which makes
  // five.
  EXPECT_EQ(fires, (std::vector<std::string>{"i", "i", "l"}));
  advance(1);
  EXPECT_EQ(fires.size(), 5u);

  immediate.reset();  // the owner lets go: no more fires
  advance(1);
  EXPECT_EQ(fires, (std::vector<std::string>{"i", "i", "l", "i", "l", "l"}));
  later->invalidate();
  advance(3);
  EXPECT_EQ(fires.size(), 6u);
}

TEST_F(Timers, HeldTimersLiveWithoutAnOwner) {
  int oneShot = 0;
  std::weak_ptr<QNGCDTimer> watch;
  {
    auto t = QNGCDTimer::onetimeTimerWithQueue(main(), 1, [&] { ++oneShot; });
    // Makes the timer keep itself alive; without this it would die with t at the closing brace and
    // never fire.
    t->holdReference();
    watch = t;
  }
  EXPECT_FALSE(watch.expired());
  advance(1);
  EXPECT_EQ(oneShot, 1);
  EXPECT_TRUE(watch.expired());  // a held one-shot timer lets itself go after firing

  int repeating = 0;
  std::weak_ptr<QNGCDTimer> watchRepeating;
  {
    auto t = QNGCDTimer::repeatingTimerWithQueue(main(), 1, 0, false, [&] { ++repeating; });
    t->holdReference();
    watchRepeating = t;
  }
  advance(1);
  advance(1);
  EXPECT_EQ(repeating, 2);
  // The pointer from lock() is a temporary that ends with this statement, so the timer is gone
  // afterwards only if invalidate() also dropped its hold on itself.
  watchRepeating.lock()->invalidate();
  EXPECT_TRUE(watchRepeating.expired());
  advance(1);
  EXPECT_EQ(repeating, 2);
}

TEST_F(Timers, PauseDefersAFireUntilResume) {
  int fired = 0;
  auto timer = QNGCDTimer::onetimeTimerWithQueue(main(), 1, [&] { ++fired; });
  // Pauses are counted, so two of them need two resumes. The deadline passes meanwhile, and the
  // missed fire is kept and runs once after the last resume.
  timer->pause();
  timer->pause();
  advance(2);
  EXPECT_EQ(fired, 0);
  timer->resume();
  orv::MainRunLoop::drain();
  EXPECT_EQ(fired, 0);  // still paused once
  timer->resume();
  orv::MainRunLoop::drain();
  EXPECT_EQ(fired, 1);
  timer->resume();  // unpaired: ignored
  advance(2);
  EXPECT_EQ(fired, 1);
}

TEST_F(Timers, DebounceRunsOnlyTheLastActionOnceAfterTheDelay) {
  auto queue = orv::DispatchQueue::serial("TimerTest");
  std::mutex mutex;
  std::vector<std::string> ran;
  auto request = [&](const std::string& id, const std::string& name) {
    QNGCDTimer::delayAndCombineActionWithDelay(0.5, queue, id, [&, name] {
      EXPECT_TRUE(queue->isCurrent());  // on the chosen queue
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(name);
    });
    // An empty block on a serial queue runs after those already queued, so the delay has started
    // before the test moves the clock.
    queue->sync([] {});  // the request is handled on the queue
  };
  auto ranSoFar = [&] {
    queue->sync([] {});
    // The actions append on the queue's thread while the test reads here, so both sides take the
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  };

  request("upload", "first");
  advance(0.1);
  request("upload", "second");
  advance(0.1);
  request("upload", "third");
  request("other", "other");
  // Two ids are pending, not four requests: a new request replaces the one waiting under the same
  // id.
  EXPECT_EQ(QNGCDTimer::pendingCombinedActionCount(), 2u);
  // The clock now stands at 0.69 s, past the first request's deadline of 0.5 s, yet nothing has
  // run, because the third request moved the deadline to 0.7 s.
  advance(0.49);
  EXPECT_TRUE(ranSoFar().empty());
  advance(0.01);  // 0.5 s after the third request
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"third", "other"}));
  EXPECT_EQ(QNGCDTimer::pendingCombinedActionCount(), 0u);
  advance(5);
  EXPECT_EQ(ranSoFar().size(), 2u);  // once

  // A request after the quiet period starts a new round.
  request("upload", "fourth");
  advance(0.5);
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"third", "other", "fourth"}));
}
