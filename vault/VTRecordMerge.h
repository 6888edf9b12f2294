#pragma once
// Merging copies of a metadata block record by record, and the deletion record ("tombstone") a delete
// leaves in its block.
//
// A tombstone is a record map without "_type" holding "uuid", "deleted" = true and "updatedAt" (the time
// of the delete), and the record's "attachments" and "iconUUID" when it had them, so that its files stay
// until the tombstone expires (an edit made elsewhere after the delete still finds them). A store that
// does not know tombstones reads such a map as a record of an unknown kind: it takes the record it had
// under that uuid out of its lists, shows nothing and writes the map back unchanged.
//
// The three-way merge of two copies against the copy both started from (the base):
// - a record both copies changed since the base is merged field by field: a field only one changed takes
//   that change; a field both changed takes the newer record's value ("updatedAt"; equal times: the larger
//   encoding, so that every device picks the same). A password dropped that way goes into the record's
//   password history; the uuid of a record that lost another field's value that way is added to
//   editedOnBoth (the user is told). Attachments are merged one by one: each that either copy added stays,
//   each that either removed goes. "updatedAt" is the newer of the two;
// - a delete is a tombstone with its time: against a change it is the newer one that holds;
// - a record in one copy only is an add, unless the base had it: then the other copy deleted it (a device
//   that writes no tombstones), and that delete holds unless this copy changed the record since the base;
// - without a base nothing is taken for deleted: absence in one copy never deletes a record, and a record
//   both hold differently takes the newer version whole.
// The result lists the records in uuid order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// How long a tombstone stays in its block.
inline constexpr std::int64_t kVTTombstoneLifetimeSeconds = 30 * 24 * 60 * 60;

bool VTRecordMapIsTombstone(const orv::Map& map);
// The tombstone of the record (its map as stored) deleted at the given time.
orv::Map VTRecordTombstone(const orv::Map& record, std::int64_t deletedAt);

orv::Array VTMergeRecordDictionaries(const std::optional<orv::Array>& base, const orv::Array& local,
                                     const orv::Array& remote, std::vector<std::string>* editedOnBoth = nullptr);

// Whether two copies of a block hold the same records (each map alike, in any order).
bool VTSameRecords(const orv::Array& one, const orv::Array& other);

// The largest "updatedAt" of the records and tombstones (0 for none).
std::int64_t VTNewestUpdatedAt(const orv::Array& records);

// A copy of a block arriving over the records this device holds of it (`records`, what its copy of the
// block stands on). A copy whose newest "updatedAt" is older than the records' newest is an older version
// put back (a restored folder, a backup tool, another tool's conflict copy): it is merged without a base
// (nothing deleted, the newer version of each record kept) and the merge is the result. Any other copy is
// a later version of the block and is taken as it is: nullopt.
std::optional<orv::Array> VTMergeOlderBlockCopy(const orv::Array& records, const orv::Array& block);
