#pragma once
// Helpers the shell's window tests and screenshots share: waiting on the Qt loop and the main queue, a file
// dropped on a drop area as a file manager drops it, and a vault-manager application over a storage folder.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <string>
#include <utility>

#include "manager/VTDataManagerApplication.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/VTMFileDropView.h"

namespace shell_ui_test {

// Runs the Qt loop and the main queue until the condition holds; false after the time (ten seconds unless
// told: key derivations under the sanitizers want a minute).
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 10000) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    orv::MainRunLoop::drain();
  }
  return true;
}

// Drops the file on the drop area's frame as a drag from a file manager would; true when it was taken.
inline bool dropFile(VTMFileDropView* view, const std::string& path) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  QWidget* frame = view->topView();
  QDragEnterEvent enter(frame->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(frame->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &drop);
  return drop.isAccepted();
}

// The vault manager's application over a storage folder; nothing is shown and nothing ends the process.
class StorageApplication : public VTDataManagerApplication {
 public:
  explicit StorageApplication(std::string storage) : storage_(std::move(storage)) {}
  std::string localStoragePath() override { return storage_; }
  void showMainWindow() override {}
  void runModalAlert(const std::string&) override {}
  void terminate() override {}

 private:
  std::string storage_;
};

}  // namespace shell_ui_test
