#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv {

namespace {

Error jsonError(std::string text) { return Error(kJSONErrorDomain, kJSONErrorCode, std::move(text)); }

// Builds a Value from the parser's events, keeping object keys in document order.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(static_cast<unsigned long long>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(static_cast<double>(v))); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return push(Value(Map())); }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(Value(Array())); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> keyIndex;  // position of each key seen in this object
  };

  bool add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.isMap()) {
      // A repeated key keeps its first place and takes the last value.
      Map& map = top.container.mutableMap();
      auto [it, inserted] = top.keyIndex.try_emplace(top.key, map.size());
      if (inserted) {
        map.appendUnchecked(std::move(top.key), std::move(v));
      } else {
        (map.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
      }
      top.key.clear();
    } else {
      top.container.mutableArray().push_back(std::move(v));
    }
    return true;
  }
  bool push(Value container) {
    if (frames_.size() >= kJSONMaxDepth) {
      error_ = "JSON nesting is too deep";
      return false;
    }
    frames_.push_back(Frame{std::move(container), std::string(), {}});
    return true;
  }
  bool pop() {
    Value done = std::move(frames_.back().container);
    frames_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> frames_;
  std::optional<Value> root_;
  std::string error_;
};

const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::Data: return "data";
    case Value::Type::Date: return "date";
    default: return "value";
  }
}

// nullopt (with *error set) for anything without a JSON form.
std::optional<nlohmann::ordered_json> toJSON(const Value& value, std::size_t depth, std::string* error) {
  using J = nlohmann::ordered_json;
  switch (value.type()) {
    case Value::Type::Null: return J(nullptr);
    case Value::Type::Bool: return J(value.toBool());
    case Value::Type::Integer: return J(value.toInt());
    case Value::Type::UInteger: return J(value.toUInt());
    case Value::Type::Float: {
      float f = value.floatValue();
      if (!std::isfinite(f)) {
        *error = "Invalid number value (infinite or NaN) in JSON write";
        return std::nullopt;
      }
      // The shortest decimal form of the float, so 0.1f is written as 0.1.
      char buf[64];
      auto result = std::to_chars(buf, buf + sizeof buf - 1, f);
      *result.ptr = '\0';
      return J(std::strtod(buf, nullptr));
    }
    case Value::Type::Double: {
      double d = value.toDouble();
      if (!std::isfinite(d)) {
        *error = "Invalid number value (infinite or NaN) in JSON write";
        return std::nullopt;
      }
      return J(d);
    }
    case Value::Type::String: return J(value.string());
    case Value::Type::Data:
    case Value::Type::Date:
      *error = std::string("Invalid type in JSON write (") + typeName(value.type()) + ")";
      return std::nullopt;
    case Value::Type::Array: {
      if (depth >= kJSONMaxDepth) {
        *error = "JSON nesting is too deep";
        return std::nullopt;
      }
      J out = J::array();
      for (const Value& element : value.array()) {
        auto j = toJSON(element, depth + 1, error);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Type::Map: {
      if (depth >= kJSONMaxDepth) {
        *error = "JSON nesting is too deep";
        return std::nullopt;
      }
      J out = J::object();
      for (const auto& [key, element] : value.map()) {
        auto j = toJSON(element, depth + 1, error);
        if (!j) return std::nullopt;
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  *error = "Invalid type in JSON write";
  return std::nullopt;
}

}  // namespace

Result<Value> parseJSON(std::string_view text) {
  ValueBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return jsonError(e.what());
  }
  if (!ok || !builder.root()) return jsonError(builder.error().empty() ? "Invalid JSON" : builder.error());
  return std::move(*builder.root());
}

Result<std::string> serializeJSON(const Value& value) {
  std::string error;
  auto j = toJSON(value, 0, &error);
  if (!j) return jsonError(error);
  try {
    return j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return jsonError(e.what());
  }
}

}  // namespace orv
