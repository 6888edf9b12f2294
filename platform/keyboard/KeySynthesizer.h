#pragma once
// Synthesised key presses for the window that has the keyboard focus, as if the user typed them: X11's XTest
// extension with the keyboard layout that is current when the synthesiser opens (each character's key and
// whether Shift makes it). Xlib stays inside KeySynthesizer.cpp. There is no synthesiser on Wayland or
// without a display: openDisplay() answers null and the callers say the feature is unavailable.
//
// Used from one thread at a time (the main thread in the application).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// One key of the layout: its key code and whether Shift is held for the character.
struct KeyStroke {
  std::uint8_t keycode = 0;
  bool shift = false;
  bool operator==(const KeyStroke&) const = default;
};

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;

  // The X display of $DISPLAY with XTest; null on a Wayland session, without a display or without XTest.
  static std::unique_ptr<KeySynthesizer> openDisplay();

  // The key that types the character without modifiers, else with Shift; nothing when no key of the layout
  // makes it alone. When several keys make it, the one with the highest key code.
  virtual std::optional<KeyStroke> strokeFor(char32_t character) const = 0;
  // Presses and releases the key (Shift held around it when the stroke asks for it).
  virtual void press(const KeyStroke& stroke) = 0;
  // Presses and releases Return without modifiers.
  virtual void pressReturn() = 0;
  // Presses Ctrl+V (the paste shortcut); false when the layout has no "v" key.
  virtual bool pressPasteShortcut() = 0;
  // The window that has the keyboard focus now (0 when none can be told).
  virtual std::uint64_t focusedWindow() = 0;
  // Waits until the display server has handled every key sent so far.
  virtual void flush() = 0;
};

// A keyboard for tests: a layout given as text (each character typed plainly, and those of `shifted` with
// Shift), every press written to `typed` as the character it makes, the focus set by the test.
class KeySynthesizerDouble : public KeySynthesizer {
 public:
  // Key codes are given in the order of the characters, from 10 up.
  KeySynthesizerDouble(const std::u32string& plain, const std::u32string& shifted);
  std::optional<KeyStroke> strokeFor(char32_t character) const override;
  void press(const KeyStroke& stroke) override;
  void pressReturn() override { typed += U'\n'; }
  bool pressPasteShortcut() override {
    ++pastes;
    if (onPaste) onPaste();
    return true;
  }
  std::uint64_t focusedWindow() override { return focus; }
  void flush() override {}

  std::u32string typed;
  int pastes = 0;
  std::uint64_t focus = 1;
  // Runs at each paste (a test reads the clipboard there).
  std::function<void()> onPaste;
  // Runs before each key press (a test moves the focus there).
  std::function<void()> beforePress;

 private:
  std::map<char32_t, KeyStroke> plain_;
  std::map<char32_t, KeyStroke> shifted_;
  std::map<std::pair<std::uint8_t, bool>, char32_t> made_;
};

}  // namespace orv
