#include "mainwindow/window/VTMBaseWindowController.h"

#include <QApplication>
#include <QScrollArea>

#include "kitui/QNAPresenters.h"
#include "mainwindow/fields/VTMReadonlyAlert.h"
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

bool VTMBaseWindowController::inReadonlyModeAndShowAlert() { return VTMInReadonlyModeAndShowAlert(store(), this); }

