// The running application's cloud syncers: which services the settings offer, and that the vault manager
// picks the syncers up when it starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "manager/VTDataManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellSyncers.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"

namespace fs = std::filesystem;

namespace {
// Checks the path from stored settings to live syncers in two halves. The first test reads
// settings out of a file-backed defaults object and turns them into a Dropbox authorizer; the
// second fills the settings by hand, installs a factory built from them and asks the vault manager
// for its syncers by channel. The manager's shared instance and the factory are process-wide, so
// the factory has to be set before the instance is requested, and both are cleared after a test.
class SyncerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tests use this same path, so clearing it first keeps one test's plist and folders from
    // reaching the next.
    root = fs::path(std::getenv("HOME")) / "syncer-factory";
    fs::remove_all(root);
    fs::create_directories(root);
    defaults = orv::UserDefaults::withFile((root / "group.plist").string());
  }
  void TearDown() override {
    // Runs even when an assertion has failed, so neither the manager nor a factory bound to this
    // fixture's defaults stays behind for later tests.
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setSyncerFactory(nullptr);
  }
  fs::path root;
  std::shared_ptr<orv::UserDefaults> defaults;
};
}  // namespace

TEST_F(SyncerFactoryTest, SettingsComeFromTheGroupDefaultsAndEmptyTextsCountAsUnset) {
  ShellSyncerSettings none = ShellSyncerSettings::fromDefaults(*defaults);
  EXPECT_FALSE(none.iCloudDriveFolder);
  EXPECT_FALSE(none.cloudKitAccountFolder);
  EXPECT_FALSE(none.dropboxAppKey);  // the test build has no app key
  EXPECT_EQ(makeShellDropboxAuthorizer(none, std::make_shared<orv::InMemoryKeychain>()), nullptr);

  defaults->setString(kShellICloudDriveFolderKey, "");
  defaults->setString(kShellCloudKitAccountFolderKey, (root / "CloudKit").string());
  defaults->setString(kShellDropboxAppKeyKey, "abcdefghij12345");
  ShellSyncerSettings set = ShellSyncerSettings::fromDefaults(*defaults);
  EXPECT_FALSE(set.iCloudDriveFolder);
  EXPECT_EQ(set.cloudKitAccountFolder, (root / "CloudKit").string());
  EXPECT_EQ(set.dropboxAppKey, "abcdefghij12345");
  auto authorizer = makeShellDropboxAuthorizer(set, std::make_shared<orv::InMemoryKeychain>());
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(authorizer, nullptr);
  EXPECT_EQ(authorizer->settings().appKey, "abcdefghij12345");
}

TEST_F(SyncerFactoryTest, TheManagerGetsASyncerForEachServiceThatIsSet) {
  struct Case {
    bool iCloudDrive, cloudKit, dropbox;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, true},
                        Case{true, true, true}}) {
    // The flags print as digits in declaration order, so the case without iCloud Drive but with
    // the other two is traced as "011".
    SCOPED_TRACE(std::to_string(c.iCloudDrive) + std::to_string(c.cloudKit) + std::to_string(c.dropbox));
    ShellSyncerSettings settings;
    if (c.iCloudDrive) {
      // The folder outlives its pass: "100" creates it and "011" still finds it on disk, yet
      // expects no iCloud syncer, so the setting decides and not the folder.
      fs::create_directories(root / "Drive");
      settings.iCloudDriveFolder = (root / "Drive").string();
    }
    if (c.cloudKit) {
      fs::create_directories(root / "CloudKit");
      settings.cloudKitAccountFolder = (root / "CloudKit").string();
    }
    if (c.dropbox) settings.dropboxAppKey = "abcdefghij12345";
    auto authorizer = makeShellDropboxAuthorizer(settings, std::make_shared<orv::InMemoryKeychain>());
    VTDataManager::setSyncerFactory(
        makeShellSyncerFactory(settings, authorizer, defaults, (root / "Caches").string()));
    auto manager = VTDataManager::sharedInstance();
    auto drive = manager->syncerForChannel(VTSyncChannel::iCloudDrive);
    auto cloudKit = manager->syncerForChannel(VTSyncChannel::cloudKit);
    auto dropbox = manager->syncerForChannel(VTSyncChannel::dropbox);
    // Comparing with the flag checks both directions: a missing syncer fails, and so does one
    // nobody configured.
    EXPECT_EQ(drive != nullptr, c.iCloudDrive);
    EXPECT_EQ(cloudKit != nullptr, c.cloudKit);
    EXPECT_EQ(dropbox != nullptr, c.dropbox);
    if (drive) {
      EXPECT_NE(std::dynamic_pointer_cast<QNCloudSyncerICloud>(drive), nullptr);
    }
    if (cloudKit) {
      EXPECT_NE(std::dynamic_pointer_cast<QNCloudSyncerCloudKit>(cloudKit), nullptr);
    }
    if (dropbox) {
      EXPECT_NE(std::dynamic_pointer_cast<QNCloudSyncerDropbox>(dropbox), nullptr);
      EXPECT_FALSE(dropbox->ready());  // nobody signed in yet
    }
    // Each syncer keeps its shadow in its own channel folder of the manager's storage.
    if (drive) {
      EXPECT_EQ(fs::path(drive->localPath()).filename(), "iCloud");
    }
    if (cloudKit) {
      EXPECT_EQ(fs::path(cloudKit->localPath()).filename(), "CloudKit");
    }
    if (dropbox) {
      EXPECT_EQ(fs::path(dropbox->localPath()).filename(), "Dropbox");
    }
    // Without this the second pass would get the manager built for "000", which has no syncers,
    // and its iCloud Drive check would fail.
    VTDataManager::resetSharedInstanceForTesting();
  }
}
