#include "shell/axfill/VTMGlobalKeyMonitor.h"

// Before Xlib, whose macros clash with names in the project's headers.
#include "shell/ShellX11GlobalShortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "VTMGlobalKeyMonitor";
// The modifiers that stop a key from counting: Shift, Control, Mod1 (Alt), Mod3 to Mod5 (Super and the like).
// Num Lock (Mod2) and Caps Lock do not.
constexpr std::uint16_t kCountedModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                            XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
}  // namespace

const std::vector<std::uint32_t>& VTMGlobalKeyMonitor::observedKeysyms() {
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

bool VTMGlobalKeyMonitor::available() const {
  auto x = ShellQtX11Connection();
  if (!x) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(x->display, "XInputExtension", &opcode, &event, &error);
}

int VTMGlobalKeyMonitor::addListener(Listener listener) {
  const int token = nextToken_++;
  listeners_[token] = std::move(listener);
  if (!observing_) startObserving();
  return token;
}

void VTMGlobalKeyMonitor::removeListener(int token) {
  listeners_.erase(token);
  if (listeners_.empty()) stopObserving();
}

// Adds or removes the raw key releases in this client's selection on the root window for all master devices,
// keeping whatever else is selected there.
bool VTMGlobalKeyMonitor::selectRawKeyEvents(bool on) {
  auto x = ShellQtX11Connection();
  if (!x) return false;
  if (xinputOpcode_ < 0) {
    int event = 0, error = 0;
    if (!XQueryExtension(x->display, "XInputExtension", &xinputOpcode_, &event, &error)) xinputOpcode_ = 0;
  }
  if (xinputOpcode_ == 0) return false;
  std::vector<unsigned char> bits(XIMaskLen(XI_LASTEVENT), 0);
  int count = 0;
  if (XIEventMask* selected = XIGetSelectedEvents(x->display, x->root, &count)) {
    for (int i = 0; i < count; ++i)
      if (selected[i].deviceid == XIAllMasterDevices)
        for (int b = 0; b < selected[i].mask_len && b < static_cast<int>(bits.size()); ++b) bits[b] = selected[i].mask[b];
    XFree(selected);
  }
  if (on)
    XISetMask(bits.data(), XI_RawKeyRelease);
  else
    XIClearMask(bits.data(), XI_RawKeyRelease);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = static_cast<int>(bits.size());
  mask.mask = bits.data();
  XISelectEvents(x->display, x->root, &mask, 1);
  XFlush(x->display);
  return true;
}

void VTMGlobalKeyMonitor::startObserving() {
  auto x = ShellQtX11Connection();
  if (!x) return;
  keycodes_.clear();
  for (std::uint32_t keysym : observedKeysyms()) {
    const auto keycode = static_cast<std::uint8_t>(XKeysymToKeycode(x->display, keysym));
    if (keycode != 0) keycodes_[keycode] = keysym;  // else the layout has no such key
  }
  if (!selectRawKeyEvents(true)) {
    QN_log(kModule, "No XInput 2 on this display: keys in other applications are not heard");
    return;
  }
  observing_ = true;
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
}

void VTMGlobalKeyMonitor::stopObserving() {
  if (!observing_) return;
  observing_ = false;
  selectRawKeyEvents(false);
  keycodes_.clear();
}

void VTMGlobalKeyMonitor::deliver(std::uint32_t keysym) {
  // A listener may remove itself (or others) while hearing the key.
  std::vector<Listener> current;
  for (const auto& [token, listener] : listeners_) current.push_back(listener);
  for (const auto& listener : current) listener(keysym);
}

bool VTMGlobalKeyMonitor::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!observing_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
  // The first 32 bytes of the event are as the server sent them.
  xXIRawEvent raw;
  std::memcpy(&raw, event, sizeof raw);
  if (raw.extension != xinputOpcode_ || raw.evtype != XI_RawKeyRelease) return false;
  auto it = keycodes_.find(static_cast<std::uint8_t>(raw.detail));
  if (it == keycodes_.end()) return false;
  // A raw event carries no modifiers: they are read from the server as the key comes up.
  auto x = ShellQtX11Connection();
  if (!x) return false;
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> pointer(
      xcb_query_pointer_reply(x->connection, xcb_query_pointer(x->connection, x->root), nullptr), &std::free);
  if (pointer && (pointer->mask & kCountedModifiers) != 0) return false;
  deliver(it->second);
  return false;  // observed, not taken: Qt sees the event too
}
