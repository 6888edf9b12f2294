#pragma once
// The three-way merge of two copies of a metadata block, record by record, against the copy both started
// from (the base):
// - a record in one copy only is an add, unless the base had it: then the other copy deleted it, and the
//   delete holds unless this copy changed the record since the base (a delete loses to a newer update);
// - a record both copies changed takes the one with the newer "updatedAt" (equal times: the larger
//   encoding, so that every device picks the same);
// - without a base nothing is taken for deleted: absence in one copy never deletes a record.
// The result lists the records in uuid order.
#include <optional>

#include "platform/foundation/Value.h"

orv::Array VTMergeRecordDictionaries(const std::optional<orv::Array>& base, const orv::Array& local,
                                     const orv::Array& remote);
