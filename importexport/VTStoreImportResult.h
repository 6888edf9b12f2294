#pragma once
// The outcome of one import run (own export format, 1Password Interchange Format, CSV): how many records
// became items, how many were left out because the vault holds them already, how many could not be read,
// and a log with one line per record left out. Also the tag every item of one run carries.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/QNDate.h"

class VTStoreImportResult {
 public:
  std::int32_t imported() const { return imported_; }
  void setImported(std::int32_t count) { imported_ = count; }
  std::int32_t skippedAlreadyImported() const { return skippedAlreadyImported_; }
  void setSkippedAlreadyImported(std::int32_t count) { skippedAlreadyImported_ = count; }
  std::int32_t skippedUnknown() const { return skippedUnknown_; }
  void setSkippedUnknown(std::int32_t count) { skippedUnknown_ = count; }
  // One line per record left out, each ending in a line feed; unset until an importer starts one.
  const std::optional<std::string>& log() const { return log_; }
  void setLog(std::optional<std::string> log) { log_ = std::move(log); }
  // Appends to the log, starting it when unset.
  void appendLog(const std::string& line);

  // "%@ imported." with the count of imported items, then " Skipped %@ that already exists." and
  // " Failed to import %@." when those counts are above zero; each count as "%ld item" below two and
  // "%ld items" otherwise. Localized.
  std::string resultMessage() const;

 private:
  std::int32_t imported_ = 0;
  std::int32_t skippedAlreadyImported_ = 0;
  std::int32_t skippedUnknown_ = 0;
  std::optional<std::string> log_;
};

// User-visible texts of the importers, English (the keys of the table "LocalizedString").
inline constexpr const char* kVTImportTagFormat = "Imported on %@";
inline constexpr const char* kVTImportResultImportedFormat = "%@ imported.";
inline constexpr const char* kVTImportResultSkippedFormat = " Skipped %@ that already exists.";
inline constexpr const char* kVTImportResultFailedFormat = " Failed to import %@.";
inline constexpr const char* kVTImportItemCountSingularFormat = "%ld item";
inline constexpr const char* kVTImportItemCountPluralFormat = "%ld items";

// The tag of an import run: "Imported on %@" with the day in the user's short date style, no time.
std::string VTStoreImportTagForDate(QNTimePoint date);

// A localized format with its single "%@" replaced by the argument.
std::string VTStoreImportFormat(const char* englishFormat, const std::string& argument);
