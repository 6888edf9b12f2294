#pragma once
// One element of another application's accessibility tree (an application, a window, a text field), read
// in the forms the accessibility autofill needs: role and subrole in the accessibility interface's own
// names ("AXWindow", "AXTextField", "AXStaticText", "AXImage"; subrole "AXSecureTextField" for a password
// field), value, frame, enabled state, parent, children, focused window and focused element. Every read goes
// to the accessibility interface anew; a missing attribute or an error answers nothing, zero or NO.
// Usable on any thread (reads are carried to the accessibility thread).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax/Accessibility.h"

inline constexpr const char* kVTAXRoleWindow = "AXWindow";
inline constexpr const char* kVTAXRoleTextField = "AXTextField";
inline constexpr const char* kVTAXRoleStaticText = "AXStaticText";
inline constexpr const char* kVTAXRoleImage = "AXImage";
inline constexpr const char* kVTAXRoleApplication = "AXApplication";
inline constexpr const char* kVTAXRoleUnknown = "AXUnknown";
inline constexpr const char* kVTAXSubroleSecureTextField = "AXSecureTextField";

struct VTAXSize {
  double width = 0;
  double height = 0;
};

class VTAXUIElement {
 public:
  // Nothing for a null element.
  static std::shared_ptr<VTAXUIElement> wrap(std::shared_ptr<orv::ax::Element> element);
  explicit VTAXUIElement(std::shared_ptr<orv::ax::Element> element) : element_(std::move(element)) {}

  const std::shared_ptr<orv::ax::Element>& element() const { return element_; }

  std::optional<std::string> role() const;
  std::optional<std::string> subrole() const;
  std::optional<std::string> roleDescription() const;
  std::optional<std::string> value() const;
  // A zero size when the element has no extents.
  VTAXSize size() const;
  // Screen coordinates (origin top left, y down); nothing (the null rectangle) when missing.
  std::optional<orv::ax::Rect> frame() const;
  bool enabled() const;
  std::shared_ptr<VTAXUIElement> parent() const;
  // Nothing when the element has no children.
  std::optional<std::vector<std::shared_ptr<VTAXUIElement>>> children() const;
  std::shared_ptr<VTAXUIElement> focusedUIElement() const;
  std::shared_ptr<VTAXUIElement> focusedWindow() const;
  // Role, subrole, role description, value and frame, one "name = value" line each (missing ones left out).
  std::string description() const;

 private:
  std::shared_ptr<orv::ax::Element> element_;
};
