#include "platform/foundation/NotificationCenter.h"

#include <atomic>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

namespace {

struct Observer {
  std::string name;                // empty: every name
  const void* senderAddress;       // null: any sender
  std::weak_ptr<void> sender;      // with the address, tells the sender apart from a later object at the same place
  NotificationCenter::Handler handler;
  std::atomic<bool> removed{false};

  bool matches(const Notification& n) const {
    if (!name.empty() && name != n.name) return false;
    if (!senderAddress) return true;
    if (n.object.get() != senderAddress) return false;
    // Same owner as the registered sender (a weak reference keeps its owner block from being reused).
    return !sender.owner_before(n.object) && !n.object.owner_before(sender);
  }
};

struct Registry {
  orv::Mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers GUARDED_BY(mutex);  // in registration order

  void remove(const Observer* observer) {
    std::shared_ptr<Observer> dropped;  // released after the lock
    orv::LockGuard lock(mutex);
    for (auto it = observers.begin(); it != observers.end(); ++it)
      if (it->get() == observer) {
        dropped = std::move(*it);
        observers.erase(it);
        break;
      }
  }

  void post(const Notification& n) {
    // Handlers run on a copy of the list, without the lock: they may add, remove and post freely.
    std::vector<std::shared_ptr<Observer>> receivers;
    {
      orv::LockGuard lock(mutex);
      for (auto& o : observers)
        if (o->matches(n)) receivers.push_back(o);
    }
    for (auto& o : receivers)
      if (!o->removed.load()) o->handler(n);  // an observer removed meanwhile is skipped
  }
};

class TokenImpl final : public NotificationCenter::Token {
 public:
  TokenImpl(std::weak_ptr<Registry> state, std::shared_ptr<Observer> observer)
      : state_(std::move(state)), observer_(std::move(observer)) {}
  ~TokenImpl() override { remove(); }
  void remove() override {
    observer_->removed.store(true);
    if (auto state = state_.lock()) state->remove(observer_.get());
  }

 private:
  std::weak_ptr<Registry> state_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace

struct NotificationCenter::State : Registry {};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;  // never destroyed: posts may still come during exit
  return *center;
}

std::shared_ptr<NotificationCenter::Token> NotificationCenter::addObserver(const std::string& name,
                                                                           std::shared_ptr<void> object,
                                                                           Handler handler) {
  auto observer = std::make_shared<Observer>();
  observer->name = name;
  observer->senderAddress = object.get();
  observer->sender = object;
  observer->handler = std::move(handler);
  {
    orv::LockGuard lock(state_->mutex);
    state_->observers.push_back(observer);
  }
  return std::make_shared<TokenImpl>(std::weak_ptr<Registry>(state_), std::move(observer));
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<void> object, Map userInfo,
                              ObjectInfo objectInfo) {
  state_->post(Notification{name, std::move(object), std::move(userInfo), std::move(objectInfo)});
}

void NotificationCenter::postOnMainThread(const std::string& name, std::shared_ptr<void> object, Map userInfo,
                                          ObjectInfo objectInfo) {
  std::weak_ptr<Registry> weak = state_;
  DispatchQueue::main()->async(
      [weak, n = Notification{name, std::move(object), std::move(userInfo), std::move(objectInfo)}] {
        if (auto state = weak.lock()) state->post(n);
      });
}

}  // namespace orv
