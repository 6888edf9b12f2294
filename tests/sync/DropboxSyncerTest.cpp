// The Dropbox syncer over the mock account: two devices follow each other through batches and the long
// poll, removals reach the other device, uploads are debounced and sent from copies, a queued edit outlives
// a restart and meets a remote change as a conflict (never replacing it unmerged), a removal never deletes
// another device's newer version, a revoked sign-in
// reaches the authorisation action, a failed download keeps the old file and retries, and listed paths
// never leave the shadow folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "sync/DropboxTestSupport.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/SyncerNotifications.h"

using namespace dropbox_test;
namespace fs = std::filesystem;
namespace dbx = orv::dropbox;

namespace {

class ManualClock {
 public:
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
};

using SyncLog = sync_test::SyncerNotifications;

std::string text(const std::string& path) {
  auto data = orv::readFile(path);
  return data ? orv::stringFromBytes(*data) : "<missing>";
}

void writeFile(const std::string& path, const std::string& content, std::int64_t mtime) {
  ASSERT_TRUE(orv::createDirectories(fs::path(path).parent_path().string()));
  ASSERT_TRUE(orv::writeFileAtomically(path, orv::bytesFromString(content)));
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

struct Device {
  Device(MockDropbox& mock, const fs::path& root, const std::string& name)
      : shadow((root / name / "Dropbox").string()),
        keychain(std::make_shared<orv::InMemoryKeychain>()),
        authorizer(dbx::Authorizer::create(mock.settings(), keychain)) {
    EXPECT_TRUE(mock.signIn(*authorizer).ok());
    QNCloudSyncerDropbox::Options syncerOptions;
    auto auth = authorizer;
    syncerOptions.clientProvider = [auth] { return dbx::Client::authorizedClient(auth); };
    syncerOptions.defaults = orv::UserDefaults::withFile((root / name / "defaults.plist").string());
    syncerOptions.cacheDirectory = (root / name / "Caches").string();
    syncerOptions.debounceIdentifier = "QNCloudSyncerDropbox::processUploadQueue#" + name;
    defaultsPath = (root / name / "defaults.plist").string();
    options = syncerOptions;
    make();
  }
  ~Device() {
    if (syncer) syncer->waitUntilSyncCompleted();
  }
  void make() {
    syncer = QNCloudSyncerDropbox::create(options);
    syncer->setLocalPath(shadow);
    syncer->setAuthErrorAction([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      authErrors.push_back(m);
    });
    syncer->setUploadErrorAction([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      uploadErrors.push_back(m);
    });
    syncer->setNetworkErrorAction([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      networkErrors.push_back(m);
    });
  }
  std::string file(const std::string& relative) const { return shadow + "/" + relative; }
  void write(const std::string& relative, const std::string& content, std::int64_t mtime) {
    writeFile(file(relative), content, mtime);
    syncer->uploadChangesInFile(file(relative));
  }
  std::vector<std::string> errors(std::vector<std::string> Device::*which) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*which;
  }

  std::string shadow;
  std::string defaultsPath;
  std::shared_ptr<orv::InMemoryKeychain> keychain;
  std::shared_ptr<dbx::Authorizer> authorizer;
  QNCloudSyncerDropbox::Options options;
  std::shared_ptr<QNCloudSyncerDropbox> syncer;
  std::mutex mutex;
  std::vector<std::string> authErrors, uploadErrors, networkErrors;
};

// One account, a manual clock and the sync log.
struct Fixture {
  ManualClock clock;
  orv::test::TempDir dir;
  MockDropbox mock;
  SyncLog log;

  // Starts the device and waits for its first sync; with auto update on, the long poll is armed.
  void start(Device& device, bool autoUpdate = true) {
    const int before = log.finishedRuns(device.syncer.get());
    device.syncer->settingCompleted();
    ASSERT_TRUE(device.syncer->ready());
    if (autoUpdate) device.syncer->setAllowsAutoUpdate(true);
    ASSERT_TRUE(eventually([&] { return log.finishedRuns(device.syncer.get()) > before; }));
    if (autoUpdate) armWatcher(device);
  }
  // Lets the second after a run pass, after which the long poll is armed again.
  void armWatcher(Device& device) {
    device.syncer->waitUntilSyncCompleted();
    orv::DispatchClock::advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return device.syncer->longpollPending(); }));
  }
  // Lets the debounce pass, then waits for the batch to drain the device's queue and the sync after it.
  // Files handed over while a batch was on its way go in the next batch, a second later on the syncer's clock,
  // so the clock moves on until a run has ended.
  void flushUploads(Device& device) {
    const int before = log.finishedRuns(device.syncer.get());
    device.syncer->waitUntilSyncCompleted();
    ASSERT_TRUE(eventually([&] {
      if (log.finishedRuns(device.syncer.get()) > before) return true;
      orv::DispatchClock::advance(std::chrono::milliseconds(100));
      return false;
    }));
  }
  // Starts a (auto update off), sends the files from it and starts b, which then holds them: both in step.
  void startInStep(Device& a, Device& b, const std::map<std::string, std::string>& files) {
    ASSERT_NO_FATAL_FAILURE(start(a, false));
    for (const auto& [relative, content] : files) a.write(relative, content, 1760000000);
    ASSERT_NO_FATAL_FAILURE(flushUploads(a));
    ASSERT_NO_FATAL_FAILURE(start(b, false));
    for (const auto& [relative, content] : files) ASSERT_EQ(text(b.file(relative)), content) << relative;
  }
  void waitForRuns(Device& device, int runs) {
    ASSERT_TRUE(eventually([&] { return log.finishedRuns(device.syncer.get()) >= runs; }));
  }
};

TEST(DropboxSyncerTest, TwoDevicesFollowEachOtherThroughBatchesAndTheLongPoll) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a"), b(f.mock, f.dir.path(), "b");
  f.start(a);
  f.start(b);

  // One batch from a: three files, debounced into one upload.
  const int bRuns = f.log.finishedRuns(b.syncer.get());
  a.write("Main.orvalodb/Index", "index v1", 1760000000);
  a.write("Main.orvalodb/Metadata/1", "block one", 1760000001);
  a.write("Main.orvalodb/Metadata/2", std::string(70000, 'x'), 1760000002);
  EXPECT_EQ(f.mock.state()["batches"].size(), 0u);
  f.flushUploads(a);
  auto batches = f.mock.state()["batches"];
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["entries"].size(), 3u);
  EXPECT_TRUE(a.syncer->uploadQueue().empty());
  EXPECT_FALSE(fs::exists(a.syncer->uploadCachePath()));
  EXPECT_EQ(f.log.states(a.syncer.get()).back(), QNCloudSyncerStateSynced);

  // b's long poll wakes and b downloads the same bytes with the same whole-second times.
  f.waitForRuns(b, bRuns + 1);
  for (auto [relative, seconds] : {std::pair{"Main.orvalodb/Index", 1760000000},
                                   {"Main.orvalodb/Metadata/1", 1760000001},
                                   {"Main.orvalodb/Metadata/2", 1760000002}}) {
    EXPECT_EQ(text(b.file(relative)), text(a.file(relative))) << relative;
    EXPECT_EQ(mtimeOf(b.file(relative)), seconds) << relative;
  }
  EXPECT_TRUE(eventually([&] { return f.log.contents(b.syncer.get()) >= 1; }));
  EXPECT_EQ(b.syncer->state(), QNCloudSyncerStateSynced);
  // Nothing is downloaded again on the next run: sizes and times agree.
  const int contentsBefore = f.log.contents(b.syncer.get());
  std::promise<std::optional<orv::Error>> forced;
  b.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  EXPECT_FALSE(forced.get_future().get());
  EXPECT_EQ(f.log.contents(b.syncer.get()), contentsBefore);

  // A removal on a reaches b through its long poll.
  f.armWatcher(b);
  const int bRunsBeforeRemoval = f.log.finishedRuns(b.syncer.get());
  a.syncer->removeFile(a.file("Main.orvalodb/Metadata/2"));
  std::promise<std::optional<orv::Error>> uploaded;
  a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { uploaded.set_value(e); });
  EXPECT_FALSE(uploaded.get_future().get());
  EXPECT_FALSE(fs::exists(a.file("Main.orvalodb/Metadata/2")));
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/2"), "<missing>");
  f.waitForRuns(b, bRunsBeforeRemoval + 1);
  EXPECT_FALSE(fs::exists(b.file("Main.orvalodb/Metadata/2")));
  EXPECT_EQ(text(b.file("Main.orvalodb/Metadata/1")), "block one");

  // A path outside the shadow folder is neither removed nor deleted remotely.
  writeFile((f.dir / "outside").string(), "outside", 1760000000);
  a.syncer->removeFile((f.dir / "outside").string());
  a.syncer->removeFile(a.shadow + "/../outside");
  a.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(text((f.dir / "outside").string()), "outside");
  EXPECT_EQ(f.mock.state()["deletes"].size(), 1u);

  // The last block of a vault gone from the server is no removal on a listing alone: it is sent again.
  f.armWatcher(b);
  const int bRunsBeforeFolder = f.log.finishedRuns(b.syncer.get());
  f.mock.control("remove", {{"path", "/Main.orvalodb/Metadata/1"}});
  f.waitForRuns(b, bRunsBeforeFolder + 1);
  EXPECT_EQ(text(b.file("Main.orvalodb/Metadata/1")), "block one");
  EXPECT_TRUE(fs::exists(b.file("Main.orvalodb/Index")));
  b.syncer->waitUntilSyncCompleted();
  orv::DispatchClock::advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(eventually([&] { return f.mock.fileText("/Main.orvalodb/Metadata/1") == "block one"; }));
}

TEST(DropboxSyncerTest, UploadsAreDebouncedSentFromCopiesAndRetried) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  f.start(a, false);

  // Ten changes within the debounce give one batch; a folder queues every file below it.
  for (int i = 0; i < 8; ++i) a.write("Main.orvalodb/Metadata/" + std::to_string(i), "block " + std::to_string(i), 1760000000);
  writeFile(a.file("Backups/deep/one.zip"), "backup one", 1760000000);
  writeFile(a.file("Backups/two.zip"), "backup two", 1760000000);
  a.syncer->uploadChangesInFile(a.file("Backups"));
  a.syncer->uploadChangesInFile(a.file("Nothing/here"));
  auto queued = a.syncer->uploadQueue();
  EXPECT_EQ(queued.size(), 10u);
  EXPECT_FALSE(queued.count(a.file("Backups/deep")));
  // The queue is kept for the next start.
  const orv::Value saved = orv::UserDefaults::withFile(a.defaultsPath)->objectForKey("QNCloudSyncerDropboxUploadQueue");
  EXPECT_EQ(saved.array().size(), 10u);

  // One file keeps failing: it stays queued, its copy stays in the cache under the MD5 of its path.
  f.mock.control("fail_upload", {{"path", "/Main.orvalodb/Metadata/3"}});
  a.syncer->waitUntilSyncCompleted();
  orv::DispatchClock::advance(std::chrono::milliseconds(99));
  a.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(f.mock.state()["batches"].size(), 0u);
  orv::DispatchClock::advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return a.syncer->uploadQueue().size() == 1; }));
  EXPECT_EQ(f.mock.state()["batches"].size(), 1u);
  EXPECT_EQ(f.mock.state()["batches"][0]["entries"].size(), 10u);
  EXPECT_EQ(f.mock.fileText("/Backups/deep/one.zip"), "backup one");
  const std::string failing = a.file("Main.orvalodb/Metadata/3");
  EXPECT_EQ(a.syncer->uploadQueue(), std::set<std::string>{failing});
  EXPECT_EQ(text(a.syncer->uploadCachePath() + "/" + QN_MD5(std::string_view(failing))), "block 3");
  EXPECT_EQ(a.syncer->state(), QNCloudSyncerStateUploading);
  EXPECT_TRUE(a.errors(&Device::uploadErrors).empty()) << "per-file failures call no action";

  // Changed before the retry: the retry one second later sends the new content; then the queue drains,
  // the cache goes, waiters are answered and a sync follows.
  std::promise<std::optional<orv::Error>> drained;
  a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { drained.set_value(e); });
  writeFile(failing, "block 3, edited", 1760000100);
  f.mock.control("fail_upload", {{"path", "/Main.orvalodb/Metadata/3"}, {"on", false}});
  const int runs = f.log.finishedRuns(a.syncer.get());
  orv::DispatchClock::advance(std::chrono::seconds(1));
  EXPECT_FALSE(drained.get_future().get());
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/3"), "block 3, edited");
  EXPECT_EQ(f.mock.state()["files"]["/main.orvalodb/metadata/3"]["client_modified"], "2025-10-09T08:55:00Z");
  EXPECT_FALSE(fs::exists(a.syncer->uploadCachePath()));
  f.waitForRuns(a, runs + 1);
  EXPECT_EQ(a.syncer->state(), QNCloudSyncerStateSynced);
}

// An upload replaces only the server's version it was in step with: b's queued edits outlive a restart,
// meet a's newer versions on the server as conflicts, and never replace them unmerged. A block's two
// versions wait for the store's merge (whose result is then sent); a whole file ("Index") takes the
// server's version.
TEST(DropboxSyncerTest, QueuedEditMeetsARemoteChangeAsAConflictAfterARestart) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a"), b(f.mock, f.dir.path(), "b");
  ASSERT_NO_FATAL_FAILURE(f.startInStep(a, b, {{"Main.orvalodb/Index", "index v1"}, {"Main.orvalodb/Metadata/1", "block v1"}}));
  // b's store read the block that came (as its merge at unlock does), so its writes stand on it.
  orv::test::mergedAsItIs(*b.syncer, b.file("Main.orvalodb/Metadata/1"));

  // b's edits cannot be sent yet; meanwhile a changes the same files on the server.
  for (const char* path : {"/Main.orvalodb/Index", "/Main.orvalodb/Metadata/1"})
    f.mock.control("fail_upload", {{"path", path}});
  b.write("Main.orvalodb/Index", "index from b", 1760000200);
  b.write("Main.orvalodb/Metadata/1", "block from b", 1760000200);
  b.write("Main.orvalodb/New", "only on b", 1760000200);
  b.syncer->waitUntilSyncCompleted();
  orv::DispatchClock::advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return b.syncer->uploadQueue().size() == 2; }));
  for (const char* path : {"/Main.orvalodb/Index", "/Main.orvalodb/Metadata/1"})
    f.mock.control("fail_upload", {{"path", path}, {"on", false}});
  f.mock.put("/Main.orvalodb/Index", "index from a, newer", "2026-01-01T00:00:00Z");
  f.mock.put("/Main.orvalodb/Metadata/1", "block from a, newer", "2026-01-01T00:00:00Z");

  // b restarts before its retry: the queue comes back; its uploads meet the newer versions.
  b.syncer.reset();
  b.make();
  ASSERT_EQ(b.syncer->uploadQueue().size(), 2u);
  b.syncer->settingCompleted();
  ASSERT_TRUE(eventually([&] { return b.syncer->uploadQueue().empty() && b.syncer->state() == QNCloudSyncerStateSynced; }));
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Index"), "index from a, newer");
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/1"), "block from a, newer");
  EXPECT_GE(f.mock.state()["conflicts"].size(), 2u);
  EXPECT_EQ(text(b.file("Main.orvalodb/Index")), "index from a, newer");
  EXPECT_EQ(text(b.file("Main.orvalodb/New")), "only on b");
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/New"), "only on b");
  // The block keeps b's edit beside the server's version and the version both started from.
  const std::string block = b.file("Main.orvalodb/Metadata/1");
  EXPECT_EQ(text(block), "block from b");
  auto conflict = b.syncer->conflictInFile(block);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(std::string(conflict->remote.begin(), conflict->remote.end()), "block from a, newer");
  ASSERT_TRUE(conflict->base);
  EXPECT_EQ(std::string(conflict->base->begin(), conflict->base->end()), "block v1");

  // The store's merge is written and sent as an update of the server's version.
  ASSERT_TRUE(b.syncer->writeMergedFile(block, orv::bytesFromString("block merged"), conflict->remote));
  b.syncer->uploadChangesInFile(block);
  f.flushUploads(b);
  ASSERT_TRUE(eventually([&] { return f.mock.fileText("/Main.orvalodb/Metadata/1") == "block merged"; }));
  EXPECT_FALSE(b.syncer->conflictInFile(block));
}

// A removal deletes the server's file only while it is the version this device was in step with: a newer
// version another device sent meanwhile stays on the server, and the next sync brings it back here.
TEST(DropboxSyncerTest, RemovalKeepsANewerVersionOfAnotherDevice) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a"), b(f.mock, f.dir.path(), "b");
  ASSERT_NO_FATAL_FAILURE(f.startInStep(a, b, {{"Main.orvalodb/Metadata/4", "block v1"}, {"Main.orvalodb/Metadata/5", "other v1"}}));

  // a sends a newer version of block 4; b, not yet synced, removes it (its last record went).
  a.write("Main.orvalodb/Metadata/4", "block v2 from a", 1760000100);
  f.flushUploads(a);
  ASSERT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/4"), "block v2 from a");
  const int conflictsBefore = static_cast<int>(f.mock.state()["conflicts"].size());
  b.syncer->removeFile(b.file("Main.orvalodb/Metadata/4"));
  // Block 5, unchanged since b was in step with it, goes.
  b.syncer->removeFile(b.file("Main.orvalodb/Metadata/5"));
  std::promise<std::optional<orv::Error>> removed;
  b.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { removed.set_value(e); });
  EXPECT_FALSE(removed.get_future().get());
  b.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/4"), "block v2 from a");
  EXPECT_EQ(static_cast<int>(f.mock.state()["conflicts"].size()), conflictsBefore + 1);
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/5"), "<missing>");
  EXPECT_TRUE(b.errors(&Device::networkErrors).empty());

  // b's next sync takes a's version back.
  std::promise<std::optional<orv::Error>> forced;
  b.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  EXPECT_FALSE(forced.get_future().get());
  EXPECT_TRUE(eventually([&] { return text(b.file("Main.orvalodb/Metadata/4")) == "block v2 from a"; }));
  EXPECT_FALSE(fs::exists(b.file("Main.orvalodb/Metadata/5")));
}

// A removal the server did not take stays queued, also across a restart, and each sync sends it again
// until it passes; meanwhile no sync fetches the removed version back. A version another device wrote after
// it is taken instead, and its removal dropped.
TEST(DropboxSyncerTest, FailedRemovalIsSentAgainUntilTheServerTakesIt) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a"), b(f.mock, f.dir.path(), "b");
  const std::string removed = "Main.orvalodb/Attachments/x";
  const std::string rewritten = "Main.orvalodb/Attachments/y";
  ASSERT_NO_FATAL_FAILURE(f.startInStep(a, b, {{removed, "x v1"}, {rewritten, "y v1"}}));

  f.mock.control("fail_status", {{"path", "/2/files/delete_v2"}, {"status", 503}});
  a.syncer->removeFile(a.file(removed));
  a.syncer->removeFile(a.file(rewritten));
  std::promise<std::optional<orv::Error>> sent;
  a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { sent.set_value(e); });
  sent.get_future().get();
  a.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(a.syncer->pendingDeletions().size(), 2u);
  EXPECT_EQ(f.mock.fileText("/" + removed), "x v1");
  // Meanwhile b writes one of them again.
  b.write(rewritten, "y v2 from b", 1760000100);
  ASSERT_NO_FATAL_FAILURE(f.flushUploads(b));

  // Restarted, the server still refusing: neither comes back as it was; b's later version is taken.
  a.syncer.reset();
  a.make();
  ASSERT_NO_FATAL_FAILURE(f.start(a, false));
  a.syncer->waitUntilSyncCompleted();
  EXPECT_FALSE(fs::exists(a.file(removed)));
  EXPECT_EQ(text(a.file(rewritten)), "y v2 from b");
  EXPECT_EQ(a.syncer->pendingDeletions().size(), 1u);
  EXPECT_TRUE(a.syncer->pendingDeletions().count(removed));

  // The server well again: the next sync's removal passes, and the file stays gone.
  f.mock.control("fail_status", {{"path", "/2/files/delete_v2"}});
  for (int round = 0; round < 2; ++round) {
    std::promise<std::optional<orv::Error>> forced;
    a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
    forced.get_future().get();
    ASSERT_TRUE(eventually([&] { return a.syncer->pendingDeletions().empty(); }));
  }
  a.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(f.mock.fileText("/" + removed), "<missing>");
  EXPECT_EQ(f.mock.fileText("/" + rewritten), "y v2 from b");
  EXPECT_FALSE(fs::exists(a.file(removed)));
}

TEST(DropboxSyncerTest, RevokedSignInReachesTheAuthorisationAction) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  f.start(a, false);
  f.mock.control("revoke");

  // A listing refused for authorisation: the forced sync gets an error, only the auth action runs.
  std::promise<std::optional<orv::Error>> forced;
  a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  EXPECT_TRUE(forced.get_future().get());
  ASSERT_EQ(a.errors(&Device::authErrors).size(), 1u);
  EXPECT_NE(a.errors(&Device::authErrors)[0].find("revoked"), std::string::npos);

  // An upload refused the same way goes to the auth action, not to the upload action.
  a.write("Main.orvalodb/Index", "index", 1760000000);
  a.syncer->waitUntilSyncCompleted();
  orv::DispatchClock::advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return a.errors(&Device::authErrors).size() == 2; }));
  EXPECT_TRUE(a.errors(&Device::uploadErrors).empty());
  EXPECT_TRUE(a.errors(&Device::networkErrors).empty());
  EXPECT_EQ(a.syncer->uploadQueue().size(), 1u);
}

TEST(DropboxSyncerTest, FailedDownloadKeepsTheOldFileAndRetriesLater) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  f.mock.put("/Main.orvalodb/Index", "old index", "2026-01-01T00:00:00Z");
  f.start(a, false);
  ASSERT_EQ(text(a.file("Main.orvalodb/Index")), "old index");

  f.mock.put("/Main.orvalodb/Index", "new index, longer", "2026-01-02T00:00:00Z");
  f.mock.control("fail_download", {{"path", "/Main.orvalodb/Index"}});
  std::promise<std::optional<orv::Error>> forced;
  a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  EXPECT_TRUE(forced.get_future().get());
  EXPECT_EQ(a.syncer->state(), QNCloudSyncerStateFailed);
  EXPECT_TRUE(a.syncer->lastSyncError());
  EXPECT_EQ(text(a.file("Main.orvalodb/Index")), "old index");
  EXPECT_EQ(mtimeOf(a.file("Main.orvalodb/Index")), 1767225600);
  EXPECT_EQ(std::distance(fs::directory_iterator(a.file("Main.orvalodb")), fs::directory_iterator()), 1);
  EXPECT_EQ(a.syncer->laterSyncDelay(), 3.0);
  // A broken connection is this side's trouble: logged, no action.
  EXPECT_TRUE(a.errors(&Device::networkErrors).empty());
  EXPECT_TRUE(a.errors(&Device::authErrors).empty());

  // Failed runs retry after 3, 4, 5 s; the third retry finds the server well again and fetches the file.
  for (int delay = 3; delay <= 5; ++delay) {
    SCOPED_TRACE(delay);
    EXPECT_EQ(a.syncer->laterSyncDelay(), delay);
    if (delay == 5) f.mock.control("fail_download", {{"path", "/Main.orvalodb/Index"}, {"on", false}});
    const int runs = f.log.finishedRuns(a.syncer.get());
    orv::DispatchClock::advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    a.syncer->waitUntilSyncCompleted();
    EXPECT_EQ(f.log.finishedRuns(a.syncer.get()), runs);
    orv::DispatchClock::advance(std::chrono::milliseconds(1));
    f.waitForRuns(a, runs + 1);
  }
  EXPECT_EQ(text(a.file("Main.orvalodb/Index")), "new index, longer");
  EXPECT_EQ(mtimeOf(a.file("Main.orvalodb/Index")), 1767312000);
  EXPECT_EQ(a.syncer->state(), QNCloudSyncerStateSynced);
  EXPECT_EQ(a.syncer->laterSyncDelay(), 2.0);
}

TEST(DropboxSyncerTest, SyncKeepsQueuedPathsAndStaysInsideTheShadowFolder) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  a.syncer->setPathRepair([](const std::string& relative) {
    const std::string lower = "main.orvalodb/";
    return relative.rfind(lower, 0) == 0 ? "Main.orvalodb/" + relative.substr(lower.size()) : relative;
  });
  f.mock.put("/main.orvalodb/Index", "repaired", "2026-01-01T00:00:00Z");
  f.mock.put("/Drafts/edited", "remote version, newer", "2026-01-01T00:00:00Z");
  for (const char* bad : {"/../escaped", "/Main.orvalodb/../../escaped2", "/./dot"})
    f.mock.put(bad, "must not be written", "2026-01-01T00:00:00Z");
  writeFile(a.file("stale/file"), "stale", 1760000000);
  writeFile(a.file("Drafts/edited"), "local edit", 1760000000);
  writeFile(a.file("Drafts/new/only-here"), "new here", 1760000000);

  // Files are queued while the listing is on its way: the listing neither overwrites nor removes them.
  f.mock.control("hold_list", {{"on", true}});
  const int runs = f.log.finishedRuns(a.syncer.get());
  a.syncer->settingCompleted();
  a.syncer->waitUntilSyncCompleted();
  a.syncer->uploadChangesInFile(a.file("Drafts/edited"));
  a.syncer->uploadChangesInFile(a.file("Drafts/new/only-here"));
  f.mock.control("hold_list", {{"on", false}});
  f.waitForRuns(a, runs + 1);

  // A whole file both sides hold differently takes the server's version; a file never in step with the
  // server is sent, not swept.
  EXPECT_EQ(text(a.file("Drafts/edited")), "remote version, newer");
  EXPECT_EQ(text(a.file("Drafts/new/only-here")), "new here");
  EXPECT_EQ(text(a.file("stale/file")), "stale");
  EXPECT_EQ(text(a.file("Main.orvalodb/Index")), "repaired");
  EXPECT_FALSE(fs::exists(f.dir / "a" / "escaped"));
  EXPECT_FALSE(fs::exists(f.dir / "escaped2"));
  EXPECT_FALSE(fs::exists(a.file("dot")));
  EXPECT_TRUE(eventually([&] { return f.log.contents(a.syncer.get()) >= 1; }));
  // The queue is sent right after the run; the server's version stays.
  ASSERT_TRUE(eventually([&] { return f.mock.fileText("/Drafts/new/only-here") == "new here"; }));
  ASSERT_TRUE(eventually([&] { return a.syncer->uploadQueue().empty(); }));
  EXPECT_EQ(f.mock.fileText("/Drafts/edited"), "remote version, newer");
  EXPECT_EQ(f.mock.fileText("/stale/file"), "stale");
}

// The store writes a file into the shadow folder before it hands it over for upload. A sync in between keeps
// such a file (new, or changed since the syncer last saw it in step, then merged with the server's version)
// and a folder the store has just made, while what another device removed or changed elsewhere arrives.
TEST(DropboxSyncerTest, FilesAwaitingTheirUploadOutliveASync) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  f.start(a, false);
  for (const char* block : {"1", "2", "3"})
    a.write(std::string("Main.orvalodb/Metadata/") + block, std::string("block ") + block, 1760000000);
  f.flushUploads(a);
  ASSERT_TRUE(eventually([&] { return a.syncer->uploadQueue().empty(); }));
  ASSERT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/3"), "block 3");
  // A sync already on its way (the one after a batch) may have listed the server before the change this
  // forced sync is for, so it ends first.
  auto sync = [&] {
    ASSERT_TRUE(eventually([&] {
      const auto state = a.syncer->state();
      return state != QNCloudSyncerStateSyncing && state != QNCloudSyncerStateUploading;
    }));
    a.syncer->waitUntilSyncCompleted();
    const int runs = f.log.finishedRuns(a.syncer.get());
    a.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
    f.waitForRuns(a, runs + 1);
    a.syncer->waitUntilSyncCompleted();
  };

  // Another device removes block 2 and rewrites blocks 1 and 3; here the store rewrites block 1, writes
  // block 4 and makes a folder, none of it handed over yet.
  f.mock.control("remove", {{"path", "/Main.orvalodb/Metadata/2"}});
  f.mock.put("/Main.orvalodb/Metadata/1", "block 1 from b", "2026-01-01T00:00:00Z");
  f.mock.put("/Main.orvalodb/Metadata/3", "block 3 from b", "2026-01-01T00:00:00Z");
  writeFile(a.file("Main.orvalodb/Metadata/1"), "block 1, changed here", 1760000100);
  writeFile(a.file("Main.orvalodb/Metadata/4"), "block 4", 1760000100);
  fs::create_directories(a.file("Main.orvalodb/Icons"));
  sync();
  EXPECT_EQ(text(a.file("Main.orvalodb/Metadata/1")), "block 1, changed here");
  EXPECT_EQ(text(a.file("Main.orvalodb/Metadata/4")), "block 4");
  EXPECT_TRUE(fs::is_directory(a.file("Main.orvalodb/Icons")));
  EXPECT_FALSE(fs::exists(a.file("Main.orvalodb/Metadata/2")));
  EXPECT_EQ(text(a.file("Main.orvalodb/Metadata/3")), "block 3 from b");
  // Block 1 changed on both sides: the server's version waits for the store's merge.
  auto conflict = a.syncer->conflictInFile(a.file("Main.orvalodb/Metadata/1"));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(std::string(conflict->remote.begin(), conflict->remote.end()), "block 1 from b");

  // Merged and handed over, they reach the server; in step then, another device's removal arrives.
  ASSERT_TRUE(a.syncer->writeMergedFile(a.file("Main.orvalodb/Metadata/1"),
                                        orv::bytesFromString("block 1, changed here"), conflict->remote));
  a.syncer->uploadChangesInFile(a.file("Main.orvalodb/Metadata/1"));
  a.syncer->uploadChangesInFile(a.file("Main.orvalodb/Metadata/4"));
  f.flushUploads(a);
  ASSERT_TRUE(eventually([&] { return a.syncer->uploadQueue().empty(); }));
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/1"), "block 1, changed here");
  EXPECT_EQ(f.mock.fileText("/Main.orvalodb/Metadata/4"), "block 4");
  f.mock.control("remove", {{"path", "/Main.orvalodb/Metadata/4"}});
  sync();
  EXPECT_FALSE(fs::exists(a.file("Main.orvalodb/Metadata/4")));
  EXPECT_EQ(text(a.file("Main.orvalodb/Metadata/1")), "block 1, changed here");
}

// A forced sync asked for while a sync is listing is answered by a listing the server made after the request:
// the running sync's listing may show the server as it was before, whether that sync was started by the
// syncer itself or by an earlier forced sync.
TEST(DropboxSyncerTest, ForcedSyncJoiningARunningSyncIsAnsweredByALaterListing) {
  for (const bool runningIsForced : {false, true}) {
    SCOPED_TRACE(runningIsForced ? "the running sync was forced" : "the running sync is the syncer's first");
    Fixture f;
    Device a(f.mock, f.dir.path(), "a");
    if (runningIsForced) {
      ASSERT_NO_FATAL_FAILURE(f.start(a, false));
    }
    // The next listing is made at once and answered only when released: it shows the server before the change.
    f.mock.control("hold_list_answer", {{"on", true}});
    std::promise<std::optional<orv::Error>> first;
    if (runningIsForced) {
      a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { first.set_value(e); });
    } else {
      a.syncer->settingCompleted();
    }
    ASSERT_TRUE(eventually([&] { return f.mock.state()["held_list_answers"] == 1; }));

    f.mock.put("/Main.orvalodb/Index", "index from b", "2026-01-01T00:00:00Z");
    std::promise<std::string> answered;
    a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) {
      EXPECT_FALSE(e);
      answered.set_value(text(a.file("Main.orvalodb/Index")));
    });
    a.syncer->waitUntilSyncCompleted();
    f.mock.control("hold_list_answer", {{"on", false}});

    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "index from b");
    if (runningIsForced) {
      auto firstAnswer = first.get_future();
      ASSERT_EQ(firstAnswer.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(firstAnswer.get());
    }
  }
}

// What a sync finds waiting for its upload (a file the server lacks) is sent before the forced sync is
// answered: whoever waited finds it on the server, also when the first upload failed and a retry sent it.
TEST(DropboxSyncerTest, ForcedSyncIsAnsweredAfterTheUploadsItsSyncFound) {
  for (const bool uploadFails : {false, true}) {
    SCOPED_TRACE(uploadFails ? "the first upload fails" : "the upload goes through");
    Fixture f;
    Device a(f.mock, f.dir.path(), "a");
    ASSERT_NO_FATAL_FAILURE(f.start(a, false));
    if (uploadFails) f.mock.control("fail_upload", {{"path", "/Main.orvalodb/Metadata/4"}});
    // Written by the store, not handed over yet: the sync keeps it and sends it.
    writeFile(a.file("Main.orvalodb/Metadata/4"), "block 4", 1760000100);

    struct Answer {
      std::optional<orv::Error> error;
      std::string onServer;
    };
    std::promise<Answer> answered;
    a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) {
      answered.set_value(Answer{e, f.mock.fileText("/Main.orvalodb/Metadata/4")});
    });
    auto answer = answered.get_future();
    if (uploadFails) {
      // The retry, a second later on the syncer's clock, passes.
      ASSERT_TRUE(eventually([&] { return f.mock.state()["batches"].size() == 1; }));
      f.mock.control("fail_upload", {{"path", "/Main.orvalodb/Metadata/4"}, {"on", false}});
      ASSERT_TRUE(eventually([&] {
        if (answer.wait_for(0s) == std::future_status::ready) return true;
        orv::DispatchClock::advance(std::chrono::milliseconds(100));
        return false;
      }));
    }
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const Answer got = answer.get();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.onServer, "block 4");
  }
}

TEST(DropboxSyncerTest, ErrorsReachTheActionOfTheirKind) {
  struct Case {
    const char* endpoint;
    int status;
    bool uploading;  // the failing call is the batch upload, else a download
    std::vector<std::string> Device::*expected;
    const char* message;
  };
  const Case cases[] = {
      {"/2/files/upload_session/finish_batch_v2", 403, true, &Device::authErrors, "simulated/403/"},
      {"/2/files/upload_session/finish_batch_v2", 422, true, &Device::authErrors, "simulated/422/"},
      {"/2/files/upload_session/finish_batch_v2", 500, true, &Device::uploadErrors, "simulated/500/"},
      {"/2/files/upload_session/finish_batch_v2", 409, true, &Device::uploadErrors, "simulated/409/"},
      {"/2/files/download", 500, false, &Device::networkErrors, "simulated/500/"},
      {"/2/files/download", 403, false, &Device::authErrors, "simulated/403/"},
      {"/2/files/download", 409, false, &Device::networkErrors, "simulated/409/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::to_string(c.status));
    Fixture f;
    Device a(f.mock, f.dir.path(), "a");
    if (!c.uploading) f.mock.put("/Main.orvalodb/Index", "index", "2026-01-01T00:00:00Z");
    f.mock.control("fail_status", {{"path", c.endpoint}, {"status", c.status}});
    f.start(a, false);
    if (c.uploading) {
      a.write("Main.orvalodb/Index", "index", 1760000000);
      a.syncer->waitUntilSyncCompleted();
      orv::DispatchClock::advance(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(eventually([&] { return !a.errors(c.expected).empty(); }));
    a.syncer->waitUntilSyncCompleted();
    EXPECT_EQ(a.errors(c.expected), std::vector<std::string>{c.message});
    const std::size_t calls =
        a.errors(&Device::authErrors).size() + a.errors(&Device::uploadErrors).size() + a.errors(&Device::networkErrors).size();
    EXPECT_EQ(calls, 1u) << "one action only";
  }
}

TEST(DropboxSyncerTest, FailingLongPollIsArmedAgainAfterGrowingDelays) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  f.start(a, false);
  f.mock.control("fail_status", {{"path", "/2/files/list_folder/longpoll"}, {"status", 500}});
  a.syncer->setAllowsAutoUpdate(true);
  ASSERT_TRUE(eventually([&] { return f.mock.state()["longpolls"] == 1 && !a.syncer->longpollPending(); }));
  // Delays of 1, 2, ... seconds, held at 20; no action is called.
  for (int failures = 1; failures <= 21; ++failures) {
    const int delay = std::min(failures, 20);
    orv::DispatchClock::advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    a.syncer->waitUntilSyncCompleted();
    ASSERT_EQ(f.mock.state()["longpolls"], failures) << "armed before " << delay << " s";
    orv::DispatchClock::advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return f.mock.state()["longpolls"] == failures + 1 && !a.syncer->longpollPending(); }))
        << "not armed after " << delay << " s";
  }
  EXPECT_TRUE(a.errors(&Device::networkErrors).empty());
  EXPECT_TRUE(a.errors(&Device::authErrors).empty());
}

TEST(DropboxSyncerTest, SignInAfterStartStartsTheSyncer) {
  Fixture f;
  Device a(f.mock, f.dir.path(), "a");
  a.authorizer->signOut();
  f.mock.put("/Main.orvalodb/Index", "index", "2026-01-01T00:00:00Z");
  a.syncer->settingCompleted();
  EXPECT_FALSE(a.syncer->ready());
  a.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(a.syncer->state(), QNCloudSyncerStateInitial);

  // The sign-in flow returns: the syncer starts and syncs.
  ASSERT_TRUE(f.mock.signIn(*a.authorizer).ok());
  const int runs = f.log.finishedRuns(a.syncer.get());
  a.syncer->reloadClient();
  EXPECT_TRUE(a.syncer->ready());
  f.waitForRuns(a, runs + 1);
  EXPECT_EQ(text(a.file("Main.orvalodb/Index")), "index");
}

}  // namespace
