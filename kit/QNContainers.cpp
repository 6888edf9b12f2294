/*
 * Helpers that derive a new map from a given one or edit it in place, plus the random engine
 * behind the array templates. Case-insensitive matching folds only A to Z, so other letters must
 * match byte for byte, and it compares key after key.
 */
#include "kit/QNContainers.h"

namespace qn_detail {

std::mt19937_64& randomEngine() {
  // Being per thread, the engine needs no lock; it is seeded on the thread's first call.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

std::string asciiLowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qn_detail

orv::Map QN_subdictionaryWithKeys(const orv::Map& dictionary, const std::vector<std::string>& keys) {
  orv::Map out;
  for (const auto& k : keys) {
    if (const orv::Value* v = dictionary.find(k)) out.set(k, *v);
  }
  return out;
}

orv::Map QN_reversedDictionary(const orv::Map& dictionary) {
  orv::Map out;
  for (const auto& [k, v] : dictionary) {
    // When keys share a string, the later one wins: {a: x, b: x} becomes {x: b}.
    if (v.isString()) out.set(v.string(), orv::Value(k));
  }
  return out;
}

const orv::Value* QN_objectForKeyIgnoreCase(const orv::Map& dictionary, std::string_view key) {
  const std::string wanted = qn_detail::asciiLowercase(key);
  for (const auto& [k, v] : dictionary) {
    if (qn_detail::asciiLowercase(k) == wanted) return &v;
  }
  return nullptr;
}

orv::Map QN_dictionaryByRemovingNull(const orv::Map& dictionary) {
  orv::Map out;
  for (const auto& [k, v] : dictionary) {
    if (!v.isNull()) out.set(k, v);
  }
  return out;
}

void QN_removeObjectForKeyIgnoreCase(orv::Map& dictionary, std::string_view key) {
  const std::string wanted = qn_detail::asciiLowercase(key);
  // Continues after a match, since "Url" and "URL" can both be present.
  for (const auto& k : dictionary.keys()) {
    if (qn_detail::asciiLowercase(k) == wanted) dictionary.erase(k);
  }
}

void QN_setValue(orv::Map& dictionary, const orv::Value& value, const std::string& key) {
  // Removing first lets the new spelling replace the old one, and makes a null value a plain
  // removal.
  QN_removeObjectForKeyIgnoreCase(dictionary, key);
  if (!value.isNull()) dictionary.set(key, value);
}

orv::Value& QN_objectForKey(orv::Map& dictionary, const std::string& key,
                            const std::function<orv::Value()>& newObjectIfNotExisted) {
  if (orv::Value* v = dictionary.find(key)) return *v;
  // The block runs only for an absent key; the second lookup returns the stored entry itself, so
  // callers can edit it in place.
  dictionary.set(key, newObjectIfNotExisted());
  return *dictionary.find(key);
}
