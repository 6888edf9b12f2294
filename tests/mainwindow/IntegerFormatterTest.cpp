// The whole-number formatter's partial-input rule, as a table, and in a field as the user types.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "mainwindow/VTMIntegerValueFormatter.h"

namespace {

TEST(IntegerFormatterTest, PartialInputRules) {
  enum Outcome { Accept, RefuseSilently, RefuseWithBeep };
  const struct {
    std::int64_t maxLength;
    std::int64_t maximumNumber;
    const char* text;
    Outcome outcome;
  } cases[] = {
      {0, 99, "", Accept},                    // deleting everything
      {0, 99, "9", Accept},
      {0, 99, "99", Accept},
      {0, 99, "100", RefuseSilently},         // above the maximum
      {0, 99, "9a", RefuseWithBeep},          // a letter after a digit
      {0, 99, "a", RefuseWithBeep},
      {0, 99, "-", RefuseWithBeep},           // a lone sign
      {0, 99, "-5", Accept},                  // a sign the scanner reads
      {0, 99, "+7", Accept},
      {0, 99, "  42", Accept},                // leading blanks are skipped
      {0, 99, "42 ", RefuseWithBeep},         // trailing characters are not
      {0, 99, "4 2", RefuseWithBeep},
      {0, 99, "99999999999999999999999", RefuseSilently},  // saturates above the maximum
      {0, 0, "99999999999999999999999", Accept},           // no maximum
      {6, 0, "123456", Accept},
      {6, 0, "1234567", RefuseSilently},      // a seventh digit
      {6, 0, "1234a67", RefuseSilently},      // length is checked first
      {-1, 0, "12345678901", Accept},         // 0 or less: no length limit
      {0, 99, "\xD9\xA3", RefuseWithBeep},    // an Arabic-Indic digit is no digit here
  };
  for (const auto& c : cases) {
    VTMIntegerValueFormatter formatter;
    formatter.setMaxLength(c.maxLength);
    formatter.setMaximumNumber(c.maximumNumber);
    bool beep = true;
    const bool valid = formatter.isPartialStringValid(QString::fromUtf8(c.text), &beep);
    EXPECT_EQ(valid, c.outcome == Accept) << c.text;
    EXPECT_EQ(beep, c.outcome == RefuseWithBeep) << c.text;
  }
  EXPECT_EQ(VTMIntegerValueFormatter::stringForObjectValue(QVariant(42)), QStringLiteral("42"));
  EXPECT_EQ(VTMIntegerValueFormatter::stringForObjectValue(QVariant(QStringLiteral("x"))), QStringLiteral("x"));
}

TEST(IntegerFormatterTest, TypingIntoAFieldKeepsOnlyValidTextAndBeepsForLetters) {
  int beeps = 0;
  VTMIntegerValueFormatter::setBeepHandler([&] { ++beeps; });
  QLineEdit field;
  VTMIntegerValueFormatter formatter;
  formatter.setMaximumNumber(99);
  field.setValidator(&formatter);
  QTest::keyClicks(&field, "9");
  QTest::keyClicks(&field, "9");
  EXPECT_EQ(field.text(), QStringLiteral("99"));
  QTest::keyClicks(&field, "0");  // 990: refused silently
  EXPECT_EQ(field.text(), QStringLiteral("99"));
  EXPECT_EQ(beeps, 0);
  QTest::keyClick(&field, Qt::Key_Backspace);
  QTest::keyClicks(&field, "x");
  EXPECT_EQ(field.text(), QStringLiteral("9"));
  EXPECT_EQ(beeps, 1);
  QTest::keyClick(&field, Qt::Key_Backspace);
  EXPECT_EQ(field.text(), QString());
  VTMIntegerValueFormatter::setBeepHandler({});
}

}  // namespace
