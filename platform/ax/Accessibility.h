#pragma once
// The desktop's accessibility interface: the elements other applications expose (applications, windows,
// text fields, labels) and the events that tell where the focus is. Backed by AT-SPI2 (libatspi) on the
// session's accessibility bus; GLib stays inside AtspiAccessibility.cpp. The double in
// AccessibilityDouble.h builds element trees in memory for tests.
//
// Every AT-SPI call runs on the accessibility thread: one thread with a GLib main context of its own, which
// is also a dispatch queue (queue()). Element reads made on another thread are carried to that thread and
// waited for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace orv::ax {

// The roles the fillers tell apart; everything else is Other.
enum class Role { Other, Application, Window, Dialog, TextField, PasswordField, Label, Image };

// Screen coordinates: origin at the top left of the screen, y downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual Role role() = 0;
  // The toolkit's own name of the role ("password text"); nothing on error.
  virtual std::optional<std::string> roleName() = 0;
  // A text element's contents, else the element's name (a label's text); nothing on error.
  virtual std::optional<std::string> value() = 0;
  virtual bool focused() = 0;
  virtual bool enabled() = 0;
  virtual bool editable() = 0;
  // Nothing when the element has no extents.
  virtual std::optional<Rect> frame() = 0;
  virtual std::shared_ptr<Element> parent() = 0;
  // Nothing on error or when the element has no children.
  virtual std::optional<std::vector<std::shared_ptr<Element>>> children() = 0;
  // For an application: its active window and the element that has the focus in it.
  virtual std::shared_ptr<Element> focusedWindow() = 0;
  virtual std::shared_ptr<Element> focusedElement() = 0;
  // The process the element belongs to (0 when unknown).
  virtual int processId() = 0;
  // Writes the text through the element's editable-text interface; false when it has none or it failed.
  virtual bool setValue(const std::string& text) = 0;
  // Moves the keyboard focus to the element.
  virtual bool grabFocus() = 0;
  // Whether both wrap the same element of the same application.
  virtual bool sameElement(Element& other) = 0;
};

// Moved: a window or element of the application moved or changed size (the toolkit's bounds-changed or
// window move event).
enum class EventKind { Focus, WindowActivated, WindowDeactivated, ApplicationAdded, ApplicationRemoved, Moved };

struct Event {
  EventKind kind = EventKind::Focus;
  int processId = 0;
  std::shared_ptr<Element> source;
};

class Accessibility {
 public:
  using Listener = std::function<void(const Event&)>;
  virtual ~Accessibility() = default;

  // The real interface: AT-SPI2 on the session's accessibility bus.
  static std::shared_ptr<Accessibility> atspi();

  // Whether assistive technologies are switched on for the session (org.a11y.Status "IsEnabled"); the
  // question "is this program trusted for accessibility" of the fillers.
  virtual bool isEnabled() = 0;
  // Switches them on (the offer made instead of a permission prompt); false when the bus refuses.
  virtual bool setEnabled(bool enabled) = 0;
  // Starts the accessibility thread and delivers every event to the listener there. False when the bus
  // cannot be reached; a later call tries again.
  virtual bool start(Listener listener) = 0;
  // The accessibility thread as a queue (valid once started).
  virtual std::shared_ptr<DispatchQueue> queue() = 0;
  // The application element of a process, nothing when it exposes none. On the accessibility thread.
  virtual std::shared_ptr<Element> application(int processId) = 0;
};

}  // namespace orv::ax
