// The X11 synthesiser: XTest key events and the layout's keys read through XKB. Xlib's macros (None, Bool,
// Status, ...) stay in this file.
#include "platform/keyboard/KeySynthesizer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

namespace orv {
namespace {

// The character a keysym stands for: Latin-1 keysyms are their code points, Unicode keysyms carry theirs
// above 0x1000000. Other keysyms (legacy national sets, dead keys, function keys) make no character here,
// so such characters are pasted instead of typed.
std::optional<char32_t> characterOfKeysym(KeySym keysym) {
  // The gap from 0x7f to 0x9f holds control codes, which are not typed as characters. Keysym 0xe9
  // gives U+00E9.
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
  // Subtracting the offset leaves the code point: 0x10020ac becomes U+20AC, the euro sign. The
  // range starts at U+0100 because the characters below it have Latin-1 keysyms.
  if (keysym >= 0x1000100 && keysym <= 0x110ffff) return static_cast<char32_t>(keysym - 0x1000000);
  return std::nullopt;
}

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

// Owns the display connection it is given and closes it on destruction. The character maps are
// filled once, in the constructor, from the layout group current at that time.
class X11KeySynthesizer : public KeySynthesizer {
 public:
  explicit X11KeySynthesizer(Display* display) : display_(display) { buildMaps(); }
  ~X11KeySynthesizer() override { XCloseDisplay(display_); }

  std::optional<KeyStroke> strokeFor(char32_t character) const override {
    // The plain map is asked first, so a character found on both levels, as space often is, is
    // typed without Shift.
    if (auto it = plain_.find(character); it != plain_.end()) return KeyStroke{it->second, false};
    if (auto it = shifted_.find(character); it != shifted_.end()) return KeyStroke{it->second, true};
    return std::nullopt;
  }

  void press(const KeyStroke& stroke) override {
    // Shift goes down before the key and comes up after it, so the key's press and release both
    // happen under it. The last argument of these calls is a delay, and CurrentTime is 0, so the
    // events are sent without waiting.
    if (stroke.shift && shiftKeycode_) XTestFakeKeyEvent(display_, shiftKeycode_, True, CurrentTime);
    XTestFakeKeyEvent(display_, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, stroke.keycode, False, CurrentTime);
    if (stroke.shift && shiftKeycode_) XTestFakeKeyEvent(display_, shiftKeycode_, False, CurrentTime);
    // Xlib buffers requests; without this the events could sit in the client until a later call
    // sends them. It does not wait for the server to handle them, which flush does.
    XFlush(display_);
  }

  void pressReturn() override {
    const KeyCode code = XKeysymToKeycode(display_, XK_Return);
    if (!code) return;
    press(KeyStroke{code, false});
  }

  bool pressPasteShortcut() override {
    auto v = strokeFor(U'v');
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    // The key is looked up by the character it makes, so the shortcut follows the layout. Where no
    // key gives a plain v, as on a purely Cyrillic group, nothing is sent and the caller gets
    // false.
    if (!v || v->shift || !control) return false;
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    XTestFakeKeyEvent(display_, v->keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, v->keycode, False, CurrentTime);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XFlush(display_);
    return true;
  }

  std::uint64_t focusedWindow() override {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // PointerRoot means that focus follows the pointer, and None is already 0, so 0 stands for no
    // particular window.
    return focus == PointerRoot ? 0 : static_cast<std::uint64_t>(focus);
  }

  // Waits until the server has processed all requests sent so far; False keeps events already
  // queued instead of discarding them.
  void flush() override { XSync(display_, False); }

 private:
  // Every key code of the display, in the layout group that is current now: level 1 makes the plain
  // character, level 2 the shifted one. Higher key codes overwrite lower ones.
  void buildMaps() {
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    XkbStateRec state{};
    // If the keyboard state cannot be read, the first group is used.
    const int group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    for (int code = minCode; code <= maxCode; ++code) {
      for (unsigned level = 0; level < 2; ++level) {
        // Levels count from 0 here: on a US layout the A key gives 'a' at level 0, stored in
        // plain_, and 'A' at level 1, stored in shifted_. X key codes do not exceed 255, so they
        // fit in the maps' 8-bit values.
        const KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), group, static_cast<int>(level));
        if (keysym == NoSymbol) continue;
        auto character = characterOfKeysym(keysym);
        if (!character) continue;
        (level == 0 ? plain_ : shifted_)[*character] = static_cast<std::uint8_t>(code);
      }
    }
    shiftKeycode_ = XKeysymToKeycode(display_, XK_Shift_L);
  }

  Display* display_;
  std::map<char32_t, std::uint8_t> plain_;
  std::map<char32_t, std::uint8_t> shifted_;
  KeyCode shiftKeycode_ = 0;
};

}  // namespace

std::unique_ptr<KeySynthesizer> KeySynthesizer::openDisplay() {
  // Checked before opening a display because XWayland can offer one in a Wayland session too.
  if (waylandSession()) return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    // No synthesizer owns the connection yet, so it has to be closed by hand on this path.
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11KeySynthesizer>(display);
}

KeySynthesizerDouble::KeySynthesizerDouble(const std::u32string& plain, const std::u32string& shifted) {
  // Codes run on from the first string into the second: plain "ab" and shifted "A" give a = 10, b
  // = 11 and A = 12 with Shift. Unlike on a real keyboard, 'a' and 'A' do not share a key code.
  std::uint8_t code = 10;
  for (char32_t c : plain) {
    plain_[c] = KeyStroke{code, false};
    made_[{code, false}] = c;
    ++code;
  }
  for (char32_t c : shifted) {
    shifted_[c] = KeyStroke{code, true};
    made_[{code, true}] = c;
    ++code;
  }
}

std::optional<KeyStroke> KeySynthesizerDouble::strokeFor(char32_t character) const {
  if (auto it = plain_.find(character); it != plain_.end()) return it->second;
  if (auto it = shifted_.find(character); it != shifted_.end()) return it->second;
  return std::nullopt;
}

void KeySynthesizerDouble::press(const KeyStroke& stroke) {
  // Runs before the character is recorded, so the hook still sees typed without this stroke.
  // Strokes that were never assigned a character add nothing.
  if (beforePress) beforePress();
  if (auto it = made_.find({stroke.keycode, stroke.shift}); it != made_.end()) typed += it->second;
}

}  // namespace orv
