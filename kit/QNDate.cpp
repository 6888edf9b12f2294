/*
 * Turns time points into text for the user's locale through ICU: dates, times, elapsed or
 * remaining spans, plus a file name stamp and a test for the 24-hour clock. The styled functions
 * map their style to ICU's and meet in one formatting helper, which borrows a formatter from a
 * per-thread cache. The relative functions reduce two time points to signed whole seconds and pick
 * the largest fitting unit. The file name stamp uses the C library instead, so its shape does not
 * vary with the locale.
 */
#include "kit/QNDate.h"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// An unknown style becomes kNone, which drops that half of the text; with both halves dropped, the
// result is an empty string.
icu::DateFormat::EStyle icuStyle(int style) {
  switch (style) {
    case QNDateStyleShort: return icu::DateFormat::kShort;
    case QNDateStyleMedium: return icu::DateFormat::kMedium;
    case QNDateStyleLong: return icu::DateFormat::kLong;
    case QNDateStyleFull: return icu::DateFormat::kFull;
    default: return icu::DateFormat::kNone;
  }
}

UDate toUDate(QNTimePoint date) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Making a formatter loads the locale's patterns and symbols, which costs far more than a format: each thread
// keeps one per pair of styles and locale, and moves it to the default time zone when that has changed.
icu::DateFormat* cachedFormatter(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle) {
  struct Entry {
    int dateStyle;
    int timeStyle;
    std::string locale;
    std::unique_ptr<icu::DateFormat> formatter;
  };
  // ICU formatters must not be used by several threads while one modifies them, so a cache per
  // thread needs no lock. Entries are never evicted; there is one per combination used on that
  // thread.
  thread_local std::vector<Entry> cache;
  const icu::Locale& locale = icu::Locale::getDefault();
  const auto found = std::find_if(cache.begin(), cache.end(), [&](const Entry& entry) {
    return entry.dateStyle == dateStyle && entry.timeStyle == timeStyle && entry.locale == locale.getName();
  });
  icu::DateFormat* formatter = nullptr;
  if (found != cache.end()) {
    formatter = found->formatter.get();
  } else {
    std::unique_ptr<icu::DateFormat> made(icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
    if (!made) return nullptr;
    formatter = made.get();
    // The entry takes ownership, and the raw pointer stays valid when the vector later grows,
    // since only the unique_ptr moves. A new formatter already has the default time zone, hence
    // the early return.
    cache.push_back(Entry{dateStyle, timeStyle, locale.getName(), std::move(made)});
    return formatter;
  }
  const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString zoneID;
  icu::UnicodeString formatterZoneID;
  // Zones are compared by ID, and setTimeZone copies its argument, so the local zone may be freed
  // on return.
  if (zone && zone->getID(zoneID) != formatter->getTimeZone().getID(formatterZoneID)) formatter->setTimeZone(*zone);
  return formatter;
}

std::string format(QNTimePoint date, icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle) {
  if (dateStyle == icu::DateFormat::kNone && timeStyle == icu::DateFormat::kNone) return std::string();
  icu::DateFormat* formatter = cachedFormatter(dateStyle, timeStyle);
  if (!formatter) return std::string();
  icu::UnicodeString out;
  formatter->format(toUDate(date), out);
  return toUTF8(out);
}

// "<n> <unit>" with the unit's full, localised name.
std::string unitText(long long count, const icu::MeasureUnit& unit) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = icu::number::NumberFormatter::withLocale(icu::Locale::getDefault())
                               .unit(unit)
                               .unitWidth(UNUM_UNIT_WIDTH_FULL_NAME)
                               .formatInt(count, status)
                               .toString(status);
  // ICU calls do nothing once status holds a failure, so this one check covers the whole chain;
  // the bare number is the fallback.
  if (U_FAILURE(status)) return std::to_string(count);
  return toUTF8(out);
}

// The relative text for a span of whole seconds, or fallback for a minute or less.
std::string spanText(long long seconds, std::string_view fallback) {
  // The limits are strict and the division drops the remainder: 86400 seconds give 24 hours, 86401
  // give 1 day, and 172799 still 1 day. Negative spans fall through to the fallback.
  if (seconds > 86400) return unitText(seconds / 86400, icu::MeasureUnit::getDay());
  if (seconds > 3600) return unitText(seconds / 3600, icu::MeasureUnit::getHour());
  if (seconds > 60) return unitText(seconds / 60, icu::MeasureUnit::getMinute());
  return std::string(fallback);
}

long long wholeSeconds(QNTimePoint from, QNTimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::string QN_dateStringWithStyle(QNTimePoint date, int style) {
  return format(date, icuStyle(style), icu::DateFormat::kNone);
}

std::string QN_timeStringWithStyle(QNTimePoint date, int style) {
  return format(date, icu::DateFormat::kNone, icuStyle(style));
}

std::string QN_dateAndTimeStringWithStyle(QNTimePoint date, int style) {
  return format(date, icuStyle(style), icuStyle(style));
}

std::string QN_elapsedStringToNowWithJustNowString(QNTimePoint date, std::string_view justNow, QNTimePoint now) {
  return spanText(wholeSeconds(date, now), justNow);
}

// The operands are swapped compared with the elapsed form, so a date already past gives a negative
// span and thus the immediate text.
std::string QN_futureStringFromNowWithImmediatelyString(QNTimePoint date, std::string_view immediately,
                                                        QNTimePoint now) {
  return spanText(wholeSeconds(now, date), immediately);
}

// Local time, for example 2024-03-05-140709.
std::string filenameWithDateAndTime(QNTimePoint date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

// Formats the current time and looks for either half-day marker, as it may be morning or
// afternoon: "3:07 PM" gives false, "15:07" true. If the symbols cannot be loaded, the answer is
// true.
bool timeIs24HourFormat() {
  std::string text = format(std::chrono::system_clock::now(), icu::DateFormat::kNone, icu::DateFormat::kShort);
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return true;
  int32_t count = 0;
  const icu::UnicodeString* markers = symbols.getAmPmStrings(count);
  for (int32_t i = 0; i < count; ++i) {
    std::string marker = toUTF8(markers[i]);
    // An empty marker would be found in any text and wrongly indicate a 12-hour clock, so it is
    // skipped.
    if (!marker.empty() && text.find(marker) != std::string::npos) return false;
  }
  return true;
}
