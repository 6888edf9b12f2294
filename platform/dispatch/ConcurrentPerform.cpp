#include "platform/dispatch/ConcurrentPerform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchInternal.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {

// One concurrentPerform: the next iteration to hand out, and how many have ended. The pool's helpers hold
// it too, since one may start only after the caller has returned (it then finds nothing left to take).
struct ConcurrentWork {
  ConcurrentWork(std::size_t count, const std::function<void(std::size_t)>* work) : iterations(count), body(work) {}

  const std::size_t iterations;
  const std::function<void(std::size_t)>* const body;  // read only by whoever took an iteration
  std::atomic<std::size_t> next{0};
  orv::Mutex mutex;
  std::condition_variable allEnded;
  std::size_t ended GUARDED_BY(mutex) = 0;
  std::exception_ptr failure GUARDED_BY(mutex);

  // Takes and runs iterations until none is left.
  void takeAndRun() {
    for (;;) {
      std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= iterations) return;
      std::exception_ptr thrown;
      try {
        (*body)(index);
      } catch (...) {
        thrown = std::current_exception();
        // No iteration starts after a failure: those left count as ended at once.
        std::size_t skipped = next.exchange(iterations, std::memory_order_relaxed);
        std::size_t skippedCount = skipped < iterations ? iterations - skipped : 0;
        end(1 + skippedCount, thrown);
        continue;
      }
      end(1, nullptr);
    }
  }

  void end(std::size_t count, std::exception_ptr thrown) {
    orv::LockGuard lock(mutex);
    ended += count;
    if (thrown && !failure) failure = std::move(thrown);
    if (ended == iterations) allEnded.notify_all();
  }

  void waitForAll() {
    orv::UniqueLock lock(mutex);
    allEnded.wait(lock.native(), [&]() REQUIRES(mutex) { return ended == iterations; });
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace

std::size_t concurrentPerformWidth() { return detail::globalPoolThreads() + 1; }

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body) {
  if (iterations == 0) return;
  auto work = std::make_shared<ConcurrentWork>(iterations, &body);
  const std::size_t helpers = std::min(iterations - 1, detail::globalPoolThreads());
  auto pool = DispatchQueue::global();
  for (std::size_t i = 0; i < helpers; ++i) pool->async([work] { work->takeAndRun(); });
  work->takeAndRun();
  work->waitForAll();
}

}  // namespace orv
