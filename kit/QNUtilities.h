#pragma once
// The kit's small glue: guards for loosely typed values, number readings of dynamic values, monotonic
// uptime clocks, the shared button texts, an attachable value, error tests and a few object helpers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/ThreadAnnotations.h"

// ---- Guards for loosely typed input ----

// A number comes back as it is; a string becomes the number of its leading integer ("12abc" gives 12, text
// without a leading number gives 0); anything else, and null, gives nullopt.
std::optional<orv::Value> QNUtilIntegerValueNumberGuard(const orv::Value& object);
// A string as it is; a number as its decimal text (3.5 gives "3.5", a boolean "1" or "0"); anything else,
// and null, gives nullopt.
std::optional<std::string> QNUtilStringGuard(const orv::Value& object);
// False exactly for the null value.
inline bool QN_notNull(const orv::Value& object) { return !object.isNull(); }

// ---- Number readings of a dynamic value ----
// A number answers with its own conversion; a string with the reading of its leading text (as the platform
// we came from reads "boolValue", "integerValue", "doubleValue" of a string); anything else with 0 / false.
bool QNValueBoolValue(const orv::Value& object);
std::int64_t QNValueIntegerValue(const orv::Value& object);
double QNValueDoubleValue(const orv::Value& object);
float QNValueFloatValue(const orv::Value& object);
// Readings of a text: booleans are true when, after blanks and an optional sign with leading zeros, the
// first character is one of "YyTt" or a digit 1-9; integers and doubles read the leading number (0 when
// there is none; integers saturate).
bool QNStringBoolValue(std::string_view text);
std::int64_t QNStringIntegerValue(std::string_view text);
double QNStringDoubleValue(std::string_view text);
// The text a value shows in descriptions: a string as it is, a boolean as "1" or "0", numbers in their
// shortest decimal form, everything else in its debug form.
std::string QNValueDescription(const orv::Value& object);

// ---- Object helpers ----

// The address as text ("%p").
std::string QN_addressToHexString(const void* object);
// Calls the block with 0, 1, … count − 1; nothing for 0 or less.
void QN_forLoop(std::int64_t count, const std::function<void(std::int64_t index)>& block);
// The machine's hardware model: the firmware's product name, else the processor architecture.
std::string QNUtilDeviceModel();
// Letters, marks and digits of any script plus the punctuation "-!#$%&'*+-/=?^_`{|}~.@", as a character test.
std::function<bool(char32_t)> QNUtilEmailCharacterSet();
// True in development builds, false in the delivered (optimised, NDEBUG) build.
bool QNUtilIsDEBUG();

// One extra value an object can carry (inherit from this to be able to carry one). The strong form owns
// the value; the weak form reads as empty once the value is gone. Setting either replaces the other.
class QNAssociatedObjectHolder {
 public:
  std::shared_ptr<void> QN_associatedObject() const;
  void QN_setAssociatedObject(std::shared_ptr<void> value);
  void QN_setAssociatedObjectWeak(const std::shared_ptr<void>& value);

 protected:
  ~QNAssociatedObjectHolder() = default;

 private:
  mutable orv::Mutex mutex_;
  std::shared_ptr<void> strong_ GUARDED_BY(mutex_);
  std::weak_ptr<void> weak_ GUARDED_BY(mutex_);
};

// ---- Errors ----

// True when the error's domain and code are the given ones.
bool QN_isErrorInDomain(const orv::Error& error, std::string_view domain, long code);

// ---- Uptime on the monotonic clock (stops while the machine sleeps) ----

std::uint64_t QNSystemUptimeInMilliseconds();
std::uint64_t QNSystemUptimeInMicroseconds();
// True when more than seconds × 1000 milliseconds passed since the start (a QNSystemUptimeInMilliseconds value).
bool QNSystemUptimeElapsedMoreThanInSeconds(std::uint64_t startMilliseconds, double seconds);
bool QNSystemUptimeElapsedMoreThanInMilliseconds(std::uint64_t startMilliseconds, std::uint64_t milliseconds);

// ---- Shared button texts ----

std::string QNLocalizedStringGeneralOK();
std::string QNLocalizedStringGeneralCancel();
std::string QNLocalizedStringGeneralError();
std::string QNLocalizedStringGeneralDelete();
std::string QNLocalizedStringGeneralCopy();
std::string QNLocalizedStringGeneralReorder();
void QNLocalizedStringSetGeneralOK(const std::string& text);
void QNLocalizedStringSetGeneralCancel(const std::string& text);
void QNLocalizedStringSetGeneralError(const std::string& text);
void QNLocalizedStringSetGeneralDelete(const std::string& text);
void QNLocalizedStringSetGeneralCopy(const std::string& text);
void QNLocalizedStringSetGeneralReorder(const std::string& text);
