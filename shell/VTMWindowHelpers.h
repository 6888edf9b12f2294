#pragma once
// Small pieces nearly every window uses: the base of the floating helper windows (each shown one is held
// until it closes), the floating utility-panel look, alerts and error sheets on a window, and copying text to
// the clipboard, with the concealed markers for secrets.
//
// Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <typeinfo>
#include <vector>

#include "platform/foundation/Error.h"
#include "vault/VTVerificationMethod.h"

// The floating helper windows' base: showAndHoldReference() keeps the controller alive until its window
// closes (by close() or by the window's own close).
class VTMWindowController : public QObject {
  Q_OBJECT
 public:
  // Takes the window (deleted with the controller).
  explicit VTMWindowController(QWidget* window);
  ~VTMWindowController() override;

  QWidget* window() const { return window_; }
  // Shows the window and adds the controller to the class-wide set.
  void showAndHoldReference();
  // Closes the window and releases the controller.
  void close();
  // The held instances whose class is exactly T (subclasses not included).
  template <typename T>
  static std::vector<T*> allActiveInstances() {
    std::vector<T*> result;
    for (VTMWindowController* controller : held())
      if (typeid(*controller) == typeid(T)) result.push_back(static_cast<T*>(controller));
    return result;
  }
  static std::size_t heldCount() { return held().size(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static std::set<VTMWindowController*>& held();
  void windowWillClose();

  QPointer<QWidget> window_;
};

// The floating utility-panel look: a tool window above the others, title hidden, no window buttons, moved by
// dragging its background, not resizable unless asked.
void VTMApplyStandardUtilityPanelStyle(QWidget* window, bool resizable = false);

// Alerts on a window, through the alert presenter; the answer is ignored.
void VTMShowAlertMessage(QWidget* window, const QString& message);
void VTMShowAlertMessage(QWidget* window, const QString& message, const QString& informativeText);
// "Error" with the text.
void VTMShowErrorMessage(QWidget* window, const QString& text);
// A network error: "Network Error", else "Error", with the description, the domain and the code.
void VTMShowError(QWidget* window, const orv::Error& error);
// The error domain of network failures (the URL-loading layer's).
inline constexpr const char* kVTMURLErrorDomain = "NSURLErrorDomain";
// The informative text and message VTMShowError uses (tests and the panic alert share them).
QString VTMErrorMessageForError(const orv::Error& error);
QString VTMInformativeTextForError(const orv::Error& error);

// The clipboard: a non-empty text replaces its contents; an empty text changes nothing. The concealed form
// adds the markers clipboard managers honour ("org.nspasteboard.ConcealedType" = "true" and
// "x-kde-passwordManagerHint" = "secret"). Nothing but the text and the markers is written.
void VTMCopyStringToPasteboard(const QString& text);
void VTMCopyConcealedStringToPasteboard(const QString& text);
inline constexpr const char* kVTMConcealedType = "org.nspasteboard.ConcealedType";
inline constexpr const char* kVTMPasswordManagerHint = "x-kde-passwordManagerHint";

// Verify, then act. The application's verification of the user by a method, on a window (the master-password
// sheet, the desktop's authentication); the completion gets true when the user passed.
using VTMVerification =
    std::function<void(VTVerificationMethod method, std::function<void(bool verified)> completion, QWidget* window)>;
// A verification bound to its method and window already (a field's reveal block, a menu command's).
using VTMBoundVerification = std::function<void(std::function<void(bool verified)> completion)>;
// Asks the verification for the method on the window and hands its answer on; without a verification to ask
// only the method none passes. Every sensitive action of the windows asks through here.
void VTMVerify(const VTMVerification& verification, VTVerificationMethod method, QWidget* window,
               std::function<void(bool verified)> completion);
// Copying a password (or another secret): concealed, once the verification passed (at once without one); the
// secret is read then, and nothing is copied when it is gone by then (nullopt). `copied` runs after a copy.
void VTMCopyConcealedAfterVerification(const VTMBoundVerification& verify,
                                       std::function<std::optional<QString>()> secret,
                                       std::function<void()> copied = {});

// A secret copied with VTMCopyConcealedStringToPasteboard is taken off the clipboard when the vault locks, when
// Orvalo quits and kVTMCopiedSecretLifetime after the copy, but only while the clipboard still holds that very
// copy: whatever was copied since (here or in another program) stays. A newer secret copy starts its own time.
inline constexpr std::chrono::milliseconds kVTMCopiedSecretLifetime{90000};
// Clears the copied secret now, as the lock and the quit do.
void VTMClearCopiedSecretFromPasteboard();
// Tests replace the timer: the scheduler is handed the delay and what to run then (null restores the timer).
using VTMPasteboardScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
void VTMSetPasteboardSchedulerForTesting(VTMPasteboardScheduler scheduler);

// A page of a window that is no dialog gets a dialog's default button: Return or Enter that no control of the
// page used presses the focused push button of the page, else `button` while it is shown and enabled.
class QPushButton;
void VTMSetDefaultButton(QWidget* page, QPushButton* button);

// Brings the window and the application to the front.
void VTMBringWindowToFront(QWidget* window);
