#pragma once
// The one way onto the main thread, and the guard that keeps a block posted there from reaching an owner
// that is gone.
#include <atomic>
#include <memory>
#include <utility>

#include "platform/dispatch/Dispatch.h"

namespace orv {

// Tells whether the object holding it still lives. The owner holds a LifetimeToken as a member (and calls
// end() first thing in its destructor when the destructor's body may reach code that checks it); a block
// that may outlive the owner captures weak() and asks alive() before touching the owner.
//
// alive() may be asked on any thread, but only the owner's own thread can act on the answer: on the main
// thread a true answer holds until the block returns, since the owner is destroyed there too. Blocks posted
// from other threads therefore check it on the main thread, which runOnMain(owner, block) does.
class LifetimeToken {
 public:
  class Weak {
   public:
    Weak() = default;  // never alive
    bool alive() const {
      auto flag = flag_.lock();
      return flag && flag->load(std::memory_order_acquire);
    }
    explicit operator bool() const { return alive(); }

   private:
    friend class LifetimeToken;
    explicit Weak(std::weak_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::weak_ptr<const std::atomic<bool>> flag_;
  };

  LifetimeToken() = default;
  ~LifetimeToken() { end(); }
  LifetimeToken(const LifetimeToken&) = delete;
  LifetimeToken& operator=(const LifetimeToken&) = delete;

  Weak weak() const { return Weak(flag_); }
  bool alive() const { return flag_->load(std::memory_order_acquire); }
  // Every weak reference reports the owner gone from now on; a second call does nothing.
  void end() { flag_->store(false, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(true);
};

// Posts the block to the main queue, from any thread. It is always queued, also when called on the main
// thread, so it runs after the caller's current work and after the blocks posted before it (in posting
// order for blocks posted from one thread). The main loop runs it (Qt's, through the main queue bridge, in
// the application).
void runOnMain(Block block);
// The same for a block that touches an owner: it runs only if the owner still lives when the main thread
// reaches it, and is dropped otherwise.
void runOnMain(LifetimeToken::Weak owner, Block block);

}  // namespace orv
