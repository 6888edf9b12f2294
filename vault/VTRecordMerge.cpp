#include "vault/VTRecordMerge.h"

#include <map>
#include <set>
#include <string>

#include "kit/QNMessagePack.h"

namespace {

using Records = std::map<std::string, const orv::Value*>;

Records byUUID(const orv::Array& records) {
  Records map;
  for (const auto& record : records) {
    if (!record.isMap()) continue;
    if (auto uuid = record.map().get("uuid").stringValue()) map[*uuid] = &record;
  }
  return map;
}

const orv::Value* find(const Records& records, const std::string& uuid) {
  auto it = records.find(uuid);
  return it == records.end() ? nullptr : it->second;
}

// The newer of two changed versions; equal times fall to the larger encoding.
const orv::Value* newer(const orv::Value* a, const orv::Value* b) {
  const std::int64_t ta = a->map().get("updatedAt").toInt();
  const std::int64_t tb = b->map().get("updatedAt").toInt();
  if (ta != tb) return ta > tb ? a : b;
  auto ea = QNMessagePackEncode(*a);
  auto eb = QNMessagePackEncode(*b);
  if (!ea || !eb) return a;
  return *ea >= *eb ? a : b;
}

}  // namespace

orv::Array VTMergeRecordDictionaries(const std::optional<orv::Array>& base, const orv::Array& local,
                                     const orv::Array& remote) {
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
    const orv::Value* kept = nullptr;
    if (l && r) {
      if (*l == *r || (b && *b == *r))
        kept = l;
      else if (b && *b == *l)
        kept = r;
      else
        kept = newer(l, r);
    } else {
      const orv::Value* present = l ? l : r;
      // Deleted on the other side when the base had it; a change made here since the base outlives it.
      if (!b || *b != *present) kept = present;
    }
    if (kept) merged.push_back(*kept);
  }
  return merged;
}
