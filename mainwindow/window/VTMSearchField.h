#pragma once
// The search field of the vault window: a line edit with a magnifier at its leading end, and at its trailing
// end the clear button and, right of it, the search-options button. The options button shows only while the
// field holds text (it goes with the clear button), and the text never runs under either button.
//
// Main thread only.
#include <QLineEdit>
#include <QPointer>

#include <QToolButton>

class VTMSearchField : public QLineEdit {
  Q_OBJECT
 public:
  explicit VTMSearchField(QWidget* parent = nullptr);
  ~VTMSearchField() override;

  QToolButton* optionButton() const { return optionButton_; }
  void setOptionButton(QToolButton* button);
  QToolButton* clearButton() const { return clearButton_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Shows or hides the clear button, and the options button with it.
  void setCancelButtonVisible(bool visible);
  void layoutButtons();
  void applyIcons();

  QPointer<QToolButton> optionButton_;
  QToolButton* clearButton_ = nullptr;
  QAction* searchIcon_ = nullptr;
};
