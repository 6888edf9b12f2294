#pragma once
// XML property lists (the "plist 1.0" format) to and from the dynamic value type.
//
// Writing: dictionaries keep their key order; Integer and UInteger become <integer>, Float and Double
// <real>, Data <data> (base64), Date <date> in whole seconds, UTC ("2024-01-02T03:04:05Z"). Null values
// inside arrays and dictionaries are left out, since a property list cannot hold them; a null root
// cannot be written at all.
//
// Reading: <real> gives Double; <integer> gives Integer, or UInteger above the signed range. Malformed
// documents give an error, never a partial value. Only the five predefined entities and numeric character
// references are understood; a document type with an internal subset is refused.
#include <string>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace orv {

// Errors carry this domain with kPropertyListReadCorruptError (unreadable document) or
// kPropertyListWriteInvalidError (a value with no property-list form), as the platform we came from
// reports them.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kPropertyListReadCorruptError = 3840;
inline constexpr long kPropertyListWriteInvalidError = 3851;

Result<std::string> propertyListToXML(const Value& root);
Result<Value> propertyListFromXML(std::string_view xml);
inline Result<Value> propertyListFromXML(const Bytes& xml) {
  return propertyListFromXML(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()));
}

}  // namespace orv
