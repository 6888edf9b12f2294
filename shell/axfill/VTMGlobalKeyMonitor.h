#pragma once
// Keys pressed in any application while a panel wants them: an X11 key grab on the root window of the
// function keys F1 to F13 and Escape (without modifiers; also with Num Lock and Caps Lock on), on Qt's own
// connection. Listeners hear each grabbed key when it is released. The grab is held while at least one
// listener is registered. Nothing is grabbed on Wayland or without X11 (available() answers false).
// Main thread only.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class VTMGlobalKeyMonitor : public QAbstractNativeEventFilter {
 public:
  // The keysyms grabbed: F1 to F13 in order, then Escape.
  static const std::vector<std::uint32_t>& grabbedKeysyms();
  static constexpr std::uint32_t kEscapeKeysym = 0xff1b;

  static VTMGlobalKeyMonitor& sharedInstance();
  bool available() const;

  using Listener = std::function<void(std::uint32_t keysym)>;
  // Returns a token for removeListener.
  int addListener(Listener listener);
  void removeListener(int token);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // Delivers a key as if it had been released (tests on a display without grabs).
  void deliver(std::uint32_t keysym);

 private:
  VTMGlobalKeyMonitor() = default;
  void grab();
  void ungrab();

  std::map<int, Listener> listeners_;
  int nextToken_ = 1;
  bool grabbed_ = false;
  bool filterInstalled_ = false;
  std::map<std::uint8_t, std::uint32_t> keycodes_;  // grabbed key code → keysym
};
