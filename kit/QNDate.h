#pragma once
// Date texts: localised date and time texts in the platform's styles (current locale and time zone),
// relative texts such as "5 minutes" for the time since or until a date, and the fixed file-name stamp.
#include <chrono>
#include <string>
#include <string_view>

using QNTimePoint = std::chrono::system_clock::time_point;

// Formatter styles, numbered as the platform numbers them.
enum QNDateStyle : int {
  QNDateStyleNone = 0,
  QNDateStyleShort = 1,
  QNDateStyleMedium = 2,
  QNDateStyleLong = 3,
  QNDateStyleFull = 4,
};

std::string QN_dateStringWithStyle(QNTimePoint date, int style);  // the date alone
std::string QN_timeStringWithStyle(QNTimePoint date, int style);  // the time alone
std::string QN_dateAndTimeStringWithStyle(QNTimePoint date, int style);

// The whole days, hours or minutes since the date ("3 days", "1 hour", "60 minutes"), the largest unit
// whose span the elapsed time exceeds; justNow for 60 seconds or less and for dates in the future.
std::string QN_elapsedStringToNowWithJustNowString(QNTimePoint date, std::string_view justNow,
                                                   QNTimePoint now = std::chrono::system_clock::now());
// The same for the time until the date; immediately for 60 seconds or less and for past dates.
std::string QN_futureStringFromNowWithImmediatelyString(QNTimePoint date, std::string_view immediately,
                                                        QNTimePoint now = std::chrono::system_clock::now());

// "yyyy-MM-dd-HHmmss" in the current time zone, with Western digits and a 24-hour clock in every locale.
std::string filenameWithDateAndTime(QNTimePoint date);
// True when the current locale writes times without an AM/PM marker.
bool timeIs24HourFormat();
