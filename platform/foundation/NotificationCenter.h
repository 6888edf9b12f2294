#pragma once
// The notification centre: observers register for a name (and optionally one sender); post() delivers
// synchronously on the posting thread, in registration order.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

namespace orv {

// User-info entries that are objects rather than values (records, for instance), by key.
using ObjectInfo = std::map<std::string, std::shared_ptr<void>>;

struct Notification {
  std::string name;
  std::shared_ptr<void> object;  // the sender, or empty
  Map userInfo;
  ObjectInfo objectInfo;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  // Keeps an observation alive; destroying it (or calling remove()) unregisters the observer.
  class Token {
   public:
    virtual ~Token() = default;
    virtual void remove() = 0;
  };

  static NotificationCenter& defaultCenter();

  // name empty = every name; object empty = any sender.
  [[nodiscard]] std::shared_ptr<Token> addObserver(const std::string& name, std::shared_ptr<void> object,
                                                   Handler handler);
  void post(const std::string& name, std::shared_ptr<void> object = {}, Map userInfo = {},
            ObjectInfo objectInfo = {});
  // Posts on the main queue (asynchronously) — for the notifications the system promises on the main thread.
  void postOnMainThread(const std::string& name, std::shared_ptr<void> object = {}, Map userInfo = {},
                        ObjectInfo objectInfo = {});

  NotificationCenter();
  ~NotificationCenter();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orv
