#pragma once
// The windows of the vault: VTMainWindow, the top-level window that keeps a field the focus moves into
// visible inside its scrolled area, and VTMBaseWindowController, the base of every window that shows a
// vault (the main window and the backup windows): its store, whether it is a backup window, and the
// read-only refusal every change asks for first.
//
// Main thread only.
#include <QMainWindow>
#include <QPointer>

#include <memory>

class VTStore;

class VTMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit VTMainWindow(QWidget* parent = nullptr);
  ~VTMainWindow() override;

  // The window can always become key and main.
  bool canBecomeMainWindow() const { return true; }
  bool canBecomeKeyWindow() const { return true; }
  // Gives the widget the focus; when it sits inside a scroll area of the window, that area scrolls it (with
  // 10 pixels to spare on every side) into view. Returns whether the widget took the focus.
  bool makeFirstResponder(QWidget* widget);

 private:
  // The focus moved, by the keyboard or by code.
  void focusMoved(QWidget* now);
  QMetaObject::Connection focusConnection_;
};

class VTMBaseWindowController : public VTMainWindow {
  Q_OBJECT
 public:
  explicit VTMBaseWindowController(QWidget* parent = nullptr);
  ~VTMBaseWindowController() override;

  // The vault the window shows; every subclass answers it.
  virtual std::shared_ptr<VTStore> store() const = 0;
  // True, after the read-only alert on the window, when the store is read-only (a backup window).
  bool inReadonlyModeAndShowAlert();

  bool backupViewMode() const { return backupViewMode_; }
  void setBackupViewMode(bool backupViewMode) { backupViewMode_ = backupViewMode; }

 private:
  bool backupViewMode_ = false;
};
