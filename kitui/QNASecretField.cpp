#include "kitui/QNASecretField.h"

#include <sodium.h>

#include <algorithm>

void QNAMakeSecretField(QLineEdit* field) {
  if (!field) return;
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(field->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhHiddenText |
                             Qt::ImhNoPredictiveText);
}

QLineEdit* QNANewSecretField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  QNAMakeSecretField(field);
  return field;
}

orv::SecretString QNATakeSecret(const QLineEdit* field) {
  if (!field) return {};
  QByteArray typed = field->text().toUtf8();
  orv::SecretString secret(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
  sodium_memzero(typed.data(), static_cast<std::size_t>(typed.size()));
  return secret;
}

void QNAWipeSecretField(QLineEdit* field) {
  if (!field) return;
  // text() shares the field's own buffer (no input mask on a secret field): zeroed through that share, the
  // characters are gone where the field kept them, not only from a copy. A buffer Qt does not own (a
  // literal set as the text) holds no typed secret and is left alone.
  QString text = field->text();
  if (text.data_ptr().isMutable())
    std::fill_n(const_cast<QChar*>(text.constData()), text.size(), QChar(u'\0'));
  text = QString();
  field->setText(QString());  // unlike clear(), also drops the undo history of typed characters
}
