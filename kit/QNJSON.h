#pragma once
// JSON in and out of the dynamic value type, with failures reported as nullopt.
//
// Readers accept only an array or an object at the top level and never log. Writers take a map or an
// array and give compact UTF-8 JSON (map keys in map order); a value JSON cannot hold (data, a date, a
// non-finite number) gives nullopt and one log line under "JSONHelper".
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kQNJSONHelperModule = "JSONHelper";

std::optional<orv::Value> QN_JSONObject(const orv::Bytes& data);
std::optional<orv::Value> QN_JSONObject(std::string_view text);
// Every value of the dynamic type can be changed, so these are the same readings as above.
std::optional<orv::Value> QN_JSONObjectWithMutableContainers(const orv::Bytes& data);
std::optional<orv::Value> QN_JSONObjectWithMutableContainers(std::string_view text);

std::optional<orv::Bytes> QN_JSONData(const orv::Value& mapOrArray);
std::optional<std::string> QN_JSONString(const orv::Value& mapOrArray);

// A debugging printout of the tree: one line per node, indented one space per level, naming only the
// kinds of the values ("Map", " String -> Array", "  String", ...), never the values themselves.
std::string QNJSONHelperPrintObjectTree(const orv::Value& object);
// The kind name used by the printout.
const char* QNJSONHelperTypeName(const orv::Value& value);
