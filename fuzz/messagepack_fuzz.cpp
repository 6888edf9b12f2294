// MessagePack, the byte form of the vault files: the reader never crashes, the writer's form of what was
// read reads back to the same form, and the finder of the record list's elements agrees with the plain one.
#include <optional>

#include "fuzz/FuzzSupport.h"
#include "kit/QNMessagePack.h"

namespace {

std::optional<orv::Bytes> encoded(const orv::Value& value) { return QNMessagePackEncode(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const orv::Bytes input = orv_fuzz::bytes(data, size);
  const auto value = QNMessagePackDecode(input);

  // The writer picks one form per value; what it wrote must read back and be written again identically.
  if (value) {
    if (const auto first = encoded(*value)) {
      const auto reread = QNMessagePackDecode(*first);
      ORV_FUZZ_CHECK(reread.ok());
      const auto second = encoded(*reread);
      ORV_FUZZ_CHECK(second && *second == *first);
    }
  }

  // The record list found element by element: where the plain reader reads the last "items" array, the
  // elements are found and each reads alone to the same value.
  const auto ranges = QNMessagePackArrayElements(input, "items");
  if (value && value->isMap()) {
    const orv::Value* items = value->map().find("items");
    if (items && items->isArray()) {
      ORV_FUZZ_CHECK(ranges && ranges->size() == items->array().size());
      for (std::size_t i = 0; ranges && i < ranges->size(); ++i) {
        const auto element = QNMessagePackDecode((*ranges)[i]);
        ORV_FUZZ_CHECK(element && encoded(*element) == encoded(items->array()[i]));
      }
    }
  }
  return 0;
}
