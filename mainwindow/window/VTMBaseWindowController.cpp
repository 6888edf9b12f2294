#include "mainwindow/window/VTMBaseWindowController.h"

#include <QApplication>
#include <QScrollArea>

#include <stdexcept>

#include "kit/ui/QNAPresenters.h"
#include "vault/VTStore.h"

namespace {
constexpr int kScrollMargin = 10;

// Scrolls the area so that the widget, enlarged by the margin on every side, is visible.
void scrollIntoView(QScrollArea* area, QWidget* widget) {
  QWidget* content = area->widget();
  if (!content || !content->isAncestorOf(widget)) return;
  area->ensureWidgetVisible(widget, kScrollMargin, kScrollMargin);
}
}  // namespace

VTMainWindow::VTMainWindow(QWidget* parent) : QMainWindow(parent) {
  focusConnection_ =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
}

// The focus moves while the child widgets go; by then this part of the window is gone.
VTMainWindow::~VTMainWindow() { disconnect(focusConnection_); }

bool VTMainWindow::makeFirstResponder(QWidget* widget) {
  if (!widget) return false;
  if (!widget->isEnabled() || widget->focusPolicy() == Qt::NoFocus) return false;
  widget->setFocus(Qt::OtherFocusReason);
  // The focus moves only while the window is active; the widget is still the one the window will focus.
  focusMoved(widget);
  return true;
}

void VTMainWindow::focusMoved(QWidget* now) {
  if (!now || now->window() != this) return;
  for (QWidget* up = now->parentWidget(); up && up != this; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(up)) {
      scrollIntoView(area, now);
      return;
    }
  }
}

VTMBaseWindowController::VTMBaseWindowController(QWidget* parent) : VTMainWindow(parent) {}

VTMBaseWindowController::~VTMBaseWindowController() = default;

std::shared_ptr<VTStore> VTMBaseWindowController::store() const {
  throw std::logic_error("This method has not been implemented: store");
}

bool VTMBaseWindowController::inReadonlyModeAndShowAlert() {
  auto vault = store();
  if (!vault || !vault->readonly()) return false;
  QNAAlert alert;
  alert.messageText = tr("The vault is in read-only mode.");
  alert.informativeText = tr("Please export the item and import it to the main vault.");
  alert.buttonTitles = {tr("OK")};
  alert.style = QNAAlert::Style::Warning;
  QNAPresenters::alerts().presentAlert(this, alert, [](int) {});
  return true;
}

VTMBaseWindowController* VTMBaseWindowController::controllerOf(const QWidget* widget) {
  if (!widget) return nullptr;
  return qobject_cast<VTMBaseWindowController*>(widget->window());
}
