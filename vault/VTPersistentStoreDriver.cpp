/*
 * Default driver operations built on a subclass's readDataAtPath and writeData, so a driver gets a
 * compare-then-write and an arena read without writing its own.
 */
#include "vault/VTPersistentStoreDriver.h"

#include <cstring>

#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"

orv::Result<bool> VTPersistentStoreDriver::writeDataOver(const orv::Bytes& data, const orv::Bytes& expected,
                                                         const std::string& path, const VTDriverDirectory& directory) {
  // A missing file reads as nullopt, which differs from any expected bytes, even empty ones, so
  // nothing is created here.
  if (readDataAtPath(path, directory) != expected) return false;
  if (auto written = writeData(data, path, directory); !written) return written.error();
  return true;
}

std::optional<std::span<std::uint8_t>> VTPersistentStoreDriver::readDataIntoArena(const std::string& path,
                                                                             const VTDriverDirectory& directory,
                                                                             orv::SecretArena& arena) {
  auto data = readDataAtPath(path, directory);
  if (!data) return std::nullopt;
  auto* bytes = static_cast<std::uint8_t*>(arena.allocate(data->size(), 1));
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!data->empty()) std::memcpy(bytes, data->data(), data->size());
  orv::wipeBytes(data->data(), data->size());
  return std::span<std::uint8_t>(bytes, data->size());
}
