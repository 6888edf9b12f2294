#pragma once
// Typing into the application that has the keyboard focus, as the autofill windows use it. The application
// makes it from the keyboard helper (makeShellKeyboardTyping in shell/ShellRealServices.h) and hands it to the
// window factory; without it the windows hide their "type" buttons.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <string>

struct VTMKeyboardTyping {
  // Whether typing may run now (the desktop allows synthesized keys); false opens the accessibility tab of
  // the preferences instead.
  std::function<bool()> setupCompleted;
  // Types the text as key events into whatever has the keyboard focus.
  std::function<void(const std::string& text)> typeString;
  // The window that has the keyboard focus now (0 when unknown), and typing into that window: it is brought
  // back to the front first, and nothing is typed when it does not get the focus (a panel that took the
  // focus types into the window the user came from). Unset: typeString.
  std::function<std::uint64_t()> focusedWindow;
  std::function<void(const std::string& text, std::uint64_t window)> typeStringIntoWindow;

  bool installed() const { return static_cast<bool>(typeString); }
};
