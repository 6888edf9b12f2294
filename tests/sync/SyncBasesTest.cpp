// What a syncer keeps of each shadow file beside the shadow folder: how a cloud version is applied against
// the shadow file and its base, and a block the store wrote over a cloud version it had not merged yet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "sync/QNSyncBases.h"

namespace {

namespace fs = std::filesystem;

orv::Bytes bytes(const std::string& text) { return orv::Bytes(text.begin(), text.end()); }
std::string text(const std::optional<orv::Bytes>& data) {
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

struct Shadow {
  Shadow() { bases.setShadowPath(shadow); }
  void write(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(orv::createDirectories(fs::path(shadow + "/" + relative).parent_path().string(), 0700));
    ASSERT_TRUE(orv::writeFileAtomically(shadow + "/" + relative, bytes(content), 0600));
  }
  std::string read(const std::string& relative) { return text(orv::readFile(shadow + "/" + relative)); }

  orv::test::TempDir dir;
  std::string shadow = (dir / "shadow").string();
  QNSyncBases bases;
};

// Runs SyncBasesChild.Step over the shadow folder, killed at the n-th passing of the crash point (of the form
// "rename@.sync-state/"); whether the step got through without meeting it.
bool stepPassesCrashPoint(const std::string& shadow, const std::string& step, const std::string& point, int n) {
  char self[4096] = {};
  EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int status = 0;
  orv::test::runCommand("ORVALO_SYNC_BASES_SHADOW=" + orv::test::shellQuote(shadow) + " ORVALO_SYNC_BASES_STEP=" +
                            step + " ORVALO_CRASH_POINT=" + point + ":" + std::to_string(n) + " " +
                            orv::test::shellQuote(self) + " --gtest_filter=SyncBasesChild.Step >/dev/null 2>&1",
                        &status);
  return status == 0;
}

// A cloud version meets the shadow file: equal, unchanged here, or changed on both sides (a block kept for
// the merge, "Trunk" kept for the upload, another file taken from the cloud).
TEST(SyncBasesTest, CloudVersionsAreAppliedByWhatChangedWhere) {
  using Applied = QNSyncBases::Applied;
  struct Case {
    const char* relative;
    const char* base;   // nullptr: never in step
    const char* local;  // nullptr: no shadow file
    const char* remote;
    Applied applied;
    const char* afterwards;  // the shadow file
    bool incoming;
  };
  const Case cases[] = {
      {"V.orvalodb/Metadata/3", "one", "one", "one", Applied::InStep, "one", false},
      {"V.orvalodb/Metadata/3", "one", "one", "two", Applied::Written, "two", false},
      {"V.orvalodb/Metadata/3", nullptr, nullptr, "two", Applied::Written, "two", false},
      {"V.orvalodb/Metadata/3", "one", "mine", "one", Applied::InStep, "mine", false},
      {"V.orvalodb/Metadata/3", "one", "mine", "two", Applied::Conflict, "mine", true},
      {"V.orvalodb/Metadata/3", nullptr, "mine", "two", Applied::Conflict, "mine", true},
      {"V.orvalodb/Trunk", "one", "mine", "two", Applied::Kept, "mine", false},
      {"V.orvalodb/Index", "one", "mine", "two", Applied::Written, "two", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " base " + (c.base ? c.base : "-") + " local " + (c.local ? c.local : "-"));
    Shadow s;
    if (c.base) s.bases.sent(c.relative, bytes(c.base), "r1");
    if (c.local) {
      ASSERT_NO_FATAL_FAILURE(s.write(c.relative, c.local));
    }
    EXPECT_EQ(s.bases.applyRemote(c.relative, bytes(c.remote), "r2"), c.applied);
    EXPECT_EQ(s.read(c.relative), c.afterwards);
    EXPECT_EQ(s.bases.hasIncoming(c.relative), c.incoming);
    if (c.incoming) {
      auto conflict = s.bases.conflict(c.relative);
      ASSERT_TRUE(conflict);
      EXPECT_EQ(text(conflict->base), c.base ? c.base : "<none>");
      EXPECT_EQ(text(conflict->remote), c.remote);
    } else if (std::string(c.afterwards) == c.remote || c.applied == Applied::Kept) {
      EXPECT_EQ(s.bases.baseTag(c.relative), "r2");
    }
    EXPECT_EQ(s.bases.waitsForUpload(c.relative), std::string(c.afterwards) != c.remote);
  }
}

// The mark that "Trunk" or a block holds a cloud version not merged yet (and, for a block, the base the
// store's records stand on) cannot be kept: the shadow file is left as it is and the version is applied by
// the next sync, marked then. Written unmarked, the next unlock would skip it (and every block before a
// "Trunk"), this device's unsent ones too.
TEST(SyncBasesTest, CloudVersionIsNotWrittenWhileItsMarkCannotBeKept) {
  struct Case {
    const char* relative;
    const char* blocked;  // the folder of the sync state a file stands in place of
    bool withBase;
  };
  const Case cases[] = {
      {"V.orvalodb/Metadata/3", "unmerged", true},
      {"V.orvalodb/Metadata/3", "unmerged", false},
      {"V.orvalodb/Trunk", "unmerged", true},
      {"V.orvalodb/Metadata/3", "prior", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + ", " + c.blocked + (c.withBase ? " with a base" : " without a base"));
    Shadow s;
    if (c.withBase) {
      ASSERT_NO_FATAL_FAILURE(s.write(c.relative, "v0"));
      s.bases.sent(c.relative, bytes("v0"), "r0");
    }
    const std::string blocked = s.shadow + ".sync-state/" + c.blocked;
    ASSERT_TRUE(orv::createDirectories(s.shadow + ".sync-state", 0700));
    ASSERT_TRUE(orv::writeFileAtomically(blocked, bytes("in the way"), 0600));

    EXPECT_EQ(s.bases.applyRemote(c.relative, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::InStep);
    EXPECT_EQ(s.read(c.relative), c.withBase ? "v0" : "<none>");
    EXPECT_EQ(text(s.bases.base(c.relative)), c.withBase ? "v0" : "<none>");
    EXPECT_EQ(s.bases.baseTag(c.relative), c.withBase ? "r0" : "");

    ASSERT_TRUE(fs::remove(blocked));
    EXPECT_EQ(s.bases.applyRemote(c.relative, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::Written);
    EXPECT_EQ(s.read(c.relative), "v1 from the cloud");
    EXPECT_TRUE(s.bases.needsMerge(c.relative));
  }
}

// A sync decided to remove files the cloud no longer holds; the store wrote some of them meanwhile. Removing
// decides again at that moment: the store's writes stay (with the folders holding them), what is still the
// version last in step goes with its base, and so do hidden files and folders left empty.
TEST(SyncBasesTest, RemovingWhatTheCloudDeletedKeepsTheStoresWritesMadeMeanwhile) {
  Shadow s;
  const std::string files[] = {"V.orvalodb/Attachments/a/1", "V.orvalodb/Attachments/a/2",
                               "V.orvalodb/Attachments/b/1", "V.orvalodb/Icons/x", "V.orvalodb/Icons/y"};
  for (const auto& file : files) {
    ASSERT_NO_FATAL_FAILURE(s.write(file, "in step"));
    s.bases.sent(file, bytes("in step"), "r1");
  }
  ASSERT_NO_FATAL_FAILURE(s.write("V.orvalodb/Attachments/b/.hidden", "not the store's"));
  // The store's writes after the sync listed the folder, through the shadow lock as the driver writes.
  s.bases.performShadowWrite([&] {
    ASSERT_TRUE(orv::writeFileAtomically(s.shadow + "/V.orvalodb/Attachments/a/2", bytes("new"), 0600));
    ASSERT_TRUE(orv::writeFileAtomically(s.shadow + "/V.orvalodb/Icons/y", bytes("new"), 0600));
  });

  EXPECT_TRUE(s.bases.removeDeleted("V.orvalodb/Attachments"));
  EXPECT_TRUE(s.bases.removeDeleted("V.orvalodb/Icons/x"));
  EXPECT_FALSE(s.bases.removeDeleted("V.orvalodb/Icons/y"));
  EXPECT_FALSE(s.bases.removeDeleted("V.orvalodb/Icons/gone"));
  EXPECT_FALSE(s.bases.removeDeleted("../outside"));

  EXPECT_EQ(s.read("V.orvalodb/Attachments/a/2"), "new");
  EXPECT_EQ(s.read("V.orvalodb/Icons/y"), "new");
  EXPECT_TRUE(s.bases.waitsForUpload("V.orvalodb/Attachments/a/2"));
  for (const char* gone : {"V.orvalodb/Attachments/a/1", "V.orvalodb/Attachments/b/1", "V.orvalodb/Icons/x"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(s.read(gone), "<none>");
    EXPECT_FALSE(s.bases.base(gone));
  }
  EXPECT_FALSE(fs::exists(s.shadow + "/V.orvalodb/Attachments/b"));
  EXPECT_TRUE(fs::is_directory(s.shadow + "/V.orvalodb/Attachments/a"));
}

// A sweep's plan: of the files the cloud lacks, those as last in step go and those waiting for their upload
// stay; a vault whose "Index" the cloud lacks is sent whole (none of its files goes), and with forgetSent
// the files that were to go read as never in step, so that they wait for their upload.
TEST(SyncBasesTest, ASweepRemovesOnlyWhatWasInStepAndSendsAVaultTheCloudLacks) {
  for (const bool forgetSent : {true, false}) {
    SCOPED_TRACE(forgetSent ? "bases of a vault sent forgotten" : "bases kept");
    Shadow s;
    const std::vector<std::string> files = {
        "V.orvalodb/Index",         "V.orvalodb/Trunk",          "V.orvalodb/Metadata/1",
        "V.orvalodb/Attachments/a", "W.orvalodb/Index",          "W.orvalodb/Trunk",
        "W.orvalodb/Metadata/1",    "W.orvalodb/Attachments/in", "W.orvalodb/Attachments/gone",
        "W.orvalodb/Attachments/new"};
    for (const auto& file : files) {
      ASSERT_NO_FATAL_FAILURE(s.write(file, "in step"));
      if (file != "W.orvalodb/Attachments/new") s.bases.sent(file, bytes("in step"), "r1");
    }
    // The cloud holds W but for two attachments; of V nothing.
    const std::set<std::string> cloud = {"W.orvalodb/Index", "W.orvalodb/Trunk", "W.orvalodb/Metadata/1",
                                         "W.orvalodb/Attachments/in"};
    const QNSyncBases::SweepPlan plan = s.bases.planSweep(
        files, [&](const std::string& file) { return cloud.count(file) > 0; },
        [&](const std::string& file) { return s.bases.waitsForUpload(file); }, "cloud", forgetSent);
    EXPECT_EQ(plan.deletions, std::set<std::string>{"W.orvalodb/Attachments/gone"});
    EXPECT_EQ(plan.vaultsSent, std::set<std::string>{"V.orvalodb"});
    EXPECT_EQ(plan.kept, (std::vector<std::string>{"V.orvalodb/Index", "V.orvalodb/Trunk", "V.orvalodb/Metadata/1",
                                                   "V.orvalodb/Attachments/a", "W.orvalodb/Attachments/new"}));
    for (const auto& file : {"V.orvalodb/Index", "V.orvalodb/Metadata/1", "V.orvalodb/Attachments/a"}) {
      EXPECT_EQ(s.bases.waitsForUpload(file), forgetSent) << file;
    }
    EXPECT_FALSE(s.bases.waitsForUpload("W.orvalodb/Attachments/gone"));
  }
}

// The store writes a block from its records in memory over a cloud version it has not merged yet: the
// cloud version comes back as the incoming one against the base the records stand on, so the upload that
// follows cannot drop the cloud's records; the merge then makes the cloud version the base. A write after
// the merge read the block is an ordinary change.
TEST(SyncBasesTest, StoreWriteOverAnUnmergedCloudVersionBecomesAConflict) {
  const std::string block = "V.orvalodb/Metadata/7";
  Shadow s;
  ASSERT_NO_FATAL_FAILURE(s.write(block, "v0"));
  s.bases.sent(block, bytes("v0"), "r0");
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::Written);
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v2 from the cloud"), "r2"), QNSyncBases::Applied::Written);
  EXPECT_TRUE(s.bases.needsMerge(block));

  ASSERT_NO_FATAL_FAILURE(s.write(block, "v0 with a record added here"));
  // Asked first, as an upload's compare and swap does: the version the store's records stand on.
  EXPECT_EQ(s.bases.baseTag(block), "r0");
  EXPECT_EQ(text(s.bases.base(block)), "v0");
  EXPECT_TRUE(s.bases.waitsForUpload(block));
  ASSERT_TRUE(s.bases.hasIncoming(block));
  auto conflict = s.bases.conflict(block);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(text(conflict->base), "v0");
  EXPECT_EQ(text(conflict->remote), "v2 from the cloud");
  EXPECT_EQ(s.bases.baseTag(block), "r0");

  ASSERT_TRUE(s.bases.writeMerged(block, bytes("merged"), conflict->remote));
  EXPECT_FALSE(s.bases.hasIncoming(block));
  EXPECT_FALSE(s.bases.needsMerge(block));
  EXPECT_EQ(text(s.bases.base(block)), "v2 from the cloud");
  EXPECT_EQ(s.bases.baseTag(block), "r2");
  EXPECT_EQ(s.read(block), "merged");

  // Sent, then a newer cloud version merged by a read: the store's next write is its own change.
  s.bases.sent(block, bytes("merged"), "r3");
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v4 from the cloud"), "r4"), QNSyncBases::Applied::Written);
  s.bases.merged(block, bytes("v4 from the cloud"));
  ASSERT_NO_FATAL_FAILURE(s.write(block, "v4 with another record"));
  EXPECT_FALSE(s.bases.hasIncoming(block));
  EXPECT_TRUE(s.bases.waitsForUpload(block));
  EXPECT_EQ(s.bases.baseTag(block), "r4");
}

// The bases belong to the cloud they were in step with: another container in its place (an empty mount
// point, a new folder) starts without them, and when the first one is back its bases are in use again, so
// what was deleted here or there meanwhile is still told from what was added.
TEST(SyncBasesTest, BasesFollowTheContainerAndComeBackWithIt) {
  const std::string block = "V.orvalodb/Metadata/2";
  Shadow s;
  s.bases.useContainerIdentity("11111111-AAAA");
  ASSERT_NO_FATAL_FAILURE(s.write(block, "in step with the first"));
  s.bases.sent(block, bytes("in step with the first"), "r1");

  s.bases.useContainerIdentity("22222222-BBBB");
  EXPECT_EQ(text(s.bases.base(block)), "<none>");
  s.bases.sent(block, bytes("in step with the second"), "r2");

  s.bases.useContainerIdentity("11111111-AAAA");
  EXPECT_EQ(text(s.bases.base(block)), "in step with the first");
  EXPECT_EQ(s.bases.baseTag(block), "r1");
  s.bases.useContainerIdentity("22222222-BBBB");
  EXPECT_EQ(s.bases.baseTag(block), "r2");

  // The bases of a cloud whose identity cannot name a folder are not set aside.
  s.bases.useContainerIdentity("../elsewhere");
  EXPECT_EQ(text(s.bases.base(block)), "<none>");
  s.bases.sent(block, bytes("in step with a third"), "r3");
  s.bases.useContainerIdentity("22222222-BBBB");
  EXPECT_EQ(s.bases.baseTag(block), "r2");
  s.bases.useContainerIdentity("../elsewhere");
  EXPECT_EQ(text(s.bases.base(block)), "<none>");
  EXPECT_FALSE(fs::exists(s.dir / "elsewhere"));
}

// A cloud version the syncer writes into a block after the store's merge read it, before the merge tells
// what it read: that version is not merged. The block stays marked, and the store's next write from its
// records (which stand on the version read) keeps it for the merge instead of sending over it. Likewise
// "Trunk": one another device wrote after this store wrote its own still needs every block read.
TEST(SyncBasesTest, CloudVersionArrivingWhileTheStoreMergesStaysUnmerged) {
  const std::string block = "V.orvalodb/Metadata/17";
  Shadow s;
  ASSERT_NO_FATAL_FAILURE(s.write(block, "v0"));
  s.bases.sent(block, bytes("v0"), "r0");
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::Written);
  const std::string read = s.read(block);  // the store's merge reads the block
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v2 from the cloud"), "r2"), QNSyncBases::Applied::Written);
  s.bases.merged(block, bytes(read));
  EXPECT_TRUE(s.bases.needsMerge(block));

  s.bases.performShadowWrite([&] {
    ASSERT_TRUE(orv::writeFileAtomically(s.shadow + "/" + block, bytes("v1 with a record added here"), 0600));
  });
  ASSERT_TRUE(s.bases.hasIncoming(block));
  auto conflict = s.bases.conflict(block);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(text(conflict->base), "v1 from the cloud");
  EXPECT_EQ(text(conflict->remote), "v2 from the cloud");

  // The version read is the one there: merged.
  ASSERT_TRUE(s.bases.writeMerged(block, bytes("merged"), conflict->remote));
  ASSERT_EQ(s.bases.applyRemote(block, bytes("merged"), "r3"), QNSyncBases::Applied::InStep);
  ASSERT_EQ(s.bases.applyRemote(block, bytes("v4 from the cloud"), "r4"), QNSyncBases::Applied::Written);
  s.bases.merged(block, bytes("v4 from the cloud"));
  EXPECT_FALSE(s.bases.needsMerge(block));

  const std::string trunk = "V.orvalodb/Trunk";
  ASSERT_NO_FATAL_FAILURE(s.write(trunk, "trunk v0"));
  s.bases.sent(trunk, bytes("trunk v0"), "t0");
  ASSERT_EQ(s.bases.applyRemote(trunk, bytes("another device's trunk"), "t1"), QNSyncBases::Applied::Written);
  s.bases.merged(trunk, bytes("trunk v0"));
  EXPECT_TRUE(s.bases.needsMerge(trunk));
  s.bases.merged(trunk, bytes("another device's trunk"));
  EXPECT_FALSE(s.bases.needsMerge(trunk));
}

// The child of the case below: one step of the bases over the shadow folder it is given, killed at the
// crash point it is launched with.
TEST(SyncBasesChild, Step) {
  const char* shadow = std::getenv("ORVALO_SYNC_BASES_SHADOW");
  const char* step = std::getenv("ORVALO_SYNC_BASES_STEP");
  if (!shadow || !step) GTEST_SKIP() << "run by KilledWhileKeepingACloudVersionForTheMerge";
  const std::string block = "V.orvalodb/Metadata/5";
  QNSyncBases bases;
  bases.setShadowPath(shadow);
  if (std::string(step) == "settle") {
    EXPECT_TRUE(bases.waitsForUpload(block));
  } else if (std::string(step) == "conflict") {
    EXPECT_EQ(bases.applyRemote(block, bytes("v2 from the cloud"), "r2"), QNSyncBases::Applied::Conflict);
  } else if (std::string(step) == "apply") {
    for (const std::string& file : {std::string("V.orvalodb/Trunk"), block})
      EXPECT_EQ(bases.applyRemote(file, bytes("another device's " + file)), QNSyncBases::Applied::Written);
  } else {
    auto conflict = bases.conflict(block);
    ASSERT_TRUE(conflict);
    ASSERT_TRUE(bases.writeMerged(block, bytes("merged"), conflict->remote));
  }
}

// Killed at each replacement of a file of the sync state while a block the store wrote over an unmerged
// cloud version is turned into a conflict (with and without a base before that version), or while its merge
// is written: launched again, the merge stands on the base the store's records stood on, never on the
// cloud version itself (which would take every record the store's write lacks of it for deleted). Killed
// while a cloud "Trunk" and block are written into the shadow folder: what holds the cloud version is
// marked unmerged, so the unlock reads it and every block.
TEST(SyncBasesTest, KilledWhileKeepingACloudVersionForTheMerge) {
  const std::string block = "V.orvalodb/Metadata/5";
  for (const bool withBase : {true, false}) {
    for (const char* step : {"settle", "merge", "apply"}) {
      bool passedEveryRename = false;
      for (int n = 1; n <= 16 && !passedEveryRename; ++n) {
        SCOPED_TRACE(std::string(step) + (withBase ? " with a base" : " without a base") + ", killed at rename " +
                     std::to_string(n));
        Shadow s;
        if (withBase) {
          ASSERT_NO_FATAL_FAILURE(s.write(block, "v0"));
          s.bases.sent(block, bytes("v0"), "r0");
        }
        const bool apply = std::string(step) == "apply";
        if (!apply) {
          ASSERT_EQ(s.bases.applyRemote(block, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::Written);
          ASSERT_NO_FATAL_FAILURE(s.write(block, "v0 with a record added here"));
        }
        if (std::string(step) == "merge") {
          ASSERT_TRUE(s.bases.hasIncoming(block));
        }
        passedEveryRename = stepPassesCrashPoint(s.shadow, step, "rename@.sync-state/", n);
        QNSyncBases again;
        again.setShadowPath(s.shadow);
        if (apply) {
          for (const std::string& file : {std::string("V.orvalodb/Trunk"), block}) {
            if (s.read(file) == "another device's " + file) {
              EXPECT_TRUE(again.needsMerge(file)) << file;
            }
          }
          continue;
        }
        auto conflict = again.conflict(block);
        if (s.read(block) == "merged") {
          // Merged: at most merged again, against the base before or the cloud version the merge holds.
          if (conflict) {
            EXPECT_TRUE(text(conflict->base) == (withBase ? "v0" : "<none>") ||
                        text(conflict->base) == "v1 from the cloud")
                << text(conflict->base);
          }
          continue;
        }
        ASSERT_TRUE(conflict);
        EXPECT_EQ(text(conflict->base), withBase ? "v0" : "<none>");
        EXPECT_EQ(text(conflict->remote), "v1 from the cloud");
      }
      EXPECT_TRUE(passedEveryRename) << step;
    }
  }
}

// Killed at each write and replacement of a file of the sync state while a newer cloud version of a block in
// conflict takes the place of the one kept for the merge: launched again, the merge of what is kept is
// compared and swapped against the tag of that version or an older one (a conflict, then the newer one is
// merged), never against the newer version's tag (that would send the merge over records it never held).
TEST(SyncBasesTest, KilledWhileANewerCloudVersionReplacesTheOneKeptForTheMerge) {
  const std::string block = "V.orvalodb/Metadata/5";
  const auto version = [](const std::string& text) { return text.empty() ? -1 : text[1] - '0'; };  // "v1", "r1"
  for (const char* point : {"write@.sync-state/", "rename@.sync-state/"}) {
    bool passedEveryPoint = false;
    for (int n = 1; n <= 8 && !passedEveryPoint; ++n) {
      SCOPED_TRACE(std::string(point) + std::to_string(n));
      Shadow s;
      ASSERT_NO_FATAL_FAILURE(s.write(block, "v0"));
      s.bases.sent(block, bytes("v0"), "r0");
      ASSERT_NO_FATAL_FAILURE(s.write(block, "v0 with a record added here"));
      ASSERT_EQ(s.bases.applyRemote(block, bytes("v1 from the cloud"), "r1"), QNSyncBases::Applied::Conflict);
      passedEveryPoint = stepPassesCrashPoint(s.shadow, "conflict", point, n);
      QNSyncBases again;
      again.setShadowPath(s.shadow);
      auto conflict = again.conflict(block);
      ASSERT_TRUE(conflict);
      ASSERT_TRUE(again.writeMerged(block, bytes("merged"), conflict->remote));
      EXPECT_LE(version(again.baseTag(block)), version(text(conflict->remote)))
          << "the merge of " << text(conflict->remote) << " is sent against " << again.baseTag(block);
    }
    EXPECT_TRUE(passedEveryPoint) << point;
  }
}

}  // namespace
