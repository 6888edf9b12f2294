#pragma once
// What a record reads its fields from: a record map of values, or one record's MessagePack encoding read in
// place, without building a value for each field.
//
// In place, a record is read only when its bytes are exactly those the writer gives it: its keys in the order
// the record's classes read them (the order in which they write them), each value of the type and the
// shortest form the writer picks for that field, and no key the record does not know. Such a record keeps
// those bytes as its encoding. Anything else leaves the reader not "as written": what was read from it is
// then to be thrown away and the record read again from the decoded map, which takes every form and keeps
// what that map holds.
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Value.h"

// The string elements of an array field, in order (other elements are passed over).
class VTRecordStrings {
 public:
  explicit VTRecordStrings(const orv::Array& values);
  // In place: count strings in writer form, one after the other from bytes.
  VTRecordStrings(const std::uint8_t* bytes, const std::uint8_t* end, std::size_t count)
      : bytes_(bytes), end_(end), count_(count) {}

  std::size_t count() const { return count_; }
  template <typename F>
  void forEach(F&& each) const {
    if (values_) {
      for (const auto& value : *values_) {
        if (value.isString()) each(std::string_view(value.string()));
      }
      return;
    }
    const std::uint8_t* p = bytes_;
    for (std::size_t i = 0; i < count_; ++i) {
      std::string_view text = nextInPlace(p, end_);
      each(text);
    }
  }

 private:
  static std::string_view nextInPlace(const std::uint8_t*& p, const std::uint8_t* end);
  const orv::Array* values_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::size_t count_ = 0;
};

class VTRecordMapReader {
 public:
  explicit VTRecordMapReader(const orv::Map& map) : map_(&map) {}
  // The encoding of one record map, to be read in place; nullopt when its top is not a map in writer form
  // (the caller decodes it instead).
  static std::optional<VTRecordMapReader> inPlace(orv::ByteView encoding);

  bool isInPlace() const { return map_ == nullptr; }
  // The map of values read from; null in place.
  const orv::Map* valueMap() const { return map_; }
  // In place: every key read, in order, and each in the writer's form. Always true for a map of values.
  bool asWritten() const { return map_ != nullptr || (asWritten_ && next_ == count_); }
  // Marks the record read in place as not in writer form.
  void notAsWritten() { asWritten_ = false; }

  // The string under key; nullopt when there is none.
  std::optional<std::string_view> string(std::string_view key);
  // A number under key as a record's integer and boolean fields read it (booleans count as numbers); 0 or
  // false when there is none. In place the writer always writes the field: an integer in range for an
  // integer field, a boolean for a boolean field.
  std::int64_t integer(std::string_view key, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
  bool boolean(std::string_view key);
  // The array under key; nullopt when the key holds no array. In place only arrays of strings are read.
  std::optional<VTRecordStrings> strings(std::string_view key);
  // The array of nested records under key: in place each element is read in place by each (given a reader
  // of its own), as the writer writes an array of records (maps only); for a map of values each map
  // element is given as a reader of its map. False when the key holds no array.
  template <typename F>
  bool forEachRecord(std::string_view key, F&& each) {
    if (map_) {
      const orv::Value* v = map_->find(key);
      if (!v || !v->isArray()) return false;
      for (const auto& element : v->array()) {
        if (!element.isMap()) continue;
        VTRecordMapReader reader(element.map());
        each(reader);
      }
      return true;
    }
    std::size_t count = 0;
    const Entry* entry = takeArray(key, count);
    if (!entry) return false;
    const std::uint8_t* p = bytes_.data() + entry->begin;
    const std::uint8_t* end = bytes_.data() + entry->end;
    skipHeader(p);
    for (std::size_t i = 0; i < count && asWritten_; ++i) {
      auto element = nextElementInPlace(p, end);
      if (!element) break;
      each(*element);
      if (!element->asWritten()) notAsWritten();
    }
    if (p != end) notAsWritten();
    return true;
  }
  // Any value under key, for the fields read from values (nested records, maps); in place it is decoded,
  // and stays valid until the next call.
  const orv::Value* value(std::string_view key);
  // In place: the value value() gave last must be the bytes the writer writes for written.
  void expectWritten(const orv::Value& written);
  // In place: the class's type string stands next, as the writer writes it; a map of values is not checked.
  void typeAsWritten(const std::optional<std::string>& type);
  // The string under key, wherever it stands, without reading it (the record's "_type", to pick its class).
  std::optional<std::string_view> peekString(std::string_view key) const;

 private:
  VTRecordMapReader() = default;
  struct Entry {
    std::string_view key;
    std::uint32_t begin;
    std::uint32_t end;
  };
  // The entry under key when it is the next one; none when it is not (then absent, or out of order).
  const Entry* take(std::string_view key);
  // take for an array in writer form, with its count; not as written for another value.
  const Entry* takeArray(std::string_view key, std::size_t& count);
  static void skipHeader(const std::uint8_t*& p);
  // The map element at p read in place, p moved past it; nullopt (and not as written) when it is not one.
  std::optional<VTRecordMapReader> nextElementInPlace(const std::uint8_t*& p, const std::uint8_t* end);

  // More keys than any record class writes: such a map is not in writer form.
  static constexpr std::size_t kMaxEntries = 48;

  const orv::Map* map_ = nullptr;
  orv::ByteView bytes_;
  std::array<Entry, kMaxEntries> entries_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  bool asWritten_ = true;
  std::optional<orv::Value> decoded_;
  const Entry* lastDecoded_ = nullptr;
};
