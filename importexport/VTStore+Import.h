#pragma once
// Import of the own export format ("orvaloexport"): the JSON array of item dictionaries written by the
// exporter, with the decrypted attachments and the icons from its sibling folders. Every imported item
// becomes a new item with a new uuid and the tag of the import run.
//
// Names taken from the file (attachment uuids and file names, icon names) are used as paths only when they
// are plain file names, and only regular files inside the export's own folders are read (no symbolic
// links), so an import never reads outside those folders nor writes outside the vault.
#include <memory>
#include <optional>
#include <string>

#include "importexport/VTStoreImportResult.h"
#include "platform/foundation/Value.h"

class VTStore;
class VTItem;

// Imports the export at path into the store, on the store's queue; the caller waits. With skipExisted,
// records whose "uuid" names an item of the vault are left out. An unreadable or malformed file imports
// nothing. A store that is not unlocked or is read-only imports nothing either.
VTStoreImportResult importOVDEC(const std::shared_ptr<VTStore>& store, const std::string& path, bool skipExisted);

// Shared by the importers; used on the store's queue.
namespace vt_import {

// True when the path relative to folder names a regular file (a folder) and no component of it is a link:
// an unpacked export may hold a link to any file of the user's, in its side folders too.
bool isRegularFileBelow(const std::string& folder, const std::string& relative);
bool isDirectoryBelow(const std::string& folder, const std::string& relative);
// Whether the store can take imported items: unlocked and writable.
bool storeAcceptsImport(VTStore& store);

}  // namespace vt_import
