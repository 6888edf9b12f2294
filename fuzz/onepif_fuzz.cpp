// One line of a 1Password Interchange file ("1pif"), as the importer reads it: a JSON object mapped into a
// new record. Mapping never crashes, and the record made writes a record map that reads back unchanged.
#include "fuzz/FuzzSupport.h"
#include "importexport/VT1PasswordImport.h"
#include "kit/QNJSON.h"
#include "kit/QNMessagePack.h"
#include "vault/VTItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const auto parsed = QN_JSONObject(orv_fuzz::text(data, size));
  const orv::Map record = parsed && parsed->isMap() ? parsed->map() : orv::Map();
  const auto mapping = VT1PasswordMapRecord(record, 1700000000);
  if (!mapping.item) return 0;
  const orv::Map written = mapping.item->jsonDictionaryForStore();
  const auto again = VTItem::deserializeFromDictionary(written);
  ORV_FUZZ_CHECK(again && &again->itemClass() == &mapping.item->itemClass());
  ORV_FUZZ_CHECK(QNMessagePackEncode(again->jsonDictionaryForStore()) == QNMessagePackEncode(written));
  return 0;
}
