#include "kitui/QNAMainQueueBridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives on the main thread; drains the main queue when its event arrives.
class Drainer : public QObject {
 public:
  explicit Drainer(std::atomic<bool>* pending) : pending_(pending) {}

  bool event(QEvent* e) override {
    if (e->type() != kDrainEvent) return QObject::event(e);
    // Cleared first: a block queued while draining posts a new event, so nothing waits unseen.
    pending_->store(false);
    orv::MainRunLoop::drain();
    return true;
  }

 private:
  std::atomic<bool>* pending_;
};

}  // namespace

struct QNAMainQueueBridge::Shared {
  orv::Mutex mutex;                 // guards receiver against the bridge going while a thread posts
  QObject* receiver GUARDED_BY(mutex) = nullptr;
  std::atomic<bool> pending{false}; // a drain event is on its way: further wakes add none
};

QNAMainQueueBridge::QNAMainQueueBridge() : shared_(std::make_shared<Shared>()) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  {
    orv::LockGuard lock(shared_->mutex);
    shared_->receiver = new Drainer(&shared_->pending);
  }
  // The waker may run on any thread; it holds the shared state, never the bridge.
  orv::MainRunLoop::setMainQueueWaker([shared = shared_] {
    if (shared->pending.exchange(true)) return;
    orv::LockGuard lock(shared->mutex);
    if (shared->receiver) QCoreApplication::postEvent(shared->receiver, new QEvent(kDrainEvent));
  });
}

QNAMainQueueBridge::~QNAMainQueueBridge() {
  orv::MainRunLoop::setMainQueueWaker(nullptr);
  QObject* receiver = nullptr;
  {
    orv::LockGuard lock(shared_->mutex);
    receiver = shared_->receiver;
    shared_->receiver = nullptr;
  }
  delete receiver;  // its pending drain events go with it
}
