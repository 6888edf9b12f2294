/*
 * Turns a written shortcut into X11 key grabs on the root window and runs a callback when the key
 * is pressed. bind() drops the previous grab, parses the text, translates the Qt key and modifiers
 * to a keycode and mask, and grabs that pair once per lock-key variant. Key presses then come
 * through Qt's native event filter, which compares them with the stored keycode and mask. Both
 * fields must stay unchanged while the grab is held, since ungrab() rebuilds its requests from
 * them.
 */
#include "shell/ShellX11GlobalShortcut.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "kit/QNLogger.h"

namespace {
constexpr const char* kModule = "GlobalShortcut";

// The keysym of a Qt key: letters, digits, space and F1 to F12.
unsigned long keysymForKey(int key) {
  // X keysyms for Latin letters and digits equal their character codes, and F1 to F12 are
  // consecutive: F5 gives 0xffbe + 4 = 0xffc2. Zero means the key is not supported.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<unsigned long>('a' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<unsigned long>(key);
  if (key == Qt::Key_Space) return 0x20;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0xffbeUL + static_cast<unsigned long>(key - Qt::Key_F1);
  return 0;
}

std::uint16_t maskForModifiers(Qt::KeyboardModifiers modifiers) {
  std::uint16_t mask = 0;
  if (modifiers & Qt::ShiftModifier) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & Qt::ControlModifier) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & Qt::AltModifier) mask |= XCB_MOD_MASK_1;
  if (modifiers & Qt::MetaModifier) mask |= XCB_MOD_MASK_4;
  return mask;
}

}  // namespace

std::optional<ShellX11Connection> ShellQtX11Connection() {
  auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!native || !native->connection() || !native->display()) return std::nullopt;
  xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(native->connection()));
  if (!screen.rem) return std::nullopt;
  return ShellX11Connection{native->display(), native->connection(), screen.data->root};
}

X11GlobalShortcut::~X11GlobalShortcut() {
  ungrab();
  if (filterInstalled_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

void X11GlobalShortcut::ungrab() {
  if (!grabbed_) return;
  grabbed_ = false;
  if (auto x = ShellQtX11Connection()) {
    for (std::uint16_t ignored : kShellX11IgnoredLockMasks)
      xcb_ungrab_key(x->connection, keycode_, x->root, static_cast<std::uint16_t>(modifiers_ | ignored));
    // xcb only queues the requests, so without the flush the key could stay taken.
    xcb_flush(x->connection);
  }
}

std::optional<std::string> X11GlobalShortcut::bind(const std::string& shortcut, std::function<void()> action) {
  // The old grab goes before the new text is looked at, so an error return leaves no shortcut
  // active.
  ungrab();
  action_ = nullptr;
  if (shortcut.empty()) return std::nullopt;
  const QKeySequence sequence(QString::fromStdString(shortcut), QKeySequence::PortableText);
  if (sequence.isEmpty()) {
    QN_log(kModule, "Unreadable shortcut: %s", shortcut.c_str());
    return std::string("This shortcut cannot be read.");
  }
  // Just the first combination of a multi-step sequence counts.
  const QKeyCombination combination = sequence[0];
  const unsigned long keysym = keysymForKey(combination.key());
  auto x = ShellQtX11Connection();
  if (!x) {
    QN_log(kModule, "No X11 display: the global shortcut is not available");
    return std::string("Global shortcuts need an X11 desktop.");
  }
  if (keysym == 0) {
    QN_log(kModule, "Unsupported key in the shortcut: %s", shortcut.c_str());
    return std::string("This key cannot be used in a shortcut.");
  }
  const auto keycode = static_cast<std::uint8_t>(XKeysymToKeycode(x->display, keysym));
  const std::uint16_t modifiers = maskForModifiers(combination.keyboardModifiers());
  if (keycode == 0) return std::string("This keyboard has no such key.");
  // A key without Ctrl, Alt or Super would be taken from every program.
  if ((modifiers & ~XCB_MOD_MASK_SHIFT) == 0) return std::string("A shortcut needs Ctrl, Alt or Super.");
  keycode_ = keycode;
  modifiers_ = modifiers;
  bool failed = false;
  // For Ctrl+Alt+O the mask is 4 | 8 = 12, and the grabs use 12, 28, 14 and 30.
  for (std::uint16_t ignored : kShellX11IgnoredLockMasks) {
    const xcb_void_cookie_t cookie =
        xcb_grab_key_checked(x->connection, 1, x->root, static_cast<std::uint16_t>(modifiers_ | ignored), keycode_,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(x->connection, cookie)) {
      failed = true;
      free(error);
    }
  }
  // Set even after a failure, because ungrab() returns at once while this is false.
  grabbed_ = true;
  if (failed) {
    QN_log(kModule, "Another program holds the shortcut %s", shortcut.c_str());
    ungrab();  // the variants that were granted go too
    return std::string("Another program already uses this shortcut.");
  }
  action_ = std::move(action);
  // The filter is installed once and stays through later binds; grabbed_ silences it between them.
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
  return std::nullopt;
}

bool X11GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!grabbed_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client and is not part of the type.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  const std::uint16_t ignoredAll = XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK;
  // 0xff drops the mouse button bits. With both locks on, Ctrl+Alt arrives as 30, and 30 without
  // 16 and 2 is 12 again.
  if (key->detail != keycode_ || (key->state & ~ignoredAll & 0xff) != modifiers_) return false;
  if (action_) action_();
  return true;
}
