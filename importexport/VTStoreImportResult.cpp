/*
 * Builds the user-visible texts of an import run. Each English format is first looked up in its
 * localized form and filled in only afterwards, so the lookup key stays constant. resultMessage
 * does this in two layers: a count becomes "3 items", which then fills the sentence around it.
 */
#include "importexport/VTStoreImportResult.h"

#include <string_view>

#include "vault/VTItemDisplay.h"

namespace {

// Fills only the first placeholder and never rescans the inserted argument, so a title containing
// "%@" stays intact.
std::string replacingPlaceholder(std::string format, std::string_view placeholder, const std::string& argument) {
  const auto at = format.find(placeholder);
  if (at != std::string::npos) format.replace(at, placeholder.size(), argument);
  return format;
}

// "%ld item" below two, "%ld items" otherwise, localized.
std::string itemCountString(std::int64_t count) {
  // Zero takes the singular too: 0 gives "0 item", 2 gives "2 items".
  const char* format = count < 2 ? kVTImportItemCountSingularFormat : kVTImportItemCountPluralFormat;
  return replacingPlaceholder(VTItemLocalizedString(format), "%ld", std::to_string(count));
}

}  // namespace

std::string VTStoreImportFormat(const char* englishFormat, const std::string& argument) {
  return replacingPlaceholder(VTItemLocalizedString(englishFormat), "%@", argument);
}

std::string VTStoreImportTagForDate(QNTimePoint date) {
  return VTStoreImportFormat(kVTImportTagFormat, QN_dateStringWithStyle(date, QNDateStyleShort));
}

void VTStoreImportResult::appendLog(const std::string& line) {
  if (!log_) log_.emplace();
  *log_ += line;
}

std::string VTStoreImportResult::resultMessage() const {
  std::string message = VTStoreImportFormat(kVTImportResultImportedFormat, itemCountString(imported_));
  if (skippedAlreadyImported_ > 0) {
    message += VTStoreImportFormat(kVTImportResultSkippedFormat, itemCountString(skippedAlreadyImported_));
  }
  if (skippedUnknown_ > 0) {
    message += VTStoreImportFormat(kVTImportResultFailedFormat, itemCountString(skippedUnknown_));
  }
  return message;
}
