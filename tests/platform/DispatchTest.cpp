#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ConcurrentPerform.h"
#include "platform/dispatch/Dispatch.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// Only a guard against a hang; no test depends on how fast anything runs.
constexpr auto kPatience = 20s;

// Records what ran, from any thread.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { DispatchClock::useManualClock(true); }
  void TearDown() override { DispatchClock::useManualClock(false); }
};

}  // namespace

TEST(DispatchQueue, SerialQueueRunsBlocksInOrderOnOneThread) {
  auto q = DispatchQueue::serial("VTStore");
  EXPECT_EQ(q->label(), "VTStore");
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 200; ++i)
    q->async([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  q->sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(DispatchQueue, SyncOntoAnotherQueueWaitsAndReturnsTheResult) {
  auto q = DispatchQueue::serial("worker");
  std::atomic<bool> earlierRan{false};
  q->async([&] {
    std::this_thread::yield();
    earlierRan = true;
  });
  EXPECT_FALSE(q->isCurrent());
  int result = q->syncReturn([&] {
    EXPECT_TRUE(earlierRan.load());  // blocks queued before the sync ran first
    EXPECT_TRUE(q->isCurrent());
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(q->syncReturn([] { return std::string("moved"); }), "moved");

  // A block that throws leaves the queue usable; the exception reaches the caller.
  EXPECT_THROW(q->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(q->syncReturn([] { return 7; }), 7);
}

// A sync call on an idle serial queue runs without a hand-over to the queue's thread. Meanwhile the queue is
// still one at a time: what another thread queues or syncs waits for the call to end, in order.
TEST(DispatchQueue, SyncOnAnIdleQueueHoldsItUntilTheBlockEnds) {
  auto q = DispatchQueue::serial("held");
  q->sync([] {});  // the queue's thread is up and waiting
  Log log;
  std::thread::id queuedOn;
  std::atomic<bool> othersStarted{false};
  std::thread async, sync;
  q->sync([&] {
    log.add("held");
    q->async([&] {
      queuedOn = std::this_thread::get_id();
      log.add("queued inside");
    });
    async = std::thread([&] { q->async([&] { log.add("queued from another thread"); }); });
    async.join();
    sync = std::thread([&] {
      othersStarted = true;
      q->sync([&] { log.add("sync from another thread"); });
    });
    while (!othersStarted) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // time for the queue's thread to take a block, were it free to
    log.add("held ends");
  });
  sync.join();
  q->sync([] {});
  EXPECT_EQ(log.get(), (std::vector<std::string>{"held", "held ends", "queued inside", "queued from another thread",
                                                 "sync from another thread"}));
  EXPECT_NE(queuedOn, std::this_thread::get_id());

  // A block that throws releases the queue.
  EXPECT_THROW(q->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  std::atomic<bool> ran{false};
  q->async([&] { ran = true; });
  q->sync([] {});
  EXPECT_TRUE(ran.load());
}

TEST(DispatchQueue, SyncFromTheQueueItselfRunsAtOnce) {
  auto a = DispatchQueue::serial("a");
  auto b = DispatchQueue::serial("b");
  Log log;
  a->sync([&] {
    log.add("outer");
    a->sync([&] { log.add("nested"); });
    log.add("after nested");
    // Across queues and back: a is still held by this thread, so the inner sync onto a runs at once.
    int v = b->syncReturn([&] {
      EXPECT_TRUE(a->isCurrent());
      EXPECT_TRUE(b->isCurrent());
      return a->syncReturn([] { return 5; });
    });
    log.add("via b " + std::to_string(v));
  });
  a->async([&] { a->sync([&] { log.add("from async"); }); });
  a->sync([] {});
  EXPECT_EQ(log.get(), (std::vector<std::string>{"outer", "nested", "after nested", "via b 5", "from async"}));
}

TEST(DispatchQueue, GlobalQueueRunsEveryBlock) {
  auto g = DispatchQueue::global();
  EXPECT_EQ(g, DispatchQueue::global());
  std::atomic<int> done{0};
  std::atomic<bool> onGlobal{true};
  for (int i = 0; i < 50; ++i)
    g->async([&] {
      if (!g->isCurrent()) onGlobal = false;
      ++done;
    });
  EXPECT_TRUE(MainRunLoop::runUntil([&] { return done.load() == 50; }, kPatience));
  EXPECT_TRUE(onGlobal.load());
  EXPECT_EQ(g->syncReturn([&] { return g->isCurrent(); }), true);
}

TEST(ConcurrentPerform, RunsEveryIterationOnceAndItsWritesAreSeenAfter) {
  for (std::size_t iterations : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    std::vector<int> runs(iterations, 0);  // plain writes: the return must publish them
    concurrentPerform(iterations, [&](std::size_t i) { runs[i] += 1; });
    EXPECT_EQ(runs, std::vector<int>(iterations, 1)) << iterations;
  }
  EXPECT_GE(concurrentPerformWidth(), 2u);
}

TEST(ConcurrentPerform, FinishesOnTheCallerWhileThePoolIsBusy) {
  // Every pool thread waits until the work below is done: the caller must do it all.
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  const std::size_t poolThreads = concurrentPerformWidth() - 1;
  for (std::size_t i = 0; i < poolThreads; ++i)
    DispatchQueue::global()->async([&] {
      ++waiting;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      --waiting;
    });
  ASSERT_TRUE(MainRunLoop::runUntil([&] { return waiting.load() == static_cast<int>(poolThreads); }, kPatience));
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  std::vector<int> runs(64, 0);
  concurrentPerform(runs.size(), [&](std::size_t i) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
    runs[i] += 1;
  });
  EXPECT_EQ(runs, std::vector<int>(64, 1));
  EXPECT_EQ(elsewhere.load(), 0);
  release = true;
  EXPECT_TRUE(MainRunLoop::runUntil([&] { return waiting.load() == 0; }, kPatience));
}

TEST(ConcurrentPerform, AFailureIsThrownToTheCallerAndStopsWhatHasNotStarted) {
  std::atomic<int> ran{0};
  EXPECT_THROW(concurrentPerform(1000000,
                                 [&](std::size_t i) {
                                   ++ran;
                                   if (i == 5) throw std::runtime_error("iteration 5");
                                 }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000000);
  // The pool is usable afterwards.
  std::atomic<int> again{0};
  concurrentPerform(100, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 100);
}

TEST(DispatchQueue, DroppedSerialQueueFinishesItsBlocks) {
  std::atomic<int> ran{0};
  {
    auto q = DispatchQueue::serial("short-lived");
    for (int i = 0; i < 50; ++i) q->async([&] { ++ran; });
    // The last reference may also go from inside one of its own blocks.
    q->async([q, &ran]() mutable {
      q.reset();
      ++ran;
    });
  }
  EXPECT_TRUE(MainRunLoop::runUntil([&] { return ran.load() == 51; }, kPatience));
}

TEST(MainQueue, RunsOnlyWhenTheMainLoopRuns) {
  ASSERT_TRUE(isMainThread());
  auto main = DispatchQueue::main();
  std::atomic<int> ran{0};
  std::atomic<bool> onMain{false};
  auto worker = DispatchQueue::serial("poster");
  std::atomic<bool> posterOnMain{true};
  worker->async([&] {
    posterOnMain = isMainThread() || main->isCurrent();
    main->async([&] {
      onMain = isMainThread() && main->isCurrent();
      ++ran;
    });
  });
  worker->sync([] {});
  EXPECT_FALSE(posterOnMain.load());
  EXPECT_EQ(ran.load(), 0);
  MainRunLoop::drain();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(onMain.load());

  // From the main thread a sync runs at once, even with other blocks queued.
  main->async([&] { ++ran; });
  main->sync([&] { ran += 10; });
  EXPECT_EQ(ran.load(), 11);
  MainRunLoop::drain();
  EXPECT_EQ(ran.load(), 12);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheMainLoop) {
  auto worker = DispatchQueue::serial("asker");
  std::atomic<bool> answered{false};
  std::atomic<int> answer{0};
  worker->async([&] {
    answer = DispatchQueue::main()->syncReturn([] { return isMainThread() ? 1 : -1; });
    answered = true;
  });
  EXPECT_TRUE(MainRunLoop::runUntil([&] { return answered.load(); }, kPatience));
  EXPECT_EQ(answer.load(), 1);
}

TEST(MainQueue, RunUntilTimesOutWithFalse) {
  int checks = 0;
  EXPECT_FALSE(MainRunLoop::runUntil([&] { return ++checks < 0; }, 20ms));
  EXPECT_GT(checks, 1);
  // A predicate that holds already returns true at once.
  EXPECT_TRUE(MainRunLoop::runUntil([] { return true; }, 0ms));
}

TEST(MainQueue, WakerIsCalledWhenWorkArrives) {
  std::atomic<int> wakes{0};
  DispatchQueue::main()->async([] {});
  MainRunLoop::setMainQueueWaker([&] { ++wakes; });
  EXPECT_EQ(wakes.load(), 1);  // work was already waiting
  auto worker = DispatchQueue::serial("w");
  worker->async([] { DispatchQueue::main()->async([] {}); });
  worker->sync([] {});
  EXPECT_EQ(wakes.load(), 2);
  MainRunLoop::setMainQueueWaker(nullptr);
  DispatchQueue::main()->async([] {});
  EXPECT_EQ(wakes.load(), 2);
  MainRunLoop::drain();
}

TEST_F(ManualClock, OneShotTimerFiresOnceOnItsQueue) {
  auto q = DispatchQueue::serial("timers");
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{false};
  auto timer = DispatchTimer::create(q, 500ms, false, [&] {
    onQueue = q->isCurrent();
    ++fired;
  });
  EXPECT_TRUE(timer->isValid());
  DispatchClock::advance(499ms);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 0);
  DispatchClock::advance(1ms);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(onQueue.load());
  EXPECT_FALSE(timer->isValid());
  DispatchClock::advance(10s);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 1);
  timer->cancel();  // harmless after firing, and twice
  timer->cancel();
}

TEST_F(ManualClock, ZeroDelayTimerNeverFiresInsideCreate) {
  auto q = DispatchQueue::serial("timers");
  int fired = 0;
  std::shared_ptr<DispatchTimer> timer;
  q->sync([&] {
    timer = DispatchTimer::create(q, 0ms, false, [&] { ++fired; });
    EXPECT_EQ(fired, 0);
  });
  q->sync([] {});
  EXPECT_EQ(fired, 1);

  auto mainTimer = DispatchTimer::create(DispatchQueue::main(), 0ms, false, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
  MainRunLoop::drain();
  EXPECT_EQ(fired, 2);
}

TEST_F(ManualClock, RepeatingTimerFiresEveryIntervalUntilCancelled) {
  auto q = DispatchQueue::serial("timers");
  std::atomic<int> fired{0};
  auto timer = DispatchTimer::create(q, 1s, true, [&] { ++fired; });
  DispatchClock::advance(3s);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 3);
  DispatchClock::advance(1500ms);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 4);
  EXPECT_TRUE(timer->isValid());
  timer->cancel();
  EXPECT_FALSE(timer->isValid());
  DispatchClock::advance(5s);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 4);

  // First fire at once, then each interval; a handler may cancel its own timer.
  std::atomic<int> count{0};
  std::shared_ptr<DispatchTimer> selfCancelling;
  selfCancelling = DispatchTimer::createRepeating(q, 0ms, 2s, [&] {
    if (++count == 3) selfCancelling->cancel();
  });
  q->sync([] {});
  EXPECT_EQ(count.load(), 1);
  DispatchClock::advance(2s);
  q->sync([] {});
  EXPECT_EQ(count.load(), 2);
  DispatchClock::advance(10s);
  q->sync([] {});
  EXPECT_EQ(count.load(), 3);
}

TEST_F(ManualClock, DroppedTimerNeverFires) {
  auto q = DispatchQueue::serial("timers");
  std::atomic<int> fired{0};
  auto oneShot = DispatchTimer::create(q, 1s, false, [&] { ++fired; });
  auto repeating = DispatchTimer::create(q, 1s, true, [&] { ++fired; });
  oneShot.reset();
  repeating.reset();
  DispatchClock::advance(5s);
  q->sync([] {});
  EXPECT_EQ(fired.load(), 0);

  // Dropped after its fire was queued but before the queue got to it.
  q->sync([&] {
    auto t = DispatchTimer::create(q, 0ms, false, [&] { ++fired; });
    t.reset();
  });
  q->sync([] {});
  EXPECT_EQ(fired.load(), 0);

  // The handler's captures are released with the timer.
  auto captured = std::make_shared<int>(1);
  auto t = DispatchTimer::create(q, 1s, true, [captured] {});
  t.reset();
  EXPECT_EQ(captured.use_count(), 1);
}

TEST_F(ManualClock, DelayedBlocksRunInDueOrder) {
  auto q = DispatchQueue::serial("delays");
  auto other = DispatchQueue::serial("other");
  Log log;
  q->asyncAfter(300ms, [&] { log.add("c"); });
  q->asyncAfter(100ms, [&] { log.add("a"); });
  auto timer = DispatchTimer::create(q, 200ms, false, [&] { log.add("b"); });
  q->asyncAfter(100ms, [&] { log.add("a2"); });
  other->asyncAfter(10s, [&] { log.add("late"); });
  auto start = DispatchClock::now();
  DispatchClock::advance(1s);
  EXPECT_EQ(DispatchClock::now() - start, 1s);
  q->sync([] {});
  EXPECT_EQ(log.get(), (std::vector<std::string>{"a", "a2", "b", "c"}));
  DispatchClock::advance(9s);
  other->sync([] {});
  EXPECT_EQ(log.get().back(), "late");
}

TEST_F(ManualClock, MainQueueTimersRunWithTheMainLoop) {
  int ran = 0;
  DispatchQueue::main()->asyncAfter(1s, [&] {
    ++ran;
    DispatchQueue::main()->asyncAfter(1s, [&] { ++ran; });
  });
  DispatchClock::advance(5s);
  EXPECT_EQ(ran, 0);  // handed over, but the loop has not run
  MainRunLoop::drain();
  EXPECT_EQ(ran, 1);

  // runFor walks the clock through the time, so chained delays inside it run too.
  DispatchQueue::main()->asyncAfter(1s, [&] {
    ++ran;
    DispatchQueue::main()->asyncAfter(1s, [&] { ++ran; });
  });
  auto start = DispatchClock::now();
  MainRunLoop::runFor(6h);
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(DispatchClock::now() - start, 6h);
}

TEST(DispatchClock, RealClockFiresTimersWithoutHelp) {
  ASSERT_FALSE(DispatchClock::isManual());
  std::atomic<int> fired{0};
  auto timer = DispatchTimer::create(DispatchQueue::main(), 1ms, false, [&] { ++fired; });
  DispatchQueue::global()->asyncAfter(1ms, [&] { ++fired; });
  EXPECT_TRUE(MainRunLoop::runUntil([&] { return fired.load() == 2; }, kPatience));
}

TEST(DispatchExit, ProcessExitsCleanlyWithWorkInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so its exit is the real one
  EXPECT_EXIT(
      {
        static auto held = DispatchQueue::serial("held");  // something static keeps a queue
        static std::atomic<int> ran{0};
        for (int i = 0; i < 20; ++i) held->async([] { ++ran; });
        static auto timer = DispatchTimer::create(held, 1s, true, [] { ++ran; });
        held->asyncAfter(1h, [] { ++ran; });
        DispatchQueue::main()->asyncAfter(1h, [] {});
        DispatchQueue::main()->async([] {});
        // A worker that needs the main queue before it can finish: the exit keeps the main queue running.
        auto waiter = DispatchQueue::serial("waits-for-main");
        waiter->async([] { DispatchQueue::main()->sync([] { ++ran; }); });
        for (int i = 0; i < 8; ++i) DispatchQueue::global()->async([] { ++ran; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("still busy")));
}

// Registered exit work runs once, on its queue, at exit (or at runExitWork); taken-back work never runs.
TEST(DispatchExit, RegisteredWorkRunsOnceOnItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::serial("exit-work");
  std::atomic<int> runs{0};
  std::atomic<bool> onQueue{false};
  auto token = addExitWork(queue, [&] {
    onQueue = queue->isCurrent();
    ++runs;
  });
  removeExitWork(addExitWork(queue, [&] { runs += 100; }));
  runExitWork();
  runExitWork();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(onQueue.load());
  removeExitWork(token);  // already done: ignored

  // At exit, work still registered runs before the timers are dropped: here it reports through stderr.
  EXPECT_EXIT(
      {
        static auto held = DispatchQueue::serial("saves");
        addExitWork(held, [] { std::fprintf(stderr, "saved at exit on %s\n", held->isCurrent() ? "its queue" : "?"); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("saved at exit on its queue"));
}

// State kept on one queue asserts it: reached from another thread, a development build aborts with a
// message naming the queue.
TEST(DispatchQueueDeathTest, QueueRuleAssertionAbortsOffTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::serial("bookkeeping");
  queue->sync([&] { ORV_ASSERT_ON_QUEUE(queue); });  // on the queue: nothing happens
  EXPECT_DEATH(ORV_ASSERT_ON_QUEUE(queue), "Queue rule broken: .* must run on the queue \"bookkeeping\"");
  EXPECT_DEATH(DispatchQueue::global()->sync([&] { ORV_ASSERT_ON_QUEUE(queue); }), "bookkeeping");
}
