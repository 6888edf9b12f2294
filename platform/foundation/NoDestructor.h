#pragma once
// A process-wide object that is built on first use and never destroyed. Worker queues may still run blocks
// while the process exits, after function-local statics and globals have been torn down; an object held here
// stays usable until the very end. Use it for process-wide tables, shared tools and installable slots (hooks,
// handlers) that a queue may touch; the memory is left to the operating system at exit.
//
//   const Table& table() {
//     static const orv::NoDestructor<Table> instance(arguments...);
//     return *instance;
//   }
#include <new>
#include <type_traits>
#include <utility>

namespace orv {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orv
