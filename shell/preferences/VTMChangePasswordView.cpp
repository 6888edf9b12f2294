/*
 * Builds the password form from its generated layout, passes the three line edits through
 * QNAMakeSecretField and lends them to the code that shows the form; nothing is compared or stored
 * here.
 */
#include "shell/preferences/VTMChangePasswordView.h"
#include "kitui/QNASecretField.h"

#include <QLayout>

#include "ui_VTMChangePasswordView.h"

VTMChangePasswordView::VTMChangePasswordView(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMChangePasswordView>()) {
  ui_->setupUi(this);
  for (QLineEdit* field : {ui_->oldMasterPasswordTextField, ui_->masterPasswordTextField, ui_->retypeMasterPasswordTextField})
    QNAMakeSecretField(field);
  // The sheet lays its content edge to edge: the fields keep their distance from the sheet's sides.
  layout()->setContentsMargins(20, 4, 20, 4);
  setMinimumWidth(360);
}

// Defined here because the header only declares the Ui class, and unique_ptr needs the complete
// type to delete it.
VTMChangePasswordView::~VTMChangePasswordView() = default;

QLineEdit* VTMChangePasswordView::oldMasterPasswordTextField() const { return ui_->oldMasterPasswordTextField; }
QLineEdit* VTMChangePasswordView::masterPasswordTextField() const { return ui_->masterPasswordTextField; }
QLineEdit* VTMChangePasswordView::retypeMasterPasswordTextField() const { return ui_->retypeMasterPasswordTextField; }
