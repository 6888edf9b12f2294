#include "vault/VTRecordMerge.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"

namespace {

constexpr const char* kModule = "VTRecordMerge";
constexpr const char* kUuid = "uuid";
constexpr const char* kType = "_type";
constexpr const char* kDeleted = "deleted";
constexpr const char* kUpdatedAt = "updatedAt";
constexpr const char* kAttachments = "attachments";
constexpr const char* kIconUUID = "iconUUID";
constexpr const char* kPassword = "password";
constexpr const char* kPasswordHistories = "passwordHistories";
constexpr const char* kHistoryValue = "value";
constexpr const char* kHistoryTimestamp = "voidDateTimestamp";

using Records = std::map<std::string, const orv::Value*>;

Records byUUID(const orv::Array& records) {
  Records map;
  for (const auto& record : records) {
    if (!record.isMap()) continue;
    if (auto uuid = record.map().get(kUuid).stringValue()) map[*uuid] = &record;
  }
  return map;
}

const orv::Value* find(const Records& records, const std::string& uuid) {
  auto it = records.find(uuid);
  return it == records.end() ? nullptr : it->second;
}

std::int64_t updatedAt(const orv::Value& record) { return record.map().get(kUpdatedAt).toInt(); }

// Whether a is the newer of two versions; equal times fall to the larger encoding.
bool isNewer(const orv::Value& a, const orv::Value& b) {
  const std::int64_t ta = updatedAt(a);
  const std::int64_t tb = updatedAt(b);
  if (ta != tb) return ta > tb;
  auto ea = QNMessagePackEncode(a);
  auto eb = QNMessagePackEncode(b);
  if (!ea || !eb) return true;
  return *ea >= *eb;
}

bool isTombstone(const orv::Value* record) { return record && VTRecordMapIsTombstone(record->map()); }

// A record both copies can be merged field by field: a live record of the same kind on each side and in
// the base.
bool mergeableByField(const orv::Value* b, const orv::Value& l, const orv::Value& r) {
  if (!b || isTombstone(b) || VTRecordMapIsTombstone(l.map()) || VTRecordMapIsTombstone(r.map())) return false;
  const orv::Value& type = l.map().get(kType);
  return type.isString() && type == r.map().get(kType) && type == b->map().get(kType);
}

const orv::Value* field(const orv::Map& map, const std::string& key) { return map.find(key); }

bool sameField(const orv::Value* a, const orv::Value* b) { return a ? b && *a == *b : !b; }

// The histories of both copies together, oldest first, each entry once; with the dropped password added.
orv::Value mergedHistories(const orv::Value* local, const orv::Value* remote, const orv::Value* droppedPassword,
                           std::int64_t droppedAt) {
  std::vector<orv::Value> entries;
  auto add = [&](const orv::Value& entry) {
    if (entry.isMap() && std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  };
  for (const orv::Value* list : {local, remote})
    if (list)
      for (const auto& entry : list->array()) add(entry);
  if (droppedPassword && droppedPassword->isString()) {
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const orv::Value& entry) {
      return entry.map().get(kHistoryValue) == *droppedPassword;
    });
    if (!known) add(orv::Value(orv::Map{{kHistoryValue, *droppedPassword}, {kHistoryTimestamp, droppedAt}}));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const orv::Value& a, const orv::Value& b) {
    return std::make_tuple(a.map().get(kHistoryTimestamp).toInt(), a.map().get(kHistoryValue).string()) <
           std::make_tuple(b.map().get(kHistoryTimestamp).toInt(), b.map().get(kHistoryValue).string());
  });
  return orv::Value(orv::Array(std::move(entries)));
}

std::set<std::string> attachmentUUIDs(const orv::Value* list) {
  std::set<std::string> uuids;
  if (list && list->isArray())
    for (const auto& entry : list->array())
      if (entry.isMap())
        if (auto uuid = entry.map().get(kUuid).stringValue()) uuids.insert(*uuid);
  return uuids;
}

// The attachments both copies changed: each one either copy added stays, each one either removed goes (by
// its uuid), in the newer copy's order, then the other's additions. No file a copy added is left behind.
orv::Value mergedAttachments(const orv::Value* base, const orv::Value* newer, const orv::Value* older) {
  const std::set<std::string> inBase = attachmentUUIDs(base);
  const std::set<std::string> inNewer = attachmentUUIDs(newer);
  const std::set<std::string> inOlder = attachmentUUIDs(older);
  orv::Array merged;
  std::set<std::string> taken;
  for (const orv::Value* list : {newer, older}) {
    if (!list || !list->isArray()) continue;
    for (const auto& entry : list->array()) {
      auto uuid = entry.isMap() ? entry.map().get(kUuid).stringValue() : std::nullopt;
      if (!uuid || taken.count(*uuid)) continue;
      if (inBase.count(*uuid) && (!inNewer.count(*uuid) || !inOlder.count(*uuid))) continue;  // removed
      taken.insert(*uuid);
      merged.push_back(entry);
    }
  }
  return orv::Value(std::move(merged));
}

// Both copies changed the record since the base: field by field. The result's keys follow the newer
// copy's order, then the other's, so that every device writes the same map. Sets editedOnBoth when a
// value of a field both changed was dropped (other than a password, which goes into the history).
orv::Value mergeFields(const orv::Value& base, const orv::Value& local, const orv::Value& remote,
                       bool& editedOnBoth) {
  const bool localNewer = isNewer(local, remote);
  const orv::Map& newer = (localNewer ? local : remote).map();
  const orv::Map& older = (localNewer ? remote : local).map();
  const orv::Map& b = base.map();
  std::vector<std::string> keys;
  for (const auto& [key, value] : newer) keys.push_back(key);
  for (const auto& [key, value] : older)
    if (!newer.contains(key)) keys.push_back(key);

  orv::Map merged;
  const orv::Value* droppedPassword = nullptr;
  bool historiesChanged = false;
  orv::Value attachments;
  for (const auto& key : keys) {
    const orv::Value* bv = field(b, key);
    const orv::Value* nv = field(newer, key);
    const orv::Value* ov = field(older, key);
    const orv::Value* kept = nullptr;
    if (key == kUpdatedAt) {
      kept = nv;
    } else if (sameField(nv, ov) || sameField(bv, ov)) {
      kept = nv;
    } else if (sameField(bv, nv)) {
      kept = ov;
    } else if (key == kAttachments) {
      attachments = mergedAttachments(bv, nv, ov);
      kept = attachments.array().empty() ? nullptr : &attachments;
    } else {
      // Both changed this field: the newer record's value holds.
      kept = nv;
      if (key == kPassword) {
        droppedPassword = ov;
      } else if (key == kPasswordHistories) {
        historiesChanged = true;
      } else {
        QN_log(kModule, "Field %s of %s changed on two devices, the newer value is kept", key.c_str(),
               newer.get(kUuid).string().c_str());
        editedOnBoth = true;
      }
    }
    if (kept) merged.set(key, *kept);
  }
  if (droppedPassword || historiesChanged) {
    merged.set(kPasswordHistories, mergedHistories(field(newer, kPasswordHistories), field(older, kPasswordHistories),
                                                   droppedPassword, updatedAt(localNewer ? local : remote)));
  }
  return orv::Value(std::move(merged));
}

}  // namespace

bool VTRecordMapIsTombstone(const orv::Map& map) {
  const orv::Value* deleted = map.find(kDeleted);
  return deleted && deleted->isBool() && deleted->toBool() && !map.contains(kType);
}

orv::Map VTRecordTombstone(const orv::Map& record, std::int64_t deletedAt) {
  orv::Map tombstone;
  tombstone.set(kUuid, record.get(kUuid));
  tombstone.set(kDeleted, true);
  tombstone.set(kUpdatedAt, deletedAt);
  for (const char* key : {kAttachments, kIconUUID})
    if (const orv::Value* files = record.find(key)) tombstone.set(key, *files);
  return tombstone;
}

orv::Array VTMergeRecordDictionaries(const std::optional<orv::Array>& base, const orv::Array& local,
                                     const orv::Array& remote, std::vector<std::string>* editedOnBoth) {
  const Records baseRecords = base ? byUUID(*base) : Records();
  const Records localRecords = byUUID(local);
  const Records remoteRecords = byUUID(remote);
  std::set<std::string> uuids;
  for (const auto& [uuid, record] : localRecords) uuids.insert(uuid);
  for (const auto& [uuid, record] : remoteRecords) uuids.insert(uuid);

  orv::Array merged;
  for (const auto& uuid : uuids) {
    const orv::Value* b = find(baseRecords, uuid);
    const orv::Value* l = find(localRecords, uuid);
    const orv::Value* r = find(remoteRecords, uuid);
    if (l && r) {
      if (*l == *r || (b && *b == *r)) {
        merged.push_back(*l);
      } else if (b && *b == *l) {
        merged.push_back(*r);
      } else if (mergeableByField(b, *l, *r)) {
        bool dropped = false;
        merged.push_back(mergeFields(*b, *l, *r, dropped));
        if (dropped && editedOnBoth) editedOnBoth->push_back(uuid);
      } else {
        merged.push_back(isNewer(*l, *r) ? *l : *r);
      }
      continue;
    }
    const orv::Value* present = l ? l : r;
    // A tombstone stays; a record the base had and the other copy lacks was deleted there (without a
    // tombstone), and a change made here since the base outlives that delete.
    if (isTombstone(present) || !b || *b != *present) merged.push_back(*present);
  }
  return merged;
}

bool VTSameRecords(const orv::Array& one, const orv::Array& other) {
  if (one.size() != other.size()) return false;
  const Records first = byUUID(one);
  const Records second = byUUID(other);
  if (first.size() != second.size() || first.size() != one.size()) return false;
  for (const auto& [uuid, record] : first) {
    const orv::Value* counterpart = find(second, uuid);
    if (!counterpart || !(*counterpart == *record)) return false;
  }
  return true;
}

std::int64_t VTNewestUpdatedAt(const orv::Array& records) {
  std::int64_t newest = 0;
  for (const auto& record : records)
    if (record.isMap()) newest = std::max(newest, updatedAt(record));
  return newest;
}

std::optional<orv::Array> VTMergeOlderBlockCopy(const orv::Array& records, const orv::Array& block) {
  if (VTNewestUpdatedAt(block) >= VTNewestUpdatedAt(records)) return std::nullopt;
  return VTMergeRecordDictionaries(std::nullopt, records, block);
}
