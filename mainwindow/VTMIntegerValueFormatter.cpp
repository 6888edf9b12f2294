/*
 * Decides whether a text may stand in a whole-number field: validate() asks
 * isPartialStringValid(), which checks emptiness, length, form and maximum in that order, and only
 * a failure of form asks for a beep. The beep goes to a replaceable handler shared by all
 * instances, or to QApplication.
 */
#include "mainwindow/VTMIntegerValueFormatter.h"

#include <QApplication>

#include <limits>

namespace {

std::function<void()>& beepHandler() {
  static std::function<void()> handler;
  return handler;
}

// Reads a whole number as a scanner does: white space skipped, an optional sign, at least one digit; the
// value saturates at the 64-bit limits. False when no number can be read or characters remain after it.
bool scanWholeNumber(const QString& text, std::int64_t* value) {
  int i = 0;
  const int n = static_cast<int>(text.size());
  while (i < n && text.at(i).isSpace()) ++i;
  bool negative = false;
  if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
    negative = text.at(i) == QLatin1Char('-');
    ++i;
  }
  const int digitsStart = i;
  std::int64_t result = 0;
  bool saturated = false;
  while (i < n && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9')) {
    const int digit = text.at(i).unicode() - '0';
    if (!saturated) {
      // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
      // so far, a 7 still fits and gives the 64-bit maximum, while an 8 sets saturated. Later
      // digits are still consumed, so the end-of-text check below stays right.
      if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
        saturated = true;
      else
        result = result * 10 + digit;
    }
    ++i;
  }
  // Refuses blanks alone, a sign alone and anything after the digits, such as "12a" or "12 ".
  if (i == digitsStart || i != n) return false;
  if (saturated) result = std::numeric_limits<std::int64_t>::max();
  *value = negative ? (saturated ? std::numeric_limits<std::int64_t>::min() : -result) : result;
  return true;
}

}  // namespace

VTMIntegerValueFormatter::VTMIntegerValueFormatter(QObject* parent) : QValidator(parent) {}

bool VTMIntegerValueFormatter::isPartialStringValid(const QString& text, bool* beep) const {
  if (beep) *beep = false;
  if (text.isEmpty()) return true;
  // Stands before the scan, so an over-long text is refused silently even when it is no number.
  if (maxLength_ >= 1 && text.size() > maxLength_) return false;
  std::int64_t value = 0;
  if (!scanWholeNumber(text, &value)) {
    if (beep) *beep = true;
    return false;
  }
  // With a maximum of 64, "64" passes and "65" is refused without a beep.
  if (maximumNumber_ != 0 && value > maximumNumber_) return false;
  return true;
}

QValidator::State VTMIntegerValueFormatter::validate(QString& input, int&) const {
  bool beep = false;
  if (isPartialStringValid(input, &beep)) return Acceptable;
  if (beep) {
    if (beepHandler())
      beepHandler()();
    else
      QApplication::beep();
  }
  return Invalid;
}

QString VTMIntegerValueFormatter::stringForObjectValue(const QVariant& value) {
  return value.toString();
}

void VTMIntegerValueFormatter::setBeepHandler(std::function<void()> handler) { beepHandler() = std::move(handler); }
