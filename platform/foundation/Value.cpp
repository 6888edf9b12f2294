/*
 * Implements the dynamic value, its ordered map and a date with a wide range. Reading a value as
 * the wrong type does not fail: numbers come back as zero, and the reference-returning accessors
 * give a shared empty object, so lookups can be chained without checks. The map is a vector of
 * pairs searched from the front, which keeps insertion order but makes each lookup linear. Adding
 * or erasing entries can invalidate pointers and references obtained from it earlier.
 */
#include "platform/foundation/Value.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/foundation/NoDestructor.h"

namespace orv {

// ---- Date ----

Date Date::now() { return fromTimePoint(std::chrono::system_clock::now()); }

// Rounds the seconds down, not toward zero, so the fraction is never negative: -1.25 becomes -2
// seconds plus 750000000 nanoseconds. NaN and infinities give the epoch.
Date Date::fromUnixTime(double t) {
  if (!std::isfinite(t)) return Date{};
  double whole = std::floor(t);
  // The bound lies just under the int64 maximum of about 9.223e18, so the cast below is defined
  // for whatever passes both checks.
  if (whole >= 9.2e18) return Date{std::numeric_limits<std::int64_t>::max(), 0};
  if (whole <= -9.2e18) return Date{std::numeric_limits<std::int64_t>::min(), 0};
  Date d;
  d.seconds = static_cast<std::int64_t>(whole);
  auto ns = static_cast<std::int64_t>((t - whole) * 1e9);  // truncated fraction
  if (ns < 0) ns = 0;
  // Reached when the subtraction rounds up to a full second: for -1e-20 the floor is -1 and the
  // difference is exactly 1.0, which would give 1000000000 and break the nanosecond range.
  if (ns > 999999999) ns = 999999999;
  d.nanoseconds = static_cast<std::uint32_t>(ns);
  return d;
}

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns = duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Integer division truncates toward zero, so times before the epoch leave a negative remainder.
  // One nanosecond before it gives 0 and -1, which is turned into -1 seconds and 999999999
  // nanoseconds.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return Date{secs, static_cast<std::uint32_t>(rem)};
}

std::chrono::system_clock::time_point Date::timePoint() const {
  using namespace std::chrono;
  // This is 9223372035, one below the largest whole second that fits in 64-bit nanoseconds, so
  // that adding up to 999999999 nanoseconds cannot overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  std::int64_t s = seconds;
  if (s > kLimit) s = kLimit;
  if (s < -kLimit) s = -kLimit;
  auto d = duration_cast<system_clock::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(nanoseconds));
  return system_clock::time_point(d);
}

// ---- Map ----

Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value& Map::get(std::string_view key) const {
  // The result is a reference, so a missing key needs a null value that outlives the call; all
  // misses share this one.
  static const NoDestructor<Value> kNull;
  const Value* v = find(key);
  return v ? *v : *kNull;
}

void Map::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

Value& Map::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  // The returned reference points into the vector, so a later insertion into this map may leave it
  // dangling.
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries move down one place, so the order of the rest is kept. Stopping at the first
      // match is enough because keys are unique.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

bool Map::operator==(const Map& other) const { return entries_ == other.entries_; }

// ---- Value ----

void Value::setUnsigned(unsigned long long i) {
  // Values up to 9223372036854775807 are stored as Integer, so Value(5ul) equals Value(5).
  // UInteger therefore holds only values above that.
  if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::int64_t>(i);
  else
    v_ = static_cast<std::uint64_t>(i);
}

bool Value::toBool() const {
  // type() is the variant's index cast to Type, so the enumerators and the variant's alternatives
  // must keep the same order, or the std::get calls here would throw.
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Integer: return std::get<std::int64_t>(v_) != 0;
    // A UInteger is above the int64 maximum by construction, so it cannot be zero.
    case Type::UInteger: return true;
    case Type::Float: return std::get<float>(v_) != 0.0f;
    case Type::Double: return std::get<double>(v_) != 0.0;
    default: return false;
  }
}

std::int64_t Value::toInt() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<std::int64_t>(v_);
    case Type::UInteger: return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
    case Type::Float:
    case Type::Double: {
      // Both floating kinds go through double. The fraction is cut toward zero, so -2.9 reads as
      // -2; values out of range are clamped, and NaN or infinity reads as 0.
      double d = toDouble();
      if (!std::isfinite(d)) return 0;
      if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default: return 0;
  }
}

std::uint64_t Value::toUInt() const {
  if (type() == Type::UInteger) return std::get<std::uint64_t>(v_);
  // Negative numbers wrap modulo 2^64, so -1 reads as 18446744073709551615.
  return static_cast<std::uint64_t>(toInt());
}

double Value::toDouble() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInteger: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Float: return std::get<float>(v_);
    case Type::Double: return std::get<double>(v_);
    default: return 0.0;
  }
}

std::optional<std::string> Value::stringValue() const {
  if (!isString()) return std::nullopt;
  return std::get<std::string>(v_);
}

const std::string& Value::string() const {
  static const NoDestructor<std::string> kEmpty;
  return isString() ? std::get<std::string>(v_) : *kEmpty;
}

const Bytes& Value::data() const {
  static const NoDestructor<Bytes> kEmpty;
  return isData() ? std::get<Bytes>(v_) : *kEmpty;
}

orv::Date Value::date() const { return isDate() ? std::get<orv::Date>(v_) : orv::Date{}; }

const orv::Array& Value::array() const {
  static const NoDestructor<orv::Array> kEmpty;
  return isArray() ? std::get<orv::Array>(v_) : *kEmpty;
}

const orv::Map& Value::map() const {
  static const NoDestructor<orv::Map> kEmpty;
  return isMap() ? std::get<orv::Map>(v_) : *kEmpty;
}

orv::Array& Value::mutableArray() {
  // Whatever other type was held, not only null, is discarded and replaced by an empty array.
  if (!isArray()) v_ = orv::Array{};
  return std::get<orv::Array>(v_);
}

orv::Map& Value::mutableMap() {
  if (!isMap()) v_ = orv::Map{};
  return std::get<orv::Map>(v_);
}

const Value& Value::operator[](std::size_t index) const {
  static const NoDestructor<Value> kNull;
  // A value that is not an array reads as an empty one, so every index into it gives null.
  const auto& a = array();
  return index < a.size() ? a[index] : *kNull;
}

std::string Value::debugDescription() const {
  std::ostringstream out;
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when Type gains one. Nested containers are printed by recursion.
  switch (type()) {
    case Type::Null: out << "null"; break;
    case Type::Bool: out << (std::get<bool>(v_) ? "true" : "false"); break;
    case Type::Integer: out << std::get<std::int64_t>(v_); break;
    case Type::UInteger: out << std::get<std::uint64_t>(v_); break;
    case Type::Float: out << std::get<float>(v_) << "f"; break;
    case Type::Double: out << std::get<double>(v_); break;
    case Type::String: out << '"' << std::get<std::string>(v_) << '"'; break;
    case Type::Data: out << "<" << data().size() << " bytes>"; break;
    case Type::Date: out << "@" << date().seconds << "." << date().nanoseconds; break;
    case Type::Array: {
      out << "[";
      bool first = true;
      for (const auto& v : array()) {
        out << (first ? "" : ", ") << v.debugDescription();
        first = false;
      }
      out << "]";
      break;
    }
    case Type::Map: {
      out << "{";
      bool first = true;
      for (const auto& [k, v] : map()) {
        out << (first ? "" : ", ") << k << ": " << v.debugDescription();
        first = false;
      }
      out << "}";
      break;
    }
  }
  return out.str();
}

}  // namespace orv
