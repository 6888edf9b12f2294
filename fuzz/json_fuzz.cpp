// JSON text: the reader never crashes, and what the writer makes of a read value reads back to a value the
// writer turns into the same text.
#include "fuzz/FuzzSupport.h"
#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const auto value = orv::parseJSON(orv_fuzz::text(data, size));
  if (!value) return 0;
  const auto first = orv::serializeJSON(value.value());
  if (!first) return 0;  // non-finite numbers and the like have no JSON form
  const auto reread = orv::parseJSON(first.value());
  ORV_FUZZ_CHECK(reread.ok());
  const auto second = orv::serializeJSON(reread.value());
  ORV_FUZZ_CHECK(second.ok() && second.value() == first.value());
  return 0;
}
