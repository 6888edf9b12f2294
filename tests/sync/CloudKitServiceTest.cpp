// The emulated CloudKit account: change tags refuse stale saves, delete-self references follow their
// target, zone changes honour their tokens until the tokens expire, and two processes writing one
// account folder at once lose nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sync/CloudKitTestSupport.h"

using namespace cloudkit_test;

namespace {

// The outcome of one modifyRecords call. In perRecord an empty value means that record went
// through, while error speaks for the batch as a whole.
struct Modified {
  std::map<std::string, std::optional<orv::Error>> perRecord;
  std::vector<orv::CKRecord> saved;
  std::vector<std::string> deleted;
  std::optional<orv::Error> error;
};

// Turns the callback interface into a blocking call. The callbacks write into locals by reference,
// so the function must not return before the completion has run.
Modified modify(const std::shared_ptr<orv::CKContainer>& c, std::vector<orv::CKRecord> save,
                std::vector<std::string> remove) {
  Modified out;
  std::promise<void> done;
  c->modifyRecords(
      std::move(save), std::move(remove), kZone,
      [&](const std::string& name, const std::optional<orv::Error>& e) { out.perRecord[name] = e; },
      [&](std::vector<orv::CKRecord> s, std::vector<std::string> d, std::optional<orv::Error> e) {
        out.saved = std::move(s);
        out.deleted = std::move(d);
        out.error = e;
        // Comes last, because it releases the waiting thread, which then reads the fields set
        // above.
        done.set_value();
      });
  done.get_future().wait();
  return out;
}

// The future carries the zone save's error, and an empty one means success. Waiting for it here
// lets callers save records into the zone straight away.
std::shared_ptr<orv::CKContainer> accountWithZone(const fs::path& folder) {
  auto c = orv::CKContainer::create(folder.string(), "test");
  std::promise<std::optional<orv::Error>> done;
  c->saveZone(kZone, [&](std::optional<orv::Error> e) { done.set_value(e); });
  EXPECT_FALSE(done.get_future().get());
  return c;
}

// The record is built locally and carries no change tag from the account, so it only passes as a
// new record: saving it over an existing name is refused.
orv::CKRecord dataRecord(const std::string& name, const std::string& text) {
  auto r = orv::CKRecord::make("Data", name, kZone);
  r.set("binary", bytesOf(text));
  return r;
}

TEST(CloudKitServiceTest, ChangeTagsAndDeleteSelfReferences) {
  orv::test::TempDir dir;
  auto c = accountWithZone(dir / "account");
  auto first = modify(c, {dataRecord("f", "1")}, {});
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.saved.size(), 1u);
  // Taken from the answer and not from the record sent, since the saved copy is the one that
  // carries the account's tag.
  const orv::CKRecord current = first.saved[0];
  EXPECT_FALSE(current.recordChangeTag.empty());

  // A save over the current tag passes; one over an older tag, or a new record over an existing name, is
  // refused with "server record changed".
  auto second = current;
  // The copy keeps the tag of "current". Once this save passes, the account holds a newer tag and
  // "current" becomes the stale record used below.
  second.set("binary", bytesOf("2"));
  auto passed = modify(c, {second}, {});
  EXPECT_FALSE(passed.error);
  // Both records are named "f", so they share one entry in perRecord. The batch reports a partial
  // failure, the entry gives the reason, and the stored value has to stay "2".
  auto stale = modify(c, {current, dataRecord("f", "3")}, {});
  ASSERT_TRUE(stale.error);
  EXPECT_EQ(stale.error->code, orv::CKErrorPartialFailure);
  EXPECT_EQ(stale.perRecord["f"]->code, orv::CKErrorServerRecordChanged);
  EXPECT_EQ(*zoneRecords(dir / "account", "Data").at("f").bytes("binary"), bytesOf("2"));

  // Deleting a record takes the records that point at it with delete-self; a missing one fails alone.
  auto asset = orv::CKRecord::make("Asset", "", kZone);
  ASSERT_TRUE(orv::writeFileAtomically((dir / "big").string(), patterned(2000, 1)));
  asset.set("asset", orv::CKAsset{(dir / "big").string(), {}});
  // Two records point at "f" and differ in the reference's action: this one has to go with its
  // target, while the one with None has to outlive it.
  asset.set("dataRecordRef", orv::CKReference{"f", orv::CKReferenceAction::DeleteSelf});
  auto kept = orv::CKRecord::make("Asset", "", kZone);
  kept.set("dataRecordRef", orv::CKReference{"f", orv::CKReferenceAction::None});
  ASSERT_FALSE(modify(c, {asset, kept}, {}).error);
  // One batch with both outcomes: "f" is deleted although "missing" fails with an unknown item.
  // The deleted list names "f" first and then the asset record that followed it, which was never
  // asked for by name.
  auto removal = modify(c, {}, {"f", "missing"});
  EXPECT_EQ(removal.error->code, orv::CKErrorPartialFailure);
  EXPECT_FALSE(removal.perRecord["f"]);
  EXPECT_EQ(removal.perRecord["missing"]->code, orv::CKErrorUnknownItem);
  EXPECT_EQ(removal.deleted, (std::vector<std::string>{"f", asset.recordName}));
  auto assets = zoneRecords(dir / "account", "Asset");
  EXPECT_EQ(assets.size(), 1u);
  EXPECT_TRUE(assets.count(kept.recordName));
  // Only the deleted record had a file attached, so the account's asset folder has to be empty
  // again, which shows that the file went with its record.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "account/Assets"), fs::directory_iterator()), 0);
}

TEST(CloudKitServiceTest, ZoneChangesFollowTheirTokenUntilItExpires) {
  orv::test::TempDir dir;
  auto c = accountWithZone(dir / "account");
  ASSERT_FALSE(modify(c, {dataRecord("a", "1"), dataRecord("b", "1")}, {}).error);

  struct Fetched {
    std::vector<std::string> changed, deleted;
    std::optional<orv::CKServerChangeToken> token;
    std::optional<orv::Error> error;
  };
  // Collects one fetch and blocks until fetchCompletion. The token arrives through
  // zoneFetchCompletion, which therefore has to run before fetchCompletion releases the wait.
  auto fetch = [&](std::optional<orv::CKServerChangeToken> since) {
    Fetched out;
    std::promise<void> done;
    orv::CKContainer::ZoneChangesCallbacks cb;
    cb.recordChanged = [&](const orv::CKRecord& r) { out.changed.push_back(r.recordName); };
    cb.recordWithIDWasDeleted = [&](const std::string& name, const std::string&) { out.deleted.push_back(name); };
    cb.zoneFetchCompletion = [&](std::optional<orv::CKServerChangeToken> t, bool, std::optional<orv::Error>) { out.token = t; };
    cb.fetchCompletion = [&](std::optional<orv::Error> e) {
      out.error = e;
      done.set_value();
    };
    c->fetchZoneChanges(kZone, since, cb);
    done.get_future().wait();
    return out;
  };
  auto all = fetch(std::nullopt);
  EXPECT_EQ(all.changed, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(all.token);
  EXPECT_TRUE(fetch(all.token).changed.empty());

  // Read back from the account so that the save carries the current tag; a fresh record named "b"
  // would be refused.
  auto b = zoneRecords(dir / "account", "Data").at("b");
  b.set("binary", bytesOf("2"));
  ASSERT_FALSE(modify(c, {b, dataRecord("c", "1")}, {"a"}).error);
  // Counting from the first token, the fetch has to give just the difference: "b" changed, "c" new
  // and "a" deleted.
  auto since = fetch(all.token);
  EXPECT_EQ(since.changed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(since.deleted, std::vector<std::string>{"a"});

  // A token this account never made is taken for an expired one.
  const std::string made(since.token->begin(), since.token->end());
  // Variations on a real token, which has a colon in it. If it read "p:7", these would be an empty
  // text, "x", "p:7x", "p:", ":7", " p:7" and "p:7:1", so a lenient number parser would let some
  // through.
  for (const std::string& text : {std::string(), std::string("x"), made + "x", made.substr(0, made.find(':') + 1),
                                  made.substr(made.find(':')), " " + made, made + ":1"}) {
    auto refused = fetch(orv::CKServerChangeToken(text.begin(), text.end()));
    ASSERT_TRUE(refused.error) << text;
    EXPECT_EQ(refused.error->code, orv::CKErrorChangeTokenExpired) << text;
  }

  c->expireChangeTokens();
  // This token was good until the line above, so its refusal comes from the expiry and not from
  // its form. No new token is handed out; the caller has to start over without one, which gives
  // the two remaining records, "b" and "c".
  auto expired = fetch(since.token);
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->code, orv::CKErrorChangeTokenExpired);
  EXPECT_FALSE(expired.token);
  EXPECT_EQ(fetch(std::nullopt).changed.size(), 2u);
}

TEST(CloudKitServiceTest, StateFilesOfAnotherShapeAreRefused) {
  // In turn: an epoch that is text, an array at the top, a record type that is a number, an asset
  // file name that leads out of the account folder, and text that is no JSON at all.
  for (const char* text : {"{\"epoch\":\"x\"}", "[1,2]", "{\"records\":{\"MainDB\":{\"r\":{\"type\":1}}}}",
                           "{\"zones\":{\"MainDB\":{}},\"records\":{\"MainDB\":{\"a\":{\"type\":\"Data\",\"tag\":\"\","
                           "\"modified\":1,\"fields\":{\"asset\":{\"f\":\"../../x\"}}}}}}",
                           "not json"}) {
    SCOPED_TRACE(text);
    orv::test::TempDir dir;
    // The container is created before the bad file is written, so the query has to read the state
    // from disk to notice it.
    auto c = orv::CKContainer::create((dir / "account").string(), "test");
    ASSERT_TRUE(orv::writeFileAtomically((dir / "account/Database.json").string(), bytesOf(text)));
    std::promise<std::optional<orv::Error>> done;
    c->query("Data", kZone, std::nullopt, [](const orv::CKRecord&) { ADD_FAILURE(); },
             [&](std::optional<orv::CKQueryCursor>, std::optional<orv::Error> e) { done.set_value(e); });
    auto error = done.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, orv::CKErrorInternalError);
  }
}

// Run as a child process by the test below: writes records into the account folder it is given.
TEST(CloudKitServiceTest, ChildWriter) {
  const char* folder = std::getenv("ORVALO_CLOUDKIT_CHILD_ACCOUNT");
  if (!folder) GTEST_SKIP() << "runs as the other process of TwoProcessesShareOneAccount";
  auto c = orv::CKContainer::create(folder, "child");
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(modify(c, {dataRecord("child/" + std::to_string(i), "c")}, {}).error);
}

TEST(CloudKitServiceTest, TwoProcessesShareOneAccount) {
  orv::test::TempDir dir;
  auto c = accountWithZone(dir / "account");
  std::string output;
  int status = -1;
  // Runs on a thread so that both processes write during the same period. The path names this
  // process by number, because "/proc/self" would mean the shell that starts the command.
  std::thread child([&] {
    output = orv::test::runCommand("ORVALO_CLOUDKIT_CHILD_ACCOUNT=" + orv::test::shellQuote((dir / "account").string()) +
                                       " /proc/" + std::to_string(::getpid()) +
                                       "/exe --gtest_filter=CloudKitServiceTest.ChildWriter 2>&1",
                                   &status);
  });
  // Each record is a save of its own, giving many chances for the two writers to interleave. The
  // name prefixes keep them from refusing each other's records.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(modify(c, {dataRecord("parent/" + std::to_string(i), "p")}, {}).error);
  child.join();
  ASSERT_EQ(status, 0) << output;
  // 40 records from each process. If one writer put back a state it had read before the other's
  // save, the sum would fall short of 80.
  EXPECT_EQ(zoneRecords(dir / "account", "Data").size(), 80u);
  EXPECT_EQ(orv::test::modeOf(dir / "account/Database.json") & 0777, 0600u);
  EXPECT_EQ(orv::test::modeOf(dir / "account") & 0777, 0700u);
}

}  // namespace
