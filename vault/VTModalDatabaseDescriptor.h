#pragma once
// The vault's descriptor: its identity, the master key every subkey is derived from, and its creation
// time. Its map (keys "databaseUUID", "masterKey", "createdAt") is sealed into the "d" entry of "Index";
// the key stays binary data and the time stays a date, which MessagePack writes as bin and timestamp.
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Value.h"

class VTModalDatabaseDescriptor {
 public:
  VTModalDatabaseDescriptor() = default;

  const std::optional<std::string>& databaseUUID() const { return databaseUUID_; }
  void setDatabaseUUID(std::optional<std::string> uuid) { databaseUUID_ = std::move(uuid); }
  // 32 random bytes drawn when the vault is created.
  const std::optional<orv::SecretBytes>& masterKey() const { return masterKey_; }
  void setMasterKey(std::optional<orv::SecretBytes> key) { masterKey_ = std::move(key); }
  const std::optional<orv::Date>& createdAt() const { return createdAt_; }
  void setCreatedAt(std::optional<orv::Date> date) { createdAt_ = date; }

  // Unset fields are left out; a value of another type than its field's is dropped on reading.
  orv::Map dictionary() const;
  static VTModalDatabaseDescriptor fromDictionary(const orv::Map& map);
  // The map form carries the master key as plain data (a value cannot hold secret bytes): whoever built or
  // unpacked one wipes the key in it once it is packed or read.
  static void wipeMasterKeyInDictionary(orv::Map& map);

  bool operator==(const VTModalDatabaseDescriptor&) const = default;

 private:
  std::optional<std::string> databaseUUID_;
  std::optional<orv::SecretBytes> masterKey_;
  std::optional<orv::Date> createdAt_;
};
