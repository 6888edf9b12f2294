#pragma once
// Collects completion blocks and calls them together, once: invoking takes a snapshot, empties the pool,
// then calls each block in the order added. A block added while the pool is being invoked waits for the
// next invocation.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

template <typename... Args>
class QNCallbackPool {
 public:
  using Callback = std::function<void(Args...)>;
  // Decides the arguments: called once per stored block.
  using Invoker = std::function<void(const Callback& callback)>;

  // The process-wide pool of this block type stored under the name, created on first request.
  static std::shared_ptr<QNCallbackPool> sharedCallbackPoolWithName(const std::string& name) {
    static orv::NoDestructor<orv::Guarded<std::map<std::string, std::shared_ptr<QNCallbackPool>>>> named;
    auto& pools = *named;
    orv::LockGuard lock(pools.mutex);
    auto& pool = pools.value[name];
    if (!pool) pool = std::make_shared<QNCallbackPool>();
    return pool;
  }
  // A new empty pool.
  static std::shared_ptr<QNCallbackPool> callbackPool() { return std::make_shared<QNCallbackPool>(); }

  void addCallback(Callback callback) {
    orv::LockGuard lock(mutex_);
    callbacks_.push_back(std::move(callback));
  }
  void invokeAllCallbacks(const Invoker& invoker) {
    std::vector<Callback> snapshot;
    {
      orv::LockGuard lock(mutex_);
      snapshot.swap(callbacks_);
    }
    for (const auto& cb : snapshot) invoker(cb);
  }
  // Calls every block with the one argument.
  template <typename A>
    requires(sizeof...(Args) == 1)
  void invokeAllCallbacksWithOneObject(const A& object) {
    invokeAllCallbacks([&](const Callback& cb) { cb(object); });
  }
  void invokeAllCallbacksWithoutArguments()
    requires(sizeof...(Args) == 0)
  {
    invokeAllCallbacks([](const Callback& cb) { cb(); });
  }
  // Empties the pool without calling anything.
  void cancelAllCallbacks() {
    std::vector<Callback> dropped;
    orv::LockGuard lock(mutex_);
    dropped.swap(callbacks_);
  }
  std::size_t callbackCount() const {
    orv::LockGuard lock(mutex_);
    return callbacks_.size();
  }

 private:
  mutable orv::Mutex mutex_;
  std::vector<Callback> callbacks_ GUARDED_BY(mutex_);
};
