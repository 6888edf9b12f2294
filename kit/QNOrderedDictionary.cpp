/*
 * Turns an ordered dictionary's key list and value table into text or JSON, and reads those forms
 * back. The writers walk the key list, because the unordered table has no order of its own, and
 * fetch each value with at(), which throws if a listed key has no value. The readers return plain
 * pairs or a key list with a map, and the dictionary classes insert these through their own
 * setters, which restore the one-entry-per-key rule.
 */
#include "kit/QNOrderedDictionary.h"

#include "kit/QNJSON.h"
#include "kit/QNString.h"
#include "kit/QNUtilities.h"

namespace qn_detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The empty check matters: find("") matches at position 0 of any text, so a blank-only separator
// would otherwise put quotes around everything.
std::string lineField(const std::string& text, const std::string& separator) {
  if (!separator.empty() && text.find(separator) != std::string::npos) return "\"" + text + "\"";
  return text;
}

}  // namespace

// An empty dictionary gives an opening brace, a line break and a closing brace.
std::string orderedDescription(const std::vector<std::string>& keys,
                               const std::unordered_map<std::string, orv::Value>& values) {
  std::string out = "{\n";
  for (const auto& k : keys) {
    out += "    " + k + " = " + QNValueDescription(values.at(k)) + "\n";
  }
  out += "}";
  return out;
}

std::string orderedEquationLines(const std::vector<std::string>& keys,
                                 const std::unordered_map<std::string, orv::Value>& values,
                                 std::string_view separator) {
  // Only a string that holds the separator (without its surrounding blanks) needs quotes; a blank-only
  // separator such as a line break quotes nothing.
  const std::string sep = trimmed(separator);
  std::string out;
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += separator;
    first = false;
    // With the separator "; ", sep is ";", so a = "1" and b = "x;y" come out as a=1; b="x;y".
    // Values that are not strings go in by their description and are never quoted.
    const orv::Value& v = values.at(k);
    out += lineField(k, sep);
    out += '=';
    out += v.isString() ? lineField(v.string(), sep) : QNValueDescription(v);
  }
  return out;
}

std::optional<orv::Bytes> orderedSerializationData(const std::vector<std::string>& keys,
                                                   const std::unordered_map<std::string, orv::Value>& values) {
  // The keys are written a second time as an array, so the order read back does not depend on how
  // the object's entries are arranged.
  orv::Array keyList;
  orv::Map map;
  for (const auto& k : keys) {
    keyList.emplace_back(k);
    map.set(k, values.at(k));
  }
  // A value with no JSON form makes the writer log and answer nothing.
  return QN_JSONData(orv::Value(orv::Array{orv::Value(std::move(keyList)), orv::Value(std::move(map))}));
}

// Checks the shape only. Listed keys missing from the object, and object entries missing from the
// list, are passed on; assignSerialized drops both.
std::optional<std::pair<std::vector<std::string>, orv::Map>> parseOrderedSerializationData(const orv::Bytes& data) {
  auto parsed = QN_JSONObjectWithMutableContainers(data);
  if (!parsed || !parsed->isArray() || parsed->array().size() != 2) return std::nullopt;
  const orv::Value& keyList = parsed->array()[0];
  const orv::Value& map = parsed->array()[1];
  if (!keyList.isArray() || !map.isMap()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& k : keyList.array()) {
    if (!k.isString()) return std::nullopt;  // keys are strings
    keys.push_back(k.string());
  }
  return std::make_pair(std::move(keys), map.map());
}

// A repeated key stays in the result as often as it occurs. When importEquationLines sets the
// pairs in turn, the key keeps its first position and the last value wins.
std::vector<std::pair<std::string, std::string>> parseEquationLines(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines) {
    auto parts = trimmedComponentsSeparatedByString(line, "=", 2);
    if (!parts || parts->size() != 2) continue;
    out.emplace_back(std::move((*parts)[0]), std::move((*parts)[1]));
  }
  return out;
}

}  // namespace qn_detail
