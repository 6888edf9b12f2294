#pragma once
// Small readers and writers shared by every record class for its record map.
//
// Writing: integer and boolean fields are always written; a string, array or map field without a
// value is left out. Reading: a missing key leaves the field at its default; a value of the wrong type
// is dropped (numbers are accepted for integer and boolean fields, booleans for integers too).
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"
#include "vault/VTRecordMapReader.h"

namespace vt_coding {

inline void putString(orv::Map& map, const char* key, const std::optional<std::string>& value) {
  if (value) map.set(key, *value);
}
inline void putInt(orv::Map& map, const char* key, std::int64_t value) { map.set(key, orv::Value(value)); }
inline void putBool(orv::Map& map, const char* key, bool value) { map.set(key, orv::Value(value)); }
inline void putStringArray(orv::Map& map, const char* key, const std::optional<std::vector<std::string>>& value) {
  if (!value) return;
  orv::Array array;
  array.reserve(value->size());
  for (const auto& s : *value) array.emplace_back(s);
  map.set(key, std::move(array));
}
inline void putMap(orv::Map& map, const char* key, const std::optional<orv::Map>& value) {
  if (value) map.set(key, *value);
}
// Arrays of nested records: each element written as its own map.
template <typename T>
void putRecords(orv::Map& map, const char* key, const std::optional<std::vector<T>>& value) {
  if (!value) return;
  orv::Array array;
  array.reserve(value->size());
  for (const auto& record : *value) array.emplace_back(record.dictionary());
  map.set(key, std::move(array));
}

inline std::optional<std::string> readString(const orv::Map& map, std::string_view key) {
  const orv::Value* v = map.find(key);
  if (v && v->isString()) return v->string();
  return std::nullopt;
}
inline std::int64_t readInt(const orv::Map& map, std::string_view key) {
  const orv::Value* v = map.find(key);
  if (v && v->isNumber()) return v->toInt();
  return 0;
}
inline std::int32_t readInt32(const orv::Map& map, std::string_view key) {
  return static_cast<std::int32_t>(readInt(map, key));
}
inline bool readBool(const orv::Map& map, std::string_view key) {
  const orv::Value* v = map.find(key);
  if (v && v->isNumber()) return v->toBool();
  return false;
}
// Keeps the string elements of an array value; nullopt when the key holds no array.
inline std::optional<std::vector<std::string>> readStringArray(const orv::Map& map, std::string_view key) {
  const orv::Value* v = map.find(key);
  if (!v || !v->isArray()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->array().size());
  for (const auto& element : v->array()) {
    if (element.isString()) out.push_back(element.string());
  }
  return out;
}
// A map from string to string: entries whose value is not a string are dropped, the order is kept.
inline std::optional<orv::Map> stringMapOf(const orv::Value* v) {
  if (!v || !v->isMap()) return std::nullopt;
  orv::Map out;
  out.reserve(v->map().size());
  for (const auto& [k, value] : v->map()) {
    if (value.isString()) out.appendUnchecked(k, value);  // the keys of a map are already distinct
  }
  return out;
}
inline std::optional<orv::Map> readStringMap(const orv::Map& map, std::string_view key) {
  return stringMapOf(map.find(key));
}
template <typename T>
std::optional<std::vector<T>> recordsOf(const orv::Value* v) {
  if (!v || !v->isArray()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->array().size());
  for (const auto& element : v->array()) {
    if (element.isMap()) out.push_back(T::fromDictionary(element.map()));
  }
  return out;
}
template <typename T>
std::optional<std::vector<T>> readRecords(const orv::Map& map, std::string_view key) {
  return recordsOf<T>(map.find(key));
}

// The same readers over a record map read in place (VTRecordMapReader); a value the writer would not have
// written so leaves the reader not as written.
inline std::optional<std::string> readString(VTRecordMapReader& map, std::string_view key) {
  if (auto text = map.string(key)) return std::string(*text);
  return std::nullopt;
}
inline std::int64_t readInt(VTRecordMapReader& map, std::string_view key) { return map.integer(key); }
inline std::int32_t readInt32(VTRecordMapReader& map, std::string_view key) {
  return static_cast<std::int32_t>(map.integer(key, INT32_MIN, INT32_MAX));
}
inline bool readBool(VTRecordMapReader& map, std::string_view key) { return map.boolean(key); }
inline std::optional<orv::Map> readStringMap(VTRecordMapReader& map, std::string_view key) {
  const orv::Value* v = map.value(key);
  auto out = stringMapOf(v);
  if (v && !out) map.notAsWritten();
  if (out && map.isInPlace()) map.expectWritten(orv::Value(*out));
  return out;
}
template <typename T>
std::optional<std::vector<T>> readRecords(VTRecordMapReader& map, std::string_view key) {
  std::vector<T> out;
  const bool found = map.forEachRecord(key, [&](VTRecordMapReader& element) {
    out.push_back(element.valueMap() ? T::fromDictionary(*element.valueMap()) : T::fromRecordMap(element));
  });
  if (!found) return std::nullopt;
  return out;
}

}  // namespace vt_coding
