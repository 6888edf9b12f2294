// Process-wide objects that worker blocks use stay usable while the process exits: a block still running
// after exit() began reads the pinyin tools and calls the installed panic handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "vault/VTSortTitle.h"
#include "vault/VTStorePanic.h"

namespace {

std::atomic<bool> exiting{false};

TEST(ExitSafetyDeathTest, WorkerBlocksUseSharedObjectsDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so its exit is the real one
  EXPECT_EXIT(
      {
        // The dispatch layer first: its exit hook is then older than the objects below, so under plain
        // statics they would be destroyed before the hook waits for the workers.
        orv::DispatchQueue::global()->sync([] {});
        const std::string marker(100, 'm');  // big enough that the handler keeps it on the heap
        VTStoreSetPanicHandler([marker](const std::optional<orv::Error>&) {
          std::fprintf(stderr, "handled %zu\n", marker.size());
        });
        if (VTPinyinReading("中国") != "zhongguo") std::_Exit(3);
        std::atexit([] { exiting = true; });  // runs first at exit
        orv::DispatchQueue::global()->async([] {
          orv::test::waitFor([] { return exiting.load(); });
          // Let the rest of the exit (static destruction) go first: nothing signals its end, so a real pause.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto reading = VTPinyinReading("银行");
          std::fprintf(stderr, "reading %s\n", reading ? reading->c_str() : "(none)");
          VTStorePanic(orv::Error("Test", 1, "at exit"));
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("reading yinxing"), ::testing::HasSubstr("handled 100"),
                       ::testing::Not(::testing::HasSubstr("still busy"))));
}

}  // namespace
