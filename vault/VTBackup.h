#pragma once
// Backups of a vault folder: zip archives (minizip) of the folder's contents with paths relative to it, the
// listing of the backup folder as VTBackupArchive objects, the retention rule that thins out old backups,
// and the crash-safe replacement of a vault folder by the contents of an archive.
//
// Archive names: "<unix seconds>-<yyyy-MM-dd-HHmmss local time>-<label>.orvalobackup".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kVTBackupExtension = "orvalobackup";
inline constexpr const char* kVTBackupLabelRegular = "Regular";
inline constexpr const char* kVTBackupLabelBeforeRestore = "BeforeRestore";
inline constexpr const char* kVTBackupLabelBeforeChangeSync = "BeforeChangeSync";
inline constexpr const char* kVTBackupLabelBeforeFixCloudData = "BeforeFixCloudData";
inline constexpr const char* kVTBackupLabelOverwriteSync = "OverwriteSync";

// One listed backup.
class VTBackupArchive {
 public:
  // Unpacks the archive into a new temporary folder, runs the vault integrity check on it and removes the
  // folder again. An archive that does not unpack (a damaged entry, an entry leaving the folder) answers NO.
  bool verify() const;

  orv::Date date() const { return date_; }
  void setDate(orv::Date date) { date_ = date; }
  const std::string& fullPath() const { return fullPath_; }
  void setFullPath(std::string path) { fullPath_ = std::move(path); }
  std::int64_t size() const { return size_; }
  void setSize(std::int64_t size) { size_ = size; }
  const std::optional<std::string>& label() const { return label_; }
  void setLabel(std::optional<std::string> label) { label_ = std::move(label); }

  // The archive a backup folder entry stands for: nullopt when the name has no leading seconds.
  static std::optional<VTBackupArchive> archiveWithPath(const std::string& path);

 private:
  orv::Date date_;
  std::string fullPath_;
  std::int64_t size_ = 0;
  std::optional<std::string> label_;
};

namespace VTBackup {

// The leading integer of a name as NSString's longLongValue reads it (leading blanks, a sign, digits); 0
// without digits.
std::int64_t leadingSeconds(const std::string& name);

// "<seconds>-<yyyy-MM-dd-HHmmss>" of the moment, in the local time zone.
std::string filenameWithDate(std::chrono::system_clock::time_point date);

// Zips the contents of the folder (files and sub-folders, paths relative to it) into the archive. Entries
// are stored without compression: the vault's files are sealed (random to any compressor) and its icons
// are compressed images, so deflating costs time and saves nothing. The archive is written under a hidden
// name beside its place and renamed into place once complete, so a backup that was cut short never shows
// up under a backup name.
orv::Result<void> zipFolder(const std::string& folder, const std::string& archivePath);

// Unpacks every entry into the folder (created; it should be new or empty). Refuses the whole archive when
// an entry's name would leave the folder (absolute, "..", empty components, backslashes), names a link or
// is given twice, and when an entry fails its CRC or size check. With durable set, files and folders are
// synced to disk before it returns.
// An archive that would unpack to more than its limits is refused before anything is written (by the sizes
// and the count its central directory declares), and stopped, its partial files left for the caller to
// remove, when an entry inflates to more than it declared.
struct UnzipLimits {
  // A backup's sealed files do not compress, so a real backup unpacks to about its own size.
  static constexpr std::uint64_t kMaximumExpansion = 4;
  static constexpr std::uint64_t kSmallArchiveAllowance = std::uint64_t{1} << 20;  // 1 MiB
  static constexpr std::uint64_t kMaximumUnpackedSize = std::uint64_t{16} << 30;   // 16 GiB
  // A vault folder holds "Index", "Trunk", 64 blocks, and one file per attachment and icon.
  static constexpr std::uint64_t kMaximumEntries = 100000;

  std::uint64_t maximumTotalSize = kMaximumUnpackedSize;
  std::uint64_t maximumEntries = kMaximumEntries;

  // The limits for an archive of that size: kMaximumExpansion times it (and the allowance), at most
  // kMaximumUnpackedSize.
  static UnzipLimits forArchive(std::uint64_t archiveSize);
};
// Unpacks with the limits for the archive's size.
orv::Result<void> unzipArchive(const std::string& archivePath, const std::string& folder, bool durable = true);
orv::Result<void> unzipArchive(const std::string& archivePath, const std::string& folder, const UnzipLimits& limits,
                               bool durable = true);

// The retention rule. Names are the entries of the backup folder; now the current time. The local time zone
// decides the days and weeks.
struct RetentionResult {
  std::vector<std::string> toRemove;  // in the order they are removed
  bool backupOfTodayExists = false;
};
RetentionResult retentionPass(std::vector<std::string> names, std::chrono::system_clock::time_point now);

// The local start of the day of the moment, as whole Unix seconds.
std::int64_t startOfLocalDay(std::int64_t seconds);
// "<year>-<week>" of the week (Sunday to Saturday) holding the moment, numbered as the week-of-year of a
// calendar whose first week is the one holding 1 January; the year is the year that week belongs to.
std::string weekKey(std::int64_t seconds);

// The steps of replaceVaultWithArchive, for the crash tests.
enum class RestoreStep {
  ClearedStaging = 1,  // stale staging folders removed
  Unpacked,            // the archive unpacked into the staging folder
  Swapped,             // the staging folder and the vault folder exchanged
  Finished,            // the old vault removed
};
using RestoreStepHook = std::function<void(RestoreStep step)>;

struct RestoreResult {
  std::optional<orv::Error> error;  // set: nothing changed at the vault path
  bool integrityVerified = false;   // the unpacked folder passed the vault integrity check
};

// Replaces the vault folder by the archive's contents without ever leaving no vault behind: the archive is
// unpacked into `stagingPath` (a folder name on the same file system), checked, then exchanged with the
// vault folder in one rename; the old vault is removed last. A process killed at any step leaves either the
// old or the new vault at the path (recoverInterruptedRestore tidies up the rest). Runs where it is called.
RestoreResult replaceVaultWithArchive(const std::string& archivePath, const std::string& vaultPath,
                                      const std::string& stagingPath, const RestoreStepHook& hook = nullptr);

// After a restore that was cut short: puts the old vault back when the vault path is empty and the old
// folder survived, and removes the staging folders. Safe to call at every start.
void recoverInterruptedRestore(const std::string& vaultPath, const std::string& stagingPath);

}  // namespace VTBackup
