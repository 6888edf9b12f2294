// MessagePack, the byte form of the vault files: the reader never crashes, the writer's form of what was
// read reads back to the same form, and the finder of the record list's elements agrees with the plain one,
// also when it tells of the elements as it walks.
#include <optional>
#include <string_view>
#include <vector>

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

  // The walk that tells of the lists as it goes: a walk that ends well told of the list it returns last,
  // element by element, the same ranges; and telling changes nothing of what it returns.
  constexpr std::string_view kKeys[] = {"items", "blocks"};
  std::vector<std::vector<orv::ByteView>> told(std::size(kKeys));
  std::vector<std::size_t> counts(std::size(kKeys), 0);
  QNMessagePackArrayWalkObserver observer;
  observer.started = [&](std::size_t key, std::uint32_t count) {
    told[key].clear();
    counts[key] = count;
  };
  observer.element = [&](std::size_t key, std::size_t index, orv::ByteView element) {
    ORV_FUZZ_CHECK(index == told[key].size());
    told[key].push_back(element);
  };
  const auto walked = QNMessagePackArraysElements(input, kKeys, &observer);
  const auto plain = QNMessagePackArraysElements(input, kKeys);
  ORV_FUZZ_CHECK(walked.ok() == plain.ok());
  if (walked) {
    for (std::size_t key = 0; key < std::size(kKeys); ++key) {
      const auto& found = (*walked)[key];
      ORV_FUZZ_CHECK(found.has_value() == (*plain)[key].has_value());
      if (!found) continue;
      ORV_FUZZ_CHECK(found->size() == (*plain)[key]->size() && found->size() == counts[key]);
      ORV_FUZZ_CHECK(told[key].size() == found->size());
      for (std::size_t i = 0; i < found->size(); ++i) {
        ORV_FUZZ_CHECK(told[key][i].data() == (*found)[i].data() && told[key][i].size() == (*found)[i].size());
        ORV_FUZZ_CHECK((*plain)[key]->at(i).data() == (*found)[i].data());
      }
    }
  }
  return 0;
}
