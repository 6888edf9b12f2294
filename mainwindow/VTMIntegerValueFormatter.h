#pragma once
// The input rule of whole-number fields (the generator's password length): a QValidator that accepts the
// empty text and a whole number as a scanner reads it (leading blanks, an optional sign, digits, nothing
// after), refuses a text longer than maxLength silently, refuses a number above maximumNumber silently, and
// refuses anything else with a beep. Main thread only.
#include <QValidator>

#include <cstdint>
#include <functional>

class VTMIntegerValueFormatter : public QValidator {
  Q_OBJECT

 public:
  explicit VTMIntegerValueFormatter(QObject* parent = nullptr);

  // 0 or less: no limit (in UTF-16 units, as the field counts).
  std::int64_t maxLength() const { return maxLength_; }
  void setMaxLength(std::int64_t maxLength) { maxLength_ = maxLength; }
  // 0: no maximum.
  std::int64_t maximumNumber() const { return maximumNumber_; }
  void setMaximumNumber(std::int64_t maximumNumber) { maximumNumber_ = maximumNumber; }

  // The rule for the text the field would hold after an edit; `beep` tells whether the refusal beeps.
  bool isPartialStringValid(const QString& text, bool* beep = nullptr) const;
  // Beeps when a refusal calls for it; Acceptable or Invalid (never Intermediate).
  State validate(QString& input, int& pos) const override;

  // The text of a value: a string unchanged, a number's decimal text, anything else its string form.
  static QString stringForObjectValue(const QVariant& value);

  // Tests replace the beep (QApplication::beep) to count it; an empty function restores it.
  static void setBeepHandler(std::function<void()> handler);

 private:
  std::int64_t maxLength_ = 0;
  std::int64_t maximumNumber_ = 0;
};
