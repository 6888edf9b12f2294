#pragma once
// The work behind the CSV import sheet, without widgets: guessing a field type per column from a sample
// record, turning the column assignment into columns, and importing the records as logins into a store.
//
// VTMCSVImportRecords runs the whole import on the store's serial queue inside one store batch (the caller's
// thread waits), so the list and the other observers update once however many logins come in. Any thread
// may call it; the sheet calls it off the main thread.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "importexport/RDVCSVSerialization.h"
#include "importexport/VTStoreImportResult.h"
#include "kit/QNDate.h"

class VTStore;

// Field type codes: the item indexes of the field-type menu.
enum VTMCSVFieldType : int {
  VTMCSVFieldTypeNone = 0,
  VTMCSVFieldTypeTitle = 1,
  VTMCSVFieldTypeUsername = 2,
  VTMCSVFieldTypePassword = 3,
  VTMCSVFieldTypeURL = 4,
  VTMCSVFieldTypeDomains = 5,
};

// Column index -> field type code.
using VTMCSVFieldMap = std::map<int, int>;

// The field types a first record names when it is a header line: each field whose trimmed, lower-case text
// is a known column name ("title", "name"; "username", "user name", "user", "login", "email", "e-mail";
// "password", "pass"; "url", "website", "web site", "link"; "domains", "domain") gives that type. A record
// is a header when at least two of its fields are such names and none looks like data (begins with "http"
// or holds "@"); otherwise the map is empty.
VTMCSVFieldMap VTMCSVImportHeaderFieldTypes(const RDVCSVSerialization::Record& first);

// The field types preset for a file: sampled from the second record when there are two or more, else the
// first; for each field index of the first record, a sample field whose lower-case form begins with "http"
// is a URL, else one holding "@" a user name; nothing otherwise. When the first record is a header line,
// the types its names give take precedence over the sample's.
VTMCSVFieldMap VTMCSVImportGuessFieldTypes(const RDVCSVSerialization::Records& records);

// The column of each field type (the lowest column when several carry the same type).
struct VTMCSVImportColumns {
  std::optional<std::size_t> title;
  std::optional<std::size_t> username;
  std::optional<std::size_t> password;
  std::optional<std::size_t> url;
  std::optional<std::size_t> domains;
};
VTMCSVImportColumns VTMCSVImportColumnsFromFieldMap(const VTMCSVFieldMap& fieldMap);

struct VTMCSVImportOptions {
  bool skipFirstLine = false;
  bool skipExisting = false;
  std::set<std::size_t> excludedRecords;  // record indexes the user unticked
};

// The domains of one record, in first-seen order without repeats and without empty ones: the domains
// column split at ";" (trimmed parts) when there is one, else from the URL column the registered domain
// of its host and the host without a leading "www.".
std::vector<std::string> VTMCSVImportDomainsForRecord(const RDVCSVSerialization::Record& record,
                                                      const VTMCSVImportColumns& columns);

// Imports one login per included record (every imported login tagged "Imported on <date>"). Needs user-name
// and password columns (the caller checks). A store that is not unlocked, or is read-only, imports nothing.
// A record shorter than an assigned column is counted as failed and logged by its position only (its fields
// may hold a password).
VTStoreImportResult VTMCSVImportRecords(const std::shared_ptr<VTStore>& store,
                                        const RDVCSVSerialization::Records& records, const VTMCSVImportColumns& columns,
                                        const VTMCSVImportOptions& options, QNTimePoint now);
