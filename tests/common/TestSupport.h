#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"

namespace orv::test {

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME at a new private
// temporary folder (made once per process).
void isolateHome();
// A new empty folder inside the process's temporary home; removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Tells a syncer that a store merged the shadow file at the path as it holds it now (a test with no store
// of its own, or one standing in for the store's merge).
template <class Syncer>
void mergedAsItIs(Syncer& syncer, const std::string& path) {
  syncer.didMergeFile(path, orv::readFile(path).value_or(orv::Bytes()));
}

// The permission bits of a file or folder (not following a final link); 0 when it does not exist.
unsigned modeOf(const std::filesystem::path& path);

// Runs a shell command line (test tools only: ssh-keygen, openssl, python3 ...) and returns its standard
// output; exit status in *status when given.
std::string runCommand(const std::string& commandLine, int* status = nullptr);
// Quotes one argument for a shell command line.
std::string shellQuote(const std::string& s);

// How long a test waits for what should happen soon. Generous, as the sanitizers and a busy machine slow
// everything down; a wait ends as soon as its condition holds, so the bound costs only a failing test.
inline constexpr std::chrono::milliseconds kWaitBound{60000};

// Waits until the condition holds; false when it still does not after the bound. On the main thread the
// main queue runs meanwhile (the condition is checked after every block and at least every few
// milliseconds, so it may also wait on other threads or processes); elsewhere the condition is polled.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWaitBound) {
  if (isMainThread()) return MainRunLoop::runUntil(condition, bound);
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets everything already queued run to its end, for checks that something did not happen: the main
// queue, a round trip through each of the queues, and the main queue again for what they handed back.
// Main thread only.
inline void drainQueues(std::initializer_list<std::shared_ptr<DispatchQueue>> queues = {}) {
  MainRunLoop::drain();
  for (const auto& queue : queues) queue->sync([] {});
  MainRunLoop::drain();
}

}  // namespace orv::test
