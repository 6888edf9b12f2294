#pragma once
#include <string>

#include "platform/foundation/Value.h"

// A number read from a record or an import file as decimal text: booleans as "1"/"0", integers exactly,
// other numbers in their shortest exact form.
std::string VTValueNumberText(const orv::Value& value);
