#pragma once
// The global shortcut on X11: a key grab on the root window for the shortcut kept under "GlobalShortcut"
// (written like "Ctrl+Alt+O"), also with Num Lock and Caps Lock on. Elsewhere (Wayland, no display) it says
// so in the log and does nothing.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/ShellServices.h"

struct _XDisplay;
struct xcb_connection_t;

// Qt's own X11 connection (Xlib for key codes, xcb for grabs) and the root window; nothing without X11.
struct ShellX11Connection {
  _XDisplay* display = nullptr;
  xcb_connection_t* connection = nullptr;
  std::uint32_t root = 0;
};
std::optional<ShellX11Connection> ShellQtX11Connection();
// A key grab is made with each of these added, so that Num Lock (Mod2) and Caps Lock do not stop it.
inline constexpr std::uint16_t kShellX11IgnoredLockMasks[] = {0, 1 << 4, 1 << 1, (1 << 4) | (1 << 1)};

class X11GlobalShortcut : public ShellGlobalShortcut, public QAbstractNativeEventFilter {
 public:
  X11GlobalShortcut() = default;
  ~X11GlobalShortcut() override;
  std::optional<std::string> bind(const std::string& shortcut, std::function<void()> action) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void ungrab();

  std::uint8_t keycode_ = 0;
  std::uint16_t modifiers_ = 0;
  std::function<void()> action_;
  bool grabbed_ = false;
  bool filterInstalled_ = false;
};
