// The persistent-store drivers: the folder driver, its refusal of names that leave the vault folder, and
// the cloud-aware driver's reports to its syncer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <type_traits>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the syncer that the cloud-aware driver reports to. It only notes the paths and
// touches no file, so whatever changes on disk in these tests is the driver's own doing.
class RecordingSyncer : public VTCloudSyncerInterface {
 public:
  void uploadChangesInFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    uploads.push_back(path);
  }
  void removeFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    removals.push_back(path);
  }
  // Held while a path is appended. The tests read both lists without it, so they count on a report
  // having arrived by the time the driver call returns.
  std::mutex mutex;
  std::vector<std::string> uploads;
  std::vector<std::string> removals;
};

using orv::test::modeOf;

TEST(DriverTest, FolderDriverRefusesToCreateFolders) {
  static_assert(std::is_abstract_v<VTPersistentStoreDriver>);
  // The folder driver leaves folder creation to the cloud-aware one, and says so.
  orv::test::TempDir dir;
  VTPersistentStoreDriverFilesystem plain(dir.str());
  auto created = plain.createDirectory(std::string("Icons"));
  // ASSERT rather than EXPECT: error() on the next line has a meaning only for a failed result, so
  // the test must stop here otherwise.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, ENOTSUP);
  EXPECT_FALSE(fs::exists(dir / "Icons"));
}

TEST(DriverTest, FolderDriverReadsWritesListsAndRemoves) {
  orv::test::TempDir dir;
  const fs::path vault = dir / "v.orvalodb";
  // The test does not create the vault folder itself; that is left to the driver.
  auto driver = VTPersistentStoreDriverFilesystem::initWithBasePath(vault.string());
  EXPECT_EQ(driver->basePath(), vault.string());
  // The folder name goes between the base path and the item name. With both absent the answer is
  // the vault folder.
  EXPECT_EQ(driver->fullPathWithPath(std::string("5"), std::string("Metadata")), (vault / "Metadata" / "5").string());
  EXPECT_EQ(driver->fullPathWithPath(std::nullopt, std::nullopt), vault.string());

  // Writing block 5 into a vault without "Metadata" makes the folder (0700) and the file (0600).
  EXPECT_TRUE(driver->writeData({1, 2, 3}, "5", std::string("Metadata")));
  EXPECT_EQ(modeOf(vault / "Metadata"), 0700u);
  EXPECT_EQ(modeOf(vault / "Metadata" / "5"), 0600u);
  EXPECT_TRUE(driver->fileExistsAtPath(std::string("5"), std::string("Metadata")));
  // Without an item name the question is about the folder itself.
  EXPECT_TRUE(driver->fileExistsAtPath(std::nullopt, std::string("Metadata")));
  EXPECT_EQ(driver->readDataAtPath("5", std::string("Metadata")), (orv::Bytes{1, 2, 3}));
  EXPECT_FALSE(driver->readDataAtPath("6", std::string("Metadata")));

  // Replacing keeps the file whole and leaves no temporary file behind.
  EXPECT_TRUE(driver->writeData({9}, "5", std::string("Metadata")));
  EXPECT_TRUE(driver->writeData({7}, "Index", std::nullopt));
  auto names = driver->contentsOfDirectory(std::string("Metadata"));
  ASSERT_TRUE(names);
  // The exact comparison is what catches leftovers: a temporary file from the second write would
  // appear as another name.
  EXPECT_EQ(*names, std::vector<std::string>{"5"});
  auto top = driver->contentsOfDirectory(std::nullopt);
  ASSERT_TRUE(top);
  // The order of a directory listing depends on the file system, so the names are sorted before
  // they are compared.
  std::sort(top->begin(), top->end());
  EXPECT_EQ(*top, (std::vector<std::string>{"Index", "Metadata"}));
  auto missing = driver->contentsOfDirectory(std::string("Icons"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // The creation date of the vault folder, and of a file.
  auto folderDate = driver->fileCreateDateAtPath(std::nullopt, std::nullopt);
  ASSERT_TRUE(folderDate);
  // Five seconds of slack cover the time the test has taken since the folder was made.
  EXPECT_LE(std::abs(folderDate->seconds - orv::Date::now().seconds), 5);
  EXPECT_TRUE(driver->fileCreateDateAtPath(std::string("Index"), std::nullopt));
  EXPECT_FALSE(driver->fileCreateDateAtPath(std::string("Trunk"), std::nullopt));

  // "Metadata" still holds block 5 here, so the removal has to take a folder together with its
  // contents.
  EXPECT_TRUE(driver->removeItemAtPath("Metadata", std::nullopt));
  EXPECT_FALSE(fs::exists(vault / "Metadata"));
  auto removedAgain = driver->removeItemAtPath("Metadata", std::nullopt);
  ASSERT_FALSE(removedAgain);
  EXPECT_EQ(removedAgain.error().code, ENOENT);

  // A plain driver marked read-only still writes.
  driver->setReadonly(true);
  EXPECT_TRUE(driver->writeData({1}, "Trunk", std::nullopt));
}

// Names that would leave the vault folder are refused by every operation; nothing outside is touched.
TEST(DriverTest, NamesOutsideTheVaultAreRefused) {
  orv::test::TempDir dir;
  const fs::path vault = dir / "v.orvalodb";
  // The folder exists so that "." inside it is refused for the name and not because "Attachments"
  // is missing.
  fs::create_directories(vault / "Attachments");
  // A real file beside the vault that "../outside" would reach. It holds the byte 1, while the
  // loop tries to write {6, 6}, so a write that escaped would show in the final read.
  ASSERT_TRUE(orv::writeFileAtomically((dir / "outside").string(), orv::Bytes{1}));
  RecordingSyncer syncerRecord;
  // The deleter does nothing because the recorder lives on the stack and must not be deleted. It
  // is declared before the cloud driver and so outlives it.
  auto syncer = std::shared_ptr<RecordingSyncer>(&syncerRecord, [](RecordingSyncer*) {});
  VTPersistentStoreDriverFilesystem plain(vault.string());
  VTPersistentStoreDriverFilesystemWithCloudSyncer cloud(vault.string(), syncer);

  // A name can lead outside through either argument: "outside" in "../" means the same file as
  // "../outside". An empty name is refused although an absent one stands for the folder. The last
  // name needs its explicit length of 3, since a plain C string would end at the zero byte and
  // become "a".
  struct Case {
    std::string path;
    std::optional<std::string> directory;
  } cases[] = {{"../outside", std::nullopt}, {"..", std::nullopt},         {"a/b", std::nullopt},
               {"/etc/passwd", std::nullopt}, {"", std::nullopt},          {".", std::string("Attachments")},
               {"x", std::string("..")},      {"outside", std::string("../")}, {"x", std::string("/tmp")},
               {std::string("a\0b", 3), std::nullopt}};
  // Checking for EINVAL tells a refused name from a file system failure, such as ENOENT for a file
  // that is not there.
  auto refused = [](const orv::Result<void>& result) { return !result.ok() && result.error().code == EINVAL; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.directory.value_or("(vault)"));
    // The cast gives both list entries the same pointer type, which the loop over a braced list
    // requires.
    for (VTPersistentStoreDriverFilesystem* driver : {&plain, static_cast<VTPersistentStoreDriverFilesystem*>(&cloud)}) {
      EXPECT_FALSE(driver->fullPathWithPath(c.path, c.directory));
      EXPECT_TRUE(refused(driver->writeData({6, 6}, c.path, c.directory)));
      EXPECT_FALSE(driver->readDataAtPath(c.path, c.directory));
      EXPECT_FALSE(driver->fileExistsAtPath(c.path, c.directory));
      EXPECT_TRUE(refused(driver->removeItemAtPath(c.path, c.directory)));
    }
  }
  // Only the cloud-aware driver is asked, as the plain one does not create folders.
  EXPECT_TRUE(refused(cloud.createDirectory(std::string(".."))));
  auto listed = plain.contentsOfDirectory(std::string(".."));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, EINVAL);
  EXPECT_EQ(orv::readFile((dir / "outside").string()), orv::Bytes{1});
  // A refused name must not reach the syncer either, unlike a write that fails on disk, which is
  // reported.
  EXPECT_TRUE(syncerRecord.uploads.empty());
  EXPECT_TRUE(syncerRecord.removals.empty());
}

TEST(DriverTest, CloudDriverReportsEveryWriteAndRemoval) {
  orv::test::TempDir dir;
  // Neither "shadow" nor the vault inside it exists yet, so the first write has to make both
  // levels.
  const std::string vault = (dir / "shadow" / "Main.orvalodb").string();
  auto syncer = std::make_shared<RecordingSyncer>();
  VTPersistentStoreDriverFilesystemWithCloudSyncer driver(vault, syncer);

  EXPECT_TRUE(driver.writeData({1}, "Trunk", std::nullopt));
  EXPECT_TRUE(driver.writeData({2}, "17", std::string("Metadata")));
  // Reports carry full paths, in the order of the writes.
  EXPECT_EQ(syncer->uploads, (std::vector<std::string>{vault + "/Trunk", vault + "/Metadata/17"}));

  // A failed write is reported as well (the syncer compares with what is on disk).
  fs::create_directories(vault + "/Icons");
  // A folder now stands where the file "blocked" should go, so the write below cannot put its file
  // in place.
  fs::create_directories(vault + "/Icons/blocked");
  EXPECT_FALSE(driver.writeData({3}, "blocked", std::string("Icons")));
  EXPECT_EQ(syncer->uploads.back(), vault + "/Icons/blocked");

  // A removal is the syncer's: the driver leaves the file for it.
  EXPECT_TRUE(driver.removeItemAtPath("17", std::string("Metadata")));
  EXPECT_EQ(syncer->removals, std::vector<std::string>{vault + "/Metadata/17"});
  EXPECT_TRUE(fs::exists(vault + "/Metadata/17"));

  // Folders: a new one is reported, an existing one is not, a file in the way is replaced.
  syncer->uploads.clear();
  EXPECT_TRUE(driver.createDirectory(std::string("Attachments")));
  EXPECT_TRUE(fs::is_directory(vault + "/Attachments"));
  EXPECT_EQ(modeOf(vault + "/Attachments"), 0700u);
  // Succeeds without a report, which is why "Attachments" appears only once in the list checked
  // below.
  EXPECT_TRUE(driver.createDirectory(std::string("Attachments")));
  // "Trunk" is the file written at the start of the test. The folder that takes its place counts
  // as new and is reported.
  EXPECT_TRUE(driver.createDirectory(std::string("Trunk")));
  EXPECT_TRUE(fs::is_directory(vault + "/Trunk"));
  EXPECT_EQ(syncer->uploads, (std::vector<std::string>{vault + "/Attachments", vault + "/Trunk"}));

  // Read-only: nothing written, nothing reported; each change is refused with EROFS.
  driver.setReadonly(true);
  syncer->uploads.clear();
  syncer->removals.clear();
  // The entries of a braced list are evaluated in order, so the four changes run one after another
  // here and the loop then checks their results alike.
  const orv::Result<void> readOnlyChanges[] = {
      driver.writeData({4}, "Index", std::nullopt),
      driver.writeMergedData({4}, {5}, "17", std::string("Metadata")),
      driver.removeItemAtPath("Metadata", std::nullopt),
      driver.createDirectory(std::string("Icons2")),
  };
  for (const auto& change : readOnlyChanges) {
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, EROFS);
  }
  EXPECT_FALSE(fs::exists(vault + "/Index"));
  // The refused removal must leave the folder, and block 17 in it, for the read at the end.
  EXPECT_TRUE(fs::exists(vault + "/Metadata"));
  EXPECT_FALSE(fs::exists(vault + "/Icons2"));
  EXPECT_TRUE(syncer->uploads.empty());
  EXPECT_TRUE(syncer->removals.empty());
  // Reads still work.
  EXPECT_EQ(driver.readDataAtPath("17", std::string("Metadata")), orv::Bytes{2});
}

TEST(DriverTest, CloudDriverWithoutSyncerRemovesItself) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v").string();
  // With no syncer to hand a removal to, the driver has to delete the file itself.
  VTPersistentStoreDriverFilesystemWithCloudSyncer driver(vault, nullptr);
  EXPECT_TRUE(driver.writeData({1}, "Trunk", std::nullopt));
  EXPECT_TRUE(driver.removeItemAtPath("Trunk", std::nullopt));
  EXPECT_FALSE(fs::exists(vault + "/Trunk"));
  // No name means the vault folder, which exists by now; that is a success and not an error.
  EXPECT_TRUE(driver.createDirectory(std::nullopt));
}

}  // namespace
