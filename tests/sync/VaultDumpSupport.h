#pragma once
// The whole content of an open vault in one canonical text, for comparing devices with each other and with
// what a test expects: every record by its uuid, as the record map the store writes (every field; the
// timestamps aside, which each device stamps from its own clock), and the content digest of every
// attachment and icon file a record refers to ("missing" for a file that is not there). Keys are sorted
// at every level, so two vaults holding the same content give the same text.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kit/QNData.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Value.h"
#include "vault/VTItem.h"
#include "vault/VTStore.h"

namespace sync_test {

inline nlohmann::json canonicalJSON(const orv::Value& value) {
  if (value.isMap()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, element] : value.map()) object[key] = canonicalJSON(element);
    return object;
  }
  if (value.isArray()) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : value.array()) array.push_back(canonicalJSON(element));
    return array;
  }
  if (value.isString()) return value.string();
  if (value.isBool()) return value.toBool();
  if (value.isInteger()) return value.toInt();
  if (value.isFloatingPoint()) return value.toDouble();
  if (value.isData()) return "data:" + hexadecimalString(value.data());
  if (value.isNull()) return nullptr;
  return "other";
}

// The record map without the timestamps.
inline nlohmann::json recordContent(const VTItem& item) {
  orv::Map map = item.jsonDictionaryForStore();
  map.erase("createdAt");
  map.erase("updatedAt");
  return canonicalJSON(orv::Value(std::move(map)));
}

inline std::string fileDigest(const std::optional<std::string>& path) {
  if (!path) return "missing";
  auto bytes = orv::readFile(*path);
  return bytes ? hexadecimalString(QN_SHA256(*bytes)) : "missing";
}

// {"records": {uuid: map}, "files": {"Attachments/<uuid>" or "Icons/<name>": digest}}
inline nlohmann::json vaultContent(const std::shared_ptr<VTStore>& store) {
  nlohmann::json records = nlohmann::json::object();
  nlohmann::json files = nlohmann::json::object();
  if (store) {
    const std::string base = store->databasePath();
    for (const auto& item : store->allItemsIncludedArchived()) {
      records[item->uuid().value_or("")] = recordContent(*item);
      if (auto attachments = item->attachments())
        for (const auto& attachment : *attachments)
          if (auto uuid = attachment.uuid())
            files["Attachments/" + *uuid] = fileDigest(orv::isSafePathComponent(*uuid)
                                                           ? std::optional<std::string>(base + "/Attachments/" + *uuid)
                                                           : std::nullopt);
      if (auto icon = item->iconUUID()) files["Icons/" + *icon] = fileDigest(store->iconReadOnlyFullPathWithUUID(*icon));
    }
  }
  return {{"records", records}, {"files", files}};
}

// True when every file the records of a vaultContent() refer to is there.
inline bool filesPresent(const nlohmann::json& content) {
  for (const auto& [name, digest] : content.at("files").items())
    if (digest == "missing") return false;
  return true;
}

inline std::string vaultDump(const std::shared_ptr<VTStore>& store) { return vaultContent(store).dump(); }

// How a device's vault differs from the expected one: records the device lacks or holds with another
// content (a change lost), records it holds that were deleted (resurrected), records nobody made (a
// duplicate or a stray copy), referenced files missing; detail names them for a failure message.
struct VaultDifference {
  int lost = 0;
  int resurrected = 0;
  int unknown = 0;
  int filesMissing = 0;
  std::string detail;
  bool empty() const { return lost + resurrected + unknown + filesMissing == 0; }
};

inline VaultDifference compareVaults(const nlohmann::json& expected, const nlohmann::json& actual,
                                     const std::set<std::string>& deleted) {
  VaultDifference d;
  const auto& want = expected.at("records");
  const auto& have = actual.at("records");
  for (const auto& [uuid, record] : want.items()) {
    if (!have.contains(uuid)) {
      ++d.lost;
      d.detail += " lost " + uuid + " " + record.dump() + ";";
    } else if (have.at(uuid) != record) {
      ++d.lost;
      d.detail += " changed " + uuid + " want " + record.dump() + " have " + have.at(uuid).dump() + ";";
    }
  }
  for (const auto& [uuid, record] : have.items()) {
    if (want.contains(uuid)) continue;
    if (deleted.count(uuid)) {
      ++d.resurrected;
      d.detail += " resurrected " + uuid + " " + record.dump() + ";";
    } else {
      ++d.unknown;
      d.detail += " unknown " + uuid + " " + record.dump() + ";";
    }
  }
  for (const auto& [name, digest] : actual.at("files").items()) {
    if (digest == "missing") {
      ++d.filesMissing;
      d.detail += " file missing " + name + ";";
    }
  }
  return d;
}

}  // namespace sync_test
