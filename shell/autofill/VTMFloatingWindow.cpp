/*
 * Runs a panel's cancel block or closes it on Escape, and works out its corner at the pointer.
 */
#include "shell/autofill/VTMFloatingWindow.h"

#include <QCloseEvent>

#include "shell/VTMWindowHelpers.h"

VTMFloatingWindow::VTMFloatingWindow(QWidget* parent) : QDialog(parent) {}

void VTMFloatingWindow::reject() {
  // True only while closeEvent runs, so a reject from within it skips the cancel block.
  if (closing_) return;
  if (cancelOperation_) {
    cancelOperation_();
    return;
  }
  close();
}

void VTMFloatingWindow::closeEvent(QCloseEvent* event) {
  // Closed as a window, not rejected as a dialog: the close reaches the controller's event filter.
  closing_ = true;
  QWidget::closeEvent(event);
  closing_ = false;
}

void VTMFloatingWindow::applyKeyPanelStyle(bool resizable) {
  VTMApplyStandardUtilityPanelStyle(this, resizable);
  setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
  setAttribute(Qt::WA_ShowWithoutActivating, false);
}

QPoint VTMTopLeftAtMouse(const QPoint& mouse, const QRect& screen, const QSize& size) {
  // Pointer at 300, screen from 0: width 400 starts at 300, width 200 at 100.
  if (size.width() > mouse.x() - screen.left()) return mouse;
  return QPoint(mouse.x() - size.width(), mouse.y());
}
