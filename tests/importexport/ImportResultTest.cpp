/*
 * Checks how an import result turns its three counts into a sentence, how it collects log text and
 * how the day's tag is worded. The message starts with the imported count, even when it is 0, and
 * adds the skipped and failed phrases only for counts above 0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "importexport/VTStoreImportResult.h"
#include "kit/QNDate.h"

namespace {

TEST(ImportResult, MessageNamesEachCountWithItsPhrase) {
  struct Case {
    std::int32_t imported, skipped, failed;
    const char* message;
  };
  // Both 0 and 1 take the singular "item", larger counts "items". The last row shows each phrase
  // choosing its form by its own count.
  const Case cases[] = {
      {0, 0, 0, "0 item imported."},
      {1, 0, 0, "1 item imported."},
      {2, 0, 0, "2 items imported."},
      {0, 3, 0, "0 item imported. Skipped 3 items that already exists."},
      {2, 0, 1, "2 items imported. Failed to import 1 item."},
      {5, 1, 2, "5 items imported. Skipped 1 item that already exists. Failed to import 2 items."},
  };
  for (const auto& c : cases) {
    VTStoreImportResult result;
    result.setImported(c.imported);
    result.setSkippedAlreadyImported(c.skipped);
    result.setSkippedUnknown(c.failed);
    EXPECT_EQ(result.resultMessage(), c.message);
  }
}

TEST(ImportResult, StartsEmptyAndKeepsItsLog) {
  VTStoreImportResult result;
  EXPECT_EQ(result.imported(), 0);
  EXPECT_EQ(result.skippedAlreadyImported(), 0);
  EXPECT_EQ(result.skippedUnknown(), 0);
  // Without a first appendLog there is no log at all, which differs from an empty one. Texts are
  // joined as given, so the caller supplies the line ends.
  EXPECT_FALSE(result.log().has_value());
  result.appendLog("first\n");
  result.appendLog("second\n");
  EXPECT_EQ(result.log(), "first\nsecond\n");
}

TEST(ImportResult, TagNamesTheDayWithoutTime) {
  // One moment serves both the tag and the expected text, so they cannot fall on different days.
  const auto now = std::chrono::system_clock::now();
  const std::string tag = VTStoreImportTagForDate(now);
  EXPECT_EQ(tag, "Imported on " + QN_dateStringWithStyle(now, QNDateStyleShort));
  EXPECT_EQ(tag.find(QN_timeStringWithStyle(now, QNDateStyleShort)), std::string::npos);
}

}  // namespace
