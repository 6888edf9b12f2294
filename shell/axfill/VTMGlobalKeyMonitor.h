#pragma once
// Keys pressed in any application while a panel wants them: the function keys F1 to F13 and Escape, without
// modifiers (Num Lock and Caps Lock aside), observed on X11 through XInput 2's raw key events on the root
// window, on Qt's own connection. Nothing is grabbed: the application that has the focus gets the key as
// well. Listeners hear each key when it is released. The raw events are asked for while at least one listener
// is registered. Nothing is heard on Wayland or without X11 (available() answers false).
// Main thread only.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class VTMGlobalKeyMonitor : public QAbstractNativeEventFilter {
 public:
  // The keysyms heard: F1 to F13 in order, then Escape.
  static const std::vector<std::uint32_t>& observedKeysyms();
  static constexpr std::uint32_t kEscapeKeysym = 0xff1b;

  static VTMGlobalKeyMonitor& sharedInstance();
  bool available() const;

  using Listener = std::function<void(std::uint32_t keysym)>;
  // Returns a token for removeListener.
  int addListener(Listener listener);
  void removeListener(int token);
  // Whether the raw key events are asked for now (tests).
  bool observing() const { return observing_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // Delivers a key as if it had been released (tests on a display without XInput 2).
  void deliver(std::uint32_t keysym);

 private:
  VTMGlobalKeyMonitor() = default;
  void startObserving();
  void stopObserving();
  bool selectRawKeyEvents(bool on);

  std::map<int, Listener> listeners_;
  int nextToken_ = 1;
  bool observing_ = false;
  bool filterInstalled_ = false;
  int xinputOpcode_ = -1;                           // the XInput extension's major opcode; -1: not asked yet
  std::map<std::uint8_t, std::uint32_t> keycodes_;  // observed key code → keysym
};
