// The walk's read-back of the vault. Usage: walk_vault_dump PASSWORD, then one vault folder per line on standard
// input (a copy the walk made, as the application keeps writing the original); for each, one line on standard
// output: every record (archived ones too) as a JSON array of record maps, or {"error": "..."}. The key is
// derived from the password once, at the first folder, and opens every later copy of the same vault.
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

// A value JSON can carry, or nothing (raw bytes stay out of the dump).
std::optional<orv::Value> jsonable(const orv::Value& value) {
  if (orv::serializeJSON(value).ok()) return value;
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

std::string errorLine(const std::string& text) {
  return orv::serializeJSON(orv::Value(orv::Map{{"error", text}})).value();
}

orv::Result<void> unlock(VTStore& store, const orv::SecretString& password, std::optional<orv::SecretBytes>& key) {
  if (key) return store.unlockWithMasterKey(*key);
  std::promise<orv::Result<void>> unlocked;
  store.unlockWithMasterPassword(password, [&](bool success, const std::optional<orv::Error>& error,
                                               const std::optional<orv::SecretBytes>& derived) {
    if (success) key = derived;
    unlocked.set_value(VTStoreUnlockResult(success, error));
  });
  return unlocked.get_future().get();
}

std::string dump(const std::string& folder, const orv::SecretString& password, std::optional<orv::SecretBytes>& key) {
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(folder));
  if (!store->loadDatabaseWithError()) return errorLine("no vault at " + folder);
  if (auto unlocked = unlock(*store, password, key); !unlocked) {
    if (VTIsWrongPassword(unlocked.error())) return errorLine("the password does not open the vault");
    return errorLine("the vault does not open: " + unlocked.error().localizedDescription);
  }
  orv::Array records;
  for (const auto& item : store->allItemsIncludedArchived())
    if (auto kept = jsonable(orv::Value(item->jsonDictionaryForStore()))) records.push_back(*kept);
  auto text = orv::serializeJSON(orv::Value(std::move(records)));
  return text.ok() ? text.value() : errorLine("the records do not make JSON");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: walk_vault_dump PASSWORD < folders\n";
    return 1;
  }
  const orv::SecretString password{std::string(argv[1])};
  std::optional<orv::SecretBytes> key;
  std::string folder;
  while (std::getline(std::cin, folder)) std::cout << dump(folder, password, key) << std::endl;
  return 0;
}
