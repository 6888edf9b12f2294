/*
 * Turns the controls into a password: slider, length field, switches and style list lead to
 * regenerate, which reads them afresh, saves them and fills the password field. The slider holds
 * the length that counts; a typed number is first moved into it. previousValue_, the length last
 * used, stops a length from being handled twice. The constructor restores the saved options before
 * it connects the signals, then generates once.
 */
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"

#include <QFontDatabase>
#include <QSignalBlocker>

#include "kit/QNString.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMIntegerValueFormatter.h"
#include "ui_VTMPasswordGeneratorViewController.h"
#include "vault/VTGeneratePassword.h"
#include "vault/VTUserDefaults.h"

// defaults must not be null: restoreOptions and regenerate both use it unchecked before the
// constructor returns.
VTMPasswordGeneratorViewController::VTMPasswordGeneratorViewController(std::shared_ptr<VTUserDefaults> defaults,
                                                                       QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::VTMPasswordGeneratorViewController>()), defaults_(std::move(defaults)) {
  ui_->setupUi(this);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(ui_->passwordTextField->font().pointSizeF() * 1.15);
  ui_->passwordTextField->setFont(fixed);

  // 1. The length field's formatter: at most 99, no length limit.
  formatter_ = new VTMIntegerValueFormatter(this);
  formatter_->setMaximumNumber(99);
  formatter_->setMaxLength(0);
  // The line edit does not own its validator; this widget does, as the formatter's parent.
  ui_->lengthTextField->setValidator(formatter_);

  // 2. The remembered options, when there are any (else the form's initial values).
  restoreOptions();

  // Connected only after restoreOptions, since valueChanged and toggled also fire for changes made
  // by code: each restored control would otherwise save a half-restored set and generate a
  // password.
  connect(ui_->slider, &QSlider::valueChanged, this, [this] { sliderDidUpdate(); });
  // textEdited fires for the user's typing only, so the setText in sliderDidUpdate does not come
  // back here.
  connect(ui_->lengthTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  for (QCheckBox* box : {ui_->uppercaseButton, ui_->lowercaseButton, ui_->numbersButton, ui_->symbolsButton})
    connect(box, &QCheckBox::toggled, this, [this] { optionDidUpdate(); });
  connect(ui_->symbolStylePopUpButton, &QComboBox::currentIndexChanged, this, [this] { optionDidUpdate(); });

  // 3. The first password.
  regenerate();
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
VTMPasswordGeneratorViewController::~VTMPasswordGeneratorViewController() = default;

QString VTMPasswordGeneratorViewController::getValue() const { return ui_->passwordTextField->text(); }

QLineEdit* VTMPasswordGeneratorViewController::passwordTextField() const { return ui_->passwordTextField; }
QLineEdit* VTMPasswordGeneratorViewController::lengthTextField() const { return ui_->lengthTextField; }
QSlider* VTMPasswordGeneratorViewController::slider() const { return ui_->slider; }
QCheckBox* VTMPasswordGeneratorViewController::uppercaseButton() const { return ui_->uppercaseButton; }
QCheckBox* VTMPasswordGeneratorViewController::lowercaseButton() const { return ui_->lowercaseButton; }
QCheckBox* VTMPasswordGeneratorViewController::numbersButton() const { return ui_->numbersButton; }
QCheckBox* VTMPasswordGeneratorViewController::symbolsButton() const { return ui_->symbolsButton; }
QComboBox* VTMPasswordGeneratorViewController::symbolStylePopUpButton() const {
  return ui_->symbolStylePopUpButton;
}

void VTMPasswordGeneratorViewController::restoreOptions() {
  const orv::Value options = defaults_->passwordGenerator();
  if (!options.isMap()) return;
  const auto length = static_cast<int>(options[kLengthKey].toInt());
  ui_->slider->setValue(length);
  ui_->lengthTextField->setText(QString::number(length));
  setSelected(ui_->uppercaseButton, options[kUppercaseKey].toBool());
  setSelected(ui_->lowercaseButton, options[kLowercaseKey].toBool());
  setSelected(ui_->numbersButton, options[kNumbersKey].toBool());
  setSelected(ui_->symbolsButton, options[kSymbolsKey].toBool());
  const auto style = static_cast<int>(options[kSymbolStyleKey].toInt());
  // An index outside the list would clear the selection, so the form's choice stays: with three
  // entries, 0 to 2 are taken and 3 is ignored.
  if (style >= 0 && style < ui_->symbolStylePopUpButton->count()) ui_->symbolStylePopUpButton->setCurrentIndex(style);
}

void VTMPasswordGeneratorViewController::regenerate() {
  const std::int32_t length = ui_->slider->value();
  const bool uppercase = selected(ui_->uppercaseButton);
  const bool lowercase = selected(ui_->lowercaseButton);
  const bool numbers = selected(ui_->numbersButton);
  const bool symbols = selected(ui_->symbolsButton);
  const std::int32_t style = ui_->symbolStylePopUpButton->currentIndex();

  // 1. Remember the options.
  orv::Map options;
  options.set(kLengthKey, orv::Value(length));
  options.set(kUppercaseKey, orv::Value(uppercase));
  options.set(kLowercaseKey, orv::Value(lowercase));
  options.set(kNumbersKey, orv::Value(numbers));
  options.set(kSymbolsKey, orv::Value(symbols));
  options.set(kSymbolStyleKey, orv::Value(style));
  // Replaces the whole stored value, and does so before generating, so the options are kept even
  // when no password results. The constructor's call already saves them once.
  defaults_->setPasswordGenerator(orv::Value(std::move(options)));

  // 2-4. The style only matters with symbols; generate.
  ui_->symbolStylePopUpButton->setEnabled(symbols);
  previousValue_ = length;
  // Without a result the field is emptied, and getValue then returns an empty string.
  const auto password =
      VTGeneratePassword::generatePasswordWithLength(length, uppercase, lowercase, numbers, symbols, style);
  ui_->passwordTextField->setText(password ? QString::fromStdString(*password) : QString());
}

void VTMPasswordGeneratorViewController::sliderDidUpdate() {
  const int value = ui_->slider->value();
  if (value == previousValue_) return;
  ui_->lengthTextField->setText(QString::number(value));
  regenerate();
}

void VTMPasswordGeneratorViewController::controlTextDidChange() {
  const int value = QNIntValue(ui_->lengthTextField->text().toStdString());
  // A number below 1 leaves slider, password and saved options as they were while the user goes on
  // typing.
  if (value < 1 || value == previousValue_) return;
  {
    // Moving the slider here is not a slider movement: the field keeps what was typed.
    const QSignalBlocker blocker(ui_->slider);
    // The slider clamps the number to its range, and regenerate uses the clamped length.
    // Unblocked, the signal would run sliderDidUpdate, which rewrites the field under the cursor
    // and generates one password before the call below makes another.
    ui_->slider->setValue(value);
  }
  regenerate();
}

void VTMPasswordGeneratorViewController::optionDidUpdate() { regenerate(); }
