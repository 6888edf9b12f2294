#pragma once
// The lock cover the main window and the backup viewer lay over their content while the vault is locked: it
// takes the master password (or starts biometric verification where allowed) and unlocks the store. A store
// that is not the vault manager's current store (a backup) gets the master-password-only mode and is
// unlocked through the store itself; the main vault goes through the unlock service.
//
// Main thread only. The key derivation runs on the global queue; its answer comes back to the main thread
// before it touches the view. While it runs the field is read-only (the one guard against a second check),
// "Verifying…" shows beside a turning spinner, and the window stays responsive.
//
// A vault that fails to open with the right password is treated as damaged: a critical alert with "Quit",
// after which the set-up flag is cleared and the process ends with status 0 (the next launch runs set-up).
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"

class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QNAProgressIndicator;
class QNAView;
class ShellProcess;
struct ShellContext;
class VTStore;

namespace Ui {
class VTMUnlockViewController;
}

// The lock's pole: its image turns half a turn on each attempt and keeps where it ended.
class VTMUnlockPoleView : public QLabel {
  Q_OBJECT
  Q_PROPERTY(double rotation READ rotation WRITE setRotation)

 public:
  explicit VTMUnlockPoleView(QWidget* parent = nullptr);
  // Degrees, clockwise.
  double rotation() const { return rotation_; }
  void setRotation(double degrees);
  // Where the running (or last) turn ends.
  double targetRotation() const { return target_; }
  // Half a turn forward, or back when reverse; 0.7 seconds, easing in and out.
  void turn(bool reverse);
  void removeAllAnimations();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double rotation_ = 0;
  double target_ = 0;
  QPointer<QPropertyAnimation> animation_;
  QIcon icon_;
};

// The frame around the password field: rounded, clipping, with a one-device-pixel border.
class VTMUnlockFieldContainer : public QWidget {
  Q_OBJECT

 public:
  explicit VTMUnlockFieldContainer(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

// The cover over the window while locked; it fades out at the unlock.
class VTMUnlockEffectView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double alphaValue READ alphaValue WRITE setAlphaValue)

 public:
  explicit VTMUnlockEffectView(QWidget* parent = nullptr);
  double alphaValue() const;
  void setAlphaValue(double alpha);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class VTMUnlockViewController : public QWidget {
  Q_OBJECT

 public:
  // context: the vault manager, the unlock service and the settings the view works on.
  VTMUnlockViewController(std::shared_ptr<VTStore> store, std::shared_ptr<const ShellContext> context,
                          QWidget* parent = nullptr);
  ~VTMUnlockViewController() override;

  const std::shared_ptr<VTStore>& store() const { return store_; }
  bool backupViewMode() const { return backupViewMode_; }

  // Set by the owner before the view is used. After a successful unlock: the will-start block, the animation
  // (asking windowFrameAfterUnlock once), the unlocked block, and at the animation's end the did-complete block.
  void setUnlockedHandler(std::function<void()> handler) { unlockedHandler_ = std::move(handler); }
  void setUnlockAnimationWillStartHandler(std::function<void()> handler) {
    unlockAnimationWillStartHandler_ = std::move(handler);
  }
  void setUnlockAnimationDidCompleteHandler(std::function<void()> handler) {
    unlockAnimationDidCompleteHandler_ = std::move(handler);
  }
  void setWindowFrameAfterUnlock(std::function<QRect()> block) { windowFrameAfterUnlock_ = std::move(block); }

  // The secure password field (object name "masterPasswordTextField").
  QLineEdit* masterPasswordTextField() const { return masterPasswordTextField_; }
  // Back to the locked state; the owner calls it each time it shows the cover.
  void resetToLockedStateAnimated(bool animated);
  // Focuses the password field.
  void chooseFirstResponder();
  // Whether the store is unlocked.
  bool unlocked() const;

  // The unlock button: checks the typed password, or with an empty field starts Touch ID when allowed, else
  // the Apple Watch when allowed, else does nothing.
  void unlockButtonPressed();
  // The automatic first action after a reset: once, while the application is active and the store locked.
  void performDefaultAction();
  void startTouchIDUnlock();
  void startWatchUnlock();
  // The button's image as the window shows it: "unlock-button-go", "button-touch-id" or "button-apple-watch".
  QString unlockButtonImageName() const { return unlockButtonImageName_; }
  bool allowsTouchID() const { return allowsTouchID_; }
  bool allowsWatch() const { return allowsWatch_; }
  bool defaultActionPerformed() const { return defaultActionPerformed_; }

  // How the damaged-vault alert ends the process (unset: at once).
  void setProcess(std::shared_ptr<ShellProcess> process) { process_ = std::move(process); }
  // How the damaged-vault alert shows the backup list: the window's services' unless unset, else a list that
  // reaches no delegate.
  void setShowBackups(std::function<void()> showBackups) { showBackups_ = std::move(showBackups); }

 protected:
  std::shared_ptr<VTStore> store_;
  std::shared_ptr<const ShellContext> context_;
  bool backupViewMode_ = false;
  QLineEdit* masterPasswordTextField_ = nullptr;
  std::function<void()> unlockedHandler_;
  std::function<void()> unlockAnimationWillStartHandler_;
  std::function<void()> unlockAnimationDidCompleteHandler_;
  std::function<QRect()> windowFrameAfterUnlock_;

  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void viewDidLoad();
  void applicationDidBecomeActive();
  void startAnimation(bool reverse);
  void resetButtonState();
  void _resetToLockedStateAnimated(bool animated);
  void checkMasterPassword();
  // The outcome of a password check, on the main thread: a wrong password (VTIsWrongPassword) is asked for
  // again, any other error is a damaged vault.
  void passwordCheckEnded(const orv::Result<void>& outcome);
  void unlockVerificationCompleted();
  void shakePasswordField();
  void showDamagedVaultAlert(const QString& errorDescription);
  void showAlertText(const QString& text);
  void setFieldEditable(bool editable);
  void setVerifying(bool verifying);
  // Whether the view sits in a window of its owner (the window steps change nothing otherwise).
  QWidget* ownerWindow() const;
  void applyColors();

  std::unique_ptr<Ui::VTMUnlockViewController> ui_;
  bool allowsTouchID_ = false;
  bool allowsWatch_ = false;
  bool defaultActionPerformed_ = false;
  QString unlockButtonImageName_;
  std::shared_ptr<ShellProcess> process_;
  std::function<void()> showBackups_;
  orv::LifetimeToken lifetime_;
};
