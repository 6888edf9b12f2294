#include "shell/VTMUnlockViewController.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "vault/VTStore.h"

VTMUnlockViewController::VTMUnlockViewController(std::shared_ptr<VTStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("VTMUnlockViewController"));
  backupViewMode_ = store_ != VTDataManager::sharedInstance()->currentStore();
  auto* layout = new QVBoxLayout(this);
  masterPasswordTextField_ = new QLineEdit(this);
  masterPasswordTextField_->setObjectName(QStringLiteral("masterPasswordTextField"));
  masterPasswordTextField_->setEchoMode(QLineEdit::Password);
  masterPasswordTextField_->setPlaceholderText(tr("Master Password"));
  masterPasswordTextField_->setAccessibleName(tr("Master Password"));
  layout->addStretch();
  layout->addWidget(masterPasswordTextField_);
  layout->addStretch();
  connect(masterPasswordTextField_, &QLineEdit::returnPressed, this, [this] { checkMasterPassword(); });
}

VTMUnlockViewController::~VTMUnlockViewController() = default;

void VTMUnlockViewController::resetToLockedStateAnimated(bool) {
  masterPasswordTextField_->clear();
  masterPasswordTextField_->setEnabled(true);
}

void VTMUnlockViewController::chooseFirstResponder() { masterPasswordTextField_->setFocus(); }

bool VTMUnlockViewController::unlocked() const { return store_ && store_->state() == VTStoreStateUnlocked; }

void VTMUnlockViewController::checkMasterPassword() {
  if (!store_ || masterPasswordTextField_->text().isEmpty()) return;
  orv::SecretString password(masterPasswordTextField_->text().toStdString());
  masterPasswordTextField_->setEnabled(false);
  QPointer<VTMUnlockViewController> self(this);
  store_->unlockWithMasterPassword(
      std::move(password), [self](bool success, const std::optional<orv::Error>&, const std::optional<orv::SecretBytes>&) {
        orv::DispatchQueue::main()->async([self, success] {
          if (!self) return;
          self->masterPasswordTextField_->setEnabled(true);
          if (success) self->didUnlock();
        });
      });
}

void VTMUnlockViewController::didUnlock() {
  if (unlockAnimationWillStartHandler_) unlockAnimationWillStartHandler_();
  if (windowFrameAfterUnlock_ && window()) window()->setGeometry(windowFrameAfterUnlock_());
  if (unlockedHandler_) unlockedHandler_();
  if (unlockAnimationDidCompleteHandler_) unlockAnimationDidCompleteHandler_();
}
