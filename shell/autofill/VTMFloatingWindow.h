#pragma once
// The window of the autofill helpers (the save-login prompt, the fill picker, the one-time-code panel): a
// floating utility panel whose Escape and whose window manager's close both close it (so that its
// VTMWindowController lets go), with a default button Return presses.
//
// Main thread only.
#include <QDialog>
#include <QPoint>

#include <functional>

class VTMFloatingWindow : public QDialog {
  Q_OBJECT
 public:
  explicit VTMFloatingWindow(QWidget* parent = nullptr);
  // Escape: runs the cancel block when set (it may keep the window), else closes.
  void setCancelOperation(std::function<void()> block) { cancelOperation_ = std::move(block); }
  void reject() override;
  // The utility-panel look (a frameless tool window above the others, moved by its background) for a panel
  // that takes the keyboard: it is activated when shown and accepts the focus.
  void applyKeyPanelStyle(bool resizable);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> cancelOperation_;
  bool closing_ = false;
};

// Where a window of the size goes at the mouse: its top-left corner at the pointer when the window is wider
// than the distance from the left edge of the pointer's screen to the pointer, else its top-right corner.
QPoint VTMTopLeftAtMouse(const QPoint& mouse, const QRect& screen, const QSize& size);
