/*
 * Puts a platform accessibility element behind the role and subrole names the autofill compares.
 * Parents, children and focused elements all pass through wrap, so a missing one comes back as
 * null, not as a wrapper around nothing. Getters ask the element on every call; no answer is kept
 * here.
 */
#include "autofill/VTAXUIElement.h"

#include <cstdio>

std::shared_ptr<VTAXUIElement> VTAXUIElement::wrap(std::shared_ptr<orv::ax::Element> element) {
  if (!element) return nullptr;
  return std::make_shared<VTAXUIElement>(std::move(element));
}

std::optional<std::string> VTAXUIElement::role() const {
  switch (element_->role()) {
    case orv::ax::Role::Application:
      return kVTAXRoleApplication;
    case orv::ax::Role::Window:
    case orv::ax::Role::Dialog:
      return kVTAXRoleWindow;
    case orv::ax::Role::TextField:
    // Password fields share the text field's role and differ only in subrole, so a search for a
    // plain text field has to check both.
    case orv::ax::Role::PasswordField:
      return kVTAXRoleTextField;
    case orv::ax::Role::Label:
      return kVTAXRoleStaticText;
    case orv::ax::Role::Image:
      return kVTAXRoleImage;
    case orv::ax::Role::Other:
      break;
  }
  return kVTAXRoleUnknown;
}

std::optional<std::string> VTAXUIElement::subrole() const {
  if (element_->role() == orv::ax::Role::PasswordField) return kVTAXSubroleSecureTextField;
  // An empty optional compares unequal to every subrole name, so callers can compare without
  // testing for a value first.
  return std::nullopt;
}

std::optional<std::string> VTAXUIElement::roleDescription() const { return element_->roleName(); }

std::optional<std::string> VTAXUIElement::value() const { return element_->value(); }

VTAXSize VTAXUIElement::size() const {
  auto frame = element_->frame();
  // A missing frame gives the default size; frame() is the one that tells missing from empty.
  if (!frame) return {};
  return {frame->width, frame->height};
}

std::optional<orv::ax::Rect> VTAXUIElement::frame() const { return element_->frame(); }

bool VTAXUIElement::enabled() const { return element_->enabled(); }

std::shared_ptr<VTAXUIElement> VTAXUIElement::parent() const { return wrap(element_->parent()); }

std::optional<std::vector<std::shared_ptr<VTAXUIElement>>> VTAXUIElement::children() const {
  auto children = element_->children();
  // No list at all stays distinct from an empty list.
  if (!children) return std::nullopt;
  std::vector<std::shared_ptr<VTAXUIElement>> out;
  out.reserve(children->size());
  // Null children are dropped, so positions here may differ from the element's own list.
  for (auto& child : *children)
    if (auto wrapped = wrap(child)) out.push_back(std::move(wrapped));
  return out;
}

std::shared_ptr<VTAXUIElement> VTAXUIElement::focusedUIElement() const { return wrap(element_->focusedElement()); }

std::shared_ptr<VTAXUIElement> VTAXUIElement::focusedWindow() const { return wrap(element_->focusedWindow()); }

std::string VTAXUIElement::description() const {
  std::string out;
  auto line = [&out](const char* name, const std::optional<std::string>& value) {
    // A property without a value leaves no line at all.
    if (value) out += std::string(name) + " = " + *value + "\n";
  };
  line("AXRole", role());
  line("AXSubrole", subrole());
  line("AXRoleDescription", roleDescription());
  if (subrole() != kVTAXSubroleSecureTextField) line("AXValue", value());  // a password never leaves the field
  if (auto rect = frame()) {
    char text[128];
    // A field at 10,20 sized 200 by 24 reads {{10, 20}, {200, 24}}. %g keeps six significant
    // digits, so four numbers fit the buffer whatever their size.
    std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", rect->x, rect->y, rect->width, rect->height);
    line("AXFrame", std::string(text));
  }
  return out;
}
