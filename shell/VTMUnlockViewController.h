#pragma once
// The lock cover the main window and the backup viewer lay over their content while the vault is locked: it
// takes the master password (or starts biometric verification where allowed) and unlocks the store. A store
// that is not the vault manager's current store (a backup) gets the master-password-only mode. Main thread.
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

class QLineEdit;
class VTStore;

class VTMUnlockViewController : public QWidget {
  Q_OBJECT

 public:
  explicit VTMUnlockViewController(std::shared_ptr<VTStore> store, QWidget* parent = nullptr);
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

 protected:
  std::shared_ptr<VTStore> store_;
  bool backupViewMode_ = false;
  QLineEdit* masterPasswordTextField_ = nullptr;
  std::function<void()> unlockedHandler_;
  std::function<void()> unlockAnimationWillStartHandler_;
  std::function<void()> unlockAnimationDidCompleteHandler_;
  std::function<QRect()> windowFrameAfterUnlock_;

 private:
  void checkMasterPassword();
  void didUnlock();
};
