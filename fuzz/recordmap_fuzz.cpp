// A record map, as read from the vault's "Trunk" or a metadata block of any device, into a record and back.
// The input is the MessagePack of the map. Reading never crashes; the map a record writes reads into a
// record that writes the same map again.
#include "fuzz/FuzzSupport.h"
#include "kit/QNMessagePack.h"
#include "vault/VTItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const auto value = QNMessagePackDecode(data, size);
  if (!value || !value->isMap()) return 0;
  const auto record = VTItem::deserializeFromDictionary(value->map());
  ORV_FUZZ_CHECK(record != nullptr);
  const orv::Map first = record->jsonDictionaryForStore();
  const auto again = VTItem::deserializeFromDictionary(first);
  ORV_FUZZ_CHECK(again != nullptr && &again->itemClass() == &record->itemClass());
  // Compared in their stored form: a NaN field is unequal to itself as a value, never as bytes.
  ORV_FUZZ_CHECK(QNMessagePackEncode(again->jsonDictionaryForStore()) == QNMessagePackEncode(first));
  return 0;
}
