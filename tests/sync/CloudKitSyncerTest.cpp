// The CloudKit syncer on two devices over one emulated account: files reach the other device as "Data"
// and "Asset" records (a large file's upload, as an inline one's, replaces only the version it was in step
// with), removals follow, uploads leave in debounced batches, pushes and the refresh timer
// start soft syncs, and each failure (expired token, deleted zone, full account, network) takes its path.
#include <gtest/gtest.h>

#include <sys/file.h>

#include "sync/CloudKitTestSupport.h"

using namespace cloudkit_test;

namespace {

int fetches(Device& d) { return d.container->operationCount(orv::CKOperationKind::FetchZoneChanges); }

TEST(CloudKitSyncerTest, TrunkMetadataAndLargeFileReachTheOtherDeviceAsRecords) {
  TwoDevices d;
  SyncerNotifications notes;
  const orv::Bytes trunk = patterned(4000, 1);
  const orv::Bytes block = patterned(999999, 2);
  const orv::Bytes archive = patterned(1000000, 3);
  d.a.write("Main.orvalodb/Trunk", trunk, 1700000001);
  d.a.write("Main.orvalodb/Metadata/12", block, 1700000002);
  d.a.write("Backup 2026.orvalobackup", archive, 1700000003);
  pass(700ms, {&d.a, &d.b});
  EXPECT_TRUE(d.a.syncer->pendingUploads().empty());

  // The zone holds one "Data" record per file, named by its path; the large file's content is in an
  // "Asset" record that points back with delete-self.
  auto data = zoneRecords(d.account, "Data");
  ASSERT_EQ(data.size(), 3u);
  const auto& t = data.at("Main.orvalodb/Trunk");
  EXPECT_EQ(t.integer("timestamp"), 1700000001);
  EXPECT_EQ(t.integer("size"), 4000);
  ASSERT_NE(t.bytes("binary"), nullptr);
  EXPECT_EQ(*t.bytes("binary"), trunk);
  EXPECT_EQ(t.reference("assetRef"), nullptr);
  ASSERT_NE(data.at("Main.orvalodb/Metadata/12").bytes("binary"), nullptr);  // 999,999 bytes: inline
  const auto& big = data.at("Backup 2026.orvalobackup");
  EXPECT_EQ(big.bytes("binary"), nullptr);
  EXPECT_EQ(big.integer("size"), 1000000);
  ASSERT_NE(big.reference("assetRef"), nullptr);
  EXPECT_EQ(big.reference("assetRef")->action, orv::CKReferenceAction::None);
  auto assets = zoneRecords(d.account, "Asset");
  ASSERT_EQ(assets.size(), 1u);
  const auto& asset = assets.at(big.reference("assetRef")->recordName);
  EXPECT_EQ(*asset.string("path"), "Backup 2026.orvalobackup");
  EXPECT_EQ(*asset.reference("dataRecordRef"), (orv::CKReference{"Backup 2026.orvalobackup", orv::CKReferenceAction::DeleteSelf}));
  EXPECT_EQ(contentOf(asset.asset("asset")->fileURL), archive);

  // The push reaches b, whose soft sync starts 1.0 s later, not sooner.
  const int before = fetches(d.b);
  pass(999ms, {&d.a, &d.b});
  EXPECT_EQ(fetches(d.b), before);
  EXPECT_FALSE(fs::exists(d.b.file("Main.orvalodb/Trunk")));
  pass(1ms, {&d.a, &d.b});
  EXPECT_EQ(fetches(d.b), before + 1);
  for (const auto& [path, bytes, time] : {std::tuple{"Main.orvalodb/Trunk", trunk, 1700000001},
                                          std::tuple{"Main.orvalodb/Metadata/12", block, 1700000002},
                                          std::tuple{"Backup 2026.orvalobackup", archive, 1700000003}}) {
    EXPECT_EQ(contentOf(d.b.file(path)), bytes) << path;
    EXPECT_EQ(mtimeOf(d.b.file(path)), time) << path;
    EXPECT_EQ(orv::test::modeOf(d.b.file(path)) & 0777, 0600u) << path;
  }
  EXPECT_EQ(notes.takeContents(d.b.syncer), 1);

  // A removal on a removes the records (the asset with its data record) and, after the push, b's files.
  d.a.syncer->removeFile(d.a.file("Main.orvalodb/Metadata"));
  d.a.syncer->removeFile(d.a.file("Backup 2026.orvalobackup"));
  d.a.settle();
  EXPECT_FALSE(fs::exists(d.a.file("Main.orvalodb/Metadata")));
  EXPECT_EQ(zoneRecords(d.account, "Data").size(), 1u);
  EXPECT_TRUE(zoneRecords(d.account, "Asset").empty());
  pass(1s, {&d.a, &d.b});
  EXPECT_FALSE(fs::exists(d.b.file("Main.orvalodb/Metadata/12")));
  EXPECT_FALSE(fs::exists(d.b.file("Backup 2026.orvalobackup")));
  EXPECT_TRUE(fs::exists(d.b.file("Main.orvalodb/Trunk")));
  EXPECT_EQ(notes.takeContents(d.b.syncer), 1);
  EXPECT_EQ(notes.offThread(), 0);
}

// A large file (its content in an "Asset" record) is sent as an inline one is: only over the server version
// this device was in step with. Another device's newer version is taken first and waits for the store's
// merge beside this device's change and the version both started from; the merge is then sent.
TEST(CloudKitSyncerTest, LargeFileUploadMeetsANewerServerVersionAsAConflict) {
  TwoDevices d;
  const std::string block = "Main.orvalodb/Metadata/3";
  const orv::Bytes v1 = patterned(1200000, 1), fromA = patterned(1200000, 2), fromB = patterned(1300000, 3);
  d.a.write(block, v1);
  pass(700ms, {&d.a, &d.b});
  pass(1s, {&d.a, &d.b});
  ASSERT_EQ(contentOf(d.b.file(block)), v1);
  // b's store read the block that came (as its merge at unlock does), so its writes stand on it.
  orv::test::mergedAsItIs(*d.b.syncer, d.b.file(block));

  // a sends its change; b writes its own before the push's soft sync brought a's (1.0 s after the push).
  d.a.write(block, fromA);
  pass(700ms, {&d.a});
  d.b.write(block, fromB);
  pass(700ms, {&d.b});
  auto assetOf = [&] {
    auto data = zoneRecords(d.account, "Data");
    const auto* ref = data.at(block).reference("assetRef");
    if (!ref) return std::optional<orv::Bytes>();
    return contentOf(zoneRecords(d.account, "Asset").at(ref->recordName).asset("asset")->fileURL);
  };
  EXPECT_EQ(assetOf(), fromA) << "b's upload replaced a's version unmerged";
  auto conflict = d.b.syncer->conflictInFile(d.b.file(block));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->remote, fromA);
  ASSERT_TRUE(conflict->base);
  EXPECT_EQ(*conflict->base, v1);
  EXPECT_EQ(contentOf(d.b.file(block)), fromB);

  // The store's merge is sent over a's version and reaches a.
  const orv::Bytes merged = patterned(1250000, 4);
  ASSERT_TRUE(d.b.syncer->writeMergedFile(d.b.file(block), merged, conflict->remote));
  d.b.syncer->uploadChangesInFile(d.b.file(block));
  pass(700ms, {&d.a, &d.b});
  pass(1s, {&d.a, &d.b});
  EXPECT_EQ(assetOf(), merged);
  EXPECT_FALSE(d.b.syncer->conflictInFile(d.b.file(block)));
  EXPECT_EQ(contentOf(d.a.file(block)), merged);
}

TEST(CloudKitSyncerTest, UploadsLeaveInDebouncedBatchesOfTen) {
  TwoDevices d;
  const auto base = d.a.container->savedRecordCounts().size();
  for (int i = 0; i < 12; ++i) d.a.write("Main.orvalodb/Metadata/" + std::to_string(i), bytesOf("block " + std::to_string(i)));
  // The same file again keeps its one place in the queue; each change restarts the 0.7 s wait.
  pass(500ms, {&d.a});
  d.a.write("Main.orvalodb/Metadata/0", bytesOf("block 0, again"));
  auto queue = d.a.syncer->pendingUploads();
  ASSERT_EQ(queue.size(), 12u);
  EXPECT_EQ(queue.front(), "Main.orvalodb/Metadata/0");
  EXPECT_EQ(d.a.defaults->objectForKey(kQNCloudSyncerCloudKitUploadSubpathsKey).array().size(), 12u);
  pass(500ms, {&d.a});
  EXPECT_EQ(d.a.container->savedRecordCounts().size(), base);
  pass(200ms, {&d.a});
  auto counts = d.a.container->savedRecordCounts();
  ASSERT_EQ(counts.size(), base + 2);
  EXPECT_EQ(counts[base], 10u);
  EXPECT_EQ(counts[base + 1], 2u);
  EXPECT_TRUE(d.a.defaults->objectForKey(kQNCloudSyncerCloudKitUploadSubpathsKey).isNull());
  EXPECT_EQ(*zoneRecords(d.account, "Data").at("Main.orvalodb/Metadata/0").bytes("binary"), bytesOf("block 0, again"));
}

TEST(CloudKitSyncerTest, FileWrittenAgainDuringItsBatchIsSentAgain) {
  TwoDevices d;
  d.a.write("Main.orvalodb/Trunk", bytesOf("first"));
  const auto base = d.a.container->savedRecordCounts().size();
  // The account is busy (its lock held): the batch waits in the service while the file changes again.
  int fd = ::open((d.account / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  orv::DispatchClock::advance(700ms);
  d.a.syncer->waitUntilSyncCompleted();
  d.a.write("Main.orvalodb/Trunk", bytesOf("second"));
  ::close(fd);
  d.a.settle();
  EXPECT_EQ(d.a.container->savedRecordCounts().size(), base + 2);
  EXPECT_TRUE(d.a.syncer->pendingUploads().empty());
  EXPECT_EQ(*zoneRecords(d.account, "Data").at("Main.orvalodb/Trunk").bytes("binary"), bytesOf("second"));
}

TEST(CloudKitSyncerTest, QueueRulesAndRestart) {
  TwoDevices d;
  // A folder queues every file below it; a file removed before its batch is skipped; paths outside the
  // shadow folder are ignored by both operations.
  ASSERT_TRUE(orv::createDirectories(d.a.file("Main.orvalodb/Icons/x")));
  ASSERT_TRUE(orv::writeFileAtomically(d.a.file("Main.orvalodb/Icons/x/1"), bytesOf("1")));
  ASSERT_TRUE(orv::writeFileAtomically(d.a.file("Main.orvalodb/Icons/2"), bytesOf("2")));
  d.a.syncer->uploadChangesInFile(d.a.file("Main.orvalodb/Icons"));
  d.a.syncer->uploadChangesInFile(d.dir.str() + "/elsewhere");
  d.a.syncer->uploadChangesInFile(d.a.shadow + "/../b/x");
  d.a.syncer->removeFile(d.a.shadow + "/../b");
  EXPECT_TRUE(fs::exists(d.dir / "b"));
  EXPECT_EQ(d.a.syncer->pendingUploads(), (std::vector<std::string>{"Main.orvalodb/Icons/2", "Main.orvalodb/Icons/x/1"}));
  fs::remove(d.a.file("Main.orvalodb/Icons/2"));

  // Restart before the batch ran: the saved queue is sent 0.7 s after settingCompleted.
  d.a.syncer.reset();
  d.a.makeSyncer();
  d.a.start(false);
  EXPECT_EQ(d.a.syncer->pendingUploads().size(), 2u);
  pass(699ms, {&d.a});
  EXPECT_TRUE(zoneRecords(d.account, "Data").empty());
  pass(1ms, {&d.a});
  auto data = zoneRecords(d.account, "Data");
  EXPECT_EQ(data.size(), 1u);
  EXPECT_TRUE(data.count("Main.orvalodb/Icons/x/1"));

  // waitUntilUploadingCompleted with an empty queue answers at once with nil.
  std::promise<std::optional<orv::Error>> done;
  d.a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { done.set_value(e); });
  d.a.settle();
  EXPECT_FALSE(done.get_future().get());
}

TEST(CloudKitSyncerTest, HardSyncWritesDiffersAndSweepsWhatTheZoneLacks) {
  TwoDevices d;
  d.a.container->setQueryPageLimit(100);
  // 250 records written by another device straight into the zone.
  std::vector<orv::CKRecord> records;
  for (int i = 0; i < 250; ++i) {
    auto r = orv::CKRecord::make("Data", "Main.orvalodb/Metadata/" + std::to_string(1000 + i), kZone);
    r.set("timestamp", std::int64_t{1700000000});
    r.set("size", static_cast<std::int64_t>(std::to_string(i).size()));
    r.set("binary", bytesOf(std::to_string(i)));
    records.push_back(std::move(r));
  }
  std::promise<std::optional<orv::Error>> saved;
  d.a.container->modifyRecords(records, {}, kZone, nullptr, [&](auto, auto, auto e) { saved.set_value(e); });
  ASSERT_FALSE(saved.get_future().get());
  d.b.settle();

  // On b: a file with the record's size and time but other bytes takes the record's (compared by the
  // record's version, not by size and time); an icon and a file without records that b never had in step
  // are sent, not swept.
  ASSERT_TRUE(orv::createDirectories(d.b.file("Main.orvalodb/Metadata")));
  ASSERT_TRUE(orv::writeFileAtomically(d.b.file("Main.orvalodb/Metadata/1000"), bytesOf("Z")));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, d.b.file("Main.orvalodb/Metadata/1000").c_str(), times, 0), 0);
  ASSERT_TRUE(orv::createDirectories(d.b.file("Main.orvalodb/Icons")));
  ASSERT_TRUE(orv::writeFileAtomically(d.b.file("Main.orvalodb/Icons/7"), bytesOf("icon")));
  ASSERT_TRUE(orv::writeFileAtomically(d.b.file("Main.orvalodb/Stray"), bytesOf("stray")));
  const int queries = d.b.container->operationCount(orv::CKOperationKind::Query);
  std::promise<std::optional<orv::Error>> forced;
  d.b.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { forced.set_value(e); });
  d.b.settle();
  EXPECT_EQ(d.b.container->operationCount(orv::CKOperationKind::Query) - queries, 3);  // 100 + 100 + 50
  auto listing = QN_subpathsOfDirectoryAtPath(d.b.file("Main.orvalodb/Metadata"), 0);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 250u);
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Metadata/1000")), bytesOf("0"));
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Metadata/1249")), bytesOf("249"));
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Icons/7")), bytesOf("icon"));
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Stray")), bytesOf("stray"));
  // The forced sync is answered once they are sent (by the sync after their batch).
  pass(700ms, {&d.b});
  auto answer = forced.get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(zoneRecords(d.account, "Data").count("Main.orvalodb/Stray"), 1u);
  EXPECT_EQ(orv::test::modeOf(d.b.file("Main.orvalodb/Metadata")) & 0777, 0700u);
}

TEST(CloudKitSyncerTest, JustUploadedFilesSurviveAHardSyncForThirtySeconds) {
  TwoDevices d;
  d.a.syncer->setAllowsAutoUpdate(false);  // only the forced hard syncs below run on a
  d.a.write("Main.orvalodb/Icons/i", bytesOf("icon"));
  pass(700ms, {&d.a});
  // The record vanishes from the zone (as if not yet visible to the query).
  std::promise<void> gone;
  d.b.container->modifyRecords({}, {"Main.orvalodb/Icons/i"}, kZone, nullptr, [&](auto, auto, auto) { gone.set_value(); });
  gone.get_future().wait();
  EXPECT_FALSE(d.a.forceSync());
  EXPECT_TRUE(fs::exists(d.a.file("Main.orvalodb/Icons/i")));
  pass(30s, {&d.a});
  EXPECT_FALSE(d.a.forceSync());
  EXPECT_FALSE(fs::exists(d.a.file("Main.orvalodb/Icons/i")));
}

TEST(CloudKitSyncerTest, ForcedSyncWhileUploadingRunsAfterTheBatch) {
  TwoDevices d;
  SyncerNotifications notes;
  d.a.write("Main.orvalodb/Trunk", bytesOf("trunk"));
  std::vector<std::optional<orv::Error>> results;
  d.a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { results.push_back(e); });
  d.a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { results.push_back(e); });
  d.a.settle();
  EXPECT_TRUE(results.empty());  // deferred behind the queued upload
  const int queries = d.a.container->operationCount(orv::CKOperationKind::Query);
  pass(700ms, {&d.a});
  EXPECT_EQ(d.a.container->operationCount(orv::CKOperationKind::Query), queries + 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(notes.takeStates(d.a.syncer), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(notes.takeContents(d.a.syncer), 0);  // nothing changed locally
  ASSERT_TRUE(d.a.syncer->lastSyncDate());
  EXPECT_EQ(notes.offThread(), 0);
}

// A forced sync asked for while a sync runs, after its query was answered, is answered by a later query:
// the running sync saw the zone before the change the forced sync is for.
TEST(CloudKitSyncerTest, ForcedSyncJoiningARunningSyncIsAnsweredByALaterQuery) {
  TwoDevices d;
  d.a.syncer->setAllowsAutoUpdate(false);
  // The account busy: a's query waits until a's queue is held, and its answer then waits behind that.
  const int fd = ::open((d.account / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::promise<std::optional<orv::Error>> first;
  d.a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) { first.set_value(e); });
  d.a.syncer->waitUntilSyncCompleted();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  d.a.syncer->dispatchQueue()->async([held] { held.wait(); });
  ::close(fd);
  d.a.container->waitForOperations();

  // Another device writes the record; then the forced sync is asked for, while a's sync is still running.
  auto record = orv::CKRecord::make("Data", "Main.orvalodb/Index", kZone);
  record.set("timestamp", std::int64_t{1700000000});
  record.set("size", std::int64_t{12});
  record.set("binary", bytesOf("index from b"));
  std::promise<std::optional<orv::Error>> saved;
  d.b.container->modifyRecords({record}, {}, kZone, nullptr, [&](auto, auto, auto e) { saved.set_value(e); });
  ASSERT_FALSE(saved.get_future().get());
  std::promise<std::optional<orv::Bytes>> answered;
  d.a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) {
    EXPECT_FALSE(e);
    answered.set_value(contentOf(d.a.file("Main.orvalodb/Index")));
  });
  release.set_value();
  d.a.settle();

  auto firstAnswer = first.get_future();
  ASSERT_EQ(firstAnswer.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(firstAnswer.get());
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), bytesOf("index from b"));
}

// What a sync finds waiting for its upload (a file the zone lacks) is sent before the forced sync is
// answered: whoever waited finds its record in the zone, also when the account was full at first and a
// retry sent it.
TEST(CloudKitSyncerTest, ForcedSyncIsAnsweredAfterTheUploadsItsSyncFound) {
  for (const bool uploadFails : {false, true}) {
    SCOPED_TRACE(uploadFails ? "the account is full at first" : "the upload goes through");
    TwoDevices d;
    if (uploadFails) d.a.container->setQuotaBytes(1000);
    // Written by the store, not handed over yet: the sync keeps it and sends it.
    ASSERT_TRUE(orv::createDirectories(d.a.file("Main.orvalodb")));
    ASSERT_TRUE(orv::writeFileAtomically(d.a.file("Main.orvalodb/Stray"), patterned(5000, 4)));
    struct Answer {
      std::optional<orv::Error> error;
      bool inZone = false;
    };
    std::promise<Answer> answered;
    d.a.syncer->forceSyncWithCompletion([&](const std::optional<orv::Error>& e) {
      answered.set_value(Answer{e, zoneRecords(d.account, "Data").count("Main.orvalodb/Stray") > 0});
    });
    d.a.settle();
    pass(700ms, {&d.a});
    auto answer = answered.get_future();
    if (uploadFails) {
      // Waits behind the batch, which the retry 5 s later sends.
      EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
      d.a.container->setQuotaBytes(0);
      pass(5s, {&d.a});
    }
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    const Answer got = answer.get();
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.inZone);
  }
}

TEST(CloudKitSyncerTest, SoftSyncTimerFollowsTheOutcome) {
  TwoDevices d;
  // After a sync without error: the next in 300 s.
  int n = fetches(d.b);
  pass(299s, {&d.b});
  EXPECT_EQ(fetches(d.b), n);
  pass(1s, {&d.b});
  EXPECT_EQ(fetches(d.b), n + 1);
  // After a failed one: 10 s.
  d.b.container->injectError(orv::CKOperationKind::FetchZoneChanges, orv::CKError(orv::CKErrorNetworkFailure));
  pass(300s, {&d.b});
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateFailed);
  ASSERT_TRUE(d.b.syncer->lastSyncError());
  EXPECT_EQ(d.b.syncer->lastSyncError()->code, orv::CKErrorNetworkFailure);
  n = fetches(d.b);
  pass(9s, {&d.b});
  EXPECT_EQ(fetches(d.b), n);
  pass(1s, {&d.b});
  EXPECT_EQ(fetches(d.b), n + 1);
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateSynced);
  EXPECT_FALSE(d.b.syncer->lastSyncError());
  // Uploads pending (the account busy, so the batch cannot end): the soft sync waits 5 s more.
  int fd = ::open((d.account / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  d.b.write("x", bytesOf("x"));
  n = fetches(d.b);
  orv::DispatchClock::advance(300s);
  d.b.syncer->waitUntilSyncCompleted();
  d.b.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(fetches(d.b), n);
  EXPECT_TRUE(d.b.syncer->softSyncArmed());
  ::close(fd);
  d.b.settle();
  pass(5s, {&d.b});
  EXPECT_EQ(fetches(d.b), n + 1);
  // An inactive syncer arms nothing.
  TwoDevices quiet(false);
  quiet.a.start(false);
  quiet.a.syncer->receiveAPNSNotification();
  quiet.a.settle();
  EXPECT_FALSE(quiet.a.syncer->softSyncArmed());
}

TEST(CloudKitSyncerTest, ExpiredTokenLeadsToAFullFetch) {
  TwoDevices d;
  ASSERT_TRUE(d.b.defaults->objectForKey(kQNCloudSyncerCloudKitFetchTokenKey).isData());
  d.a.write("Main.orvalodb/Trunk", bytesOf("after expiry"));
  d.a.container->expireChangeTokens();
  pass(700ms, {&d.a, &d.b});
  pass(1s, {&d.a, &d.b});  // the push's soft sync meets the expired token
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateFailed);
  EXPECT_EQ(d.b.syncer->lastSyncError()->code, orv::CKErrorChangeTokenExpired);
  EXPECT_TRUE(d.b.defaults->objectForKey(kQNCloudSyncerCloudKitFetchTokenKey).isNull());
  EXPECT_FALSE(fs::exists(d.b.file("Main.orvalodb/Trunk")));
  pass(3s, {&d.b});  // the whole zone, without a token
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Trunk")), bytesOf("after expiry"));
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateSynced);
  EXPECT_TRUE(d.b.defaults->objectForKey(kQNCloudSyncerCloudKitFetchTokenKey).isData());
}

TEST(CloudKitSyncerTest, ZoneDeletedByTheUserAndZoneChecks) {
  TwoDevices d;
  auto exists = [](Device& dev) {
    std::promise<std::pair<std::optional<orv::Error>, bool>> done;
    dev.syncer->checkIfZoneExistedCompletion([&](std::optional<orv::Error> e, bool found) { done.set_value({e, found}); });
    return done.get_future().get();
  };
  EXPECT_EQ(exists(d.a), std::make_pair(std::optional<orv::Error>(), true));
  d.a.write("Main.orvalodb/Trunk", bytesOf("trunk"));
  pass(700ms, {&d.a});
  std::promise<std::optional<orv::Error>> deleted;
  d.a.container->deleteZone(kZone, true, [&](std::optional<orv::Error> e) { deleted.set_value(e); });
  ASSERT_FALSE(deleted.get_future().get());

  // A sync fails with 28, which the preferences recognise; the local files stay.
  auto error = d.b.forceSync();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, orv::CKErrorUserDeletedZone);
  EXPECT_EQ(d.b.syncer->state(), QNCloudSyncerStateFailed);
  EXPECT_TRUE(fs::exists(d.a.file("Main.orvalodb/Trunk")));

  // Creating the zone again and uploading brings the device back.
  std::promise<std::optional<orv::Error>> created;
  d.a.syncer->createZoneWithCompletion([&](std::optional<orv::Error> e) { created.set_value(e); });
  EXPECT_FALSE(created.get_future().get());
  d.a.syncer->uploadChangesInFile(d.a.file("Main.orvalodb"));
  pass(700ms, {&d.a});
  EXPECT_FALSE(d.b.forceSync());
  EXPECT_EQ(contentOf(d.b.file("Main.orvalodb/Trunk")), bytesOf("trunk"));

  // A zone that was removed: (nil, NO). No account: "iCloud is unavailable.".
  std::promise<std::optional<orv::Error>> removed;
  d.a.container->deleteZone(kZone, false, [&](std::optional<orv::Error> e) { removed.set_value(e); });
  ASSERT_FALSE(removed.get_future().get());
  EXPECT_EQ(exists(d.a), std::make_pair(std::optional<orv::Error>(), false));
  d.a.container->setAccountStatus(orv::CKAccountStatus::NoAccount);
  std::promise<std::optional<orv::Error>> refused;
  d.a.syncer->createZoneWithCompletion([&](std::optional<orv::Error> e) { refused.set_value(e); });
  auto refusal = refused.get_future().get();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain, orv::kQNSimpleErrorDomain);
  EXPECT_EQ(refusal->localizedDescription, "iCloud is unavailable.");
}

TEST(CloudKitSyncerTest, FailedUploadsStayQueuedUntilTheyPass) {
  // A full account and a network failure keep the batch in the queue (and the syncs behind it) and retry
  // after 5 s; a record changed on the server since the batch fetched it is sent again over the server's
  // record, so the local change wins and is not lost.
  struct Case {
    const char* name;
    std::function<void(Device&)> fail;
    std::function<void(Device&)> heal;
    long code;
  };
  const std::vector<Case> cases = {
      {"quota", [](Device& a) { a.container->setQuotaBytes(1000); }, [](Device& a) { a.container->setQuotaBytes(0); },
       orv::CKErrorPartialFailure},
      {"network", [](Device& a) { a.container->setNetworkAvailable(false); },
       [](Device& a) { a.container->setNetworkAvailable(true); }, orv::CKErrorNetworkUnavailable},
      {"changed on server",
       [](Device& a) { a.container->injectRecordError("Main.orvalodb/Trunk", orv::CKError(orv::CKErrorServerRecordChanged)); },
       [](Device&) {}, orv::CKErrorPartialFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevices d;
    std::vector<std::optional<orv::Error>> waited;
    c.fail(d.a);
    d.a.write("Main.orvalodb/Trunk", patterned(5000, 9));
    d.a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { waited.push_back(e); });
    pass(700ms, {&d.a});
    EXPECT_EQ(d.a.syncer->state(), QNCloudSyncerStateFailed);
    ASSERT_TRUE(d.a.syncer->lastSyncError());
    EXPECT_EQ(d.a.syncer->lastSyncError()->code, c.code);
    EXPECT_EQ(d.a.syncer->pendingUploads(), std::vector<std::string>{"Main.orvalodb/Trunk"});
    EXPECT_EQ(d.a.defaults->objectForKey(kQNCloudSyncerCloudKitUploadSubpathsKey).array().size(), 1u);
    EXPECT_TRUE(waited.empty());
    c.heal(d.a);
    pass(5s, {&d.a});
    EXPECT_TRUE(d.a.syncer->pendingUploads().empty());
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_FALSE(waited[0]);
    EXPECT_EQ(*zoneRecords(d.account, "Data").at("Main.orvalodb/Trunk").bytes("binary"), patterned(5000, 9));
  }
}

// A removal that fails (offline) stays queued, across a restart too, and is sent again until the zone takes
// it; no sync meanwhile fetches the removed version back. A version another device wrote after it is taken
// instead, and its removal dropped.
TEST(CloudKitSyncerTest, FailedRemovalIsSentAgainUntilTheZoneTakesIt) {
  TwoDevices d;
  const std::string removed = "Main.orvalodb/Attachments/x";
  const std::string rewritten = "Main.orvalodb/Attachments/y";
  d.a.write(removed, patterned(3000, 4));
  d.a.write(rewritten, patterned(3000, 5));
  pass(700ms, {&d.a, &d.b});
  pass(1s, {&d.a, &d.b});
  ASSERT_TRUE(fs::exists(d.b.file(rewritten)));

  d.a.container->setNetworkAvailable(false);
  d.a.syncer->removeFile(d.a.file(removed));
  d.a.syncer->removeFile(d.a.file(rewritten));
  d.a.settle();
  EXPECT_EQ(d.a.syncer->state(), QNCloudSyncerStateFailed);
  EXPECT_EQ(d.a.syncer->pendingDeletions(), (std::vector<std::string>{removed, rewritten}));
  EXPECT_EQ(zoneRecords(d.account, "Data").size(), 2u);
  // Meanwhile b writes one of them again.
  d.b.write(rewritten, patterned(3000, 6));
  pass(700ms, {&d.b});

  // Restarted, still offline: the removals wait, and a sync brings neither back.
  d.a.syncer.reset();
  d.a.makeSyncer();
  d.a.start(false);
  EXPECT_EQ(d.a.syncer->pendingDeletions().size(), 2u);
  d.a.container->setNetworkAvailable(true);
  d.a.container->injectError(orv::CKOperationKind::ModifyRecords, orv::CKError(orv::CKErrorNetworkFailure));
  EXPECT_FALSE(d.a.forceSync());
  EXPECT_FALSE(fs::exists(d.a.file(removed)));
  EXPECT_EQ(contentOf(d.a.file(rewritten)), patterned(3000, 6)) << "b's later version is taken";
  EXPECT_EQ(d.a.syncer->pendingDeletions(), std::vector<std::string>{removed});

  pass(5s, {&d.a});
  EXPECT_TRUE(d.a.syncer->pendingDeletions().empty());
  EXPECT_FALSE(d.a.defaults->objectForKey(kQNCloudSyncerCloudKitDeleteSubpathsKey).isMap());
  auto data = zoneRecords(d.account, "Data");
  EXPECT_FALSE(data.count(removed));
  EXPECT_TRUE(data.count(rewritten));
  EXPECT_FALSE(d.a.forceSync());
  EXPECT_FALSE(fs::exists(d.a.file(removed)));
}

TEST(CloudKitSyncerTest, BatchTooLargeIsSplitUntilItPasses) {
  TwoDevices d;
  d.a.container->setRequestSizeLimit(3000);
  for (int i = 0; i < 4; ++i) d.a.write("Main.orvalodb/Metadata/" + std::to_string(i), patterned(1000, i));
  pass(700ms, {&d.a});
  EXPECT_TRUE(d.a.syncer->pendingUploads().empty());
  EXPECT_EQ(zoneRecords(d.account, "Data").size(), 4u);
  // A single file above the limit is given up and reported to the waiters.
  std::vector<std::optional<orv::Error>> waited;
  d.a.write("big", patterned(5000, 7));
  d.a.syncer->waitUntilUploadingCompleted([&](const std::optional<orv::Error>& e) { waited.push_back(e); });
  pass(700ms, {&d.a});
  ASSERT_EQ(waited.size(), 1u);
  ASSERT_TRUE(waited[0]);
  EXPECT_EQ(waited[0]->code, orv::CKErrorPartialFailure);
  EXPECT_TRUE(d.a.syncer->pendingUploads().empty());
}

TEST(CloudKitSyncerTest, RecordsWithUnsafeNamesAreRefused) {
  TwoDevices d;
  std::vector<orv::CKRecord> evil;
  for (const char* name : {"../escape", "/tmp/abs", "Main.orvalodb/../../escape", "a//b"}) {
    auto r = orv::CKRecord::make("Data", name, kZone);
    r.set("size", std::int64_t{4});
    r.set("timestamp", std::int64_t{1700000000});
    r.set("binary", bytesOf("evil"));
    evil.push_back(r);
  }
  std::promise<void> saved;
  d.a.container->modifyRecords(evil, {}, kZone, nullptr, [&](auto, auto, auto) { saved.set_value(); });
  saved.get_future().wait();
  EXPECT_FALSE(d.b.forceSync());
  pass(1s, {&d.b});  // the push's soft sync too
  EXPECT_FALSE(fs::exists(d.dir / "escape"));
  EXPECT_FALSE(fs::exists(d.dir / "b/escape"));
  EXPECT_FALSE(fs::exists("/tmp/abs"));
  EXPECT_TRUE(fs::exists(d.dir / "b"));
}

}  // namespace
