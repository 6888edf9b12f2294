#pragma once
// A first-in first-out queue with an optional lock and an optional size cap that drops the oldest
// elements. Made with its lock (the default) it may be used from any thread; without one it must stay on
// one thread or queue.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/ThreadAnnotations.h"

template <typename T>
class QNFIFOQueue {
 public:
  // (element, index from the oldest, stop flag)
  using EnumerationBlock = std::function<void(const T& object, std::size_t index, bool& stop)>;

  // A queue with its lock.
  QNFIFOQueue() : QNFIFOQueue(true) {}
  // initWithLock: — takes a lock only when asked to.
  explicit QNFIFOQueue(bool withLock) : withLock_(withLock) {}
  QNFIFOQueue(const QNFIFOQueue&) = delete;
  QNFIFOQueue& operator=(const QNFIFOQueue&) = delete;

  // Removes and returns the oldest element; nullopt when empty.
  std::optional<T> dequeue() {
    Guard g(*this);
    if (array_.empty()) return std::nullopt;
    std::optional<T> out(std::move(array_.front()));
    array_.pop_front();
    return out;
  }
  // The oldest element, left in place.
  std::optional<T> peek() const {
    Guard g(*this);
    if (array_.empty()) return std::nullopt;
    return array_.front();
  }
  // The newest element.
  std::optional<T> peekRecentEnqueued() const {
    Guard g(*this);
    if (array_.empty()) return std::nullopt;
    return array_.back();
  }
  // The element at the position counted from the oldest (0); a negative position counts from the newest
  // (−1 = newest); nullopt outside the queue.
  std::optional<T> peekObjectAtIndex(std::int64_t index) const {
    Guard g(*this);
    const auto n = static_cast<std::int64_t>(array_.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return std::nullopt;
    return array_[static_cast<std::size_t>(index)];
  }
  // Appends; then, with a cap of 1 or more, drops the oldest elements until the cap holds.
  void enqueue(T object) {
    Guard g(*this);
    array_.push_back(std::move(object));
    if (maxQueueSize_ >= 1) {
      while (static_cast<std::int64_t>(array_.size()) > maxQueueSize_) array_.pop_front();
    }
  }
  // A copy of the elements, oldest first.
  std::vector<T> allObjects() const {
    Guard g(*this);
    return std::vector<T>(array_.begin(), array_.end());
  }
  std::size_t count() const {
    Guard g(*this);
    return array_.size();
  }
  // Visits the elements from the oldest, under the lock (the block must not use the queue).
  void enumerateObjectsUsingBlock(const EnumerationBlock& block) const { enumerateObjectsWithOptions(false, block); }
  // The same, from the newest when reverse is set (the index is the element's position either way).
  void enumerateObjectsWithOptions(bool reverse, const EnumerationBlock& block) const {
    Guard g(*this);
    bool stop = false;
    const std::size_t n = array_.size();
    for (std::size_t i = 0; i < n && !stop; ++i) {
      const std::size_t at = reverse ? n - 1 - i : i;
      block(array_[at], at, stop);
    }
  }
  // Removes every element for which the block answers true.
  void removeObjectsWithComparator(const std::function<bool(const T&)>& shouldRemove) {
    Guard g(*this);
    for (std::size_t i = array_.size(); i-- > 0;) {
      if (shouldRemove(array_[i])) array_.erase(array_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // The live storage itself, for single-threaded users; with a lock this warns on the console.
  std::deque<T>& internalArray() NO_THREAD_SAFETY_ANALYSIS {
    if (withLock_) std::fputs("Warning: Access internal array when lock is on\n", stderr);
    return array_;
  }

  std::int64_t maxQueueSize() const {
    Guard g(*this);
    return maxQueueSize_;
  }
  void setMaxQueueSize(std::int64_t size) {
    Guard g(*this);
    maxQueueSize_ = size;
  }

 private:
  // Holds mutex_ for its scope when the queue has its lock; to the analysis it always holds it.
  struct SCOPED_CAPABILITY Guard {
    explicit Guard(const QNFIFOQueue& q) ACQUIRE(q.mutex_) NO_THREAD_SAFETY_ANALYSIS : q_(q) {
      if (q_.withLock_) q_.mutex_.lock();
    }
    ~Guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
      if (q_.withLock_) q_.mutex_.unlock();
    }
    const QNFIFOQueue& q_;
  };

  mutable orv::Mutex mutex_;
  const bool withLock_;
  std::deque<T> array_ GUARDED_BY(mutex_);
  std::int64_t maxQueueSize_ GUARDED_BY(mutex_) = 0;
};
