// The main queue on the Qt event loop: blocks from several threads run there in order; timers and
// notifications meant for the main thread arrive there; leaving with work still queued is safe.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kitui/QNAMainQueueBridge.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// Runs the Qt loop (never the headless one) until the condition holds or five seconds pass.
bool runQtUntil(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  return condition();
}

TEST(MainQueueBridge, BlocksFromSeveralThreadsRunOnTheQtLoopInOrder) {
  QNAMainQueueBridge bridge;
  const auto qtThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kBlocks = 200;
  std::mutex mutex;
  std::map<int, std::vector<int>> seen;  // per sender, the order its blocks ran in
  std::atomic<int> offMain{0}, ran{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i)
        orv::DispatchQueue::main()->async([&, t, i] {
          if (std::this_thread::get_id() != qtThread) ++offMain;
          std::lock_guard lock(mutex);
          seen[t].push_back(i);
          ++ran;
        });
    });
  }
  // A worker's sync onto the main queue is served by the Qt loop too.
  std::atomic<bool> synced{false};
  std::thread syncer([&] {
    orv::DispatchQueue::main()->sync([&] { synced = std::this_thread::get_id() == qtThread; });
  });
  ASSERT_TRUE(runQtUntil([&] { return ran == kThreads * kBlocks && synced; }));
  for (auto& s : senders) s.join();
  syncer.join();
  EXPECT_EQ(offMain, 0);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kBlocks);
    for (int i = 0; i < kBlocks; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected) << "sender " << t;
  }
}

TEST(MainQueueBridge, TimersAndMainThreadNotificationsArriveOnTheQtLoop) {
  QNAMainQueueBridge bridge;
  const auto qtThread = std::this_thread::get_id();
  std::atomic<int> fires{0};
  std::atomic<bool> timerOnMain{true};
  auto timer = orv::DispatchTimer::create(orv::DispatchQueue::main(), std::chrono::milliseconds(5), true, [&] {
    if (std::this_thread::get_id() != qtThread) timerOnMain = false;
    ++fires;
  });
  std::atomic<bool> noted{false}, notedOnMain{false};
  auto token = orv::NotificationCenter::defaultCenter().addObserver(
      "QNAMainQueueBridgeTestNotification", nullptr, [&](const orv::Notification&) {
        notedOnMain = std::this_thread::get_id() == qtThread;
        noted = true;
      });
  std::thread poster([] {
    orv::NotificationCenter::defaultCenter().postOnMainThread("QNAMainQueueBridgeTestNotification");
  });
  poster.join();
  EXPECT_TRUE(runQtUntil([&] { return fires >= 3 && noted; }));
  timer->cancel();
  EXPECT_TRUE(timerOnMain);
  EXPECT_TRUE(notedOnMain);
}

TEST(MainQueueBridge, QuittingWithBlocksQueuedAndTimersArmedEndsCleanly) {
  // Blocks keep arriving and timers stay armed while the loop quits and the bridge goes; the process then
  // exits with work still queued (the sanitizers check the exit).
  auto bridge = std::make_unique<QNAMainQueueBridge>();
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::atomic<int> posted{0};
  std::thread sender([&] {
    // Never more than a thousand blocks ahead of the loop: an unbounded flood on a free core would keep the
    // loop from ever reaching the quit timer.
    while (!stop) {
      if (posted - ran < 1000) {
        ++posted;
        orv::DispatchQueue::main()->async([&] { ++ran; });
      } else {
        std::this_thread::yield();
      }
    }
  });
  static auto repeating = orv::DispatchTimer::create(orv::DispatchQueue::main(), std::chrono::milliseconds(1), true,
                                                     [] {});
  static auto later = orv::DispatchTimer::create(orv::DispatchQueue::main(), std::chrono::hours(1), false, [] {});
  orv::DispatchQueue::main()->asyncAfter(std::chrono::hours(1), [] {});
  QTimer::singleShot(20, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  bridge.reset();
  stop = true;
  sender.join();
  orv::DispatchQueue::main()->async([] {});  // queued after the bridge: stays queued, no Qt event
  EXPECT_GT(ran, 0);
}

}  // namespace
