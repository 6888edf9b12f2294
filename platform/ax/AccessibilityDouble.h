#pragma once
// The accessibility interface for tests: element trees built in memory, events posted by the test, and a
// serial dispatch queue as the accessibility thread.
#include <map>
#include <mutex>

#include "platform/ax/Accessibility.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv::ax {

class ElementDouble : public Element, public std::enable_shared_from_this<ElementDouble> {
 public:
  ElementDouble(Role role, int processId, std::optional<std::string> value = std::nullopt);

  // Adds a child (its parent becomes this element) and returns it.
  std::shared_ptr<ElementDouble> add(std::shared_ptr<ElementDouble> child);

  Role role() override;
  std::optional<std::string> roleName() override;
  std::optional<std::string> value() override;
  bool focused() override;
  bool enabled() override;
  bool editable() override;
  std::optional<Rect> frame() override;
  std::shared_ptr<Element> parent() override;
  std::optional<std::vector<std::shared_ptr<Element>>> children() override;
  std::shared_ptr<Element> focusedWindow() override;
  std::shared_ptr<Element> focusedElement() override;
  int processId() override { return processId_; }
  bool setValue(const std::string& text) override;
  bool grabFocus() override;
  bool sameElement(Element& other) override { return &other == this; }

  // Test controls (set before the element is shared with another thread, or under the test's own order).
  void setFocused(bool focused);
  void setEnabled(bool enabled);
  void setFrame(std::optional<Rect> frame);
  void setAcceptsValue(bool accepts);
  void setFocusedWindow(std::shared_ptr<Element> window);
  void setFocusedElement(std::shared_ptr<Element> element);
  // The values written through setValue, in order.
  std::vector<std::string> writes();

 private:
  mutable Mutex mutex_;
  Role role_;
  int processId_;
  std::optional<std::string> value_ GUARDED_BY(mutex_);
  bool focused_ GUARDED_BY(mutex_) = false;
  bool enabled_ GUARDED_BY(mutex_) = true;
  bool acceptsValue_ GUARDED_BY(mutex_) = true;
  std::optional<Rect> frame_ GUARDED_BY(mutex_);
  std::weak_ptr<ElementDouble> parent_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Element>> children_ GUARDED_BY(mutex_);
  std::shared_ptr<Element> focusedWindow_ GUARDED_BY(mutex_);
  std::shared_ptr<Element> focusedElement_ GUARDED_BY(mutex_);
  std::vector<std::string> writes_ GUARDED_BY(mutex_);
};

class AccessibilityDouble : public Accessibility {
 public:
  AccessibilityDouble();
  bool isEnabled() override { return enabled_; }
  bool setEnabled(bool enabled) override {
    enabled_ = enabled;
    return true;
  }
  bool start(Listener listener) override;
  std::shared_ptr<DispatchQueue> queue() override { return queue_; }
  std::shared_ptr<Element> application(int processId) override;

  // Test controls.
  void addApplication(int processId, std::shared_ptr<ElementDouble> application);
  // Delivers the event on the accessibility thread (returns at once).
  void post(const Event& event);
  bool enabled_ = true;
  int starts = 0;

 private:
  std::shared_ptr<DispatchQueue> queue_;
  Mutex mutex_;
  Listener listener_ GUARDED_BY(mutex_);
  std::map<int, std::shared_ptr<ElementDouble>> applications_ GUARDED_BY(mutex_);
};

}  // namespace orv::ax
