#pragma once
// The one dynamic value type of the project: what a property list, a JSON document or a MessagePack
// stream can hold. Records, settings, JSON and MessagePack all pass through it.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace orv {

// A point in time with the full range of the MessagePack timestamp (years far beyond what a
// nanosecond system_clock covers). nanoseconds is always in [0, 1e9).
struct Date {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  static Date now();
  static Date fromUnixTime(double secondsSince1970);
  static Date fromTimePoint(std::chrono::system_clock::time_point tp);
  double unixTime() const { return static_cast<double>(seconds) + nanoseconds / 1e9; }
  // Clamped to the range a system_clock time point can hold.
  std::chrono::system_clock::time_point timePoint() const;

  auto operator<=>(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;

// A string-keyed map that keeps its keys in insertion order (property-list dictionaries, JSON objects and
// MessagePack maps are all read into this).
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using Entries = std::vector<Entry>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  std::size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value under key, or a null value when absent.
  const Value& get(std::string_view key) const;
  // Replaces the value in place when the key exists (keeping its position), else appends.
  void set(std::string key, Value value);
  // Appends without looking for the key, for readers that track the keys they have seen themselves, so
  // that building a large map stays linear. The key must not be present yet.
  void appendUnchecked(std::string key, Value value);
  // Makes room for this many entries in all (for readers that know the count ahead).
  void reserve(std::size_t count);
  // Inserts a null value when absent, like a dictionary's subscript assignment.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;

  Entries::const_iterator begin() const;
  Entries::const_iterator end() const;
  Entries::iterator begin();
  Entries::iterator end();
  const Entries& entries() const { return entries_; }

  bool operator==(const Map& other) const;  // same keys in the same order with equal values

 private:
  Entries entries_;
};

class Value {
 public:
  // GCC's -Wshadow takes the scoped enumerator Array for a redeclaration of orv::Array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Type { Null, Bool, Integer, UInteger, Float, Double, String, Data, Date, Array, Map };
#pragma GCC diagnostic pop

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) { setUnsigned(i); }
  Value(unsigned long long i) { setUnsigned(i); }
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(orv::Date d) : v_(d) {}
  Value(orv::Array a) : v_(std::move(a)) {}
  Value(orv::Map m) : v_(std::move(m)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer || type() == Type::UInteger; }
  bool isFloatingPoint() const { return type() == Type::Float || type() == Type::Double; }
  // Booleans count as numbers, as they do in a property list read through NSNumber.
  bool isNumber() const { return isBool() || isInteger() || isFloatingPoint(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isMap() const { return type() == Type::Map; }

  // Numeric readings convert between the number kinds (and booleans); anything else reads as 0.
  bool toBool() const;
  std::int64_t toInt() const;
  std::uint64_t toUInt() const;
  double toDouble() const;
  // Typed access; the optional forms answer nullopt for another type.
  std::optional<std::string> stringValue() const;
  const std::string& string() const;  // empty string for another type
  const Bytes& data() const;          // empty bytes for another type
  orv::Date date() const;             // the epoch for another type
  const orv::Array& array() const;    // empty array for another type
  const orv::Map& map() const;        // empty map for another type
  float floatValue() const { return std::get<float>(v_); }

  // Mutable access; converts a null value to the wanted container first.
  orv::Array& mutableArray();
  orv::Map& mutableMap();

  // Map and array shortcuts.
  const Value& operator[](std::string_view key) const { return map().get(key); }
  Value& operator[](std::string_view key) { return mutableMap()[key]; }
  const Value& operator[](std::size_t index) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

  // A short human-readable form for logs and test messages (never used for stored formats).
  std::string debugDescription() const;

 private:
  void setUnsigned(unsigned long long i);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string, Bytes, orv::Date,
               orv::Array, orv::Map>
      v_;
};

// Map's members that touch its entries are defined here, once Value is complete: clang instantiates the
// vector's members (and with them std::pair<std::string, Value>) where they are used.
inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t count) { entries_.reserve(count); }
inline void Map::clear() { entries_.clear(); }
inline Map::Entries::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::Entries::const_iterator Map::end() const { return entries_.end(); }
inline Map::Entries::iterator Map::begin() { return entries_.begin(); }
inline Map::Entries::iterator Map::end() { return entries_.end(); }

inline void Map::appendUnchecked(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

}  // namespace orv
