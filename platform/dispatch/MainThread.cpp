// The main thread's identity, the main queue and the loop that runs it.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {
std::atomic<std::thread::id>& mainThreadId() {
  static std::atomic<std::thread::id> id{};
  return id;
}
}  // namespace

void MainRunLoop::adoptCurrentThreadAsMain() { mainThreadId().store(std::this_thread::get_id()); }

bool isMainThread() {
  auto& id = mainThreadId();
  std::thread::id none{};
  // Until a thread was adopted, the first thread to ask counts as the main thread.
  id.compare_exchange_strong(none, std::this_thread::get_id());
  return id.load() == std::this_thread::get_id();
}

namespace {

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("main") {}

  void async(Block block) override { enqueue(std::move(block), false); }

  void sync(const Block& block) override {
    if (isMainThread()) {
      detail::QueueFrame frame(this);
      block();
      return;
    }
    // Another thread: the main loop runs the block; this thread waits for it.
    struct Wait {
      orv::Mutex mutex;
      std::condition_variable done;
      bool finished GUARDED_BY(mutex) = false;
      std::exception_ptr error GUARDED_BY(mutex);
    };
    auto wait = std::make_shared<Wait>();
    enqueue([wait, &block] {
      try {
        block();
      } catch (...) {
        wait->error = std::current_exception();
      }
      orv::LockGuard lock(wait->mutex);
      wait->finished = true;
      wait->done.notify_all();
    }, true);
    orv::UniqueLock lock(wait->mutex);
    wait->done.wait(lock.native(), [&]() REQUIRES(wait->mutex) { return wait->finished; });
    if (wait->error) std::rethrow_exception(wait->error);
  }

  void asyncAfter(Clock::duration delay, Block block) override {
    detail::scheduleAfter(shared_from_this(), delay, std::move(block));
  }

  bool isCurrent() const override { return isMainThread(); }

  // Runs the oldest queued block; false when none is queued.
  bool runOne() {
    Block block;
    {
      orv::LockGuard lock(mutex_);
      if (blocks_.empty()) return false;
      block = std::move(blocks_.front().block);
      blocks_.pop_front();
    }
    detail::QueueFrame frame(this);
    block();
    return true;
  }

  // Waits until a block is queued or the time passes.
  void waitForWork(Clock::time_point until) {
    orv::UniqueLock lock(mutex_);
    arrived_.wait_until(lock.native(), until, [&]() REQUIRES(mutex_) { return !blocks_.empty(); });
  }

  void setWaker(std::function<void()> waker) {
    std::shared_ptr<const std::function<void()>> w;
    {
      orv::LockGuard lock(mutex_);
      waker_ = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
      if (!blocks_.empty()) w = waker_;  // work already waiting: ask for a drain now
    }
    if (w) (*w)();
  }

  // At exit: runs the blocks another thread waits for (a sync from a worker) and drops the others, as
  // the windows they might touch may be gone. True when one ran.
  bool runWaitedDropRest() {
    std::deque<Item> taken;
    {
      orv::LockGuard lock(mutex_);
      taken.swap(blocks_);
    }
    bool ran = false;
    for (auto& item : taken)
      if (item.waited) {
        detail::QueueFrame frame(this);
        item.block();
        ran = true;
      }
    return ran;
  }

  void clear() {
    std::deque<Item> dropped;
    orv::LockGuard lock(mutex_);
    dropped.swap(blocks_);
  }

 private:
  struct Item {
    Block block;
    bool waited;  // a thread waits in sync() for this block
  };

  void enqueue(Block block, bool waited) {
    std::shared_ptr<const std::function<void()>> waker;
    {
      orv::LockGuard lock(mutex_);
      blocks_.push_back(Item{std::move(block), waited});
      waker = waker_;
    }
    arrived_.notify_all();
    if (waker && *waker) (*waker)();
  }

  orv::Mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Item> blocks_ GUARDED_BY(mutex_);
  std::shared_ptr<const std::function<void()>> waker_ GUARDED_BY(mutex_);
};

MainQueue& mainQueue() {
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **queue;
}

void requireMainThread(const char* what) {
  if (!isMainThread()) {
    std::fprintf(stderr, "MainRunLoop::%s called off the main thread\n", what);
    std::abort();
  }
}

void drainMain() {
  while (mainQueue().runOne()) {
  }
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueue().shared_from_this(); }

bool MainRunLoop::runUntil(const std::function<bool()>& predicate, Clock::duration timeout) {
  requireMainThread("runUntil");
  const auto deadline = Clock::now() + timeout;
  // Checked again at least this often, for predicates that wait on other threads.
  constexpr auto kPoll = std::chrono::milliseconds(2);
  while (true) {
    if (predicate()) return true;
    if (mainQueue().runOne()) continue;
    auto now = Clock::now();
    if (now >= deadline) return predicate();
    mainQueue().waitForWork(std::min(deadline, now + kPoll));
  }
}

void MainRunLoop::runFor(Clock::duration duration) {
  requireMainThread("runFor");
  if (DispatchClock::isManual()) {
    const auto target = DispatchClock::now() + duration;
    do {
      drainMain();
    } while (detail::handOverNextDue(target));
    DispatchClock::advance(target - DispatchClock::now());
    drainMain();
    return;
  }
  const auto deadline = Clock::now() + duration;
  while (true) {
    drainMain();
    if (Clock::now() >= deadline) return;
    mainQueue().waitForWork(deadline);
  }
}

void MainRunLoop::drain() {
  requireMainThread("drain");
  drainMain();
}

void MainRunLoop::setMainQueueWaker(std::function<void()> waker) { mainQueue().setWaker(std::move(waker)); }

void runOnMain(Block block) { mainQueue().async(std::move(block)); }

void runOnMain(LifetimeToken::Weak owner, Block block) {
  mainQueue().async([owner = std::move(owner), block = std::move(block)] {
    if (owner.alive()) block();
  });
}

namespace detail {

bool runWaitedMainBlocksForExit() { return isMainThread() && mainQueue().runWaitedDropRest(); }

void clearMainQueue() { mainQueue().clear(); }

}  // namespace detail

}  // namespace orv
