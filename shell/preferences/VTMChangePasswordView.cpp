#include "shell/preferences/VTMChangePasswordView.h"

#include "ui_VTMChangePasswordView.h"

VTMChangePasswordView::VTMChangePasswordView(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMChangePasswordView>()) {
  ui_->setupUi(this);
}

VTMChangePasswordView::~VTMChangePasswordView() = default;

QLineEdit* VTMChangePasswordView::oldMasterPasswordTextField() const { return ui_->oldMasterPasswordTextField; }
QLineEdit* VTMChangePasswordView::masterPasswordTextField() const { return ui_->masterPasswordTextField; }
QLineEdit* VTMChangePasswordView::retypeMasterPasswordTextField() const { return ui_->retypeMasterPasswordTextField; }
