/*
 * Converts between JSON text and orv::Value and prints the shape of a value tree. The readers all
 * come down to readContainer and the writers to QN_JSONString, so the rule for the top level sits
 * in one place for each direction.
 */
#include "kit/QNJSON.h"

#include "kit/QNLogger.h"
#include "platform/foundation/Json.h"

namespace {

std::optional<orv::Value> readContainer(std::string_view text) {
  auto parsed = orv::parseJSON(text);
  if (!parsed.ok()) return std::nullopt;
  // Text such as 42 parses but is turned down here; the caller cannot tell this from text that
  // does not parse.
  if (!parsed->isMap() && !parsed->isArray()) return std::nullopt;
  return std::move(parsed.value());
}

// Each container prints a line per child and goes into the child one level deeper; a scalar adds
// nothing, as its parent has printed its line. Keys are not shown: {"a": [true]} gives "Map", "
// String -> Array" and "  Bool".
void printNode(const orv::Value& value, std::size_t level, std::string& out) {
  if (value.isArray()) {
    for (const orv::Value& element : value.array()) {
      out.append(level, ' ');
      out += QNJSONHelperTypeName(element);
      out += "\n";
      printNode(element, level + 1, out);
    }
  } else if (value.isMap()) {
    for (const auto& [key, element] : value.map()) {
      out.append(level, ' ');
      out += "String -> ";
      out += QNJSONHelperTypeName(element);
      out += "\n";
      printNode(element, level + 1, out);
    }
  }
}

}  // namespace

std::optional<orv::Value> QN_JSONObject(const orv::Bytes& data) {
  return readContainer(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<orv::Value> QN_JSONObject(std::string_view text) { return readContainer(text); }

std::optional<orv::Value> QN_JSONObjectWithMutableContainers(const orv::Bytes& data) { return QN_JSONObject(data); }

std::optional<orv::Value> QN_JSONObjectWithMutableContainers(std::string_view text) { return QN_JSONObject(text); }

std::optional<std::string> QN_JSONString(const orv::Value& mapOrArray) {
  std::string error;
  // Checked before serializing, so a lone scalar gets its own message; both failures end in the
  // log line below.
  if (!mapOrArray.isMap() && !mapOrArray.isArray()) {
    error = "Invalid top-level type in JSON write";
  } else {
    auto text = orv::serializeJSON(mapOrArray);
    if (text.ok()) return std::move(text.value());
    error = text.error().localizedDescription;
  }
  QNLog(kQNJSONHelperModule, "Error occered when JSON serializate object to NSData: %s", error.c_str());
  return std::nullopt;
}

std::optional<orv::Bytes> QN_JSONData(const orv::Value& mapOrArray) {
  auto text = QN_JSONString(mapOrArray);
  if (!text) return std::nullopt;
  // The bytes of the text alone, without a closing zero.
  return orv::Bytes(text->begin(), text->end());
}

const char* QNJSONHelperTypeName(const orv::Value& value) {
  switch (value.type()) {
    case orv::Value::Type::Null: return "Null";
    case orv::Value::Type::Bool: return "Bool";
    case orv::Value::Type::Integer: return "Integer";
    case orv::Value::Type::UInteger: return "UInteger";
    case orv::Value::Type::Float: return "Float";
    case orv::Value::Type::Double: return "Double";
    case orv::Value::Type::String: return "String";
    case orv::Value::Type::Data: return "Data";
    case orv::Value::Type::Date: return "Date";
    case orv::Value::Type::Array: return "Array";
    case orv::Value::Type::Map: return "Map";
  }
  // Reached only for a type outside the cases above. With no default in the switch, a compiler can
  // warn about a type that was added but not named here.
  return "Value";
}

std::string QNJSONHelperPrintObjectTree(const orv::Value& object) {
  // The root has no parent to print its line, so it is written here and printNode starts with the
  // children at level 1.
  std::string out = QNJSONHelperTypeName(object);
  out += "\n";
  printNode(object, 1, out);
  return out;
}
