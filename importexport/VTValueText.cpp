/*
 * Chooses the decimal form by the value's type, with double as the fallback.
 */
#include "importexport/VTValueText.h"

#include <charconv>

std::string VTValueNumberText(const orv::Value& value) {
  if (value.isBool()) return value.toBool() ? "1" : "0";
  if (value.type() == orv::Value::Type::UInteger) return std::to_string(value.toUInt());
  if (value.isInteger()) return std::to_string(value.toInt());
  char buffer[64];
  // No terminating zero is written, so result.ptr marks the end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble());
  return std::string(buffer, result.ptr);
}
