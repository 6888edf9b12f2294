#pragma once
// Typing into the editors' rows as a user does (key clicks into one-line fields, inserted text in text
// views, a chosen pop-up entry), shared by the server and the other editors' tests.
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>

#include <optional>
#include <string>

#include "mainwindow/fields/VTMListCellView.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"
#include "vault/VTItem.h"

namespace editor_test {

// Replaces the field's text by typing (an empty text: the old text is deleted).
inline void typeInto(QLineEdit* field, const std::string& text) {
  field->setFocus();
  field->selectAll();
  if (text.empty())
    QTest::keyClick(field, Qt::Key_Backspace);
  else
    QTest::keyClicks(field, QString::fromStdString(text));
}

inline void typeInto(QTextEdit* view, const std::string& text) {
  view->setFocus();
  view->selectAll();
  QTextCursor cursor = view->textCursor();
  if (text.empty())
    cursor.removeSelectedText();
  else
    cursor.insertText(QString::fromStdString(text));
}

inline void choose(QComboBox* popUp, const std::string& title) {
  const int index = popUp->findText(QString::fromStdString(title));
  popUp->setCurrentIndex(index);
  Q_EMIT popUp->activated(index);
}

// Types into whatever the row offers: its one-line field, its text view or its pop-up.
inline bool typeIntoRow(VTMListCellView* row, const std::string& text) {
  if (auto* line = dynamic_cast<VTMLabeledTextFieldCellViewEditable*>(row)) {
    typeInto(line->contentTextField(), text);
    return true;
  }
  if (auto* multi = dynamic_cast<VTMLabeledCellWithTextView*>(row)) {
    typeInto(multi->contentTextView(), text);
    return true;
  }
  if (auto* popUp = dynamic_cast<VTMPopUpButtonLabeledTextField*>(row)) {
    choose(popUp->popUpButton(), text);
    return true;
  }
  return false;
}

// An extra field of the record (otherFields), as text.
inline std::optional<std::string> extraField(const VTItem& item, const std::string& name) {
  const auto fields = item.otherFields();
  if (!fields) return std::nullopt;
  const orv::Value* found = fields->find(name);
  if (!found || !found->isString()) return std::nullopt;
  return found->string();
}

inline void drain() {
  orv::MainRunLoop::drain();
  QCoreApplication::processEvents();
}

}  // namespace editor_test
