// The walk's read-back: opens a copy of a vault folder with the master password and prints every record
// (archived ones too) as one JSON array of record maps, so the walk checks what reached the store from
// outside the application. Usage: walk_vault_dump VAULT_FOLDER PASSWORD  (exit 2: no vault, 3: refused).
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/foundation/Value.h"
#include "vault/VTItem.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"

namespace {

// A value JSON can carry, or nothing (raw bytes, such as key data, stay out of the dump).
std::optional<orv::Value> jsonable(const orv::Value& value) {
  if (auto text = orv::serializeJSON(value); text.ok()) return value;
  if (value.isMap()) {
    orv::Map out;
    for (const auto& [key, element] : value.map())
      if (auto kept = jsonable(element)) out.set(key, *kept);
    return orv::Value(std::move(out));
  }
  if (value.isArray()) {
    orv::Array out;
    for (const auto& element : value.array())
      if (auto kept = jsonable(element)) out.push_back(*kept);
    return orv::Value(std::move(out));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: walk_vault_dump VAULT_FOLDER PASSWORD\n";
    return 1;
  }
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(argv[1]));
  std::optional<orv::Error> error;
  if (!store->loadDatabaseWithError(error)) {
    std::cerr << "no vault at " << argv[1] << "\n";
    return 2;
  }
  std::promise<bool> unlocked;
  store->unlockWithMasterPassword(orv::SecretString(std::string(argv[2])),
                                  [&](bool success, const std::optional<orv::Error>&,
                                      const std::optional<orv::SecretBytes>&) { unlocked.set_value(success); });
  if (!unlocked.get_future().get()) {
    std::cerr << "the password does not open the vault\n";
    return 3;
  }
  orv::Array records;
  for (const auto& item : store->allItemsIncludedArchived())
    if (auto kept = jsonable(orv::Value(item->jsonDictionaryForStore()))) records.push_back(*kept);
  auto text = orv::serializeJSON(orv::Value(std::move(records)));
  if (!text.ok()) return 4;
  std::cout << text.value() << "\n";
  return 0;
}
