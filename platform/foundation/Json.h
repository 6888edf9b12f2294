#pragma once
// JSON text <-> the dynamic value type, through nlohmann/json.
//
// Reading: objects become maps in the document's key order (a repeated key keeps its first position and
// takes its last value); integers become Integer (or UInteger above the signed range); numbers with a
// fraction or an exponent, and integers beyond 64 bits, become Double. Input must be UTF-8.
// Writing: compact text (no spaces, no sorting); map keys in map order. Data and dates have no JSON form,
// nor have non-finite numbers and strings that are not valid UTF-8: writing them is an error.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace orv {

// The error the JSON reader and writer report (the domain and code the platform's JSON reader uses).
inline constexpr const char* kJSONErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kJSONErrorCode = 3840;
// Deeper nesting is refused on both sides, so no document can exhaust the stack.
inline constexpr std::size_t kJSONMaxDepth = 512;

// Any JSON value may stand at the top level; only white space may follow it (a NUL byte anywhere is an
// error).
Result<Value> parseJSON(std::string_view text);
Result<std::string> serializeJSON(const Value& value);

}  // namespace orv
