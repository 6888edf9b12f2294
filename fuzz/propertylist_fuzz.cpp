// XML property lists (the settings files): the reader never crashes, and the writer's text of a read value
// reads back to a value that is written as the same text.
#include "fuzz/FuzzSupport.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const auto value = orv::propertyListFromXML(orv_fuzz::text(data, size));
  if (!value) return 0;
  const auto first = orv::propertyListToXML(value.value());
  if (!first) return 0;
  const auto reread = orv::propertyListFromXML(std::string_view(first.value()));
  ORV_FUZZ_CHECK(reread.ok());
  const auto second = orv::propertyListToXML(reread.value());
  ORV_FUZZ_CHECK(second.ok() && second.value() == first.value());
  return 0;
}
