#pragma once
// Pieces shared by the dispatch layer's source files; not for use outside platform/dispatch.
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Dispatch.h"

namespace orv::detail {

// The queues the calling thread is running blocks of, innermost first: a chain of frames on the C++
// stack, so nothing here needs destroying at thread or process exit.
struct QueueFrame {
  explicit QueueFrame(const void* queue);
  ~QueueFrame();
  QueueFrame(const QueueFrame&) = delete;
  QueueFrame& operator=(const QueueFrame&) = delete;
  const void* queue;
  QueueFrame* outer;
};
bool threadIsRunning(const void* queue);

// Starts a worker thread that the layer joins at process exit.
void startWorkerThread(const std::string& name, std::function<void()> body);

// Hands a block to the queue after the delay, measured on DispatchClock.
void scheduleAfter(std::shared_ptr<DispatchQueue> queue, Clock::duration delay, Block block);

// With the manual clock on: hands over the earliest entry due by the limit, moving the clock to its
// time; false when none is due by then.
bool handOverNextDue(Clock::time_point limit);

// Process-exit steps, called in this order by the exit hook.
void stopScheduler();        // drops pending delayed blocks and timer fires
std::size_t globalPoolThreads();  // the global pool's threads
void closeWorkerQueues();    // every serial queue and the pool finish their blocks, then their threads end
// On the main thread: runs the main blocks that workers wait for (sync), drops the rest; true if one ran.
bool runWaitedMainBlocksForExit();
void clearMainQueue();       // drops the main blocks left

}  // namespace orv::detail
