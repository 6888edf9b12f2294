/*
 * Plays the part of a desktop's accessibility tree with plain objects. A test builds elements,
 * links them with add, registers a root per process with addApplication, and hands events to post,
 * which runs the listener given to start on a serial queue. Parents own their children and
 * children point back weakly, so these links form no ownership cycle. Changeable element state
 * sits behind the element's own mutex, as the test and the queue may both use it.
 */
#include "platform/ax/AccessibilityDouble.h"

namespace orv::ax {

ElementDouble::ElementDouble(Role role, int processId, std::optional<std::string> value)
    : role_(role), processId_(processId), value_(std::move(value)) {}

std::shared_ptr<ElementDouble> ElementDouble::add(std::shared_ptr<ElementDouble> child) {
  {
    // The two locks are taken one after the other, not nested, so parent and child need no lock
    // order. weak_from_this needs this element to be owned by a shared_ptr; otherwise the child's
    // parent() returns null.
    LockGuard lock(child->mutex_);
    child->parent_ = weak_from_this();
  }
  LockGuard lock(mutex_);
  children_.push_back(child);
  return child;
}

Role ElementDouble::role() { return role_; }

std::optional<std::string> ElementDouble::roleName() {
  switch (role_) {
    case Role::PasswordField:
      return "password text";
    case Role::TextField:
      return "text";
    case Role::Window:
      return "frame";
    default:
      return "unknown";
  }
}

std::optional<std::string> ElementDouble::value() {
  LockGuard lock(mutex_);
  return value_;
}
bool ElementDouble::focused() {
  LockGuard lock(mutex_);
  return focused_;
}
bool ElementDouble::enabled() {
  LockGuard lock(mutex_);
  return enabled_;
}
bool ElementDouble::editable() { return role_ == Role::TextField || role_ == Role::PasswordField; }
std::optional<Rect> ElementDouble::frame() {
  LockGuard lock(mutex_);
  return frame_;
}
std::shared_ptr<Element> ElementDouble::parent() {
  LockGuard lock(mutex_);
  return parent_.lock();
}
std::optional<std::vector<std::shared_ptr<Element>>> ElementDouble::children() {
  LockGuard lock(mutex_);
  // An element without children gives nullopt rather than an empty list, as AtspiElement::children
  // does for a count of 0.
  if (children_.empty()) return std::nullopt;
  return children_;
}
std::shared_ptr<Element> ElementDouble::focusedWindow() {
  LockGuard lock(mutex_);
  return focusedWindow_;
}
std::shared_ptr<Element> ElementDouble::focusedElement() {
  LockGuard lock(mutex_);
  return focusedElement_;
}
bool ElementDouble::setValue(const std::string& text) {
  LockGuard lock(mutex_);
  // A refused write changes neither the value nor the record. Accepting "a" and then "b" leaves
  // the value "b" and the writes "a", "b".
  if (!acceptsValue_) return false;
  value_ = text;
  writes_.push_back(text);
  return true;
}
bool ElementDouble::grabFocus() {
  LockGuard lock(mutex_);
  // Marks this element only; other elements' flags and an application's focusedElement_ stay as
  // the test set them.
  focused_ = true;
  return true;
}
void ElementDouble::setFocused(bool focused) {
  LockGuard lock(mutex_);
  focused_ = focused;
}
void ElementDouble::setEnabled(bool enabled) {
  LockGuard lock(mutex_);
  enabled_ = enabled;
}
void ElementDouble::setFrame(std::optional<Rect> frame) {
  LockGuard lock(mutex_);
  frame_ = frame;
}
void ElementDouble::setAcceptsValue(bool accepts) {
  LockGuard lock(mutex_);
  acceptsValue_ = accepts;
}
void ElementDouble::setFocusedWindow(std::shared_ptr<Element> window) {
  LockGuard lock(mutex_);
  focusedWindow_ = std::move(window);
}
void ElementDouble::setFocusedElement(std::shared_ptr<Element> element) {
  LockGuard lock(mutex_);
  focusedElement_ = std::move(element);
}
std::vector<std::string> ElementDouble::writes() {
  LockGuard lock(mutex_);
  return writes_;
}

AccessibilityDouble::AccessibilityDouble() : queue_(DispatchQueue::serial("AccessibilityDouble")) {}

bool AccessibilityDouble::start(Listener listener) {
  if (!enabled_) return false;
  LockGuard lock(mutex_);
  ++starts;
  listener_ = std::move(listener);
  return true;
}

std::shared_ptr<Element> AccessibilityDouble::application(int processId) {
  LockGuard lock(mutex_);
  auto it = applications_.find(processId);
  return it == applications_.end() ? nullptr : it->second;
}

void AccessibilityDouble::addApplication(int processId, std::shared_ptr<ElementDouble> application) {
  LockGuard lock(mutex_);
  applications_[processId] = std::move(application);
}

void AccessibilityDouble::post(const Event& event) {
  queue_->async([this, event] {
    Listener listener;
    {
      // The listener is read when the block runs, not when post is called. It is copied out so
      // that the lock is free during the call, since a listener may call application(), which
      // takes the same mutex.
      LockGuard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(event);
  });
}

}  // namespace orv::ax
