#pragma once
// The content of the "Generate New Password" sheet: a freshly generated password, its length on a slider and in
// a field, four switches for the character classes and the symbol style. Every change generates a new
// password at once and remembers the options in the setting "PasswordGenerator" (VTUserDefaults), so the
// next sheet starts with the same choices. The owner puts the view into its sheet and reads getValue() when the
// user takes the password. Main thread only.
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

namespace Ui {
class VTMPasswordGeneratorViewController;
}
class QCheckBox;
class QComboBox;
class QLineEdit;
class QSlider;
class VTMIntegerValueFormatter;
class VTUserDefaults;

class VTMPasswordGeneratorViewController : public QWidget {
  Q_OBJECT

 public:
  // defaults: where the options are remembered ("PasswordGenerator").
  explicit VTMPasswordGeneratorViewController(std::shared_ptr<VTUserDefaults> defaults, QWidget* parent = nullptr);
  ~VTMPasswordGeneratorViewController() override;

  // The password field's current text.
  QString getValue() const;

  // Outlets (object names in the form).
  QLineEdit* passwordTextField() const;
  QLineEdit* lengthTextField() const;
  QSlider* slider() const;
  QCheckBox* uppercaseButton() const;
  QCheckBox* lowercaseButton() const;
  QCheckBox* numbersButton() const;
  QCheckBox* symbolsButton() const;
  QComboBox* symbolStylePopUpButton() const;

  // Actions.
  void sliderDidUpdate();
  void optionDidUpdate();
  void regenerate();
  void controlTextDidChange();

  // Keys of the remembered options.
  static constexpr const char* kLengthKey = "length";
  static constexpr const char* kUppercaseKey = "uppercase";
  static constexpr const char* kLowercaseKey = "lowercase";
  static constexpr const char* kNumbersKey = "numbers";
  static constexpr const char* kSymbolsKey = "symbols";
  static constexpr const char* kSymbolStyleKey = "symbolStyle";

 private:
  void restoreOptions();

  std::unique_ptr<Ui::VTMPasswordGeneratorViewController> ui_;
  std::shared_ptr<VTUserDefaults> defaults_;
  VTMIntegerValueFormatter* formatter_ = nullptr;
  std::int32_t previousValue_ = 0;
};
