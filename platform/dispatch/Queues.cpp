// Serial queues and the global pool, the worker-thread bookkeeping and the clean shutdown at process exit.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {
namespace detail {

namespace {
thread_local QueueFrame* innermostFrame = nullptr;  // trivially destructible on purpose
}  // namespace

QueueFrame::QueueFrame(const void* q) : queue(q), outer(innermostFrame) { innermostFrame = this; }
QueueFrame::~QueueFrame() { innermostFrame = outer; }

bool threadIsRunning(const void* queue) {
  for (const QueueFrame* f = innermostFrame; f; f = f->outer)
    if (f->queue == queue) return true;
  return false;
}

namespace {

// Every worker thread of the layer. Finished threads are joined the next time a thread starts and at
// process exit. The object is never destroyed, so late callers during exit still find it.
class Workers {
 public:
  static Workers& instance() {
    static Workers* w = new Workers;
    return *w;
  }

  void start(const std::string& name, std::function<void()> body) {
    joinFinished();
    std::string threadName = name.substr(0, 15);  // the kernel's limit
    orv::LockGuard lock(mutex_);
    threads_.emplace_back([this, threadName, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), threadName.c_str());
      body();
      body = nullptr;  // release what the body held before reporting the end
      orv::LockGuard l(mutex_);
      finished_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      orv::LockGuard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
        if (f != finished_.end()) {
          finished_.erase(f);
          done.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : done) t.join();
  }

  // Waits a little for a thread to end; returns how many others are still running.
  std::size_t waitForChange(std::chrono::milliseconds slice) {
    joinFinished();
    orv::UniqueLock lock(mutex_);
    auto running = [&]() REQUIRES(mutex_) {
      std::size_t n = 0;
      for (auto& t : threads_)
        if (t.get_id() != std::this_thread::get_id() &&
            std::find(finished_.begin(), finished_.end(), t.get_id()) == finished_.end())
          ++n;
      return n;
    };
    if (running() == 0) return 0;
    changed_.wait_for(lock.native(), slice);
    return running();
  }

  // Lets go of the threads that never ended; they keep running until the process is gone.
  std::size_t detachRemaining() {
    orv::LockGuard lock(mutex_);
    std::size_t n = 0;
    for (auto& t : threads_)
      if (t.get_id() != std::this_thread::get_id() && t.joinable()) {
        t.detach();
        ++n;
      }
    return n;
  }

 private:
  orv::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mutex_);
};

constexpr auto kExitPatience = std::chrono::seconds(5);

// The work registered with addExitWork. Never destroyed, so late callers during exit still find it.
struct ExitWorkList {
  orv::Mutex mutex;
  std::uint64_t next GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::pair<std::weak_ptr<DispatchQueue>, Block>> entries GUARDED_BY(mutex);

  static ExitWorkList& instance() {
    static auto* list = new ExitWorkList;
    return *list;
  }
};

// Takes every registered block out of the list.
std::map<std::uint64_t, std::pair<std::weak_ptr<DispatchQueue>, Block>> takeExitWork() {
  auto& list = ExitWorkList::instance();
  std::map<std::uint64_t, std::pair<std::weak_ptr<DispatchQueue>, Block>> entries;
  orv::LockGuard lock(list.mutex);
  entries.swap(list.entries);
  return entries;
}

// Late in the exit, from the dispatch layer's own hook: hands what is left to the queues, which are still
// open and run it before they close (the main thread keeps serving their syncs meanwhile).
void queueExitWork() {
  for (auto& [token, entry] : takeExitWork()) {
    if (auto queue = entry.first.lock()) queue->async(std::move(entry.second));
  }
}

// Registered with atexit by every addExitWork, so that it runs before the static objects made before that
// registration are destroyed (the work needs them), and well before the dispatch layer's own hook.
void runExitWorkAtExit() { orv::runExitWork(); }

void shutDownAtExit() {
  queueExitWork();
  stopScheduler();
  closeWorkerQueues();
  // Workers may be waiting for the main queue (a sync onto it), so the main thread keeps serving those
  // blocks while they finish. A worker stuck for good (a long network wait, say) is left behind after a
  // while rather than holding up the exit.
  auto& workers = Workers::instance();
  const auto deadline = std::chrono::steady_clock::now() + kExitPatience;
  while (true) {
    bool ran = runWaitedMainBlocksForExit();
    std::size_t left = workers.waitForChange(std::chrono::milliseconds(ran ? 0 : 5));
    if (left == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "dispatch: %zu worker thread(s) still busy at exit\n", workers.detachRemaining());
      return;  // their queues and blocks stay allocated: nothing is freed under a running thread
    }
  }
  workers.joinFinished();
  clearMainQueue();
}

// Constructed with the first worker thread; its destructor runs during the static destruction at exit,
// before anything that was constructed earlier than the dispatch layer went into use.
struct ExitHook {
  ~ExitHook() { shutDownAtExit(); }
};

}  // namespace

namespace {
void ensureExitHook() { static ExitHook hook; }
}  // namespace

void startWorkerThread(const std::string& name, std::function<void()> body) {
  ensureExitHook();
  Workers::instance().start(name, std::move(body));
}

void queueRuleBroken(const DispatchQueue* queue, const char* function, const char* file, int line) {
  std::fprintf(stderr, "Queue rule broken: %s (%s:%d) must run on the queue \"%s\"\n", function, file, line,
               queue ? queue->label().c_str() : "?");
  std::fflush(stderr);
  std::abort();
}

std::size_t globalPoolThreads() {
  // Asked on every concurrent perform; the count of cores is read once (it asks the kernel each time).
  static const std::size_t threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  return threads;
}

namespace {

// The blocks of one worker queue and the threads that run them: one thread for a serial queue, a few
// for the global pool. Every thread holds the core, so pending blocks still run after the queue object
// is gone; once closed and empty, the threads end.
class WorkerCore {
 public:
  explicit WorkerCore(std::string label) : label_(std::move(label)) {}

  void startThreads(int count, const std::shared_ptr<WorkerCore>& self) {
    {
      orv::LockGuard lock(mutex_);
      running_ = count;
    }
    for (int i = 0; i < count; ++i) startWorkerThread(label_, [self] { self->work(); });
  }

  // False when the threads have ended; the block is then dropped (by the caller, outside the lock).
  bool push(Block& block) {
    {
      orv::LockGuard lock(mutex_);
      if (running_ == 0) return false;
      blocks_.push_back(std::move(block));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      orv::LockGuard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // For a sync call on a serial queue with nothing queued and nothing running: the queue is held for the
  // caller, who runs the block at once on its own thread, and its thread takes no block meanwhile (those
  // pushed wait for releaseHold). False when the queue is busy or its thread has ended.
  bool holdIfIdle() {
    orv::LockGuard lock(mutex_);
    if (running_ == 0 || busy_ || held_ || !blocks_.empty()) return false;
    held_ = true;
    return true;
  }
  void releaseHold() {
    {
      orv::LockGuard lock(mutex_);
      held_ = false;
      if (blocks_.empty() && !closed_) return;
    }
    ready_.notify_all();
  }

 private:
  void work() {
    QueueFrame frame(this);
    bool ran = false;
    while (true) {
      // Declared in the loop, so that the last block and what it captured are gone before it counts as ended.
      Block block;
      {
        orv::UniqueLock lock(mutex_);
        if (ran) --busy_;
        ready_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !held_ && (!blocks_.empty() || closed_); });
        if (blocks_.empty()) {
          --running_;
          return;
        }
        block = std::move(blocks_.front());
        blocks_.pop_front();
        ++busy_;
        ran = true;
      }
      block();
    }
  }

  std::string label_;
  orv::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> blocks_ GUARDED_BY(mutex_);
  int running_ GUARDED_BY(mutex_) = 0;
  int busy_ GUARDED_BY(mutex_) = 0;  // threads running a block
  bool held_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Every live core, so the exit hook can close them all (also those of queues that something static
// still holds).
struct CoreList {
  orv::Mutex mutex;
  std::vector<std::weak_ptr<WorkerCore>> cores GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;

  static CoreList& instance() {
    static CoreList* list = new CoreList;
    return *list;
  }
  void add(const std::shared_ptr<WorkerCore>& core) {
    orv::LockGuard lock(mutex);
    std::erase_if(cores, [](const auto& w) { return w.expired(); });
    cores.push_back(core);
    if (closing) core->close();
  }
};

// Hand-over point of a sync block: the serial queue's thread waits here while the caller runs the block.
struct SyncTurn {
  orv::Mutex mutex;
  std::condition_variable changed;
  bool granted GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;

  void grantAndWait() {
    orv::UniqueLock lock(mutex);
    granted = true;
    changed.notify_all();
    changed.wait(lock.native(), [&]() REQUIRES(mutex) { return finished; });
  }
  void waitGranted() {
    orv::UniqueLock lock(mutex);
    changed.wait(lock.native(), [&]() REQUIRES(mutex) { return granted; });
  }
  void finish() {
    orv::LockGuard lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

class WorkerQueue final : public DispatchQueue {
 public:
  WorkerQueue(const std::string& label, bool serial) : DispatchQueue(label), serial_(serial) {
    core_ = std::make_shared<WorkerCore>(label);
    int threads = serial ? 1 : static_cast<int>(globalPoolThreads());
    core_->startThreads(threads, core_);
    CoreList::instance().add(core_);
  }
  ~WorkerQueue() override { core_->close(); }

  void async(Block block) override {
    if (!core_->push(block)) block = nullptr;
  }

  void sync(const Block& block) override {
    if (isCurrent() || !serial_) {
      QueueFrame frame(core_.get());
      block();
      return;
    }
    // An idle queue is held for the caller at once; else the caller waits for the queue's turn, then runs
    // the block here while the queue's thread waits.
    if (core_->holdIfIdle()) {
      struct Release {
        WorkerCore* core;
        ~Release() { core->releaseHold(); }
      } release{core_.get()};
      QueueFrame frame(core_.get());
      block();
      return;
    }
    auto turn = std::make_shared<SyncTurn>();
    Block handOver = [turn] { turn->grantAndWait(); };
    bool queued = core_->push(handOver);  // not queued: the threads ended at exit; just run it
    if (queued) turn->waitGranted();
    struct Finish {
      SyncTurn* turn;
      bool queued;
      ~Finish() {
        if (queued) turn->finish();
      }
    } finish{turn.get(), queued};
    QueueFrame frame(core_.get());
    block();
  }

  void asyncAfter(Clock::duration delay, Block block) override {
    scheduleAfter(shared_from_this(), delay, std::move(block));
  }

  bool isCurrent() const override { return threadIsRunning(core_.get()); }

 private:
  bool serial_;
  std::shared_ptr<WorkerCore> core_;
};

}  // namespace

void closeWorkerQueues() {
  auto& list = CoreList::instance();
  std::vector<std::shared_ptr<WorkerCore>> cores;
  {
    orv::LockGuard lock(list.mutex);
    list.closing = true;
    for (auto& w : list.cores)
      if (auto c = w.lock()) cores.push_back(std::move(c));
  }
  for (auto& c : cores) c->close();
}

}  // namespace detail

std::uint64_t addExitWork(const std::shared_ptr<DispatchQueue>& queue, Block block) {
  detail::ensureExitHook();
  std::uint64_t token;
  {
    auto& list = detail::ExitWorkList::instance();
    orv::LockGuard lock(list.mutex);
    token = list.next++;
    list.entries.emplace(token, std::make_pair(std::weak_ptr<DispatchQueue>(queue), std::move(block)));
  }
  std::atexit(detail::runExitWorkAtExit);
  return token;
}

void runExitWork() {
  for (auto& [token, entry] : detail::takeExitWork()) {
    if (auto queue = entry.first.lock()) queue->sync(entry.second);
  }
}

void removeExitWork(std::uint64_t token) {
  auto& list = detail::ExitWorkList::instance();
  Block dropped;  // destroyed outside the lock: it may hold the last reference to its owner's parts
  orv::LockGuard lock(list.mutex);
  auto it = list.entries.find(token);
  if (it == list.entries.end()) return;
  dropped = std::move(it->second.second);
  list.entries.erase(it);
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(const std::string& label) {
  return std::make_shared<detail::WorkerQueue>(label, true);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<detail::WorkerQueue>("global", false));
  return *queue;
}

}  // namespace orv
