#pragma once
// The entry of a browser extension's six-digit pairing code: one line of large monospaced digits. The text
// view takes only whole integers as typed or pasted pieces, refuses (with a beep) anything past six
// characters, and the view calls its handler once when six characters are present. The view draws the
// field's box (the accent colour while it has the keyboard); the digits sit in its middle.
//
// Main thread only.
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class VTMCodeInputView;
}

class VTMCodeInputTextView : public QLineEdit {
  Q_OBJECT
 public:
  explicit VTMCodeInputTextView(QWidget* parent = nullptr);
  // Inserts the piece at the cursor when the rules allow it; a refusal beeps. True when inserted.
  bool insertText(const QString& text);
  // The rules alone: a non-empty piece while six or more characters are present, or a piece that does not
  // read completely as one integer (leading white space, an optional sign, digits), is refused.
  static bool acceptsInsertion(const QString& current, const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
};

class VTMCodeInputView : public QWidget {
  Q_OBJECT
 public:
  using InputEnoughHandler = std::function<void(VTMCodeInputView& view)>;

  explicit VTMCodeInputView(QWidget* parent = nullptr);
  ~VTMCodeInputView() override;

  // The typed text.
  QString code() const;
  // Called once, with the view, when the field holds six characters.
  void setInputEnoughHandler(InputEnoughHandler handler) { inputEnoughHandler_ = std::move(handler); }
  VTMCodeInputTextView* textView() const { return textView_; }

  static constexpr int kCodeLength = 6;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void textDidChange();

  std::unique_ptr<Ui::VTMCodeInputView> ui_;
  VTMCodeInputTextView* textView_ = nullptr;
  InputEnoughHandler inputEnoughHandler_;
};
