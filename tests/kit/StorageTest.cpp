/*
 * Checks the storage helper and the free file functions against the real file system, reading back
 * paths, modes, contents and log lines. Tests that need scratch files build them in a temporary
 * folder of their own, while the location and blob tests work on the folders the helper itself
 * resolves. The blob test therefore empties the store before its first read. Log checks go through
 * a capture object that holds the log action for its lifetime, so where it is declared decides
 * which messages a test sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

// The parent folder must already exist, since opening an output stream creates no folders. The
// stream is a temporary, so the content is flushed and the file closed before the function
// returns.
void touch(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p) << content;
}

using orv::test::modeOf;

// Collects what the kit logs under the storage helper's module.
struct LogCapture {
  std::vector<std::string> messages;
  LogCapture() {
    // The action keeps a pointer to this object, so the capture must stay in place while it is
    // installed.
    QN_setLogAction([this](QNLogLevel, const std::string& module, const std::string& message) {
      if (module == "QNStorageHelper") messages.push_back(message);
    });
  }
  // Removing the action here keeps later log calls from writing into a destroyed vector.
  ~LogCapture() { QN_setLogAction(nullptr); }
};

}  // namespace

TEST(StorageHelper, LocationsFollowTheXDGFolders) {
  const std::string cache = QNStorageHelper::cacheDirectoryPath();
  EXPECT_EQ(cache, orv::paths::caches());
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(modeOf(cache), 0700u);
  // Deleted since the last call: created again.
  fs::remove_all(cache);
  // The second call must recreate the folder, so a path worked out once and merely remembered
  // would not pass.
  EXPECT_EQ(QNStorageHelper::cacheDirectoryPath(), cache);
  EXPECT_TRUE(fs::is_directory(cache));

  const std::string support = QNStorageHelper::applicationSupportDirectoryPath();
  EXPECT_EQ(support, orv::paths::applicationSupport());
  EXPECT_TRUE(fs::is_directory(support));
  EXPECT_EQ(modeOf(support), 0700u);
  // A named folder sits directly under the data home, beside the application's own support folder
  // and not inside it.
  EXPECT_EQ(QNStorageHelper::applicationSupportDirectoryPathWithName("Other"), orv::paths::dataHome() + "/Other");
  EXPECT_TRUE(fs::is_directory(orv::paths::dataHome() + "/Other"));

  EXPECT_EQ(QNStorageHelper::libraryDataStorageDirectoryPath(), support + "/QNStorageHelper");
  EXPECT_EQ(QNStorageHelper::pathForIdentifier("a"), support + "/QNStorageHelper/a");
  EXPECT_EQ(QNStorageHelper::libraryDirectoryPath(), orv::paths::dataHome());
  EXPECT_EQ(QNStorageHelper::documentDirectoryPath(), orv::paths::home() + "/Documents");
  EXPECT_EQ(QNStorageHelper::temporaryDirectoryPath(), orv::paths::temporary());
}

TEST(StorageHelper, BlobStore) {
  LogCapture log;
  QNStorageHelper::deleteAllData();
  EXPECT_EQ(QNStorageHelper::dataFromLibraryWithIdentifier("token"), std::nullopt);

  QNStorageHelper::writeDataToLibrary(orv::bytesFromString("secret bytes"), "token");
  EXPECT_EQ(QNStorageHelper::dataFromLibraryWithIdentifier("token"), orv::bytesFromString("secret bytes"));
  EXPECT_EQ(modeOf(QNStorageHelper::pathForIdentifier("token")), 0600u);
  EXPECT_EQ(modeOf(QNStorageHelper::libraryDataStorageDirectoryPath()), 0700u);

  // Whole seconds let the date survive the round trip through the file's timestamp, so the exact
  // comparison below holds.
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  QNStorageHelper::setDataModificationDate(date, "token");
  EXPECT_EQ(QNStorageHelper::dataModificationDateWithIdentifier("token"), date);
  EXPECT_EQ(QNStorageHelper::dataModificationDateWithIdentifier("missing"), std::nullopt);

  QNStorageHelper::deleteDataFromLibraryWithIdentifier("token");
  EXPECT_EQ(QNStorageHelper::dataFromLibraryWithIdentifier("token"), std::nullopt);
  // An identifier never written counts as removed.
  QNStorageHelper::deleteDataFromLibraryWithIdentifier("never");

  // Identifiers that would leave the store's folder are refused.
  QNStorageHelper::writeDataToLibrary(orv::bytesFromString("x"), "../escape");
  // From the store's folder, "../escape" would land one level up, in the support folder, so that
  // is where a stray file would show.
  EXPECT_FALSE(fs::exists(QNStorageHelper::applicationSupportDirectoryPath() + "/escape"));
  EXPECT_EQ(QNStorageHelper::dataFromLibraryWithIdentifier("../QNStorageHelper/x"), std::nullopt);

  // Gives the store something to hold, so the check after the deletion proves that a filled folder
  // goes too.
  QNStorageHelper::writeDataToLibrary(orv::bytesFromString("y"), "other");
  QNStorageHelper::deleteAllData();
  EXPECT_FALSE(fs::exists(QNStorageHelper::libraryDataStorageDirectoryPath()));

  // "secret bytes" is 12 bytes long. The list starts with the write, so the clearing and the
  // failed read at the top must log nothing under this module.
  const std::vector<std::string> expected = {"Write data object: token, bytes: 12", "Deleted data object: token",
                                             "Deleted data object: never"};
  // Must stop the test when there are fewer than three messages, because begin() + 3 would then
  // run past the end. Later messages are left unchecked.
  ASSERT_GE(log.messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.messages.begin(), log.messages.begin() + 3), expected);
}

TEST(StorageHelper, MkdirIfNecessary) {
  orv::test::TempDir dir;
  const std::string nested = (dir / "a/b/c").string();
  QNStorageHelper::mkdirIfNecessary(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  QNStorageHelper::mkdirIfNecessary(nested);  // already there
  EXPECT_TRUE(fs::is_directory(nested));

  // A plain file standing there is replaced by an empty folder.
  const std::string file = (dir / "file").string();
  touch(file);
  LogCapture log;
  QNStorageHelper::mkdirIfNecessary(file);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
  // The capture starts after the nested folders were made, so the single message belongs to the
  // replaced file.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], "Path is not a directory, delete it and mkdir: " + file);
}

TEST(FileManagerHelpers, SubpathsByDepth) {
  orv::test::TempDir dir;
  fs::create_directories(dir / "a/deeper");
  touch(dir / "a/b");
  touch(dir / "a/deeper/c");
  touch(dir / "z");

  // Depth counts the levels below the direct children: 0 gives "a" and "z", and 1 adds "a/b" and
  // "a/deeper" but not "a/deeper/c". Paths are relative to the folder, and a parent comes before
  // its contents.
  auto depth0 = QN_subpathsOfDirectoryAtPath(dir.str(), 0);
  ASSERT_TRUE(depth0);
  EXPECT_EQ(*depth0, (std::vector<std::string>{"a", "z"}));
  auto depth1 = QN_subpathsOfDirectoryAtPath(dir.str(), 1);
  ASSERT_TRUE(depth1);
  EXPECT_EQ(*depth1, (std::vector<std::string>{"a", "a/b", "a/deeper", "z"}));
  auto deep = QN_subpathsOfDirectoryAtPathByDeepSearch(dir.str());
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, (std::vector<std::string>{"a", "a/b", "a/deeper", "a/deeper/c", "z"}));
  auto shallow = QN_subpathsOfDirectoryAtPathByShallowSearch(dir.str());
  ASSERT_TRUE(shallow);
  EXPECT_EQ(*shallow, (std::vector<std::string>{"a", "z"}));

  auto missing = QN_subpathsOfDirectoryAtPath((dir / "nope").string(), 1);
  // A missing folder yields an error, which callers can tell apart from the empty list of an empty
  // folder.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(QN_subpathsOfDirectoryAtPathByDeepSearch((dir / "nope").string()));
}

TEST(FileManagerHelpers, NonexistentFilename) {
  orv::test::TempDir dir;
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Report.pdf")), at("Report.pdf"));
  touch(dir / "Report.pdf");
  // The number goes before the extension, separated by a space.
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Report.pdf")), at("Report 1.pdf"));
  touch(dir / "Report 3.pdf");
  // A trailing number is counted up, so "Report 3" becomes "Report 4" and not "Report 3 1".
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Report 3.pdf")), at("Report 4.pdf"));
  touch(dir / "Report 4.pdf");
  // With 4 taken as well, the count goes on to the first free number, 5.
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Report 3.pdf")), at("Report 5.pdf"));
  touch(dir / "Notes");
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Notes")), at("Notes 1"));
  touch(dir / "Year 0.txt");  // a last word below 1 is part of the name
  EXPECT_EQ(QN_nonexistentFilenameWithPath(at("Year 0.txt")), at("Year 0 1.txt"));

  EXPECT_TRUE(isFilenameValid("report.pdf"));
  EXPECT_FALSE(isFilenameValid("a:b"));
  EXPECT_FALSE(isFilenameValid("a/b"));
}
