// The iCloud Drive syncer over a container folder: two devices follow each other 0.5 s after their
// watchers see a change, files still downloading keep the syncer syncing and forced syncs waiting, a
// missing container defers the store's requests, and the comparison's rules on placeholders, hidden
// files and unchanged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "sync/ICloudTestSupport.h"

using namespace icloud_test;

namespace {

struct TwoDevices {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::path container = dir / "container";
  fs::path documents = container / "Documents";
  Device a{dir / "a", container};
  Device b{dir / "b", container};

  TwoDevices() {
    fs::create_directories(container);
    a.start();
    b.start();
    // The delays set by the first gathering and by turning auto update on.
    passResyncDelay(a);
    passResyncDelay(b);
  }
};

// Waits for the device's watcher, then checks that nothing happens before the 0.5 s delay has passed and
// that the sync comes right after. Should a late event of the same change restart the delay meanwhile,
// the timing checks are skipped for that event and the delay is let pass until the sync came.
// Both devices see every change of the container, so both are waited for: neither has a stale delay
// running when the timing is checked.
void expectSyncAfterDelay(TwoDevices& d, Device& device, const std::function<bool()>& arrived) {
  ASSERT_TRUE(waitForWatcher(d.a));
  ASSERT_TRUE(waitForWatcher(d.b));
  int updates = device.ubiquity->updatesDelivered();
  EXPECT_FALSE(arrived());
  orv::DispatchClock::advance(499ms);
  device.syncer->waitUntilSyncCompleted();
  if (device.ubiquity->updatesDelivered() == updates) {
    EXPECT_FALSE(arrived()) << "synced before the delay passed";
    orv::DispatchClock::advance(1ms);
    device.syncer->waitUntilSyncCompleted();
    if (device.ubiquity->updatesDelivered() == updates) {
      EXPECT_TRUE(arrived()) << "no sync when the delay passed";
    }
  }
  for (int i = 0; i < 40 && !arrived(); ++i) passResyncDelay(device);
  EXPECT_TRUE(arrived());
}

TEST(ICloudSyncerTest, TwoDevicesFollowEachOtherThroughTheContainer) {
  TwoDevices d;
  SyncerNotifications notes;
  EXPECT_EQ(d.a.syncer->icloudPath(), d.documents.string());

  // Written on a: in the container at once, on b 0.5 s after b's watcher saw it.
  d.a.writeAndUpload("Main.orvalodb/Metadata/7", "block seven");
  EXPECT_EQ(textOf((d.documents / "Main.orvalodb/Metadata/7").string()), "block seven");
  const std::string onB = d.b.shadowFile("Main.orvalodb/Metadata/7");
  expectSyncAfterDelay(d, d.b, [&] { return fs::exists(onB); });
  EXPECT_EQ(textOf(onB), "block seven");
  EXPECT_EQ(orv::test::modeOf(onB), 0600u);
  EXPECT_EQ(orv::test::modeOf(d.b.shadowFile("Main.orvalodb")), 0700u);
  EXPECT_EQ(orv::test::modeOf(d.b.shadowFile("Main.orvalodb/Metadata")), 0700u);
  // The copy keeps the whole-second modification time, so the next comparison finds it up to date.
  struct stat cloud {}, local {};
  ASSERT_EQ(::stat((d.documents / "Main.orvalodb/Metadata/7").c_str(), &cloud), 0);
  ASSERT_EQ(::stat(onB.c_str(), &local), 0);
  EXPECT_EQ(cloud.st_mtim.tv_sec, local.st_mtim.tv_sec);
  EXPECT_GE(notes.takeContents(d.b.syncer), 1);
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateSynced);

  // Changed on b (whose store read the block that came, as its merge does): reaches a the same way.
  orv::test::mergedAsItIs(*d.b.syncer, onB);
  d.b.writeAndUpload("Main.orvalodb/Metadata/7", "block seven, changed on b");
  const std::string onA = d.a.shadowFile("Main.orvalodb/Metadata/7");
  expectSyncAfterDelay(d, d.a, [&] { return textOf(onA) == "block seven, changed on b"; });

  // Removed on a: gone from the container at once; each shadow copy goes with the sync that follows.
  d.a.syncer->removeFile(onA);
  EXPECT_FALSE(fs::exists(d.documents / "Main.orvalodb/Metadata/7"));
  EXPECT_TRUE(fs::exists(onA));  // the removal changes the container only
  expectSyncAfterDelay(d, d.b, [&] { return !fs::exists(onB); });
  for (int i = 0; i < 40 && fs::exists(onA); ++i) passResyncDelay(d.a);
  EXPECT_FALSE(fs::exists(onA));
  EXPECT_TRUE(fs::is_directory(d.b.shadowFile("Main.orvalodb/Metadata")));
  EXPECT_GE(notes.takeContents(d.b.syncer), 1);
  EXPECT_EQ(notes.offThread(), 0);
}

// Without auto update the watcher's changes start no sync; the switch itself starts one after the delay.
TEST(ICloudSyncerTest, InactiveSyncerIgnoresTheWatcher) {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::create_directories(dir / "container");
  Device active(dir / "a", dir / "container");
  Device inactive(dir / "b", dir / "container");
  active.start();
  inactive.start(false);
  passResyncDelay(active);
  passResyncDelay(inactive);

  active.writeAndUpload("Main.orvalodb/Index", "index");
  const std::string copy = inactive.shadowFile("Main.orvalodb/Index");
  // The inactive one's query still reports the change, but sets no timer.
  ASSERT_TRUE(orv::MainRunLoop::runUntil([&] { return inactive.ubiquity->updatesDelivered() > 0; }, 20s));
  inactive.syncer->waitUntilSyncCompleted();
  EXPECT_FALSE(inactive.syncer->resyncPending());
  passResyncDelay(inactive);
  EXPECT_FALSE(fs::exists(copy));

  inactive.syncer->setAllowsAutoUpdate(true);
  inactive.syncer->waitUntilSyncCompleted();
  EXPECT_TRUE(inactive.syncer->resyncPending());
  passResyncDelay(inactive);
  EXPECT_EQ(textOf(copy), "index");
}

// No container: the syncer waits for the identity change, never reports an error, keeps forced syncs
// waiting and runs the store's requests in order once the container is found. A container lost later
// holds the requests back again until it returns.
TEST(ICloudSyncerTest, MissingContainerDefersRequestsUntilTheIdentityChange) {
  ManualClock clock;
  orv::test::TempDir dir;
  Device device(dir / "shadow", dir / "container");  // the chosen folder does not exist yet
  device.start();
  EXPECT_FALSE(device.syncer->icloudPath());
  EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateInitial);

  std::atomic<int> completions{0};
  std::optional<orv::Error> result = orv::simpleError("not called");
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
    result = error;
    ++completions;
  });
  device.writeAndUpload("Main.orvalodb/Trunk", "trunk");
  device.writeAndUpload("Main.orvalodb/Gone", "gone");
  device.syncer->removeFile(device.shadowFile("Main.orvalodb/Gone"));
  device.syncer->waitUntilSyncCompleted();
  passResyncDelay(device);
  // The forced sync is answered at once: the container folder is missing.
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(result);
  EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateInitial);
  EXPECT_FALSE(fs::exists(dir / "container"));
  EXPECT_FALSE(device.syncer->lastSyncError());

  // The folder appears and the identity changes: the waiting requests run in order, then the sync.
  fs::create_directories(dir / "container");
  device.ubiquity->postIdentityChange();
  device.syncer->waitUntilSyncCompleted();
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
    result = error;
    ++completions;
  });
  device.syncer->waitUntilSyncCompleted();
  const fs::path documents = dir / "container" / "Documents";
  EXPECT_EQ(device.syncer->icloudPath(), documents.string());
  EXPECT_EQ(textOf((documents / "Main.orvalodb/Trunk").string()), "trunk");
  EXPECT_FALSE(fs::exists(documents / "Main.orvalodb/Gone"));
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Gone")));  // swept: the container lacks it
  EXPECT_EQ(completions, 2);
  EXPECT_FALSE(result);
  EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateSynced);

  // The container goes away: syncs end at once, and a change the store makes meanwhile is held back
  // until the container is found again, so the older container copy never overwrites it.
  device.ubiquity->setContainerAvailable(false);
  device.ubiquity->postIdentityChange();
  device.syncer->waitUntilSyncCompleted();
  EXPECT_FALSE(device.syncer->icloudPath());
  device.writeAndUpload("Main.orvalodb/Trunk", "trunk, changed offline");
  EXPECT_EQ(textOf((documents / "Main.orvalodb/Trunk").string()), "trunk");
  device.ubiquity->setContainerAvailable(true);
  device.ubiquity->postIdentityChange();
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(textOf((documents / "Main.orvalodb/Trunk").string()), "trunk, changed offline");
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk, changed offline");
}

// The real folder's own identity change: the chosen folder is deleted, then another folder is chosen.
TEST(ICloudSyncerTest, FollowsTheChosenFolder) {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::create_directories(dir / "first");
  Device device(dir / "shadow", dir / "first");
  device.start();
  ASSERT_EQ(device.syncer->icloudPath(), (dir / "first" / "Documents").string());

  fs::remove_all(dir / "first");
  ASSERT_TRUE(orv::MainRunLoop::runUntil([&] { return !device.syncer->icloudPath(); }, 20s));

  fs::create_directories(dir / "second" / "Documents" / "Main.orvalodb");
  writeText(dir / "second" / "Documents" / "Main.orvalodb" / "Index", "index from the second folder");
  device.folder->setContainerFolder((dir / "second").string());
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(device.syncer->icloudPath(), (dir / "second" / "Documents").string());
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Index")), "index from the second folder");

  // The watcher follows the new folder.
  passResyncDelay(device);
  writeText(dir / "second" / "Documents" / "Main.orvalodb" / "Trunk", "trunk");
  ASSERT_TRUE(waitForWatcher(device));
  passResyncDelay(device);
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk");
}

// A new folder made at the container's path after the old one was moved away (an unmounted drive's mount
// point, a sync tool's copy): the watcher follows the folder now at the path, not the one that went.
TEST(ICloudSyncerTest, TheWatcherFollowsAFolderMadeAgainAtTheContainersPath) {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::create_directories(dir / "box");
  Device device(dir / "shadow", dir / "box");
  device.start();
  ASSERT_EQ(device.syncer->icloudPath(), (dir / "box" / "Documents").string());

  fs::rename(dir / "box", dir / "box.away");
  ASSERT_TRUE(orv::MainRunLoop::runUntil([&] { return !device.syncer->icloudPath(); }, 20s));
  fs::create_directories(dir / "box");
  ASSERT_TRUE(orv::MainRunLoop::runUntil([&] {
    device.syncer->waitUntilSyncCompleted();
    return device.syncer->icloudPath() == (dir / "box" / "Documents").string();
  }, 20s));
  device.syncer->waitUntilSyncCompleted();
  passResyncDelay(device);

  writeText(dir / "box" / "Documents" / "Main.orvalodb" / "Trunk", "trunk in the new folder");
  ASSERT_TRUE(waitForWatcher(device));
  passResyncDelay(device);
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk in the new folder");
}

// A file not yet downloaded (or not the latest) keeps the state at syncing and the forced sync waiting;
// its download is requested; once it is done the next sync copies it and answers the forced sync.
TEST(ICloudSyncerTest, DownloadingFilesKeepTheSyncerSyncing) {
  for (auto status : {orv::UbiquitousItemDownloadingStatus::NotDownloaded,
                      orv::UbiquitousItemDownloadingStatus::Downloaded}) {
    SCOPED_TRACE(static_cast<int>(status));
    ManualClock clock;
    orv::test::TempDir dir;
    const fs::path documents = dir / "container" / "Documents";
    writeText(documents / "Main.orvalodb" / "Index", "index");
    writeText(documents / "Main.orvalodb" / "Trunk", "trunk");
    Device device(dir / "shadow", dir / "container");
    const std::string trunk = (documents / "Main.orvalodb" / "Trunk").string();
    device.ubiquity->setDownloadingStatus(trunk, status);
    SyncerNotifications notes;
    device.start();

    std::atomic<int> completions{0};
    device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
      EXPECT_FALSE(error);
      ++completions;
    });
    device.syncer->waitUntilSyncCompleted();
    passResyncDelay(device);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateSyncing);
    EXPECT_EQ(notes.takeStates(device.syncer), std::vector<std::int32_t>{QNCloudSyncerStateSyncing});
    EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Index")), "index");
    EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Trunk")));
    auto requests = device.ubiquity->downloadRequests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), documents.string()), requests.end());
    EXPECT_GE(std::count(requests.begin(), requests.end(), trunk), 2);  // by the query and by the sync

    // The download finishes: the query reports it and the sync after the delay completes.
    device.ubiquity->finishDownloading(trunk);
    ASSERT_TRUE(waitForWatcher(device));
    passResyncDelay(device);
    EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk");
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateSynced);
    EXPECT_EQ(notes.takeStates(device.syncer), std::vector<std::int32_t>{QNCloudSyncerStateSynced});
    EXPECT_TRUE(device.syncer->lastSyncDate());
  }
}

// A failed request to download the documents folder skips the syncs of the lookup and of the resync
// timer; only the sync settingCompleted queued runs.
TEST(ICloudSyncerTest, FailedDownloadRequestSkipsTheSync) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Index", "index");
  Device device(dir / "shadow", dir / "container");
  device.ubiquity->setDownloadError(orv::simpleError("offline"));
  device.start();
  EXPECT_EQ(textOf(device.shadowFile("Index")), "index");
  passResyncDelay(device);

  writeText(documents / "Later", "later");
  ASSERT_TRUE(waitForWatcher(device));
  passResyncDelay(device);
  EXPECT_FALSE(fs::exists(device.shadowFile("Later")));

  device.ubiquity->setDownloadError(std::nullopt);
  device.syncer->setAllowsAutoUpdate(true);
  device.syncer->waitUntilSyncCompleted();
  passResyncDelay(device);
  EXPECT_EQ(textOf(device.shadowFile("Later")), "later");
}

// State and content notifications: the state on the syncer's queue, 1 then 2; the content on the main
// thread after the first sync even when nothing was copied, not after a sync that found nothing new, and
// again when the container's files changed without a copy (as after this machine's own upload).
TEST(ICloudSyncerTest, StateAndContentNotifications) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Index", "index");
  writeText(dir / "shadow" / "Index", "index");
  struct stat st {};
  ASSERT_EQ(::stat((documents / "Index").c_str(), &st), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "shadow" / "Index").c_str(), times, 0), 0);

  SyncerNotifications notes;
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  // Two syncs ran: the one after the container lookup and the one settingCompleted queued.
  EXPECT_EQ(notes.takeStates(device.syncer),
            (std::vector<std::int32_t>{QNCloudSyncerStateSyncing, QNCloudSyncerStateSynced, QNCloudSyncerStateSyncing,
                                       QNCloudSyncerStateSynced}));
  EXPECT_EQ(notes.takeContents(device.syncer), 1);

  std::promise<std::optional<orv::Error>> forced;
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  EXPECT_FALSE(forced.get_future().get());
  device.syncer->waitUntilSyncCompleted();  // the content notification is queued after the answer
  EXPECT_EQ(notes.takeContents(device.syncer), 0);
  EXPECT_EQ(notes.takeStates(device.syncer),
            (std::vector<std::int32_t>{QNCloudSyncerStateSyncing, QNCloudSyncerStateSynced}));

  // Own upload: the container changes, the shadow copy already holds it.
  device.writeAndUpload("Trunk", "trunk");
  std::promise<std::optional<orv::Error>> again;
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { again.set_value(e); });
  EXPECT_FALSE(again.get_future().get());
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(notes.takeContents(device.syncer), 1);
  EXPECT_EQ(notes.offThread(), 0);

  std::promise<std::optional<orv::Error>> uploaded;
  device.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { uploaded.set_value(e); });
  EXPECT_FALSE(uploaded.get_future().get());
  EXPECT_FALSE(device.syncer->_uploading());
}

// The comparison's rules: a placeholder keeps the shadow copy; hidden container files are ignored and
// hidden shadow files swept (".DS_Store" aside); a same-size, same-second file with other bytes is seen as
// changed; a shadow file the container lacks and this syncer never had in step is sent.
TEST(ICloudSyncerTest, ComparisonRules) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  const fs::path shadow = dir / "shadow";
  writeText(documents / "Main.orvalodb" / ".Trunk.icloud", "placeholder");
  writeText(shadow / "Main.orvalodb" / "Trunk", "kept trunk");
  writeText(documents / "Main.orvalodb" / ".lock", "container lock");
  writeText(shadow / "Main.orvalodb" / ".lock", "shadow lock");
  writeText(shadow / ".DS_Store", "finder");
  writeText(shadow / "Main.orvalodb" / "Stale", "stale");
  writeText(documents / "Main.orvalodb" / "Index", "AAAA");
  writeText(shadow / "Main.orvalodb" / "Index", "BBBB");
  struct stat st {};
  ASSERT_EQ(::stat((documents / "Main.orvalodb" / "Index").c_str(), &st), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shadow / "Main.orvalodb" / "Index").c_str(), times, 0), 0);

  Device device(shadow, dir / "container");
  device.start(false);
  EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateSynced);
  EXPECT_EQ(textOf((shadow / "Main.orvalodb" / "Trunk").string()), "kept trunk");
  EXPECT_FALSE(fs::exists(shadow / "Main.orvalodb" / ".lock"));
  EXPECT_FALSE(fs::exists(shadow / "Main.orvalodb" / ".Trunk.icloud"));
  EXPECT_TRUE(fs::exists(shadow / ".DS_Store"));
  // A shadow file never in step with the container is sent, not taken for deleted.
  EXPECT_EQ(textOf((shadow / "Main.orvalodb" / "Stale").string()), "stale");
  EXPECT_EQ(textOf((documents / "Main.orvalodb" / "Stale").string()), "stale");
  // Compared by content: the same size and second with other bytes is a change ("Index" takes the cloud's).
  EXPECT_EQ(textOf((shadow / "Main.orvalodb" / "Index").string()), "AAAA");
  EXPECT_EQ(textOf((documents / "Main.orvalodb" / ".lock").string()), "container lock");
}

// The store writes a file into the shadow folder and only then hands it over for upload; a sync running in
// between must neither sweep it (nor the new folder holding it) as missing from the container nor put the
// container's older copy over it. Files that were in step still follow the container, and a kept file
// follows it again once uploaded.
TEST(ICloudSyncerTest, FilesAwaitingUploadOutliveASync) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Main.orvalodb" / "Metadata" / "1", "block one");
  writeText(documents / "Main.orvalodb" / "Metadata" / "2", "block two");
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  ASSERT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/2")), "block two");
  // The store read the blocks that came (as its merge at unlock does), so its writes stand on them.
  for (const char* block : {"Main.orvalodb/Metadata/1", "Main.orvalodb/Metadata/2"})
    orv::test::mergedAsItIs(*device.syncer, device.shadowFile(block));
  auto sync = [&] {
    device.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
    device.syncer->waitUntilSyncCompleted();
  };

  fs::remove(documents / "Main.orvalodb" / "Metadata" / "2");  // removed by another device
  writeText(device.shadowFile("Main.orvalodb/Metadata/1"), "block one, changed here");
  writeText(device.shadowFile("Main.orvalodb/Metadata/3"), "block three");
  writeText(device.shadowFile("Main.orvalodb/Attachments/a"), "attachment");
  // The store makes a folder before it writes the first file into it: the empty new folder stays too.
  fs::create_directories(device.shadowFile("Main.orvalodb/Icons"));
  sync();
  EXPECT_TRUE(fs::is_directory(device.shadowFile("Main.orvalodb/Icons")));
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Metadata/2")));
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/1")), "block one, changed here");
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/3")), "block three");
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Attachments/a")), "attachment");

  for (const char* file : {"Main.orvalodb/Metadata/1", "Main.orvalodb/Metadata/3", "Main.orvalodb/Attachments/a"})
    device.syncer->uploadChangesInFile(device.shadowFile(file));
  EXPECT_EQ(textOf((documents / "Main.orvalodb" / "Metadata" / "1").string()), "block one, changed here");
  EXPECT_EQ(textOf((documents / "Main.orvalodb" / "Attachments" / "a").string()), "attachment");

  // Uploaded, they are in step: another device's removal reaches the shadow folder.
  fs::remove_all(documents / "Main.orvalodb" / "Attachments");
  fs::remove(documents / "Main.orvalodb" / "Metadata" / "3");
  sync();
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Attachments")));
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Metadata/3")));
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/1")), "block one, changed here");
}

// A forced sync is answered, and a wait for the uploads ends, only once the sync has sent what its compare
// found waiting for its upload (as this device's copy over a damaged one): whoever waited finds that copy in
// the container, not the version the compare met.
TEST(ICloudSyncerTest, ForcedSyncAndUploadWaitEndAfterTheSyncsUploads) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  const std::string inContainer = (documents / "Main.orvalodb" / "Index").string();
  writeText(inContainer, "index");
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  const std::string index = device.shadowFile("Main.orvalodb/Index");
  ASSERT_EQ(textOf(index), "index");

  writeText(index, "index, changed here");
  std::promise<std::string> answered;
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
    EXPECT_FALSE(error);
    answered.set_value(textOf(inContainer));
  });
  EXPECT_EQ(answered.get_future().get(), "index, changed here");

  // Asked for while that sync is still to run (its queue is held until then): the wait ends after it.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  device.syncer->dispatchQueue()->async([held] { held.wait(); });
  writeText(index, "index, changed again");
  device.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
  std::promise<std::string> drained;
  device.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& error) {
    EXPECT_FALSE(error);
    drained.set_value(textOf(inContainer));
  });
  release.set_value();
  EXPECT_EQ(drained.get_future().get(), "index, changed again");
}

// An upload whose copy into the container failed leaves the file out of step: a sync keeps it (it is the only
// copy) and the upload is tried again until it is in the container.
// An upload while the container is away (an unmounted drive, a folder a sync tool moved) never makes the
// container again, empty, at its path: the file waits in the shadow folder and goes into the container once
// it is back.
TEST(ICloudSyncerTest, UploadWhileTheContainerIsAwayMakesNoContainer) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path container = dir / "container";
  writeText(container / "Documents" / "Main.orvalodb" / "Trunk", "trunk");
  Device device(dir / "shadow", container);
  device.start(false);
  fs::rename(container, dir / "away");
  device.writeAndUpload("Main.orvalodb/Metadata/7", "block seven");
  device.syncer->waitUntilSyncCompleted();
  EXPECT_FALSE(fs::exists(container));
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/7")), "block seven");

  fs::rename(dir / "away", container);
  const std::string sent = (container / "Documents" / "Main.orvalodb" / "Metadata" / "7").string();
  EXPECT_TRUE(orv::MainRunLoop::runUntil(
      [&] {
        orv::DispatchClock::advance(QNCloudSyncerICloud::kUploadRetryDelay);
        device.syncer->waitUntilSyncCompleted();
        return textOf(sent) == "block seven";
      },
      20s));
}

TEST(ICloudSyncerTest, FailedUploadKeepsTheFileAndTriesAgain) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Main.orvalodb" / "Trunk", "trunk");
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  auto sync = [&] {
    device.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
    device.syncer->waitUntilSyncCompleted();
  };

  writeText(device.shadowFile("Main.orvalodb/Metadata/7"), "block seven");
  device.ubiquity->setWriteError(orv::Error("NSCocoaErrorDomain", 512, "The disk is full."));
  device.syncer->uploadChangesInFile(device.shadowFile("Main.orvalodb/Metadata/7"));
  EXPECT_FALSE(fs::exists(documents / "Main.orvalodb" / "Metadata" / "7"));
  sync();
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/7")), "block seven");

  // Still failing: tried again, still kept.
  orv::DispatchClock::advance(QNCloudSyncerICloud::kUploadRetryDelay);
  device.syncer->waitUntilSyncCompleted();
  sync();
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/7")), "block seven");

  device.ubiquity->setWriteError(std::nullopt);
  orv::DispatchClock::advance(QNCloudSyncerICloud::kUploadRetryDelay);
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(textOf((documents / "Main.orvalodb" / "Metadata" / "7").string()), "block seven");
  // In step now: another device's removal reaches the shadow folder.
  fs::remove(documents / "Main.orvalodb" / "Metadata" / "7");
  sync();
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Metadata/7")));
}

// A documents folder that cannot be listed (gone under the syncer's feet) says nothing about what the
// container holds: the sync ends unfinished and deletes nothing in the shadow folder.
TEST(ICloudSyncerTest, UnlistableDocumentsDeleteNothing) {
  ManualClock clock;
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Main.orvalodb" / "Trunk", "trunk");
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  ASSERT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk");

  fs::remove_all(documents);
  std::atomic<int> completions{0};
  std::optional<orv::Error> answer;
  device.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& error) {
    answer = error;
    ++completions;
  });
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk");
  EXPECT_EQ(device.syncer->state(), QNCloudSyncerStateSyncing);
  EXPECT_EQ(completions, 1);  // answered, with the error
  EXPECT_TRUE(answer);
}

// Requests for paths that are not plainly inside the shadow folder reach nothing in the container.
TEST(ICloudSyncerTest, RequestsOutsideTheShadowFolderAreRefused) {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::create_directories(dir / "container");
  writeText(dir / "container" / "Documents" / "keep", "keep");
  writeText(dir / "shadowX" / "file", "neighbour");
  writeText(dir / "outside", "outside");
  Device device(dir / "shadow", dir / "container");
  device.start(false);
  for (const std::string& path : {(dir / "shadowX" / "file").string(), (dir / "shadow" / ".." / "outside").string(),
                                 (dir / "shadow" / "." / "keep").string(), std::string("shadow/keep"),
                                 (dir / "shadow").string() + "//keep", (dir / "shadow").string()}) {
    SCOPED_TRACE(path);
    device.syncer->uploadChangesInFile(path);
    device.syncer->removeFile(path);
  }
  EXPECT_EQ(textOf((dir / "container" / "Documents" / "keep").string()), "keep");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir / "container" / "Documents"))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"keep"});
  EXPECT_EQ(textOf((dir / "outside").string()), "outside");
  EXPECT_EQ(textOf((dir / "shadowX" / "file").string()), "neighbour");
}

}  // namespace
