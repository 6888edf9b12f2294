#pragma once
// Puts text into the field of another application that has the keyboard focus, as if the user typed it:
// each character's key of the current keyboard layout (Shift where the layout needs it), or, when some
// character has no key of its own, the whole text pasted with Ctrl+V through the clipboard (marked transient
// and concealed, so clipboard managers skip it) and the user's clipboard put back afterwards.
//
// On X11 through XTest (platform/keyboard); unavailable on Wayland and without a display. Main thread only.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard/KeySynthesizer.h"

class QMimeData;

class VTMKeyboardHelper : public QObject {
  Q_OBJECT
 public:
  static VTMKeyboardHelper& sharedInstance();
  // A helper on another keyboard (tests); null: unavailable.
  explicit VTMKeyboardHelper(std::unique_ptr<orv::KeySynthesizer> keyboard);
  ~VTMKeyboardHelper() override;

  // Whether keys can be synthesised on this desktop.
  bool available() const { return keyboard_ != nullptr; }
  // The window that has the keyboard focus now (0 when unknown).
  std::uint64_t focusedWindow();

  // Each call types into the focused window. With a target window, nothing more is typed once the focus is
  // on another window; the answer is then false (also when unavailable).
  // Types the text when every character has a key, else pastes it.
  bool typeOrPasteString(const std::string& text, std::uint64_t targetWindow = 0);
  // Types each character that has a key (a character without one is skipped and logged).
  bool typeString(const std::string& text, std::uint64_t targetWindow = 0);
  // Pastes the text with Ctrl+V; the clipboard holds the user's contents again 0.2 seconds after the paste
  // was read (at the latest 3 seconds after the keys), unless something new was copied meanwhile. Nothing
  // for no text.
  bool pasteString(const std::optional<std::string>& text, std::uint64_t targetWindow = 0);
  // Presses Return.
  bool typeReturn(std::uint64_t targetWindow = 0);
  // Whether every composed character of the text has a key of its own.
  bool canType(const std::string& text) const;

  // Whether a clipboard restore is still pending (tests).
  bool restorePending() const { return saved_ != nullptr; }
  // Puts the user's clipboard back now when a restore is pending.
  void restoreClipboard();

  // Seconds from the paste being read to the restore, and the longest wait for the read.
  static constexpr int kRestoreDelayMs = 200;
  static constexpr int kRestoreTimeoutMs = 3000;
  static constexpr int kRestorePollMs = 20;

 private:
  bool focusStays(std::uint64_t targetWindow);
  void scheduleRestore();

  std::unique_ptr<orv::KeySynthesizer> keyboard_;
  // The user's clipboard from before the first of overlapping pastes; null when nothing waits.
  std::unique_ptr<QMimeData> saved_;
  QPointer<QMimeData> pasted_;
  std::uint64_t restoreGeneration_ = 0;
};
