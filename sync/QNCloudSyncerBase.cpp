/*
 * Does the bookkeeping that cloud syncers share: state changes, waiting forced syncs, the last
 * sync date and paths in the shadow folder. A forced sync puts its block into callbackPool_; a
 * running sync may take the waiting blocks over into takenForcedSyncWaiters_, and its end answers
 * them from there. Both lists belong to the serial queue, plain fields are guarded by mutex_, and
 * the state and switches are atomics. Calls that name a file turn its full path into a relative
 * one before bases_ sees it, so they have no effect until setLocalPath has been called.
 */
#include "sync/QNCloudSyncerBase.h"

#include "platform/foundation/FileUtil.h"

#include "kit/QNLogger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "vault/VTPersistentStoreDriver.h"
#include "platform/foundation/ThreadAnnotations.h"

QNCloudSyncerBase::QNCloudSyncerBase(std::string className)
    : className_(std::move(className)), dispatchQueue_(orv::DispatchQueue::serial(className_)) {}

QNCloudSyncerBase::~QNCloudSyncerBase() = default;

void QNCloudSyncerBase::syncJob() {}

bool QNCloudSyncerBase::_uploading() { return false; }

void QNCloudSyncerBase::_allowsAutoUpdateDidChanged() {}

void QNCloudSyncerBase::setState(std::int32_t state) {
  // The exchange stores the value and returns the previous one in a single atomic step, so of two
  // threads setting the same new state only one logs and posts.
  if (state_.exchange(state) == state) return;
  QN_log(className_, "State changed to %d", static_cast<int>(state));
  // lock() gives null when no shared_ptr owns the syncer any more, where shared_from_this() would
  // throw.
  std::shared_ptr<QNCloudSyncerBase> self = weak_from_this().lock();
  orv::NotificationCenter::defaultCenter().post(kQNCloudSyncerDidUpdateStateNotification, self);
}

void QNCloudSyncerBase::forceSyncWithCompletion(ErrorBlock completion) {
  auto self = shared_from_this();
  // No block: a sync asked for with nobody to answer; it waits in the pool like any other.
  if (!completion) completion = [](const std::optional<orv::Error>&) {};
  dispatchQueue_->async([self, completion = std::move(completion)]() mutable {
    self->callbackPool().addCallback(std::move(completion));
    // The count includes the block just added: 1 means that no other block was in the pool and a
    // sync is started; with 2 or more an earlier request has asked for it already.
    if (self->callbackPool().callbackCount() < 2) self->syncJob();
  });
}

void QNCloudSyncerBase::callForceSyncCallbackWithError(const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(dispatchQueue_);
  std::vector<ErrorBlock> taken;
  // The list is emptied before a block runs, so a block that reaches back into the syncer cannot
  // be called twice or change the vector being walked.
  taken.swap(takenForcedSyncWaiters_);
  for (const auto& block : taken) block(error);
  callbackPool_.invokeAllCallbacksWithOneObject(error);
}

void QNCloudSyncerBase::takeForcedSyncWaiters() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue_);
  // Kept by a sync that ended without answering (its uploads went first) until the one after it answers.
  callbackPool_.invokeAllCallbacks([this](const ErrorBlock& block) {
    ORV_ASSERT_ON_QUEUE(dispatchQueue_);
    takenForcedSyncWaiters_.push_back(block);
  });
}

bool QNCloudSyncerBase::answerTakenForcedSyncs() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue_);
  std::vector<ErrorBlock> taken;
  taken.swap(takenForcedSyncWaiters_);
  for (const auto& block : taken) block(std::nullopt);
  return callbackPool_.callbackCount() > 0;
}

bool QNCloudSyncerBase::forcedSyncsWaiting() {
  ORV_ASSERT_ON_QUEUE(dispatchQueue_);
  return !takenForcedSyncWaiters_.empty() || callbackPool_.callbackCount() > 0;
}

std::string QNCloudSyncerBase::_defaultKeyForLastSyncDate() const { return className_ + "LastSyncDate"; }

void QNCloudSyncerBase::setLastSyncDate(const orv::Date& date) {
  {
    orv::LockGuard lock(mutex_);
    lastSyncDate_ = date;
  }
  // Written after the lock is released, so mutex_ is held just for the field and not while the
  // defaults work.
  orv::UserDefaults::standard()->setObject(_defaultKeyForLastSyncDate(), orv::Value(date));
}

std::optional<orv::Date> QNCloudSyncerBase::lastSyncDate() const {
  {
    orv::LockGuard lock(mutex_);
    if (lastSyncDate_) return lastSyncDate_;
  }
  orv::Value stored = orv::UserDefaults::standard()->objectForKey(_defaultKeyForLastSyncDate());
  if (stored.isDate()) return stored.date();
  return std::nullopt;
}

void QNCloudSyncerBase::setAllowsAutoUpdate(bool allowsAutoUpdate) {
  auto self = shared_from_this();
  dispatchQueue_->async([self, allowsAutoUpdate] {
    // Stored before the hook runs, because an override reads allowsAutoUpdate() to decide what to
    // do.
    self->allowsAutoUpdate_.store(allowsAutoUpdate);
    self->_allowsAutoUpdateDidChanged();
  });
}

std::string QNCloudSyncerBase::localPath() const {
  orv::LockGuard lock(mutex_);
  return shadowPath_;
}

void QNCloudSyncerBase::setLocalPath(const std::string& path) {
  {
    orv::LockGuard lock(mutex_);
    shadowPath_ = path;
  }
  // bases_ is told the folder separately, so both have to change together: relative paths are cut
  // with shadowPath_ and then used by bases_.
  bases_.setShadowPath(path);
}

void QNCloudSyncerBase::performShadowWrite(const std::function<void()>& write) { bases_.performShadowWrite(write); }

std::optional<VTSyncConflict> QNCloudSyncerBase::conflictInFile(const std::string& path) {
  auto relative = relativeShadowPath(path);
  if (!relative) return std::nullopt;
  return bases_.conflict(*relative);
}

bool QNCloudSyncerBase::needsMergeInFile(const std::string& path) {
  auto relative = relativeShadowPath(path);
  return relative && bases_.needsMerge(*relative);
}

void QNCloudSyncerBase::setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> validator) {
  bases_.setValidator(std::move(validator));
}

void QNCloudSyncerBase::storeDidUnlock() {
  if (!bases_.takeHeldWhileLocked()) return;
  // The weak pointer and the test of ready() when the block runs mean that a syncer that is gone
  // or not yet started does nothing.
  std::weak_ptr<QNCloudSyncerBase> weak = weak_from_this();
  dispatchQueue_->async([weak] {
    if (auto self = weak.lock(); self && self->ready()) self->syncJob();
  });
}

void QNCloudSyncerBase::didMergeFile(const std::string& path, const orv::Bytes& version) {
  if (auto relative = relativeShadowPath(path)) bases_.merged(*relative, version);
}

orv::Result<void> QNCloudSyncerBase::writeMergedFile(const std::string& path, const orv::Bytes& merged,
                                                    const orv::Bytes& mergedRemote) {
  auto relative = relativeShadowPath(path);
  if (!relative) return orv::Error(orv::kPOSIXErrorDomain, EINVAL, "Not a file of the shadow folder: " + path);
  return bases_.writeMerged(*relative, merged, mergedRemote);
}

std::optional<orv::Error> QNCloudSyncerBase::lastSyncError() const {
  orv::LockGuard lock(mutex_);
  return lastSyncError_;
}

void QNCloudSyncerBase::setLastSyncError(const std::optional<orv::Error>& error) {
  orv::LockGuard lock(mutex_);
  lastSyncError_ = error;
}

QNCloudSyncerBase::WatchingPredicate QNCloudSyncerBase::watchingPredicate() const {
  orv::LockGuard lock(mutex_);
  return watchingPredicate_;
}

void QNCloudSyncerBase::setWatchingPredicate(WatchingPredicate predicate) {
  orv::LockGuard lock(mutex_);
  watchingPredicate_ = std::move(predicate);
}

std::optional<std::string> QNCloudSyncerBase::relativeShadowPath(const std::string& path) const {
  const std::string shadow = localPath();
  // The character after the folder must be a separator, so a sibling with the same beginning is
  // refused. With the folder "/a/shadow", "/a/shadow/x/y" gives "x/y"; "/a/shadow/" is too short,
  // and "/a/shadow2/x" fails on the separator.
  if (shadow.empty() || path.size() <= shadow.size() + 1 || path.compare(0, shadow.size(), shadow) != 0 ||
      path[shadow.size()] != '/')
    return std::nullopt;
  std::string relative = path.substr(shadow.size() + 1);
  if (!orv::isSafeRelativePath(relative)) return std::nullopt;
  return relative;
}
