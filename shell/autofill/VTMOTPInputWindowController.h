#pragma once
// The small panel with the current one-time code of a login and the seconds left in its period, so that the
// user can copy it (Return) or have it typed into the application that asks for it. The code is made once
// per period and fades out and in when it changes. Escape closes it, also from another window of the
// application and, through the global key monitor, from another application. The "Type" button shows once
// the keyboard helper is installed (VTMKeyboardTyping); the panel takes the focus, so the text goes to the
// window that had the focus when the panel opened, brought back to the front.
//
// Main thread only.
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/MainThread.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMKeyboardTyping.h"

class QTimer;
class VTMGlobalKeyMonitor;
class VTLoginItem;
namespace Ui {
class VTMOTPInputWindowController;
}

class VTMOTPInputWindowController : public VTMWindowController {
  Q_OBJECT
 public:
  // askAccessibilityPermissions: opens the preferences on the accessibility tab (typing not allowed yet).
  // keyMonitor: the keys heard in other applications (unset: Escape only within the application).
  VTMOTPInputWindowController(std::shared_ptr<VTLoginItem> item, std::function<void()> askAccessibilityPermissions,
                              VTMKeyboardTyping typing = {}, std::function<VTMGlobalKeyMonitor&()> keyMonitor = {});
  ~VTMOTPInputWindowController() override;

  const std::shared_ptr<VTLoginItem>& item() const { return item_; }
  // The clock the panel reads (tests set a fixed one).
  void setClock(std::function<std::chrono::system_clock::time_point()> clock) { clock_ = std::move(clock); }

  // ---- Actions (and tests) ----
  void copy();
  void autoType();
  void closePanel();
  // One tick: the code of the current period and the seconds left.
  void timer();
  void generateCode();
  void updateLabelAnimated(bool animated);

  std::int32_t period() const { return period_; }
  std::int64_t round() const { return round_; }
  const std::optional<std::string>& code() const { return code_; }
  QString labelText() const;
  // The seconds left in the current period.
  int remainingSeconds() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void windowDidLoad();
  void setLabelText(const QString& text);

  std::unique_ptr<Ui::VTMOTPInputWindowController> ui_;
  std::shared_ptr<VTLoginItem> item_;
  std::function<void()> askAccessibilityPermissions_;
  VTMKeyboardTyping typing_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  QTimer* timer_ = nullptr;
  std::int32_t period_ = 30;
  std::int64_t round_ = 0;
  std::optional<std::string> code_;
  // The window that had the focus when the panel opened ("Type" goes there; 0: wherever the focus is).
  std::uint64_t originWindow_ = 0;
  std::function<VTMGlobalKeyMonitor&()> keyMonitor_;
  int keyListener_ = 0;  // while Escape in other applications is listened for
  orv::LifetimeToken lifetime_;
  void removeKeyListener();
};
