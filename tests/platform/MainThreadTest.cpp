// runOnMain and the lifetime token: always queued, in order from every thread, and never reaching an
// owner that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ConcurrentPerform.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;  // a guard against a hang only

std::size_t scaled(std::size_t perThread) {
  return perThread * std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

TEST(RunOnMain, QueuesEvenOnTheMainThreadAndFromInsideAMainBlock) {
  ASSERT_TRUE(isMainThread());
  std::vector<std::string> order;
  runOnMain([&] {
    order.push_back("first");
    // Posted from a main block: it waits for the blocks queued before it.
    runOnMain([&] { order.push_back("nested"); });
    order.push_back("first done");
  });
  DispatchQueue::main()->async([&] { order.push_back("queue async"); });
  order.push_back("caller");
  EXPECT_EQ(order, std::vector<std::string>{"caller"});
  MainRunLoop::drain();
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "first", "first done", "queue async", "nested"}));
}

TEST(RunOnMain, BlocksFromOtherThreadsRunOnTheMainThreadInEachThreadsOrder) {
  const std::size_t threads = std::max<std::size_t>(2, concurrentPerformWidth());
  const std::size_t perThread = scaled(50);
  std::mutex mutex;
  std::vector<std::vector<std::size_t>> seen(threads);
  std::atomic<std::size_t> ran{0};
  std::atomic<bool> offMain{false};
  auto poster = DispatchQueue::serial("posters");
  poster->async([&] {
    concurrentPerform(threads, [&](std::size_t thread) {
      for (std::size_t i = 0; i < perThread; ++i)
        runOnMain([&, thread, i] {
          if (!isMainThread()) offMain = true;
          {
            std::lock_guard lock(mutex);
            seen[thread].push_back(i);
          }
          ++ran;
        });
    });
  });
  ASSERT_TRUE(MainRunLoop::runUntil([&] { return ran.load() == threads * perThread; }, kPatience));
  poster->sync([] {});
  EXPECT_FALSE(offMain.load());
  for (std::size_t thread = 0; thread < threads; ++thread) {
    ASSERT_EQ(seen[thread].size(), perThread) << "thread " << thread;
    EXPECT_TRUE(std::is_sorted(seen[thread].begin(), seen[thread].end())) << "thread " << thread;
  }
}

namespace {

// An owner whose blocks count how often they reached it; its destructor body runs while its token is
// already ended, as a window's does.
struct Owner {
  explicit Owner(std::atomic<int>& counter) : reached(counter) {}
  ~Owner() {
    token.end();
    // Posted and run while the destructor's body runs: dropped.
    runOnMain(token.weak(), [this] { ++reached; });
    MainRunLoop::drain();
  }
  std::atomic<int>& reached;
  int touched = 0;
  LifetimeToken token;
};

}  // namespace

TEST(LifetimeToken, ABlockQueuedForAnOwnerThatIsGoneDoesNothing) {
  std::atomic<int> reached{0};
  auto owner = std::make_unique<Owner>(reached);
  auto weak = owner->token.weak();
  EXPECT_TRUE(weak.alive());
  EXPECT_FALSE(LifetimeToken::Weak().alive());

  Owner* raw = owner.get();
  runOnMain(weak, [raw] { ++raw->touched; });
  MainRunLoop::drain();
  EXPECT_EQ(owner->touched, 1);

  // Queued while alive, reached after the owner is gone: an access would be a use after free (ASan).
  runOnMain(weak, [raw] { ++raw->touched; });
  EXPECT_EQ(owner->touched, 1);
  owner.reset();
  MainRunLoop::drain();
  EXPECT_FALSE(weak.alive());
  EXPECT_EQ(reached.load(), 0);

  // Ended by hand: the owner still exists, yet no block reaches it any more.
  LifetimeToken token;
  bool ran = false;
  token.end();
  token.end();
  runOnMain(token.weak(), [&] { ran = true; });
  MainRunLoop::drain();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(token.alive());
}

TEST(LifetimeToken, BlocksPostedFromThePoolNeverReachTheOwnerOnceItIsGone) {
  // Pool threads keep posting blocks that touch the owner while the main thread runs some of them and
  // then destroys the owner; none may run after that (ASan: no use after free; TSan: no race).
  const std::size_t threads = std::max<std::size_t>(2, concurrentPerformWidth());
  const std::size_t perThread = scaled(200);
  std::atomic<int> reached{0};
  auto owner = std::make_unique<Owner>(reached);
  Owner* raw = owner.get();
  const auto weak = owner->token.weak();
  std::atomic<std::size_t> posted{0};
  std::atomic<bool> done{false};
  auto poster = DispatchQueue::serial("pool posters");
  poster->async([&] {
    concurrentPerform(threads, [&](std::size_t) {
      for (std::size_t i = 0; i < perThread; ++i) {
        runOnMain(weak, [raw] { ++raw->reached; });
        ++posted;
      }
    });
    done = true;
  });
  // Some blocks run while the owner lives, then it goes with posts still arriving.
  ASSERT_TRUE(MainRunLoop::runUntil([&] { return reached.load() > 0; }, kPatience));
  owner.reset();
  const int reachedWhileAlive = reached.load();
  ASSERT_TRUE(MainRunLoop::runUntil([&] { return done.load(); }, kPatience));
  poster->sync([] {});
  MainRunLoop::drain();
  EXPECT_EQ(reached.load(), reachedWhileAlive);
  EXPECT_EQ(posted.load(), threads * perThread);
  EXPECT_LT(static_cast<std::size_t>(reachedWhileAlive), threads * perThread);
}
