#pragma once
// Where the application keeps things in the user's home folder (after the XDG base-directory rules), a
// tiny store of named data blobs, and file-name and folder-listing helpers.
//
// Folders:  documents → ~/Documents;  library → $XDG_DATA_HOME;  caches → $XDG_CACHE_HOME/Orvalo;
//           application support → $XDG_DATA_HOME/Orvalo (named folders: $XDG_DATA_HOME/<name>);
//           temporary → $TMPDIR or /tmp;  blob store → $XDG_DATA_HOME/Orvalo/QNStorageHelper.
// Folders this helper creates are created with mode 0700.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

class QNStorageHelper {
 public:
  // The name of the application's own folders (in place of the bundle identifier of the platform we came from).
  static constexpr const char* kApplicationFolderName = "Orvalo";
  static constexpr const char* kDataStorageFolderName = "QNStorageHelper";

  static std::string documentDirectoryPath();  // not created
  static std::string libraryDirectoryPath();   // not created
  static std::string cacheDirectoryPath();     // created on every call
  static std::string applicationSupportDirectoryPath();  // created on every call
  static std::string applicationSupportDirectoryPathWithName(const std::string& name);  // created on every call
  static std::string temporaryDirectoryPath();
  // The blob store's folder; its parent is created, the folder itself only when data is written.
  static std::string libraryDataStorageDirectoryPath();
  static std::string pathForIdentifier(const std::string& identifier);

  // Blob store: one file per identifier (a plain file name; anything else is refused and logged). The
  // writes are atomic and 0600; failures are logged, never returned.
  static void writeDataToLibrary(const orv::Bytes& data, const std::string& identifier);
  static std::optional<orv::Bytes> dataFromLibraryWithIdentifier(const std::string& identifier);
  static void deleteDataFromLibraryWithIdentifier(const std::string& identifier);
  static void deleteAllData();
  static std::optional<std::chrono::system_clock::time_point> dataModificationDateWithIdentifier(
      const std::string& identifier);
  static void setDataModificationDate(std::chrono::system_clock::time_point date, const std::string& identifier);

  // Makes sure a folder stands at the path: a plain file there is deleted first; missing parents are
  // created. Failures are logged only.
  static void mkdirIfNecessary(const std::string& path);
};

// ---- File-manager helpers ----

// The folder's entries down to maxDepth (0: the direct entries only; 1: also the entries of the subfolders,
// written "sub/entry"), sorted by plain string comparison. The first listing error ends it.
orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPath(const std::string& folder, int maxDepth);
// Every relative path below the folder, all depths (sorted).
orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPathByDeepSearch(const std::string& folder);
// The folder's direct entries (sorted).
orv::Result<std::vector<std::string>> QN_subpathsOfDirectoryAtPathByShallowSearch(const std::string& folder);
// The path itself when nothing stands there, else the first free "<name> <n>.<extension>" in the same
// folder (a name already ending in " <n>" counts on from n + 1).
std::string QN_nonexistentFilenameWithPath(const std::string& path);
// False when the name holds "/" or ":".
bool isFilenameValid(std::string_view name);
