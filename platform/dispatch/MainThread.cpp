#include <atomic>
#include <thread>

#include "platform/dispatch/Dispatch.h"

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

}  // namespace orv
