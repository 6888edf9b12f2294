#pragma once
// Hands the main dispatch queue to Qt's event loop: while a bridge exists, every block put on the main queue
// (from any thread, by a timer, or by a notification posted for the main thread) runs on the Qt loop, in the
// order it was queued. Callers of the main queue change nothing. Create it on the main thread after the
// QApplication, and let it go before the QApplication; blocks still queued then stay queued (the dispatch
// layer drops them at exit, after serving the syncs other threads wait for).
#include <memory>

class QNAMainQueueBridge {
 public:
  QNAMainQueueBridge();
  ~QNAMainQueueBridge();
  QNAMainQueueBridge(const QNAMainQueueBridge&) = delete;
  QNAMainQueueBridge& operator=(const QNAMainQueueBridge&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
