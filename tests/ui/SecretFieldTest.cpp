// The secret fields of every window: how they are made, how a password is taken out of one, and how the
// field's own copy of it goes.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <memory>

#include "kitui/QNASecretField.h"

namespace {

TEST(SecretField, IsMaskedAndKeptOutOfInputMethodMemories) {
  std::unique_ptr<QLineEdit> field(QNANewSecretField());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  for (Qt::InputMethodHint hint : {Qt::ImhSensitiveData, Qt::ImhHiddenText, Qt::ImhNoPredictiveText})
    EXPECT_TRUE(field->inputMethodHints().testFlag(hint)) << hint;
  // A field made elsewhere (an interface file) keeps its own hints and gains these.
  QLineEdit digits;
  digits.setInputMethodHints(Qt::ImhDigitsOnly);
  QNAMakeSecretField(&digits);
  EXPECT_TRUE(digits.inputMethodHints().testFlag(Qt::ImhDigitsOnly));
  EXPECT_TRUE(digits.inputMethodHints().testFlag(Qt::ImhSensitiveData));
}

TEST(SecretField, TakingReadsUtf8AndWipingOverwritesTheFieldsOwnText) {
  std::unique_ptr<QLineEdit> field(QNANewSecretField());
  field->show();
  field->insert(QString::fromUtf8("horse-é-42"));  // as typed (keyClicks takes ASCII only)
  const orv::SecretString taken = QNATakeSecret(field.get());
  EXPECT_EQ(taken.view(), "horse-\xc3\xa9-42");
  // Taking leaves the text for a retry.
  EXPECT_EQ(field->text(), QString::fromUtf8("horse-é-42"));

  // A share of the field's text sees what happens to the field's own storage: zeroed, then the field empty.
  const QString share = field->text();
  QNAWipeSecretField(field.get());
  EXPECT_TRUE(field->text().isEmpty());
  ASSERT_EQ(share.size(), 10);
  for (QChar c : share) EXPECT_EQ(c, QChar(u'\0'));
  EXPECT_TRUE(QNATakeSecret(field.get()).view().empty());

  // A text Qt does not own (a literal) is emptied without being written to.
  field->setText(QStringLiteral("literal"));
  QNAWipeSecretField(field.get());
  EXPECT_TRUE(field->text().isEmpty());
}

}  // namespace
