/*
 * Implements the kit's helpers, which are mostly independent of each other. The value readings
 * build on the text readings: a dynamic value that holds a string is handed to the QNString...
 * function of the same kind, and those never fail but fall back to 0 or false. The uptime
 * functions share one monotonic nanosecond reading. The button texts live in one process-wide
 * object behind a mutex, and QNAssociatedObjectHolder guards its two pointers with a mutex of its
 * own, so both can be used from several threads.
 */
#include "kit/QNUtilities.h"
#include "platform/foundation/ThreadAnnotations.h"

#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <time.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/foundation/NoDestructor.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view skipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

// The argument type matters: to_chars gives the shortest text that reads back to the same value of
// that type, so 0.1f gives "0.1" but would give "0.10000000149011612" once widened to double. No
// terminating zero is written, hence the length from res.ptr.
template <typename F>
std::string shortestText(F number) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, number);
  return std::string(buf, res.ptr);
}

std::uint64_t monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One mutex covers all six texts. The English defaults hold until a setter replaces them.
struct ButtonTexts {
  orv::Mutex mutex;
  std::string ok GUARDED_BY(mutex) = "OK";
  std::string cancel GUARDED_BY(mutex) = "Cancel";
  std::string error GUARDED_BY(mutex) = "Error";
  std::string del GUARDED_BY(mutex) = "Delete";
  std::string copy GUARDED_BY(mutex) = "Copy";
  std::string reorder GUARDED_BY(mutex) = "Reorder";
};

ButtonTexts& buttonTexts() {
  static orv::NoDestructor<ButtonTexts> texts;
  return *texts;
}

// The member pointer picks the text. The result is copied while the lock is still held, so a
// concurrent writeText cannot change it halfway.
std::string readText(std::string ButtonTexts::*field) {
  auto& t = buttonTexts();
  orv::LockGuard lock(t.mutex);
  return t.*field;
}

void writeText(std::string ButtonTexts::*field, const std::string& text) {
  auto& t = buttonTexts();
  orv::LockGuard lock(t.mutex);
  t.*field = text;
}

}  // namespace

// A string is never refused here: "abc" becomes 0 and "3.9" becomes 3, so a caller cannot tell bad
// text from a real zero.
std::optional<orv::Value> QNUtilIntegerValueNumberGuard(const orv::Value& object) {
  if (object.isNumber()) return object;
  if (object.isString()) return orv::Value(QNStringIntegerValue(object.string()));
  return std::nullopt;
}

std::optional<std::string> QNUtilStringGuard(const orv::Value& object) {
  if (object.isString()) return object.string();
  if (object.isNumber()) return QNValueDescription(object);
  return std::nullopt;
}

// "-0012" is true because 1 follows the zeros, "00" is false because nothing does, and "0x1" is
// false because "x" does.
bool QNStringBoolValue(std::string_view text) {
  std::string_view s = skipBlanks(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Digits are read until the first other character, so a decimal point or an exponent ends the
// number.
std::int64_t QNStringIntegerValue(std::string_view text) {
  std::string_view s = skipBlanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Accumulate as a negative number so the most negative value fits; saturate on overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, the digit 8 still fits and gives exactly kMin, while 9 raises the bound
    // to -922337203685477579 and counts as overflow.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      break;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return acc;
  // The magnitude of kMin has no positive counterpart, so "9223372036854775808" without a minus
  // saturates to the maximum instead of being negated.
  if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
  return -acc;
}

// The sign is taken off by hand because from_chars does not accept a leading "+". Reading stops at
// the first character that does not fit: "2.5kg" gives 2.5.
double QNStringDoubleValue(std::string_view text) {
  std::string_view s = skipBlanks(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; the platform answers infinity or 0.
    std::string copy(s.substr(0, static_cast<std::size_t>(res.ptr - s.data())));
    value = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc()) {
    return 0;
  }
  return negative ? -value : value;
}

bool QNValueBoolValue(const orv::Value& object) {
  if (object.isNumber()) return object.toBool();
  if (object.isString()) return QNStringBoolValue(object.string());
  return false;
}

std::int64_t QNValueIntegerValue(const orv::Value& object) {
  // Converting a NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast. The limit is 2^63, the nearest double to the int64 maximum, hence
  // ">=". The cast drops the fraction: -3.7 gives -3.
  if (object.isFloatingPoint()) {
    double d = object.toDouble();
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (object.isNumber()) return object.toInt();
  if (object.isString()) return QNStringIntegerValue(object.string());
  return 0;
}

double QNValueDoubleValue(const orv::Value& object) {
  if (object.isNumber()) return object.toDouble();
  if (object.isString()) return QNStringDoubleValue(object.string());
  return 0;
}

// A stored float is returned directly; everything else is read as a double and then narrowed,
// which may round.
float QNValueFloatValue(const orv::Value& object) {
  if (object.type() == orv::Value::Type::Float) return object.floatValue();
  return static_cast<float>(QNValueDoubleValue(object));
}

// Float and Double have separate cases so that each is printed at its own precision. A whole
// number shows no decimal point: 3.0 gives "3". Null takes the default branch.
std::string QNValueDescription(const orv::Value& object) {
  switch (object.type()) {
    case orv::Value::Type::String:
      return object.string();
    case orv::Value::Type::Bool:
      return object.toBool() ? "1" : "0";
    case orv::Value::Type::Integer:
      return std::to_string(object.toInt());
    case orv::Value::Type::UInteger:
      return std::to_string(object.toUInt());
    case orv::Value::Type::Float:
      return shortestText(object.floatValue());
    case orv::Value::Type::Double:
      return shortestText(object.toDouble());
    default:
      return object.debugDescription();
  }
}

std::string QN_addressToHexString(const void* object) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", object);
  return buf;
}

// The block runs on the calling thread, in order, before this returns. An empty function throws as
// soon as count is above 0.
void QN_forLoop(std::int64_t count, const std::function<void(std::int64_t index)>& block) {
  for (std::int64_t i = 0; i < count; ++i) block(i);
}

// Only the first line of the firmware entry is used, with trailing blanks removed. A missing,
// unreadable or blank entry falls through to uname, and the result is empty if that fails too.
std::string QNUtilDeviceModel() {
  std::ifstream in("/sys/devices/virtual/dmi/id/product_name");
  std::string model;
  if (in && std::getline(in, model)) {
    while (!model.empty() && isBlank(model.back())) model.pop_back();
    if (!model.empty()) return model;
  }
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return {};
}

std::function<bool(char32_t)> QNUtilEmailCharacterSet() {
  return [](char32_t c) {
    static constexpr std::string_view kPunctuation = "-!#$%&'*+-/=?^_`{|}~.@";
    // The range test must precede the cast: U+2040 cut to one byte would be 0x40 and pass as "@".
    if (c < 0x80 && kPunctuation.find(static_cast<char>(c)) != std::string_view::npos) return true;
    // The number mask covers every numeric category, so characters such as a superscript two pass
    // as well as decimal digits.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
  };
}

// Decided by how this source file is compiled, whatever the setting in the caller's file.
bool QNUtilIsDEBUG() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

// The strong value wins when present. The returned pointer shares ownership, so the value stays
// alive for the caller even if another thread replaces it right after.
std::shared_ptr<void> QNAssociatedObjectHolder::QN_associatedObject() const {
  orv::LockGuard lock(mutex_);
  if (strong_) return strong_;
  return weak_.lock();
}

void QNAssociatedObjectHolder::QN_setAssociatedObject(std::shared_ptr<void> value) {
  // Declared outside the block so the previous value is destroyed after unlocking; its destructor
  // may call back into this holder, which would otherwise find the mutex taken.
  std::shared_ptr<void> old;
  {
    orv::LockGuard lock(mutex_);
    old = std::move(strong_);  // released outside the lock
    strong_ = std::move(value);
    // Without this, setting null would let the getter fall back to an earlier weak value.
    weak_.reset();
  }
}

void QNAssociatedObjectHolder::QN_setAssociatedObjectWeak(const std::shared_ptr<void>& value) {
  std::shared_ptr<void> old;
  {
    orv::LockGuard lock(mutex_);
    // Emptying strong_ is what makes the weak value visible, since the getter looks at strong_
    // first. The holder's own share is dropped after the lock, as in the strong setter.
    old = std::move(strong_);
    weak_ = value;
  }
}

bool QN_isErrorInDomain(const orv::Error& error, std::string_view domain, long code) {
  return error.domain == domain && error.code == code;
}

// Both readings round down and share one starting point, so only differences between readings of
// the same unit mean anything.
std::uint64_t QNSystemUptimeInMilliseconds() { return monotonicNanoseconds() / 1000000ull; }
std::uint64_t QNSystemUptimeInMicroseconds() { return monotonicNanoseconds() / 1000ull; }

bool QNSystemUptimeElapsedMoreThanInSeconds(std::uint64_t startMilliseconds, double seconds) {
  // Subtracting as doubles lets a start later than now come out negative instead of wrapping.
  // Fractions count: 0.25 seconds needs more than 250 ms.
  const double elapsed =
      static_cast<double>(QNSystemUptimeInMilliseconds()) - static_cast<double>(startMilliseconds);
  return elapsed > seconds * 1000.0;
}

bool QNSystemUptimeElapsedMoreThanInMilliseconds(std::uint64_t startMilliseconds, std::uint64_t milliseconds) {
  const std::uint64_t now = QNSystemUptimeInMilliseconds();
  // The first test keeps the unsigned subtraction from wrapping to a huge value when the start
  // lies in the future. The limit itself is not enough: start 1000, now 1300 and limit 300 give
  // false.
  return now > startMilliseconds && now - startMilliseconds > milliseconds;
}

// Each getter returns its own copy, so a text already handed out does not change when a setter
// runs later.
std::string QNLocalizedStringGeneralOK() { return readText(&ButtonTexts::ok); }
std::string QNLocalizedStringGeneralCancel() { return readText(&ButtonTexts::cancel); }
std::string QNLocalizedStringGeneralError() { return readText(&ButtonTexts::error); }
std::string QNLocalizedStringGeneralDelete() { return readText(&ButtonTexts::del); }
std::string QNLocalizedStringGeneralCopy() { return readText(&ButtonTexts::copy); }
std::string QNLocalizedStringGeneralReorder() { return readText(&ButtonTexts::reorder); }
void QNLocalizedStringSetGeneralOK(const std::string& text) { writeText(&ButtonTexts::ok, text); }
void QNLocalizedStringSetGeneralCancel(const std::string& text) { writeText(&ButtonTexts::cancel, text); }
void QNLocalizedStringSetGeneralError(const std::string& text) { writeText(&ButtonTexts::error, text); }
void QNLocalizedStringSetGeneralDelete(const std::string& text) { writeText(&ButtonTexts::del, text); }
void QNLocalizedStringSetGeneralCopy(const std::string& text) { writeText(&ButtonTexts::copy, text); }
void QNLocalizedStringSetGeneralReorder(const std::string& text) { writeText(&ButtonTexts::reorder, text); }
