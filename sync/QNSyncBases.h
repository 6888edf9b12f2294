#pragma once
// What a syncer keeps of each file of its shadow folder, on disk beside the shadow folder (never inside
// it, so the synced vault folder stays as every device reads it):
// - the base: the last version of the file that was in step with the cloud (the bytes as the cloud holds
//   them, sealed; no key is needed here), with the cloud's version tag where it has one;
// - an incoming version: one that arrived from the cloud while the shadow file held a change not yet sent.
//   The store merges base, its own copy and the incoming one record by record and writes the result,
//   which then replaces the cloud's version (the upload compares against the base it was merged with).
//
// "Written but not yet sent" is what differs from the base: the shadow file itself, on disk before the store
// returns, so it holds across restarts, the first sync after launch and a container that is away.
// Applying a cloud version compares at the moment of writing, under the shadow lock that the store's writes
// take too, so a write of the store is never overwritten by an older cloud copy. A block the store writes
// from its records over a cloud version it has not merged yet turns that version back into an incoming one
// (against the base the store's records stand on), so the upload never drops the cloud's records.
//
// Every operation is safe from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "vault/VTCloudSyncerInterface.h"

class QNSyncBases {
 public:
  // What became of a cloud version handed to applyRemote.
  enum class Applied {
    // The shadow file already held it (or the cloud has nothing new), or it could not be written (nor the
    // sync state that must come first): nothing written, the next sync brings the version again.
    InStep,
    Written,   // the shadow file had no change of its own and now holds the cloud's version
    Kept,      // the shadow file's own change stays and will replace the cloud's ("Trunk", rebuilt anyway)
    Conflict,  // both changed: kept as the incoming version for the store to merge
    // The store found the cloud's version of "Index", "Trunk" or a block damaged (it does not unpack, or
    // does not open with the key of the vault in memory): no other device wrote it. The shadow file stays and, now that
    // the damaged version is the base, it is sent over it; told once for each damaged version.
    Refused,
    // A cloud version of "Trunk" or a block that cannot be judged while the vault is locked: nothing is
    // written and nothing sent; the next full sync after the unlock brings it again (heldWhileLocked).
    Held,
  };

  // What a sync does after applying a cloud version: whether the store must hear of it (the shadow file holds
  // the cloud's version, or both versions wait for the store's merge), and whether this device's copy goes
  // over the cloud's now (queued when it still waits for its upload: the cloud had nothing new, or its
  // version is damaged). A "Trunk" kept and a version held while the vault is locked are sent by no upload
  // now (it would only meet that version again); the next sync brings them.
  struct FollowUp {
    bool storeHears = false;
    bool requeue = false;
  };
  static FollowUp followUp(Applied applied);

  // shadow: the syncer's shadow folder; the state lives in shadow + ".sync-state".
  void setShadowPath(const std::string& shadow) EXCLUDES(mutex_);
  std::string shadowPath() const EXCLUDES(mutex_);

  // The store's judge of the vault's "Index", "Trunk" and blocks (see VTIncomingFileValidator); none (no
  // store open): every version is taken as before.
  void setValidator(std::weak_ptr<VTIncomingFileValidator> validator) EXCLUDES(validatorMutex_);
  // Whether a cloud version was held since the last call (and clears the mark).
  bool takeHeldWhileLocked() EXCLUDES(mutex_);
  // A cloud version of the file at the relative path, with its tag (empty where the cloud has none).
  // Judged first (outside the shadow lock: the judge never waits for the store, whose writes take it).
  Applied applyRemote(const std::string& relative, const orv::Bytes& remote, const std::string& tag = {})
      EXCLUDES(mutex_);
  // Whether the shadow file holds a change not yet in step with the cloud (also a file never in step).
  bool waitsForUpload(const std::string& relative) const EXCLUDES(mutex_);
  // Whether a cloud version waits for the store's merge.
  bool hasIncoming(const std::string& relative) const EXCLUDES(mutex_);
  // The bytes were sent and are the cloud's version now, under the tag.
  void sent(const std::string& relative, const orv::Bytes& bytes, const std::string& tag = {}) EXCLUDES(mutex_);
  // The bases belong to the cloud of this identity: kept while the same cloud (also one that was away and
  // came back) is in use, set aside when another one is (a new folder, an empty mount point) and taken up
  // again when the earlier cloud is in use once more. A store of bases from before identities were kept
  // takes the first identity as its own.
  void useContainerIdentity(const std::string& identity) EXCLUDES(mutex_);
  // The file is gone here and in the cloud: its base and incoming version go too.
  void forget(const std::string& relative) EXCLUDES(mutex_);
  // A file or folder the cloud no longer holds goes from the shadow folder, decided again under the shadow
  // lock at the moment of removing: a file only while it still holds the version last in step (the store may
  // have written it since the sync listed it; that write stays and is sent), a folder file by file and then
  // each of its folders once empty, deepest first. Hidden files are none of the store's and go as they are.
  // Whether anything was removed.
  bool removeDeleted(const std::string& relative) EXCLUDES(mutex_);
  // The base's tag ("" when there is no base or the cloud has no tags).
  std::string baseTag(const std::string& relative) const EXCLUDES(mutex_);
  std::optional<orv::Bytes> base(const std::string& relative) const EXCLUDES(mutex_);

  // Whether "Trunk" or a block holds a cloud version the store has not merged (marked when written here,
  // on disk, so that the first unlock after a restart reads it). merged() tells that the store's records now
  // hold this version of the file (what its merge read, or "Trunk" as it wrote it): the mark goes only while
  // the file still holds that version. A newer cloud version written after the store read the file keeps
  // it, with the version read as what the store's records stand on.
  bool needsMerge(const std::string& relative) const EXCLUDES(mutex_);
  void merged(const std::string& relative, const orv::Bytes& version) EXCLUDES(mutex_);
  // For the store (through the driver): the base and the incoming version of a file in conflict.
  std::optional<VTSyncConflict> conflict(const std::string& relative) const EXCLUDES(mutex_);
  // Writes the store's merge of the incoming version into the shadow file; the incoming version becomes
  // the base. Fails with the write's error.
  orv::Result<void> writeMerged(const std::string& relative, const orv::Bytes& merged,
                                const orv::Bytes& mergedRemote) EXCLUDES(mutex_);
  // Runs a write of the store into the shadow folder under the shadow lock.
  void performShadowWrite(const std::function<void()>& write) EXCLUDES(mutex_);

  // Of the shadow files a sweep would delete because the cloud's listing lacks them, those that must stay:
  // no pass removes a vault's "Index", its "Trunk" or all of the blocks of a vault that has its "Index" on a
  // listing alone (an
  // empty or vault-less container is a new one, not the vault deleted everywhere). Returns the vault
  // folders (relative) to send whole instead.
  static std::set<std::string> vaultsToKeep(const std::set<std::string>& deletions,
                                            const std::vector<std::string>& shadowFiles);
  // What a sweep of the shadow files against the cloud's listing does: a file the cloud lacks goes only when
  // it is as this device last saw it in step (another device removed it); one that waits for its upload
  // (written since, or never in step) stays and is sent instead. A vault the sweep would take the "Index",
  // "Trunk" or every block of (vaultsToKeep) is sent whole instead: none of its files goes, and those that
  // were to go have their bases forgotten when forgetSent (so that they read as never in step).
  struct SweepPlan {
    std::set<std::string> deletions;
    std::vector<std::string> kept;  // the files the cloud lacks that stay, in the order of the files
    std::set<std::string> vaultsSent;
  };
  using PathTest = std::function<bool(const std::string& relative)>;
  // files: the shadow's files; inCloud: the cloud holds the file (or what it holds there is unknown);
  // waitsForUpload: the file stays when the cloud lacks it; place: the cloud's name in the log.
  SweepPlan planSweep(const std::vector<std::string>& files, const PathTest& inCloud, const PathTest& waitsForUpload,
                      const char* place, bool forgetSent) EXCLUDES(mutex_);
  // Whether the file is a folder's view settings of the Finder (".DS_Store"), none of the vault's.
  static bool isFinderViewFile(const std::string& relative);
  // Whether a relative path is a metadata block of a vault ("<vault>/Metadata/<n>").
  static bool isMetadataBlock(const std::string& relative);
  static bool isTrunk(const std::string& relative);
  static bool isIndex(const std::string& relative);

 private:
  std::string statePath(const std::string& kind, const std::string& relative) const REQUIRES(mutex_);
  std::optional<orv::Bytes> read(const std::string& kind, const std::string& relative) const REQUIRES(mutex_);
  std::string readTag(const std::string& kind, const std::string& relative) const REQUIRES(mutex_);
  // The state lives on disk: writing and removing it changes no member. Whether the state now holds the
  // bytes and their tag / no longer holds the bytes (each failure is logged).
  bool write(const std::string& kind, const std::string& relative, const orv::Bytes& bytes, const std::string& tag) const
      REQUIRES(mutex_);
  bool remove(const std::string& kind, const std::string& relative) const REQUIRES(mutex_);
  bool waitsForUploadLocked(const std::string& relative) const REQUIRES(mutex_);
  bool removeDeletedFileLocked(const std::string& relative) REQUIRES(mutex_);
  // A block the store wrote over a cloud version it had not merged becomes a conflict (see the .cpp).
  void settleOverwriteLocked(const std::string& relative) const REQUIRES(mutex_);

  VTIncomingFileVerdict judge(const std::string& relative, const orv::Bytes& remote) EXCLUDES(validatorMutex_, mutex_);
  Applied applyJudgedRemote(const std::string& relative, const orv::Bytes& remote, const std::string& tag,
                            VTIncomingFileVerdict verdict, bool& refusedFirst) EXCLUDES(mutex_);
  // Whether this damaged or held version was told of already (each once, by path and content).
  bool firstReportLocked(const char* what, const std::string& relative, const orv::Bytes& remote) REQUIRES(mutex_);

  mutable orv::Mutex mutex_;  // the shadow lock: every write into the shadow folder and every state change
  std::string shadow_ GUARDED_BY(mutex_);
  bool heldWhileLocked_ GUARDED_BY(mutex_) = false;
  std::set<std::string> reported_ GUARDED_BY(mutex_);
  mutable orv::Mutex validatorMutex_;
  std::weak_ptr<VTIncomingFileValidator> validator_ GUARDED_BY(validatorMutex_);
};
