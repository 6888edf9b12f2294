// The password generator's options view: the options are remembered in "PasswordGenerator", every change
// makes a new password of the chosen kind, the length follows the slider and the field.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <cctype>
#include <set>
#include <string>

#include "mainwindow/VTMIntegerValueFormatter.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "shell/ShellRealServices.h"
#include "vault/VTGeneratePassword.h"
#include "vault/VTUserDefaults.h"

namespace {

using Controller = VTMPasswordGeneratorViewController;

// The character classes present: 'A' capitals, 'a' small letters, '0' digits, '-' hyphens (of the hyphen
// style), '!' symbols (of the punctuation style, which has "-" among them).
std::set<char> classesOf(const QString& password, int symbolStyle = 0) {
  std::set<char> classes;
  for (const char c : password.toStdString()) {
    if (std::isupper(static_cast<unsigned char>(c))) classes.insert('A');
    else if (std::islower(static_cast<unsigned char>(c))) classes.insert('a');
    else if (std::isdigit(static_cast<unsigned char>(c))) classes.insert('0');
    else if (c == '-' && symbolStyle == 0) classes.insert('-');
    else if (kVTGeneratePasswordSymbols.find(c) != std::string_view::npos) classes.insert('!');
    else classes.insert('?');
  }
  return classes;
}

orv::Value remembered() { return VTUserDefaults::sharedDefaults()->passwordGenerator(); }

class GeneratorOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VTUserDefaults::sharedDefaults()->setPasswordGenerator(orv::Value());
    VTMIntegerValueFormatter::setBeepHandler([this] { ++beeps_; });
  }
  void TearDown() override { VTMIntegerValueFormatter::setBeepHandler({}); }
  // The app group's defaults as the application hands them to its windows.
  std::shared_ptr<VTUserDefaults> defaults_ = makeRealShellContext()->defaults();
  int beeps_ = 0;
};

TEST_F(GeneratorOptionsTest, OptionsAreRememberedAndTheNextViewStartsWithThem) {
  EXPECT_TRUE(remembered().isNull());
  {
    Controller first(defaults_);
    // The form's initial options, generated and remembered at once.
    EXPECT_EQ(first.slider()->value(), 20);
    EXPECT_EQ(first.lengthTextField()->text(), QStringLiteral("20"));
    EXPECT_EQ(first.getValue().size(), 20);
    EXPECT_EQ(first.getValue(), first.passwordTextField()->text());
    EXPECT_EQ(remembered()["length"].toInt(), 20);
    EXPECT_TRUE(remembered()["symbols"].toBool());

    first.slider()->setValue(30);
    EXPECT_EQ(first.lengthTextField()->text(), QStringLiteral("30"));
    first.symbolStylePopUpButton()->setCurrentIndex(1);
    first.symbolsButton()->setChecked(false);  // disables the style but keeps it
    EXPECT_FALSE(first.symbolStylePopUpButton()->isEnabled());
    first.uppercaseButton()->setChecked(false);
    EXPECT_EQ(classesOf(first.getValue()), (std::set<char>{'a', '0'}));
  }
  const orv::Value options = remembered();
  EXPECT_EQ(options["length"].toInt(), 30);
  EXPECT_FALSE(options["uppercase"].toBool());
  EXPECT_TRUE(options["lowercase"].toBool());
  EXPECT_TRUE(options["numbers"].toBool());
  EXPECT_FALSE(options["symbols"].toBool());
  EXPECT_EQ(options["symbolStyle"].toInt(), 1);

  Controller second(defaults_);
  EXPECT_EQ(second.slider()->value(), 30);
  EXPECT_EQ(second.lengthTextField()->text(), QStringLiteral("30"));
  EXPECT_FALSE(second.uppercaseButton()->isChecked());
  EXPECT_TRUE(second.lowercaseButton()->isChecked());
  EXPECT_FALSE(second.symbolsButton()->isChecked());
  EXPECT_EQ(second.symbolStylePopUpButton()->currentIndex(), 1);
  EXPECT_FALSE(second.symbolStylePopUpButton()->isEnabled());
  EXPECT_EQ(second.getValue().size(), 30);
  // The kept style is what the generator gets once symbols are on again.
  second.symbolsButton()->setChecked(true);
  EXPECT_EQ(classesOf(second.getValue(), 1), (std::set<char>{'a', '0', '!'}));
}

TEST_F(GeneratorOptionsTest, PasswordsOfTheChosenKind) {
  const struct {
    bool upper, lower, numbers, symbols;
    int style;
    std::set<char> classes;  // exactly these, for a 40-character password
  } cases[] = {
      {true, true, true, false, 0, {'A', 'a', '0'}},
      {false, false, true, false, 0, {'0'}},
      {true, false, false, false, 0, {'A'}},
      {false, true, false, true, 0, {'a', '-'}},
      {false, true, true, true, 1, {'a', '0', '!'}},
      {true, true, true, true, 1, {'A', 'a', '0', '!'}},
      {false, false, false, false, 1, {}},  // nothing chosen: an empty password
  };
  Controller view(defaults_);
  view.slider()->setValue(40);
  for (const auto& c : cases) {
    view.uppercaseButton()->setChecked(c.upper);
    view.lowercaseButton()->setChecked(c.lower);
    view.numbersButton()->setChecked(c.numbers);
    view.symbolsButton()->setChecked(c.symbols);
    view.symbolStylePopUpButton()->setCurrentIndex(c.style);
    EXPECT_EQ(classesOf(view.getValue(), c.style), c.classes) << view.getValue().toStdString();
    EXPECT_EQ(view.getValue().size(), c.classes.empty() ? 0 : 40);
  }
}

TEST_F(GeneratorOptionsTest, LengthFromTheFieldAndTheSlider) {
  Controller view(defaults_);
  QLineEdit* field = view.lengthTextField();
  QSignalSpy generated(view.passwordTextField(), &QLineEdit::textChanged);
  const QString before = view.getValue();

  // Clearing the field or typing 0 changes nothing.
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, "0");
  EXPECT_EQ(view.slider()->value(), 20);
  EXPECT_EQ(view.getValue(), before);
  EXPECT_EQ(generated.count(), 0);

  // A typed length moves the slider and generates; the field keeps what was typed.
  field->selectAll();
  QTest::keyClicks(field, "12");
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  EXPECT_EQ(view.slider()->value(), 12);
  EXPECT_EQ(view.getValue().size(), 12);
  EXPECT_EQ(remembered()["length"].toInt(), 12);
  // 120 is refused without a beep, a letter with one.
  QTest::keyClicks(field, "0");
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  EXPECT_EQ(beeps_, 0);
  QTest::keyClicks(field, "a");
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  EXPECT_EQ(beeps_, 1);
  // A length beyond the slider is clamped by it; the clamped length is generated and remembered.
  field->selectAll();
  QTest::keyClicks(field, "99");
  EXPECT_EQ(view.slider()->value(), view.slider()->maximum());
  EXPECT_EQ(view.getValue().size(), view.slider()->maximum());
  EXPECT_EQ(remembered()["length"].toInt(), view.slider()->maximum());

  // One whole number on the slider is one new password; the same value again is none.
  view.slider()->setValue(30);
  generated.clear();
  view.slider()->setValue(31);
  view.slider()->setValue(31);
  EXPECT_EQ(generated.count(), 1);
  EXPECT_EQ(field->text(), QStringLiteral("31"));
  view.sliderDidUpdate();  // a movement within the same whole number
  EXPECT_EQ(generated.count(), 1);
}

}  // namespace
