#include "vault/VTPersistentStoreDriver.h"

#include <cstring>

#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"

std::optional<std::span<std::uint8_t>> VTPersistentStoreDriver::readDataIntoArena(const std::string& path,
                                                                             const VTDriverDirectory& directory,
                                                                             orv::SecretArena& arena) {
  auto data = readDataAtPath(path, directory);
  if (!data) return std::nullopt;
  auto* bytes = static_cast<std::uint8_t*>(arena.allocate(data->size(), 1));
  if (!data->empty()) std::memcpy(bytes, data->data(), data->size());
  orv::wipeBytes(data->data(), data->size());
  return std::span<std::uint8_t>(bytes, data->size());
}
