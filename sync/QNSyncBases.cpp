#include "sync/QNSyncBases.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "kit/QNLogger.h"
#include "platform/foundation/CrashPoint.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "QNSyncBases";
constexpr const char* kBase = "base";
constexpr const char* kIncoming = "incoming";
constexpr const char* kUnmerged = "unmerged";
// The base a block had before a cloud version the store has not merged yet was written over it: what the
// store's records in memory still stand on.
constexpr const char* kPrior = "prior";

std::string lastComponent(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string parentOf(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// The vault folder a relative path lies in ("Main.orvalodb" of "Main.orvalodb/Metadata/3"), or "".
std::string vaultOf(const std::string& relative) {
  const auto slash = relative.find('/');
  if (slash == std::string::npos) return {};
  const std::string top = relative.substr(0, slash);
  static const std::string kSuffix = ".orvalodb";
  if (top.size() <= kSuffix.size() || top.compare(top.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {};
  return top;
}

}  // namespace

void QNSyncBases::setShadowPath(const std::string& shadow) {
  orv::LockGuard lock(mutex_);
  shadow_ = shadow;
}

std::string QNSyncBases::shadowPath() const {
  orv::LockGuard lock(mutex_);
  return shadow_;
}

std::string QNSyncBases::statePath(const std::string& kind, const std::string& relative) const {
  return shadow_ + ".sync-state/" + kind + "/" + relative;
}

std::optional<orv::Bytes> QNSyncBases::read(const std::string& kind, const std::string& relative) const {
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return std::nullopt;
  return orv::readFile(statePath(kind, relative));
}

std::string QNSyncBases::readTag(const std::string& kind, const std::string& relative) const {
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return {};
  auto bytes = orv::readFile(statePath(kind, relative) + ".tag");
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool QNSyncBases::write(const std::string& kind, const std::string& relative, const orv::Bytes& bytes,
                        const std::string& tag) const {
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return false;
  const std::string path = statePath(kind, relative);
  if (!orv::createDirectories(fs::path(path).parent_path().string(), 0700)) {
    QN_LOG_ERROR(kModule, ("Failed to create the folder of " + path).c_str());
    return false;
  }
  // The bytes first, the tag last: cut short between them, the version is held under the tag of the one
  // before, and a compare and swap against that tag only meets a conflict (the cloud holds this version or a
  // later one). A tag newer than its bytes would let the next upload replace the cloud version the tag
  // names with a merge that never held its records.
  if (auto written = orv::writeFileAtomically(path, bytes, 0600); !written) {
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
    return false;
  }
  if (auto written = orv::writeFileAtomically(path + ".tag", orv::Bytes(tag.begin(), tag.end()), 0600); !written) {
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
    return false;
  }
  return true;
}

bool QNSyncBases::remove(const std::string& kind, const std::string& relative) const {
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return true;
  // A file that is not there (nor its folder) is removed already; the tag without its bytes reads as none.
  std::error_code ec;
  fs::remove(statePath(kind, relative), ec);
  const bool removed = !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (!removed) QN_LOG_ERROR(kModule, ("Failed to remove " + statePath(kind, relative) + ": " + ec.message()).c_str());
  fs::remove(statePath(kind, relative) + ".tag", ec);
  return removed;
}

void QNSyncBases::settleOverwriteLocked(const std::string& relative) const {
  // The store wrote a block from its records in memory over a cloud version it had not merged yet: that
  // cloud version (the base) is kept as the incoming one, against the base the store's records stand on,
  // so the store's next merge brings its records back instead of the upload dropping them.
  if (!isMetadataBlock(relative) || !read(kUnmerged, relative)) return;
  if (auto incoming = read(kIncoming, relative)) {
    // A settle cut short (the process killed between its writes) is finished: the incoming version is
    // kept, the base is still the cloud version itself (or the prior base is not yet gone). A merge against
    // the cloud version as its base would take every record the store's write lacks of it for deleted.
    // No other pass leaves a marked block with a prior base, or a base equal to its incoming version.
    auto prior = read(kPrior, relative);
    auto base = read(kBase, relative);
    if (!prior && !(base && *base == *incoming)) return;
    QN_log(kModule, "Finishing the interrupted keeping of the cloud version of %s for merging", relative.c_str());
    if (prior)
      write(kBase, relative, *prior, readTag(kPrior, relative));
    else
      remove(kBase, relative);
    remove(kPrior, relative);
    return;
  }
  auto local = orv::readFile(shadow_ + "/" + relative);
  auto base = read(kBase, relative);
  if (!local || !base || *local == *base) return;
  QN_log(kModule, "The store wrote %s over a cloud version it had not merged, kept for merging", relative.c_str());
  const std::string tag = readTag(kBase, relative);
  // The incoming version first, the prior base last: cut short at any step, the pass above finishes it.
  write(kIncoming, relative, *base, tag);
  if (auto prior = read(kPrior, relative))
    write(kBase, relative, *prior, readTag(kPrior, relative));
  else
    remove(kBase, relative);
  remove(kPrior, relative);
}

bool QNSyncBases::waitsForUploadLocked(const std::string& relative) const {
  settleOverwriteLocked(relative);
  auto local = orv::readFile(shadow_ + "/" + relative);
  if (!local) return false;
  auto base = read(kBase, relative);
  return !base || *base != *local;
}

bool QNSyncBases::waitsForUpload(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  return waitsForUploadLocked(relative);
}

bool QNSyncBases::hasIncoming(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  settleOverwriteLocked(relative);
  return read(kIncoming, relative).has_value();
}

std::string QNSyncBases::baseTag(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  settleOverwriteLocked(relative);
  return readTag(kBase, relative);
}

std::optional<orv::Bytes> QNSyncBases::base(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  settleOverwriteLocked(relative);
  return read(kBase, relative);
}

void QNSyncBases::setValidator(std::weak_ptr<VTIncomingFileValidator> validator) {
  orv::LockGuard lock(validatorMutex_);
  validator_ = std::move(validator);
}

bool QNSyncBases::takeHeldWhileLocked() {
  orv::LockGuard lock(mutex_);
  return std::exchange(heldWhileLocked_, false);
}

VTIncomingFileVerdict QNSyncBases::judge(const std::string& relative, const orv::Bytes& remote) {
  if (!isIndex(relative) && !isTrunk(relative) && !isMetadataBlock(relative)) return VTIncomingFileVerdict::Acceptable;
  std::shared_ptr<VTIncomingFileValidator> validator;
  {
    orv::LockGuard lock(validatorMutex_);
    validator = validator_.lock();
  }
  const std::string shadow = shadowPath();
  if (!validator || shadow.empty()) return VTIncomingFileVerdict::Acceptable;
  return validator->judgeIncomingFile(shadow + "/" + relative, remote);
}

bool QNSyncBases::firstReportLocked(const char* what, const std::string& relative, const orv::Bytes& remote) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, remote.data(), remote.size(), nullptr, 0);
  return reported_.insert(std::string(what) + "\n" + relative + "\n" +
                          std::string(reinterpret_cast<const char*>(digest), sizeof digest))
      .second;
}

QNSyncBases::FollowUp QNSyncBases::followUp(Applied applied) {
  switch (applied) {
    case Applied::Written:
    case Applied::Conflict:  // the store merges both versions; its merge is then sent
      return {true, false};
    case Applied::Kept:
    case Applied::Held:
      return {false, false};
    case Applied::Refused:  // this device's copy goes back over the damaged one
    case Applied::InStep:
      return {false, true};
  }
  return {};
}

QNSyncBases::Applied QNSyncBases::applyRemote(const std::string& relative, const orv::Bytes& remote,
                                              const std::string& tag) {
  const VTIncomingFileVerdict verdict = judge(relative, remote);
  bool refusedFirst = false;
  const Applied applied = applyJudgedRemote(relative, remote, tag, verdict, refusedFirst);
  if (refusedFirst) {
    // Told outside the shadow lock: the store hears of it on the main thread.
    std::shared_ptr<VTIncomingFileValidator> validator;
    {
      orv::LockGuard lock(validatorMutex_);
      validator = validator_.lock();
    }
    if (validator) validator->incomingFileRefused(shadowPath() + "/" + relative);
  }
  return applied;
}

QNSyncBases::Applied QNSyncBases::applyJudgedRemote(const std::string& relative, const orv::Bytes& remote,
                                                    const std::string& tag, VTIncomingFileVerdict verdict,
                                                    bool& refusedFirst) {
  orv::LockGuard lock(mutex_);
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return Applied::InStep;
  orv::crashPoint("sync", relative);
  settleOverwriteLocked(relative);
  const std::string file = shadow_ + "/" + relative;
  auto local = orv::readFile(file);
  auto base = read(kBase, relative);
  if (local && *local == remote) {
    write(kBase, relative, remote, tag);
    remove(kIncoming, relative);
    return Applied::InStep;
  }
  // Nothing new in the cloud: the shadow file is ahead and its upload follows (against the cloud's tag).
  if (local && base && *base == remote) {
    if (readTag(kBase, relative) != tag) write(kBase, relative, remote, tag);
    return Applied::InStep;
  }
  if (verdict == VTIncomingFileVerdict::Damaged) {
    refusedFirst = firstReportLocked("damaged", relative, remote);
    if (refusedFirst)
      QN_LOG_ERROR(kModule, ("The cloud's version of " + relative +
                             " is damaged (it does not read or open with the vault's key), this device's copy is "
                             "kept and sent over it").c_str());
    // A cloud version written here and not merged yet stays the base until the store's merge; the next
    // pass sends the merge over the damaged one.
    if (isMetadataBlock(relative) && read(kUnmerged, relative)) return Applied::Refused;
    // The damaged version is what the cloud holds: the shadow file now differs from it and replaces it
    // (compared and swapped against it). An incoming version waiting for the merge stays.
    write(kBase, relative, remote, tag);
    return Applied::Refused;
  }
  if (verdict == VTIncomingFileVerdict::Unknown && local) {
    if (firstReportLocked("held", relative, remote))
      QN_log(kModule, "The cloud's version of %s cannot be checked while the vault is locked, held", relative.c_str());
    heldWhileLocked_ = true;
    return Applied::Held;
  }
  const bool localChanged = local && (!base || *base != *local);
  if (!localChanged) {
    if (!orv::createDirectories(fs::path(file).parent_path().string(), 0700)) {
      QN_LOG_ERROR(kModule, ("Failed to create the folder of " + file).c_str());
      return Applied::InStep;
    }
    // Marked before the file is written: killed after the write, the next unlock still reads the version
    // (a "Trunk" of another device unmarked would have it skip the blocks written before it, this
    // device's own unsent ones too). A mark that cannot be kept leaves the file as it is: nothing is
    // written, and the next sync brings the version again.
    if (isMetadataBlock(relative) && !read(kUnmerged, relative)) {
      // The first cloud version over what the store's records stand on: that base is kept until the merge.
      if (base ? !write(kPrior, relative, *base, readTag(kBase, relative)) : !remove(kPrior, relative))
        return Applied::InStep;
    }
    if ((isMetadataBlock(relative) || isTrunk(relative)) && !write(kUnmerged, relative, {}, {}))
      return Applied::InStep;
    if (auto written = orv::writeFileAtomically(file, remote, 0600); !written) {
      QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
      return Applied::InStep;
    }
    write(kBase, relative, remote, tag);
    remove(kIncoming, relative);
    return Applied::Written;
  }
  if (isMetadataBlock(relative)) {
    QN_log(kModule, "Both this device and the cloud changed %s, kept for merging", relative.c_str());
    write(kIncoming, relative, remote, tag);
    return Applied::Conflict;
  }
  if (isTrunk(relative)) {
    // "Trunk" only repeats the blocks; the store rewrites it from the merged records. The cloud's version
    // becomes the base, so that this device's copy may replace it.
    QN_log(kModule, "Both this device and the cloud changed %s, this device's copy is sent", relative.c_str());
    write(kBase, relative, remote, tag);
    return Applied::Kept;
  }
  // Other files ("Index", attachments, icons, archives) are whole values: the cloud's version is taken.
  QN_log(kModule, "Both this device and the cloud changed %s, the cloud's copy is taken", relative.c_str());
  if (auto written = orv::writeFileAtomically(file, remote, 0600); !written) {
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
    return Applied::InStep;
  }
  write(kBase, relative, remote, tag);
  return Applied::Written;
}

void QNSyncBases::sent(const std::string& relative, const orv::Bytes& bytes, const std::string& tag) {
  orv::LockGuard lock(mutex_);
  orv::crashPoint("upload", relative);
  write(kBase, relative, bytes, tag);
}

void QNSyncBases::useContainerIdentity(const std::string& identity) {
  orv::LockGuard lock(mutex_);
  if (shadow_.empty() || identity.empty()) return;
  const std::string state = shadow_ + ".sync-state";
  const std::string path = state + "/container";
  auto stored = orv::readFile(path);
  if (stored && std::string(stored->begin(), stored->end()) == identity) return;
  // Identities name folders below the state: a container's own, made by a syncer, is a UUID.
  auto safe = [](const std::string& name) {
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  };
  if (stored) {
    // The bases of the cloud before are set aside under its identity (or forgotten when it has none that
    // can name a folder); the bases of this one come back when it was in use before (a container away and
    // back after another one stood in its place), so what it holds is compared with what was in step with
    // it, and nothing made or deleted meanwhile is taken for the other side's change.
    const std::string before(stored->begin(), stored->end());
    QN_log(kModule, "Another cloud is in use, the bases of the one before are set aside");
    std::error_code ec;
    const std::string aside = state + "/clouds/" + before;
    if (safe(before)) {
      fs::remove_all(aside, ec);
      ec.clear();
      if (orv::createDirectories(aside, 0700))
        for (const char* kind : {kBase, kPrior}) {
          fs::rename(state + "/" + kind, aside + "/" + kind, ec);
          ec.clear();
        }
    }
    fs::remove_all(state + "/" + kBase, ec);
    fs::remove_all(state + "/" + kPrior, ec);
    if (safe(identity)) {
      const std::string earlier = state + "/clouds/" + identity;
      for (const char* kind : {kBase, kPrior}) {
        fs::rename(earlier + "/" + kind, state + "/" + kind, ec);
        ec.clear();
      }
      fs::remove_all(earlier, ec);
    }
  }
  if (!orv::createDirectories(state, 0700)) return;
  if (auto written = orv::writeFileAtomically(path, orv::Bytes(identity.begin(), identity.end()), 0600); !written)
    QN_LOG_ERROR(kModule, written.error().localizedDescription.c_str());
}

void QNSyncBases::forget(const std::string& relative) {
  orv::LockGuard lock(mutex_);
  remove(kBase, relative);
  remove(kIncoming, relative);
  remove(kPrior, relative);
}

bool QNSyncBases::removeDeleted(const std::string& relative) {
  orv::LockGuard lock(mutex_);
  if (shadow_.empty() || !orv::isSafeRelativePath(relative)) return false;
  const std::string root = shadow_ + "/" + relative;
  std::error_code ec;
  const auto status = fs::symlink_status(root, ec);
  if (!fs::is_directory(status)) return fs::exists(status) && removeDeletedFileLocked(relative);
  bool removed = false;
  std::vector<std::string> folders{relative};
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    const std::string sub = relative + "/" + it->path().lexically_relative(root).generic_string();
    if (it->is_directory(entryError) && !it->is_symlink(entryError))
      folders.push_back(sub);
    else
      files.push_back(sub);
  }
  for (const auto& file : files)
    if (removeDeletedFileLocked(file)) removed = true;
  // A folder sorts before everything below it: backwards, the deepest go first; a folder still holding a
  // kept file is not empty and stays.
  std::sort(folders.rbegin(), folders.rend());
  for (const auto& folder : folders) {
    std::error_code folderError;
    if (fs::remove(shadow_ + "/" + folder, folderError)) removed = true;
  }
  return removed;
}

bool QNSyncBases::removeDeletedFileLocked(const std::string& file) {
  const bool hidden = file.front() == '.' || file.find("/.") != std::string::npos;
  if (!hidden && waitsForUploadLocked(file)) {
    QN_log(kModule, "Path %s was written since the sync listed it, kept for its upload", file.c_str());
    return false;
  }
  std::error_code ec;
  const bool removed = fs::remove(shadow_ + "/" + file, ec);
  for (const char* kind : {kBase, kIncoming, kPrior}) remove(kind, file);
  return removed;
}

std::optional<VTSyncConflict> QNSyncBases::conflict(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  settleOverwriteLocked(relative);
  auto incoming = read(kIncoming, relative);
  if (!incoming) return std::nullopt;
  return VTSyncConflict{read(kBase, relative), std::move(*incoming)};
}

orv::Result<void> QNSyncBases::writeMerged(const std::string& relative, const orv::Bytes& merged,
                                           const orv::Bytes& mergedRemote) {
  orv::LockGuard lock(mutex_);
  if (shadow_.empty() || !orv::isSafeRelativePath(relative))
    return orv::Error(orv::kPOSIXErrorDomain, EINVAL, "Not a path inside the shadow folder: " + relative);
  // The merge first: until the base moves on, a merge interrupted here is simply done again.
  if (auto written = orv::writeFileAtomically(shadow_ + "/" + relative, merged, 0600); !written) return written;
  // The merge holds the cloud's records: the store's next write stands on it. Unmarked before the base
  // moves on, so that a merge cut short after that is never taken for a settle cut short.
  remove(kUnmerged, relative);
  remove(kPrior, relative);
  auto incoming = read(kIncoming, relative);
  const std::string tag = readTag(kIncoming, relative);
  write(kBase, relative, mergedRemote, incoming && *incoming == mergedRemote ? tag : std::string());
  // A newer cloud version that came meanwhile stays for the next merge.
  if (incoming && *incoming == mergedRemote) remove(kIncoming, relative);
  return {};
}

bool QNSyncBases::needsMerge(const std::string& relative) const {
  orv::LockGuard lock(mutex_);
  return read(kUnmerged, relative).has_value();
}

void QNSyncBases::merged(const std::string& relative, const orv::Bytes& version) {
  orv::LockGuard lock(mutex_);
  settleOverwriteLocked(relative);
  if (!read(kUnmerged, relative)) return;
  auto local = orv::readFile(shadow_ + "/" + relative);
  if (local && *local != version) {
    // A cloud version came after the store read the file: it is not merged yet. The store's records stand
    // on the version it read, so a write of the block from them keeps the newer one for the merge.
    QN_log(kModule, "A newer cloud version of %s came while the store merged, kept for the next merge",
           relative.c_str());
    if (isMetadataBlock(relative)) write(kPrior, relative, version, {});
    return;
  }
  remove(kUnmerged, relative);
  remove(kPrior, relative);
}

void QNSyncBases::performShadowWrite(const std::function<void()>& write) {
  orv::LockGuard lock(mutex_);
  write();
}

bool QNSyncBases::isMetadataBlock(const std::string& relative) {
  return lastComponent(parentOf(relative)) == VTVaultFormat::kMetadataFolderName &&
         VTVaultFormat::metadataBlockNumberForFileName(lastComponent(relative)).has_value() &&
         !vaultOf(relative).empty();
}

bool QNSyncBases::isIndex(const std::string& relative) {
  return !vaultOf(relative).empty() && relative == vaultOf(relative) + "/" + VTVaultFormat::kIndexFileName;
}

bool QNSyncBases::isTrunk(const std::string& relative) {
  return !vaultOf(relative).empty() && relative == vaultOf(relative) + "/" + VTVaultFormat::kTrunkFileName;
}

std::set<std::string> QNSyncBases::vaultsToKeep(const std::set<std::string>& deletions,
                                                const std::vector<std::string>& shadowFiles) {
  std::map<std::string, std::pair<int, int>> blocks;  // vault → (blocks in the shadow, of them to delete)
  std::set<std::string> keep;
  std::set<std::string> withIndex;
  for (const auto& file : shadowFiles) {
    const std::string vault = vaultOf(file);
    if (vault.empty()) continue;
    if (file == vault + "/" + VTVaultFormat::kIndexFileName) withIndex.insert(vault);
    const bool deleted = deletions.count(file) > 0;
    if (isMetadataBlock(file)) {
      ++blocks[vault].first;
      if (deleted) ++blocks[vault].second;
    }
    if (deleted && (file == vault + "/" + VTVaultFormat::kIndexFileName || isTrunk(file))) keep.insert(vault);
  }
  for (const auto& [vault, counts] : blocks)
    if (withIndex.count(vault) && counts.first > 0 && counts.first == counts.second) keep.insert(vault);
  return keep;
}

QNSyncBases::SweepPlan QNSyncBases::planSweep(const std::vector<std::string>& files, const PathTest& inCloud,
                                              const PathTest& waitsForUpload, const char* place, bool forgetSent) {
  SweepPlan plan;
  for (const auto& file : files)
    if (!inCloud(file) && !waitsForUpload(file)) plan.deletions.insert(file);
  plan.vaultsSent = vaultsToKeep(plan.deletions, files);
  for (const auto& vault : plan.vaultsSent) {
    QN_log(kModule, "The %s lacks the vault %s, sending it", place, vault.c_str());
    for (const auto& file : files)
      if (file.compare(0, vault.size() + 1, vault + "/") == 0 && plan.deletions.erase(file) && forgetSent)
        forget(file);
  }
  for (const auto& file : files)
    if (!plan.deletions.count(file) && !inCloud(file)) plan.kept.push_back(file);
  return plan;
}

bool QNSyncBases::isFinderViewFile(const std::string& relative) { return lastComponent(relative) == ".DS_Store"; }
