/*
 * Gives the shell's windows their shared behaviour: controller lifetime, default buttons, the
 * panel look, alerts and the clipboard. A controller shown through showAndHoldReference stays in a
 * process-wide set until its window closes, then deletes itself and the window on a later turn of
 * the event loop. Secret copies share one state: each records its contents object and a new
 * generation number, and the timer, the vault lock and the quit all end in the same clearing
 * function. Behaviour added to an existing window comes from event filters parented to it, so they
 * go when it goes.
 */
#include "shell/VTMWindowHelpers.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include "kitui/QNAPresenters.h"
#include "manager/VTDataManager.h"
#include "platform/foundation/NotificationCenter.h"

// ---- VTMWindowController ----

std::set<VTMWindowController*>& VTMWindowController::held() {
  // Allocated once and never freed, so a controller destroyed during static destruction still
  // finds a live set to leave.
  static auto* set = new std::set<VTMWindowController*>;
  return *set;
}

VTMWindowController::VTMWindowController(QWidget* window) : window_(window) {
  if (window_) window_->installEventFilter(this);
}

VTMWindowController::~VTMWindowController() {
  // A controller can be destroyed without being closed, so it leaves the set here too; otherwise
  // held() would keep a dangling pointer.
  held().erase(this);
  delete window_.data();
}

void VTMWindowController::showAndHoldReference() {
  if (!window_) return;
  // A set takes a pointer once, so showing twice still needs only one close to release the
  // controller.
  held().insert(this);
  window_->show();
}

void VTMWindowController::close() {
  if (window_ && window_->isVisible()) window_->close();  // reaches windowWillClose through the filter
  // The direct call also releases a controller whose window is hidden and so gets no close event.
  // The timer queued by the filter then finds nothing to erase, or is dropped with the controller
  // it is bound to.
  windowWillClose();
}

bool VTMWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // Released once the close has been handled: the window goes with its controller.
    QTimer::singleShot(0, this, [this] { windowWillClose(); });
  }
  return QObject::eventFilter(watched, event);
}

void VTMWindowController::windowWillClose() {
  // Closing twice is harmless: the second removal finds nothing.
  if (held().erase(this) == 0) return;
  // Deferred, because close() may be running inside a signal handler of this controller or its
  // window. A controller that was never held does not get here and stays with its owner.
  deleteLater();
}

// ---- Default buttons outside dialogs ----

namespace {
// Outside a dialog a push button ignores Return, so the key reaches the page; the page presses its button.
class DefaultButtonFilter : public QObject {
 public:
  DefaultButtonFilter(QWidget* page, QPushButton* button) : QObject(page), page_(page), button_(button) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != page_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the numeric pad carries KeypadModifier, so that bit is masked out; Return with
    // Shift, Ctrl or Alt is left alone.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier))
      return false;
    // A focused push button of the page wins over the default one: with the focus on another
    // button, Return presses that button.
    QPushButton* target = qobject_cast<QPushButton*>(QApplication::focusWidget());
    if (!target || !page_->isAncestorOf(target)) target = button_;
    // Returning false lets the key travel on when there is nothing to press.
    if (!target || !target->isVisible() || !target->isEnabled()) return false;
    target->click();
    return true;
  }

 private:
  QPointer<QWidget> page_;
  QPointer<QPushButton> button_;
};
}  // namespace

void VTMSetDefaultButton(QWidget* page, QPushButton* button) {
  if (!page || !button) return;
  button->setDefault(true);
  page->installEventFilter(new DefaultButtonFilter(page, button));
}

// ---- The utility-panel look ----

namespace {
// Moves a frameless panel by dragging its background.
class BackgroundDragFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window) return false;
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        // The offset from the frame's corner to the mouse stays fixed during a drag: a window at
        // (100, 100) pressed at (130, 110) gives (30, 10), and moving the mouse to (200, 150) puts
        // the window at (170, 140).
        dragOffset_ = mouse->globalPosition().toPoint() - window->frameGeometry().topLeft();
        dragging_ = true;
      }
    } else if (event->type() == QEvent::MouseMove && dragging_) {
      window->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - dragOffset_);
    } else if (event->type() == QEvent::MouseButtonRelease) {
      dragging_ = false;
    }
    return false;
  }

 private:
  QPoint dragOffset_;
  bool dragging_ = false;
};
}  // namespace

void VTMApplyStandardUtilityPanelStyle(QWidget* window, bool resizable) {
  if (!window) return;
  // Changing the flags hides a window that is already visible, so the style belongs before the
  // window is shown.
  window->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint |
                         Qt::WindowDoesNotAcceptFocus);
  window->setAttribute(Qt::WA_ShowWithoutActivating, true);
  window->setProperty("orvaloUtilityPanel", true);
  window->setProperty("orvaloResizable", resizable);
  // Freezes the size the window has at this moment, so it has to be laid out or resized before
  // this call.
  if (!resizable) window->setFixedSize(window->size());
  // Once per window (the filter has no meta-object of its own, so it is marked by a property).
  if (!window->property("orvaloBackgroundDrag").toBool()) {
    window->setProperty("orvaloBackgroundDrag", true);
    window->installEventFilter(new BackgroundDragFilter(window));
  }
}

// ---- Alerts ----

void VTMShowAlertMessage(QWidget* window, const QString& message) { VTMShowAlertMessage(window, message, QString()); }

void VTMShowAlertMessage(QWidget* window, const QString& message, const QString& informativeText) {
  QNAAlert alert;
  alert.messageText = message;
  alert.informativeText = informativeText;
  QNAPresenters::alerts().presentAlert(window, alert, [](int) {});
}

void VTMShowErrorMessage(QWidget* window, const QString& text) {
  VTMShowAlertMessage(window, QObject::tr("Error"), text);
}

QString VTMErrorMessageForError(const orv::Error& error) {
  return error.domain == kVTMURLErrorDomain ? QObject::tr("Network Error") : QObject::tr("Error");
}

QString VTMInformativeTextForError(const orv::Error& error) {
  // The three values go into one arg() call below, which substitutes in a single pass, so a "%2"
  // inside the description stays as text. "Timed out" with code -1001 in the network domain ends
  // in "(NSURLErrorDomain -1001)".
  const QString description = QString::fromStdString(error.localizedDescription);
  const QString domain = QString::fromStdString(error.domain);
  const QString code = QString::number(error.code);
  if (error.domain == kVTMURLErrorDomain)
    return QObject::tr("%1\nPlease check your network connection.\n(%2 %3)").arg(description, domain, code);
  return QObject::tr("%1\n(%2, Code: %3)").arg(description, domain, code);
}

void VTMShowError(QWidget* window, const orv::Error& error) {
  VTMShowAlertMessage(window, VTMErrorMessageForError(error), VTMInformativeTextForError(error));
}

// ---- The clipboard ----

namespace {
QMimeData* textOnly(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  return data;
}
}  // namespace

void VTMCopyStringToPasteboard(const QString& text) {
  if (text.isEmpty()) return;
  QApplication::clipboard()->setMimeData(textOnly(text));
}

namespace {
// The secret copy on the clipboard. The clipboard owns the contents and deletes them once anything else is
// copied (here, or by another program taking the selection over), which leaves the pointer null.
struct CopiedSecret {
  QPointer<QMimeData> data;
  // Raised by each secret copy and each clear, so a timer started earlier sees a different number
  // and does nothing.
  std::uint64_t generation = 0;
  VTMPasteboardScheduler scheduler;
  std::shared_ptr<orv::NotificationCenter::Token> lockObserver;
  bool watchesQuit = false;
};

CopiedSecret& copiedSecret() {
  static auto* state = new CopiedSecret;
  return *state;
}

void schedule(std::chrono::milliseconds delay, std::function<void()> action) {
  CopiedSecret& state = copiedSecret();
  if (state.scheduler) return state.scheduler(delay, std::move(action));
  QTimer::singleShot(delay, qApp, std::move(action));
}

// The lock and the quit clear it, once they are watched (from the first secret copy on).
void watchLockAndQuit() {
  CopiedSecret& state = copiedSecret();
  // The stored token doubles as the mark that the lock is watched, so later copies add no second
  // observer. The handler goes through qApp to reach the application's thread, where the clipboard
  // has to be used.
  if (!state.lockObserver) {
    state.lockObserver = orv::NotificationCenter::defaultCenter().addObserver(
        kVTDataManagerMainStoreLockedNotification, {}, [](const orv::Notification&) {
          QMetaObject::invokeMethod(qApp, [] { VTMClearCopiedSecretFromPasteboard(); });
        });
  }
  // Without an application object the flag stays false, and the next secret copy tries again.
  if (!state.watchesQuit && qApp) {
    state.watchesQuit = true;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { VTMClearCopiedSecretFromPasteboard(); });
  }
}
}  // namespace

void VTMCopyConcealedStringToPasteboard(const QString& text) {
  if (text.isEmpty()) return;
  QMimeData* data = textOnly(text);
  data->setData(QString::fromLatin1(kVTMConcealedType), QByteArrayLiteral("true"));
  data->setData(QString::fromLatin1(kVTMPasswordManagerHint), QByteArrayLiteral("secret"));
  QApplication::clipboard()->setMimeData(data);
  CopiedSecret& state = copiedSecret();
  state.data = data;
  // A copy at 0 s takes generation 1 and another at 60 s takes 2. At 90 s the first timer compares
  // 1 with 2 and leaves the clipboard alone; the second clears it at 150 s.
  const std::uint64_t generation = ++state.generation;
  watchLockAndQuit();
  schedule(kVTMCopiedSecretLifetime, [generation] {
    if (copiedSecret().generation == generation) VTMClearCopiedSecretFromPasteboard();
  });
}

void VTMVerify(const VTMVerification& verification, VTVerificationMethod method, QWidget* window,
               std::function<void(bool verified)> completion) {
  if (!verification) {
    completion(method == VTVerificationMethod::none);
    return;
  }
  // The answer may come back later, so whatever the completion captures has to last until then or
  // be checked.
  verification(method, std::move(completion), window);
}

void VTMCopyConcealedAfterVerification(const VTMBoundVerification& verify,
                                       std::function<std::optional<QString>()> secret, std::function<void()> copied) {
  auto copy = [secret = std::move(secret), copied = std::move(copied)](bool passed) {
    if (!passed) return;
    const std::optional<QString> text = secret();
    if (!text) return;
    VTMCopyConcealedStringToPasteboard(*text);
    if (copied) copied();
  };
  if (verify)
    verify(std::move(copy));
  else
    copy(true);
}

void VTMClearCopiedSecretFromPasteboard() {
  CopiedSecret& state = copiedSecret();
  QClipboard* clipboard = QApplication::clipboard();
  // Compared with what the clipboard holds now: the same contents object, still Orvalo's.
  if (state.data && clipboard->mimeData() == state.data.data()) clipboard->clear();
  state.data = nullptr;
  // Raised even if the clipboard had moved on, so timers still pending for older copies do
  // nothing.
  ++state.generation;
}

void VTMSetPasteboardSchedulerForTesting(VTMPasteboardScheduler scheduler) {
  copiedSecret().scheduler = std::move(scheduler);
}

void VTMBringWindowToFront(QWidget* window) {
  if (!window) return;
  // show() alone leaves a minimized window minimized.
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}
