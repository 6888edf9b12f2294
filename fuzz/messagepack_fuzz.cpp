// MessagePack, the byte form of the vault files: the reader never crashes, the writer's form of what was
// read reads back to the same form, and the streaming reader of the record list agrees with the plain one.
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
      ORV_FUZZ_CHECK(reread.has_value());
      const auto second = encoded(*reread);
      ORV_FUZZ_CHECK(second && *second == *first);
    }
  }

  // The record list read element by element: same success, and the last "items" array handed over whole.
  orv::Array handed;
  const auto streamed = QNMessagePackDecodeStreaming(
      input, "items", [&] { handed.clear(); }, [&](orv::Value&& element) { handed.push_back(std::move(element)); });
  ORV_FUZZ_CHECK(streamed.has_value() == value.has_value());
  if (value && value->isMap()) {
    const orv::Value* items = value->map().find("items");
    if (items && items->isArray()) {
      ORV_FUZZ_CHECK(encoded(orv::Value(handed)) == encoded(*items));
      ORV_FUZZ_CHECK(streamed->map().get("items").isArray() && streamed->map().get("items").array().empty());
    }
  }
  return 0;
}
