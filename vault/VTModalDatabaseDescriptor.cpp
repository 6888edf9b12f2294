/*
 * Converts the descriptor to and from its map form and wipes the master key left in such a map.
 */
#include "vault/VTModalDatabaseDescriptor.h"

namespace {
constexpr const char* kDatabaseUUID = "databaseUUID";
constexpr const char* kMasterKey = "masterKey";
constexpr const char* kCreatedAt = "createdAt";
}  // namespace

orv::Map VTModalDatabaseDescriptor::dictionary() const {
  orv::Map map;
  if (databaseUUID_) map.set(kDatabaseUUID, *databaseUUID_);
  // This copies the key out of its secret storage into ordinary bytes, hence the wipe the caller
  // owes.
  if (masterKey_) map.set(kMasterKey, orv::Bytes(masterKey_->begin(), masterKey_->end()));
  if (createdAt_) map.set(kCreatedAt, *createdAt_);
  return map;
}

VTModalDatabaseDescriptor VTModalDatabaseDescriptor::fromDictionary(const orv::Map& map) {
  VTModalDatabaseDescriptor descriptor;
  if (const orv::Value* v = map.find(kDatabaseUUID); v && v->isString()) descriptor.databaseUUID_ = v->string();
  // The source map is const and keeps its own key bytes, so reading does not replace wiping it.
  if (const orv::Value* v = map.find(kMasterKey); v && v->isData()) descriptor.masterKey_ = orv::secretBytes(v->data());
  if (const orv::Value* v = map.find(kCreatedAt); v && v->isDate()) descriptor.createdAt_ = v->date();
  return descriptor;
}

void VTModalDatabaseDescriptor::wipeMasterKeyInDictionary(orv::Map& map) {
  if (!map.contains(kMasterKey)) return;
  orv::Value& key = map[kMasterKey];
  if (!key.isData()) return;
  // The value is not const (the map is ours); only its accessor is.
  const orv::Bytes& bytes = key.data();
  // Wiped in place: the entry stays in the map, and copies of the map made earlier are not
  // reached.
  orv::wipeBytes(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}
