/*
 * Turns JSON text into Value trees and back, leaving the grammar and the text output to
 * nlohmann/json. Reading is event-driven: the parser calls ValueBuilder, which hands each event to
 * a ValueTreeBuilder, and parseJSON takes the finished root or the recorded error. Writing goes
 * the other way in two steps: toJSON copies the tree recursively into an ordered_json, then
 * serializeJSON dumps it. Exceptions from the library's parse and dump calls are caught here and
 * come back as error results.
 */
#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/foundation/ValueTreeBuilder.h"

namespace orv {

namespace {

Error jsonError(std::string text) { return Error(kJSONErrorDomain, kJSONErrorCode, std::move(text)); }

// Feeds the parser's events to the tree builder, keeping object keys in document order.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A handler that returns false stops the parser, so the result of each add, push and pop is
  // passed straight on.
  bool null() override { return tree_.add(Value()); }
  bool boolean(bool v) override { return tree_.add(Value(v)); }
  bool number_integer(number_integer_t v) override { return tree_.add(Value(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return tree_.add(Value(static_cast<unsigned long long>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return tree_.add(Value(static_cast<double>(v))); }
  bool string(string_t& v) override { return tree_.add(Value(std::move(v))); }
  bool binary(binary_t&) override { return tree_.fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return tree_.pushMap(); }
  bool key(string_t& k) override {
    // The parser reports a key before its value, so the key waits in the tree builder for the next
    // add or push.
    tree_.setKey(std::move(k));
    return true;
  }
  bool end_object() override { return tree_.pop(); }
  bool start_array(std::size_t) override { return tree_.pushArray(); }
  bool end_array() override { return tree_.pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return tree_.fail(e.what());
  }

  std::optional<Value>& root() { return tree_.root(); }
  const std::string& error() const { return tree_.error(); }

 private:
  ValueTreeBuilder tree_{kJSONMaxDepth, "JSON nesting is too deep"};
};

// Names the two types that toJSON refuses by name; other types get the neutral word.
const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::Data: return "data";
    case Value::Type::Date: return "date";
    default: return "value";
  }
}

// Fails for anything without a JSON form.
Result<nlohmann::ordered_json> toJSON(const Value& value, std::size_t depth) {
  using J = nlohmann::ordered_json;
  // depth counts the arrays and maps around this value, with the root at 0. Only containers check
  // it, so 512 nested arrays pass and a 513th is refused, while a scalar inside the 512th is still
  // written.
  switch (value.type()) {
    case Value::Type::Null: return J(nullptr);
    case Value::Type::Bool: return J(value.toBool());
    case Value::Type::Integer: return J(value.toInt());
    case Value::Type::UInteger: return J(value.toUInt());
    case Value::Type::Float: {
      float f = value.floatValue();
      // Checked by hand because the library would write a non-finite number as null instead of
      // failing.
      if (!std::isfinite(f)) {
        return jsonError("Invalid number value (infinite or NaN) in JSON write");
      }
      // The shortest decimal form of the float, so 0.1f is written as 0.1.
      char buf[64];
      // One byte is held back for the terminator that strtod needs. Widening 0.1f directly to
      // double would print 0.10000000149011612.
      auto result = std::to_chars(buf, buf + sizeof buf - 1, f);
      *result.ptr = '\0';
      return J(std::strtod(buf, nullptr));
    }
    case Value::Type::Double: {
      double d = value.toDouble();
      if (!std::isfinite(d)) {
        return jsonError("Invalid number value (infinite or NaN) in JSON write");
      }
      return J(d);
    }
    case Value::Type::String: return J(value.string());
    case Value::Type::Data:
    case Value::Type::Date:
      return jsonError(std::string("Invalid type in JSON write (") + typeName(value.type()) + ")");
    case Value::Type::Array: {
      if (depth >= kJSONMaxDepth) {
        return jsonError("JSON nesting is too deep");
      }
      J out = J::array();
      for (const Value& element : value.array()) {
        auto j = toJSON(element, depth + 1);
        if (!j) return j.error();
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Type::Map: {
      if (depth >= kJSONMaxDepth) {
        return jsonError("JSON nesting is too deep");
      }
      J out = J::object();
      for (const auto& [key, element] : value.map()) {
        auto j = toJSON(element, depth + 1);
        if (!j) return j.error();
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  return jsonError("Invalid type in JSON write");
}

}  // namespace

Result<Value> parseJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows it. No JSON text
  // holds a NUL byte (inside a string it must be written as an escape), so such text is refused whole.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return jsonError("Invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
  ValueBuilder builder;
  bool ok = false;
  try {
    // The parser's default strict mode also refuses anything but white space after the value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return jsonError(e.what());
  }
  if (!ok || !builder.root()) return jsonError(builder.error().empty() ? "Invalid JSON" : builder.error());
  return std::move(*builder.root());
}

Result<std::string> serializeJSON(const Value& value) {
  auto j = toJSON(value, 0);
  if (!j) return j.error();
  try {
    // An indent of -1 gives compact text, and false keeps non-ASCII characters as they are. The
    // strict handler throws on invalid UTF-8, which toJSON does not check.
    return j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return jsonError(e.what());
  }
}

}  // namespace orv
