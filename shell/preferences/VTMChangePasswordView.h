#pragma once
// The content of the "Change Master Password" sheet: the current password, the new one and the new one
// again, in that order.
#include <QWidget>

#include <memory>

class QLineEdit;
namespace Ui {
class VTMChangePasswordView;
}

class VTMChangePasswordView : public QWidget {
  Q_OBJECT
 public:
  explicit VTMChangePasswordView(QWidget* parent = nullptr);
  ~VTMChangePasswordView() override;
  QLineEdit* oldMasterPasswordTextField() const;
  QLineEdit* masterPasswordTextField() const;
  QLineEdit* retypeMasterPasswordTextField() const;

 private:
  std::unique_ptr<Ui::VTMChangePasswordView> ui_;
};
