// The vault's "Index" file, the first file read when a vault is opened (possibly from a synced folder):
// reading never crashes, its parts agree with the whole map, and the map written for a master-password
// change reads back into the same parts.
#include "fuzz/FuzzSupport.h"
#include "kit/QNMessagePack.h"
#include "vault/VTVaultFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const VTVaultFormat::Index index = VTVaultFormat::parseIndex(orv_fuzz::bytes(data, size));
  if (index.salt) ORV_FUZZ_CHECK(index.map.get(VTVaultFormat::kIndexSaltKey).isData());
  if (index.descriptor) ORV_FUZZ_CHECK(index.map.get(VTVaultFormat::kIndexDescriptorKey).isData());
  if (index.descriptorNonce) ORV_FUZZ_CHECK(index.map.get(VTVaultFormat::kIndexDescriptorNonceKey).isData());
  if (!index.descriptor || !index.descriptorNonce || !index.salt) return 0;

  const auto rewritten =
      QNMessagePackEncode(VTVaultFormat::makeIndexMap(*index.descriptor, *index.descriptorNonce, *index.salt));
  ORV_FUZZ_CHECK(rewritten.has_value());
  const VTVaultFormat::Index reread = VTVaultFormat::parseIndex(*rewritten);
  ORV_FUZZ_CHECK(reread.descriptor == index.descriptor && reread.descriptorNonce == index.descriptorNonce &&
                 reread.salt == index.salt && reread.version == VTVaultFormat::kIndexVersion && reread.allMetadata);
  return 0;
}
