#include "shell/axfill/VTMGlobalKeyMonitor.h"

// Before Xlib, whose macros clash with names in the project's headers.
#include "shell/ShellX11GlobalShortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>



const std::vector<std::uint32_t>& VTMGlobalKeyMonitor::grabbedKeysyms() {
  static const std::vector<std::uint32_t> keysyms = [] {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < 13; ++i) out.push_back(0xffbe + i);  // XK_F1 ... XK_F13
    out.push_back(kEscapeKeysym);
    return out;
  }();
  return keysyms;
}

VTMGlobalKeyMonitor& VTMGlobalKeyMonitor::sharedInstance() {
  static VTMGlobalKeyMonitor* monitor = new VTMGlobalKeyMonitor;  // lives with the application
  return *monitor;
}

bool VTMGlobalKeyMonitor::available() const { return ShellQtX11Connection().has_value(); }

int VTMGlobalKeyMonitor::addListener(Listener listener) {
  const int token = nextToken_++;
  listeners_[token] = std::move(listener);
  if (!grabbed_) grab();
  return token;
}

void VTMGlobalKeyMonitor::removeListener(int token) {
  listeners_.erase(token);
  if (listeners_.empty()) ungrab();
}

void VTMGlobalKeyMonitor::grab() {
  auto x = ShellQtX11Connection();
  if (!x) return;
  keycodes_.clear();
  for (std::uint32_t keysym : grabbedKeysyms()) {
    const auto keycode = static_cast<std::uint8_t>(XKeysymToKeycode(x->display, keysym));
    if (keycode == 0) continue;  // the layout has no such key
    keycodes_[keycode] = keysym;
    for (std::uint16_t mask : kShellX11IgnoredLockMasks)
      xcb_grab_key(x->connection, 1, x->root, mask, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  xcb_flush(x->connection);
  grabbed_ = true;
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
}

void VTMGlobalKeyMonitor::ungrab() {
  if (!grabbed_) return;
  grabbed_ = false;
  auto x = ShellQtX11Connection();
  if (!x) return;
  for (const auto& [keycode, keysym] : keycodes_)
    for (std::uint16_t mask : kShellX11IgnoredLockMasks) xcb_ungrab_key(x->connection, keycode, x->root, mask);
  xcb_flush(x->connection);
  keycodes_.clear();
}

void VTMGlobalKeyMonitor::deliver(std::uint32_t keysym) {
  // A listener may remove itself (or others) while hearing the key.
  std::vector<Listener> current;
  for (const auto& [token, listener] : listeners_) current.push_back(listener);
  for (const auto& listener : current) listener(keysym);
}

bool VTMGlobalKeyMonitor::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!grabbed_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  const std::uint16_t modifiers = key->state & ~(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK) & 0xff;
  auto it = keycodes_.find(key->detail);
  if (it == keycodes_.end() || modifiers != 0) return false;
  if (type == XCB_KEY_RELEASE) deliver(it->second);
  return true;
}
