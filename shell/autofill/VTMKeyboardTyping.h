#pragma once
// Typing into the application that has the keyboard focus, as the autofill windows use it. The application
// makes it from the keyboard helper (makeShellKeyboardTyping in shell/ShellRealServices.h) and hands it to the
// window factory; without it the windows hide their "type" buttons.
//
// Main thread only.
#include <functional>
#include <string>

struct VTMKeyboardTyping {
  // Whether typing may run now (the desktop allows synthesized keys); false opens the accessibility tab of
  // the preferences instead.
  std::function<bool()> setupCompleted;
  // Types the text as key events into whatever has the keyboard focus.
  std::function<void(const std::string& text)> typeString;

  bool installed() const { return static_cast<bool>(typeString); }
};
