// A record map, as read from the vault's "Trunk" or a metadata block of any device, into a record and back.
// The input is the MessagePack of the map. Reading never crashes; the map a record writes reads into a
// record that writes the same map again. Read from its bytes as "Trunk" is read (in place when they are in
// the writer's form), the record is the one the decoded map gives and writes what that one writes, and
// stepping over the bytes lands at their end whenever they decode.
#include "fuzz/FuzzSupport.h"
#include "kit/QNMessagePack.h"
#include "vault/VTItem.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const auto value = QNMessagePackDecode(data, size);
  const auto read = VTItem::deserializeFromEncoding(orv::ByteView(data, size));
  ORV_FUZZ_CHECK(read.ok() == value.ok());
  if (!value) return 0;
  std::size_t offset = 0;
  ORV_FUZZ_CHECK(QNMessagePackSkip(orv::ByteView(data, size), offset) && offset == size);
  if (!value->isMap()) {
    ORV_FUZZ_CHECK(*read == nullptr);
    return 0;
  }
  const auto record = VTItem::deserializeFromDictionary(value->map());
  ORV_FUZZ_CHECK(record != nullptr);
  const orv::Map first = record->jsonDictionaryForStore();
  const auto again = VTItem::deserializeFromDictionary(first);
  ORV_FUZZ_CHECK(again != nullptr && &again->itemClass() == &record->itemClass());
  // Compared in their stored form: a NaN field is unequal to itself as a value, never as bytes.
  const auto written = QNMessagePackEncode(first);
  ORV_FUZZ_CHECK(QNMessagePackEncode(again->jsonDictionaryForStore()) == written);
  const auto& inPlace = *read;
  ORV_FUZZ_CHECK(inPlace != nullptr && &inPlace->itemClass() == &record->itemClass());
  ORV_FUZZ_CHECK(QNMessagePackEncode(inPlace->jsonDictionaryForStore()) == written);
  const auto kept = inPlace->storeEncoding();
  ORV_FUZZ_CHECK(kept && written && std::equal(kept->begin(), kept->end(), written->begin(), written->end()));
  return 0;
}
