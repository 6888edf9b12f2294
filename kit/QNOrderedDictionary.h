#pragma once
// Dictionaries that keep their keys in insertion order. QNOrderedDictionary is the read-only face,
// QNMutableOrderedDictionary adds the changes. Keys are strings; the value type defaults to the project's
// dynamic value (settings, JSON), and any copyable type works for the rest (section maps of item lists).
//
// Invariant: the key list holds every key of the value table exactly once, and nothing else.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Value.h"

template <typename V = orv::Value>
class QNMutableOrderedDictionary;

// Options of QNMutableOrderedDictionary::sortWithOptions (the values of the platform we came from).
enum QNSortOptions : unsigned {
  QNSortDefault = 0,
  QNSortConcurrent = 1 << 0,  // accepted, sorting runs on the calling thread
  QNSortStable = 1 << 4,
};

namespace qn_detail {
// Value-typed parts shared by every ordered dictionary of orv::Value (QNOrderedDictionary.cpp).
std::optional<orv::Bytes> orderedSerializationData(const std::vector<std::string>& keys,
                                                   const std::unordered_map<std::string, orv::Value>& values);
// Parses the two-element JSON form; nullopt unless it is [keys array, object].
std::optional<std::pair<std::vector<std::string>, orv::Map>> parseOrderedSerializationData(const orv::Bytes& data);
std::string orderedEquationLines(const std::vector<std::string>& keys,
                                 const std::unordered_map<std::string, orv::Value>& values, std::string_view separator);
// key=value lines, split at the first "=" (quotes around the value dropped); lines without one are skipped.
std::vector<std::pair<std::string, std::string>> parseEquationLines(const std::vector<std::string>& lines);
std::string orderedDescription(const std::vector<std::string>& keys,
                               const std::unordered_map<std::string, orv::Value>& values);
}  // namespace qn_detail

template <typename V = orv::Value>
class QNOrderedDictionary {
 public:
  using Key = std::string;
  using Mapped = V;
  // (key, index of the call counted from 0, value, stop flag)
  using EnumerationBlock = std::function<void(const Key& key, std::size_t index, const V& value, bool& stop)>;

  QNOrderedDictionary() = default;
  // initWithObjects:forKeys: — keys in the order given, values paired by position. A repeated key keeps its
  // first position and the last value.
  QNOrderedDictionary(const std::vector<Key>& keys, const std::vector<V>& objects) {
    const std::size_t n = std::min(keys.size(), objects.size());
    for (std::size_t i = 0; i < n; ++i) insertOrAssign(keys[i], objects[i]);
  }
  // initWithDictionary: — the map's entries in the map's order.
  explicit QNOrderedDictionary(const orv::Map& dictionary)
    requires std::same_as<V, orv::Value>
  {
    for (const auto& [k, v] : dictionary) insertOrAssign(k, v);
  }
  // initWithSerializationData: — nullopt unless the data is the two-element JSON form.
  static std::optional<QNOrderedDictionary> initWithSerializationData(const orv::Bytes& data)
    requires std::same_as<V, orv::Value>
  {
    auto parsed = qn_detail::parseOrderedSerializationData(data);
    if (!parsed) return std::nullopt;
    QNOrderedDictionary out;
    out.assignSerialized(parsed->first, parsed->second);
    return out;
  }

  QNMutableOrderedDictionary<V> mutableCopy() const;
  QNOrderedDictionary copy() const { return QNOrderedDictionary(*this); }

  std::size_t count() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // Position-based access; throws std::out_of_range outside the dictionary, as an array would.
  const Key& keyAtIndex(std::size_t index) const { return keys_.at(index); }
  const V& objectAtIndex(std::size_t index) const { return values_.at(keys_.at(index)); }
  const V& operator[](std::size_t index) const { return objectAtIndex(index); }
  // The value of the key, or nullptr (valid until the dictionary changes).
  const V* objectForKey(std::string_view key) const {
    auto it = values_.find(Key(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  bool containsKey(std::string_view key) const { return values_.count(Key(key)) != 0; }

  // The keys in insertion order (no sorting happens; the name is the historical one).
  std::vector<Key> sortedKeys() const { return keys_; }
  // The values in key order.
  std::vector<V> sortedValues() const {
    std::vector<V> out;
    out.reserve(keys_.size());
    for (const auto& k : keys_) out.push_back(values_.at(k));
    return out;
  }
  // The key-value table. For values of the dynamic type this is a plain orv::Map (in key order).
  auto dictionary() const {
    if constexpr (std::same_as<V, orv::Value>) {
      orv::Map out;
      for (const auto& k : keys_) out.set(k, values_.at(k));
      return out;
    } else {
      return values_;
    }
  }
  auto dictionaryRepresentation() const { return dictionary(); }

  // Equal when both hold the same keys in the same order with equal values.
  bool isEqualToDictionary(const QNOrderedDictionary& other) const {
    return keys_ == other.keys_ && values_ == other.values_;
  }
  bool operator==(const QNOrderedDictionary& other) const { return isEqualToDictionary(other); }

  // "{\n", one "    key = value\n" per entry in order, then "}".
  std::string description() const
    requires std::same_as<V, orv::Value>
  {
    return qn_detail::orderedDescription(keys_, values_);
  }
  // The JSON form: the compact text of [keys in order, {key: value}]; nullopt when a value has no JSON form.
  std::optional<orv::Bytes> serializationData() const
    requires std::same_as<V, orv::Value>
  {
    return qn_detail::orderedSerializationData(keys_, values_);
  }
  // One "key=value" per entry in order, joined by the separator; a string key or value holding the
  // separator (trimmed) is written in double quotes.
  std::string equationLinesWithSeparator(std::string_view separator) const
    requires std::same_as<V, orv::Value>
  {
    return qn_detail::orderedEquationLines(keys_, values_, separator);
  }

  void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block) const {
    enumerateKeysAndObjectsUsingBlock(block, false);
  }
  // Walks the entries in order, or in reverse order; the index counts the calls from 0 either way.
  void enumerateKeysAndObjectsUsingBlock(const EnumerationBlock& block, bool reverse) const {
    bool stop = false;
    const std::size_t n = keys_.size();
    for (std::size_t i = 0; i < n && !stop; ++i) {
      const Key& k = reverse ? keys_[n - 1 - i] : keys_[i];
      block(k, i, values_.at(k), stop);
    }
  }

 protected:
  void insertOrAssign(const Key& key, V value) {
    auto it = values_.find(key);
    if (it == values_.end()) {
      keys_.push_back(key);
      values_.emplace(key, std::move(value));
    } else {
      it->second = std::move(value);
    }
  }
  void eraseKey(const Key& key) {
    if (values_.erase(key) == 0) return;
    keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end());
  }
  void assignSerialized(const std::vector<Key>& keys, const orv::Map& values)
    requires std::same_as<V, orv::Value>
  {
    // The key list gives the order; a listed key without a value is left out, so the invariant holds.
    for (const auto& k : keys) {
      if (const orv::Value* v = values.find(k)) insertOrAssign(k, *v);
    }
  }

  std::vector<Key> keys_;
  std::unordered_map<Key, V> values_;

  template <typename>
  friend class QNMutableOrderedDictionary;
};

template <typename V>
class QNMutableOrderedDictionary : public QNOrderedDictionary<V> {
  using Base = QNOrderedDictionary<V>;

 public:
  using typename Base::Key;
  // (key1, key2, value1, value2) → whether the first entry goes before the second.
  using EntryComparator = std::function<bool(const Key&, const Key&, const V&, const V&)>;

  using Base::Base;
  QNMutableOrderedDictionary() = default;
  explicit QNMutableOrderedDictionary(const Base& other) : Base(other) {}
  // initWithCapacity:
  static QNMutableOrderedDictionary initWithCapacity(std::size_t capacity) {
    QNMutableOrderedDictionary out;
    out.keys_.reserve(capacity);
    out.values_.reserve(capacity);
    return out;
  }
  static std::optional<QNMutableOrderedDictionary> initWithSerializationData(const orv::Bytes& data)
    requires std::same_as<V, orv::Value>
  {
    auto parsed = Base::initWithSerializationData(data);
    if (!parsed) return std::nullopt;
    return QNMutableOrderedDictionary(*parsed);
  }

  // A new key goes to the end; an existing key keeps its position and takes the value. For the dynamic
  // value type a null value removes the key.
  void setObject(V value, const Key& key) {
    if constexpr (std::same_as<V, orv::Value>) {
      if (value.isNull()) {
        removeObjectForKey(key);
        return;
      }
    }
    this->insertOrAssign(key, std::move(value));
  }
  void addEntriesFromDictionary(const orv::Map& dictionary)
    requires std::same_as<V, orv::Value>
  {
    for (const auto& [k, v] : dictionary) setObject(v, k);
  }
  void addEntriesFromDictionary(const Base& dictionary) {
    for (const auto& k : dictionary.keys_) setObject(dictionary.values_.at(k), k);
  }
  // Puts the key at the position with the value. When another key stood there, that key and its value go;
  // when the key stood elsewhere, that other entry goes (the position given wins).
  void replaceObjectAtIndex(std::size_t index, V value, const Key& key) {
    auto& keys = this->keys_;
    auto& values = this->values_;
    if (index >= keys.size()) throw std::out_of_range("QNMutableOrderedDictionary::replaceObjectAtIndex");
    if (keys[index] != key) {
      values.erase(keys[index]);
      auto existing = std::find(keys.begin(), keys.end(), key);
      keys[index] = key;
      if (existing != keys.end()) keys.erase(existing);
    }
    values.insert_or_assign(key, std::move(value));
  }
  void removeObjectForKey(std::string_view key) { this->eraseKey(Key(key)); }
  void removeObjectAtIndex(std::size_t index) {
    if (index >= this->keys_.size()) throw std::out_of_range("QNMutableOrderedDictionary::removeObjectAtIndex");
    Key k = this->keys_[index];
    this->eraseKey(k);
  }
  // Sorts the keys with the comparison (ascending order for std::less).
  void sortUsingSelector(const std::function<bool(const Key&, const Key&)>& less = std::less<Key>()) {
    std::sort(this->keys_.begin(), this->keys_.end(), less);
  }
  void sortWithOptions(unsigned options, const EntryComparator& less) {
    auto& values = this->values_;
    auto cmp = [&](const Key& a, const Key& b) { return less(a, b, values.at(a), values.at(b)); };
    if (options & QNSortStable)
      std::stable_sort(this->keys_.begin(), this->keys_.end(), cmp);
    else
      std::sort(this->keys_.begin(), this->keys_.end(), cmp);
  }
  void reverseAllKeys() { std::reverse(this->keys_.begin(), this->keys_.end()); }
  // Reads "key=value" lines (everything after the first "=" is the value, outer quotes removed); lines
  // that do not split into two parts are skipped. Values stay strings.
  void importEquationLines(const std::vector<std::string>& lines)
    requires std::same_as<V, orv::Value>
  {
    for (auto& [k, v] : qn_detail::parseEquationLines(lines)) setObject(orv::Value(std::move(v)), k);
  }
};

template <typename V>
QNMutableOrderedDictionary<V> QNOrderedDictionary<V>::mutableCopy() const {
  return QNMutableOrderedDictionary<V>(*this);
}
