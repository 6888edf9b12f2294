#pragma once
// The kit's helpers on arrays (std::vector) and dictionaries (orv::Map), the two-way dictionary and the
// weak wrapper. The ordered dictionaries, the FIFO queue and the callback pool have headers of their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/QNCallbackPool.h"
#include "kit/QNFIFOQueue.h"
#include "kit/QNOrderedDictionary.h"
#include "platform/foundation/Value.h"

namespace qn_detail {
std::mt19937_64& randomEngine();  // one per thread, seeded from the system
std::string asciiLowercase(std::string_view s);
}  // namespace qn_detail

// ---- Arrays ----

// The arrays one after the other.
template <typename T>
std::vector<T> QN_arrayWithArrays(std::initializer_list<std::vector<T>> arrays) {
  std::vector<T> out;
  for (const auto& a : arrays) out.insert(out.end(), a.begin(), a.end());
  return out;
}

// The block's results in order; empty results are skipped. The block may set the stop flag.
template <typename T, typename F>
auto QN_arrayUsingMapEnumerateBlock(const std::vector<T>& array, F&& block) {
  using R = typename std::invoke_result_t<F, const T&, std::size_t, bool&>::value_type;
  std::vector<R> out;
  bool stop = false;
  for (std::size_t i = 0; i < array.size() && !stop; ++i) {
    std::optional<R> r = block(array[i], i, stop);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// An element at a uniformly random position; nullopt for an empty array.
template <typename T>
std::optional<T> QN_randomObject(const std::vector<T>& array) {
  if (array.empty()) return std::nullopt;
  std::uniform_int_distribution<std::size_t> pick(0, array.size() - 1);
  return array[pick(qn_detail::randomEngine())];
}

// A uniformly shuffled copy: each position, from the first, is exchanged with a uniformly chosen position
// at or after it.
template <typename T>
std::vector<T> QN_shuffledArray(const std::vector<T>& array) {
  std::vector<T> out = array;
  if (out.size() < 2) return out;
  auto& engine = qn_detail::randomEngine();
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, out.size() - 1);
    std::swap(out[i], out[pick(engine)]);
  }
  return out;
}

// The elements in order with later duplicates removed.
template <typename T>
std::vector<T> QN_arrayByRemovingDuplicates(const std::vector<T>& array) {
  std::vector<T> out;
  for (const auto& e : array) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

// The element, or nullopt for a negative position or one at or past the end.
template <typename T>
std::optional<T> QN_objectAtIndexAllowsNil(const std::vector<T>& array, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= array.size()) return std::nullopt;
  return array[static_cast<std::size_t>(index)];
}

// Equal as sets: order and repetitions do not count.
template <typename T>
bool QN_isEqualToArrayRegardlessOrder(const std::vector<T>& a, const std::vector<T>& b) {
  auto within = [](const std::vector<T>& x, const std::vector<T>& y) {
    return std::all_of(x.begin(), x.end(), [&](const T& e) { return std::find(y.begin(), y.end(), e) != y.end(); });
  };
  return within(a, b) && within(b, a);
}

// Walks from the last element to the first and removes each one for which the block answers true.
template <typename T, typename F>
void QN_removeObjectsWithComparator(std::vector<T>& array, F&& shouldRemove) {
  for (std::size_t i = array.size(); i-- > 0;) {
    if (shouldRemove(array[i])) array.erase(array.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// ---- Dictionaries ----

// The listed keys that have values, in the order listed.
orv::Map QN_subdictionaryWithKeys(const orv::Map& dictionary, const std::vector<std::string>& keys);
// value → key, for the entries whose value is a string (only strings can be keys).
orv::Map QN_reversedDictionary(const orv::Map& dictionary);
// The value of the first key (in the map's order) equal to the given one when both are lower-cased.
const orv::Value* QN_objectForKeyIgnoreCase(const orv::Map& dictionary, std::string_view key);
// A copy without the entries whose value is null.
orv::Map QN_dictionaryByRemovingNull(const orv::Map& dictionary);
// Removes every key equal to the given one when both are lower-cased.
void QN_removeObjectForKeyIgnoreCase(orv::Map& dictionary, std::string_view key);
// Removes all case variants of the key, then stores the value under the key as passed (a null value
// leaves no entry).
void QN_setValue(orv::Map& dictionary, const orv::Value& value, const std::string& key);
// The value of the key; when absent, the block's new value is stored under the key and returned.
orv::Value& QN_objectForKey(orv::Map& dictionary, const std::string& key,
                            const std::function<orv::Value()>& newObjectIfNotExisted);

// ---- Two-way dictionary ----

template <typename K, typename V>
class QNMutableBiDictionary {
 public:
  QNMutableBiDictionary() = default;
  explicit QNMutableBiDictionary(const std::map<K, V>& dictionary) : forward_(dictionary) {
    for (const auto& [k, v] : forward_) reverse_[v] = k;
  }
  // Sets forward[key] = object and reverse[object] = key; an object stored before under the key stays in
  // the reverse map.
  void setObject(const V& object, const K& key) {
    forward_[key] = object;
    reverse_[object] = key;
  }
  void removeObject(const V& object) {
    auto it = reverse_.find(object);
    if (it == reverse_.end()) return;
    forward_.erase(it->second);
    reverse_.erase(it);
  }
  void removeObjectForKey(const K& key) {
    auto it = forward_.find(key);
    if (it == forward_.end()) return;
    reverse_.erase(it->second);
    forward_.erase(it);
  }
  std::optional<V> objectForKey(const K& key) const {
    auto it = forward_.find(key);
    if (it == forward_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<K> keyForObject(const V& object) const {
    auto it = reverse_.find(object);
    if (it == reverse_.end()) return std::nullopt;
    return it->second;
  }
  void enumerateKeysAndObjectsUsingBlock(const std::function<void(const K&, const V&, bool& stop)>& block) const {
    bool stop = false;
    for (auto it = forward_.begin(); it != forward_.end() && !stop; ++it) block(it->first, it->second, stop);
  }
  std::map<K, V> forwardDictionary() const { return forward_; }
  std::map<V, K> reverseDictionary() const { return reverse_; }
  bool operator==(const QNMutableBiDictionary& other) const { return forward_ == other.forward_; }

 private:
  std::map<K, V> forward_;
  std::map<V, K> reverse_;
};

// ---- Weak wrapper ----

template <typename T>
class QNWeakWrapped {
 public:
  explicit QNWeakWrapped(const std::shared_ptr<T>& object) : object_(object) {}
  // The object, or empty once it is gone.
  std::shared_ptr<T> object() const { return object_.lock(); }

 private:
  std::weak_ptr<T> object_;
};
