#pragma once
// Secrets at the window edge: the fields a password is typed into, and taking the password out of one.
// Every field that takes a master password (or any other secret) is made by QNAMakeSecretField and read by
// QNATakeSecret; QNAWipeSecretField empties it once its text is no longer wanted.
#include <QLineEdit>

#include "platform/foundation/Secret.h"

// Echo mode Password and the input-method hints that keep the text out of predictions, dictionaries and
// on-screen keyboards' memories (ImhSensitiveData | ImhHiddenText | ImhNoPredictiveText).
void QNAMakeSecretField(QLineEdit* field);
// A new secret field.
QLineEdit* QNANewSecretField(QWidget* parent = nullptr);

// The field's text as UTF-8 in secret bytes; the plain copy made on the way is wiped. The field keeps its
// text (a refused password stays for retyping); QNAWipeSecretField empties it.
orv::SecretString QNATakeSecret(const QLineEdit* field);
// Overwrites the field's own text where it is stored, then empties the field.
void QNAWipeSecretField(QLineEdit* field);
