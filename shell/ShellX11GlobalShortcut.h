#pragma once
// The global shortcut on X11: a key grab on the root window for the shortcut kept under "GlobalShortcut"
// (written like "Ctrl+Alt+O"), also with Num Lock and Caps Lock on. Elsewhere (Wayland, no display) it says
// so in the log and does nothing.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <vector>

#include "shell/ShellServices.h"

class X11GlobalShortcut : public ShellGlobalShortcut, public QAbstractNativeEventFilter {
 public:
  using ShellGlobalShortcut::ShellGlobalShortcut;
  ~X11GlobalShortcut() override;
  void bind(const std::string& shortcut, std::function<void()> action) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void ungrab();

  std::uint8_t keycode_ = 0;
  std::uint16_t modifiers_ = 0;
  bool grabbed_ = false;
  bool filterInstalled_ = false;
};
