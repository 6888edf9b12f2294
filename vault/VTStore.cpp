// The store's lifecycle, keys and queue operations.
#include "vault/VTStore.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>

#include "kit/QNData.h"
#include "kit/QNGCDTimer.h"
#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTIncomingFileJudge.h"
#include "vault/VTItemKinds.h"
#include "vault/VTModalDatabaseDescriptor.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace {
constexpr const char* kModule = "VTStore";
}  // namespace

orv::Error VTStoreError(long code, const std::string& message) { return orv::Error(kVTStoreErrorDomain, code, message); }

orv::Error VTStoreWrongPasswordError() { return VTStoreError(kVTStoreErrorWrongPassword, kVTStoreMessageWrongPassword); }

bool VTIsWrongPassword(const orv::Error& error) {
  return error.domain == kVTStoreErrorDomain && error.code == kVTStoreErrorWrongPassword;
}

orv::Result<void> VTStoreUnlockResult(bool success, const std::optional<orv::Error>& error) {
  if (success) return {};
  return error ? *error : VTStoreWrongPasswordError();
}

namespace {
// An unlock's outcome as its completion reports it: a wrong key is a failure without an error.
std::optional<orv::Error> completionError(const orv::Result<void>& unlocked) {
  if (unlocked || VTIsWrongPassword(unlocked.error())) return std::nullopt;
  return unlocked.error();
}
}  // namespace

std::shared_ptr<VTStore> VTStore::initWithPersistentStore(std::shared_ptr<VTPersistentStoreDriver> driver) {
  return std::shared_ptr<VTStore>(new VTStore(std::move(driver)));
}

void VTStore::registerExitWrites() {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (exitWorkToken_ != 0) return;
  // A save still waiting for its timer would be dropped with the timers at exit: it is written first.
  // Registered with the first change, once everything a write uses is in place, so that the exit handler
  // runs before any of it is destroyed.
  std::weak_ptr<VTStore> weak = weak_from_this();
  exitWorkToken_ = orv::addExitWork(queue_, [weak] {
    if (auto self = weak.lock()) {
      self->writingAtExit_ = true;
      self->flushPendingWrites("process exit");
    }
  });
}

VTStore::VTStore(std::shared_ptr<VTPersistentStoreDriver> driver)
    : queue_(orv::DispatchQueue::serial("VTStore")),
      driver_(std::move(driver)),
      judge_(std::make_shared<VTIncomingFileJudge>()) {
  if (driver_) {
    judge_->setVaultPath(driver_->basePath());
    driver_->setIncomingFileValidator(judge_);
  }
}

VTStore::~VTStore() {
  orv::removeExitWork(exitWorkToken_);
  // The last owner let go with a change not yet in "Trunk": it is written before the records go.
  if (trunkSaveTimer_ || batchObjects_) {
    syncDispatch([&] { flushPendingWrites("store released"); });
  }
  if (trunkSaveTimer_) trunkSaveTimer_->invalidate();
}

// ---- Queue operations

bool VTStore::isOnSelfDispatchQueue() const { return queue_->isCurrent(); }

void VTStore::syncDispatch(const std::function<void()>& block) { queue_->sync(block); }

void VTStore::asyncDispatch(std::function<void()> block) { queue_->async(std::move(block)); }

void VTStore::syncIfPossibleOrAsync(std::function<void()> block) {
  if (isOnSelfDispatchQueue())
    block();
  else
    queue_->async(std::move(block));
}

void VTStore::setState(VTStoreState state) {
  ORV_ASSERT_ON_QUEUE(queue_);
  QN_log(kModule, "State changed: %d -> %d", static_cast<int>(state_), static_cast<int>(state));
  state_ = state;
}

// ---- Loading

orv::Result<void> VTStore::loadDatabaseWithError() {
  return syncDispatchReturn([&]() -> orv::Result<void> {
    if (!driver_->fileExistsAtPath(std::string(VTVaultFormat::kIndexFileName), std::nullopt)) {
      setState(VTStoreStateDamaged);
      return VTStoreError(kVTStoreErrorIndexMissing, kVTStoreMessageDamaged);
    }
    auto data = driver_->readDataAtPath(VTVaultFormat::kIndexFileName, std::nullopt);
    if (!data || data->empty()) {
      setState(VTStoreStateDamaged);
      return VTStoreError(kVTStoreErrorIndexUnreadable, kVTStoreMessageOpenFailed);
    }
    inMemoryIndexData_ = *data;
    judge_->setIndex(inMemoryIndexData_);
    VTVaultFormat::Index index = VTVaultFormat::parseIndex(*data);
    encryptedDescriptorData_ = index.descriptor.value_or(orv::Bytes());
    encryptedDescriptorDataNonce_ = index.descriptorNonce.value_or(orv::Bytes());
    masterPasswordSalt_ = index.salt.value_or(orv::Bytes());
    if (!index.allMetadata) shouldUpgradeToAllMetaData_ = true;
    if (!index.salt || index.salt->size() != VTVaultFormat::kSaltSize || !index.descriptorNonce ||
        index.descriptorNonce->size() != VTVaultFormat::kNonceSize || !index.descriptor) {
      setState(VTStoreStateDamaged);
      return VTStoreError(kVTStoreErrorIndexMalformed, kVTStoreMessageDamaged);
    }
    if (index.version.value_or(0) != VTVaultFormat::kIndexVersion) {
      setState(VTStoreStateUnsupportedVersion);
      return VTStoreError(kVTStoreErrorUnsupportedVersion, kVTStoreMessageUnsupportedVersion);
    }
    setState(VTStoreStateLocked);
    return {};
  });
}

std::optional<orv::Bytes> VTStore::indexDataFromDisk() {
  return driver()->readDataAtPath(VTVaultFormat::kIndexFileName, std::nullopt);
}

bool VTStore::indexOnDiskChangedOnlyThePassword() {
  return syncDispatchReturn([&]() -> bool {
    auto disk = driver_->readDataAtPath(VTVaultFormat::kIndexFileName, std::nullopt);
    if (!disk || disk == inMemoryIndexData_ || !descriptor_) return false;
    const VTVaultFormat::Index index = VTVaultFormat::parseIndex(*disk);
    if (!index.salt || !index.descriptorNonce || !index.descriptor) return false;
    // A master-password change seals the same descriptor again: the master key, and so every other file,
    // stays as it was.
    auto trunk = driver_->readDataAtPath(VTVaultFormat::kTrunkFileName, std::nullopt);
    orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::kTrunkSubkeyID, VTVaultFormat::kKeySize);
    return trunk && !key.empty() && VTVaultFormat::openFile(*trunk, key).has_value();
  });
}

// ---- Keys

std::optional<orv::SecretBytes> VTStore::textPasswordToData(std::string_view password, orv::ByteView salt) {
  auto key = VTVaultFormat::derivePasswordKey(password, salt);
  if (!key) QN_log(kModule, "crypto_pwhash failed!");
  return key;
}

orv::SecretBytes VTStore::deriveKeyWithSubkeyID(std::uint32_t subkeyID, std::size_t size) {
  auto masterKey = syncDispatchReturn([&]() -> std::optional<orv::SecretBytes> {
    if (!descriptor_) return std::nullopt;
    return descriptor_->masterKey();
  });
  if (!masterKey) return {};
  return VTVaultFormat::deriveSubkey(*masterKey, subkeyID, size);
}

bool VTStore::openDescriptorWithKey(orv::ByteView passwordKey, orv::SecretBytes& descriptorPlain) const {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto plain = secretboxOpenWithKey(encryptedDescriptorData_, passwordKey, encryptedDescriptorDataNonce_);
  if (!plain) return false;
  descriptorPlain = std::move(*plain);
  return true;
}

// ---- Unlocking and locking

void VTStore::unlockWithMasterKey(orv::ByteView passwordKey, const UnlockCompletion& completion) {
  syncDispatch([&] {
    const orv::Result<void> unlocked = unlockOnQueue(passwordKey);
    completion(unlocked.ok(), completionError(unlocked));
  });
}

orv::Result<void> VTStore::unlockWithMasterKey(orv::ByteView passwordKey) {
  return syncDispatchReturn([&] { return unlockOnQueue(passwordKey); });
}

orv::Result<void> VTStore::unlockOnQueue(orv::ByteView passwordKey) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // Made for this unlock while its key was derived; let go when the unlock ends, whatever the outcome.
  const std::shared_ptr<VTStorePreparedTrunkLoad> prepared = std::move(preparedTrunkLoad_);
  preparedTrunkLoad_.reset();
  if (state_ == VTStoreStateUnlocked) return {};
  orv::SecretBytes plain;
  if (!openDescriptorWithKey(passwordKey, plain)) {
    QN_log(kModule, "Datebase failed to unlocked");
    return VTStoreWrongPasswordError();
  }
  auto value = QNMessagePackDecode(plain.data(), plain.size());
  if (!value || !value->isMap()) {
    QN_log(kModule, "Failed to unpack data");
    setState(VTStoreStateDamaged);
    return VTStoreError(kVTStoreErrorUnpackFailed, kVTStoreMessageUnpackFailed);
  }
  descriptor_ = std::make_shared<VTModalDatabaseDescriptor>(VTModalDatabaseDescriptor::fromDictionary(value->map()));
  VTModalDatabaseDescriptor::wipeMasterKeyInDictionary(value->mutableMap());
  judge_->setMasterKey(descriptor_->masterKey());
  QN_log(kModule, "Datebase unlocked: %s", descriptor_->databaseUUID().value_or("").c_str());
  // The key opened the descriptor, so the folder is this vault: what interrupted writes left goes.
  if (!readonly_) {
    if (std::size_t removed = driver_->removeStaleTemporaryFiles())
      QN_log(kModule, "Removed %zu temporary files of interrupted writes", removed);
  }
  std::int64_t latestUpdate = 0;
  auto trunk = loadTrunkDataFromDisk(prepared.get(), &latestUpdate);
  if (!trunk) {
    QN_log(kModule, "Failed to load trunk data");
    setState(VTStoreStateDamaged);
    // The key is known now: what the syncer held back while it could not judge it (another vault's
    // files, an "Index" that came first) is fetched and judged, so that the next unlock may open it.
    driver_->storeDidUnlock();
    return VTStoreError(kVTStoreErrorTrunkLoadFailed, kVTStoreMessageTrunkLoadFailed);
  }
  trunk_ = trunk;
  // Still on the queue and before state 2, so no change can write a block from a stale "Trunk" first.
  // A merge that read blocks newer than "Trunk" saves it even when they held nothing new, so that the
  // next unlock does not read them again.
  // A block that did not open or was not there stays listed in the saved "Trunk" as not merged, so that
  // the next unlock reads it whatever its date.
  bool readBlocks = false;
  if (mergeMetadataBlocks(true, &readBlocks) && !readonly_) {
    QN_log(kModule, "Trunk was behind its metadata blocks, saving it");
    saveTrunk();
  } else if (readBlocks && !readonly_ && !preventWriting_) {
    if (unmergedBlocks_.empty())
      QN_log(kModule, "Every metadata block is in Trunk, recording it");
    else
      QN_log(kModule, "Every metadata block read is in Trunk, %zu blocks kept for the next merge",
             unmergedBlocks_.size());
    saveTrunk();
  }
  // A merge that read no block left the records as read.
  if (readBlocks)
    updateLastUpdateTimestampForTrunkItemMap();
  else
    lastUpdatedAt_ = latestUpdate;
  setState(VTStoreStateUnlocked);
  // What the syncer could not judge while the vault was locked is fetched again.
  driver_->storeDidUnlock();
  QN_log(kModule, "Item count: %zu, last updated at: %" PRId64, trunk_->itemMap.size(), lastUpdatedAt_);
  // The sidebar asks for the tags as the window fills: gathered next on this queue, once the unlock's
  // caller has its answer and while the main thread takes it (a caller waiting for the unlock does not
  // wait for them).
  if (!allTags_) {
    std::weak_ptr<VTStore> weak = shared_from_this();
    asyncDispatch([weak] {
      if (auto self = weak.lock(); self && !self->allTags_ && self->trunk_) self->updateTags();
    });
  }
  return {};
}

// The password key under the current salt, timed in the log. Runs on the global queue.
std::optional<orv::SecretBytes> VTStore::derivePasswordKeyTimed(std::string_view password) {
  orv::Bytes salt = syncDispatchReturn([&] { return masterPasswordSalt_; });
  auto start = std::chrono::steady_clock::now();
  auto key = textPasswordToData(password, salt);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  QN_log(kModule, "crypto_pwhash in %.0f ms", ms);
  return key;
}

void VTStore::unlockWithMasterPassword(orv::SecretString password, PasswordUnlockCompletion completion) {
  auto self = shared_from_this();
  // The store's queue is free while the key is derived: it makes the load ready meanwhile.
  asyncDispatch([self] { self->prepareTrunkLoad(); });
  orv::DispatchQueue::global()->async([self, password = std::move(password), completion = std::move(completion)] {
    auto key = self->derivePasswordKeyTimed(password);
    if (!key) {
      // No key: the unlock fails as with a wrong password.
      self->syncDispatch([&] {
        self->preparedTrunkLoad_.reset();
        completion(false, std::nullopt, std::nullopt);
      });
      return;
    }
    // Handed to the queue's own thread rather than run here: this thread then goes back to the pool, whose
    // threads all decode the records with the queue's.
    self->asyncDispatch([self, key = std::move(key), completion = std::move(completion)] {
      const orv::Result<void> unlocked = self->unlockOnQueue(*key);
      completion(unlocked.ok(), completionError(unlocked), key);
    });
  });
}

void VTStore::verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) {
  auto self = shared_from_this();
  orv::DispatchQueue::global()->async([self, password = std::move(password), completion = std::move(completion)] {
    auto key = self->derivePasswordKeyTimed(password);
    bool valid = false;
    if (key) {
      valid = self->syncDispatchReturn([&] {
        orv::SecretBytes plain;
        return self->openDescriptorWithKey(*key, plain);
      });
    }
    completion(valid, key);
  });
}

void VTStore::lock() {
  syncDispatch([&] {
    QNAssert(state_ == VTStoreStateUnlocked);
    QN_log(kModule, "Lock");
    flushPendingWrites("lock");
    trunk_ = nullptr;
    descriptor_ = nullptr;
    judge_->setMasterKey(std::nullopt);
    unmergedBlocks_.clear();
    setState(VTStoreStateLocked);
  });
}

// ---- Creating and re-keying

orv::Result<orv::SecretBytes> VTStore::createNewDatabaseWithError(std::string_view masterPassword,
                                                                  const std::string& dbuuid) {
  orv::Bytes salt = securityRandomDataWithLength(VTVaultFormat::kSaltSize);
  auto key = textPasswordToData(masterPassword, salt);
  if (!key) return orv::simpleError("Failed to create the vault");  // nothing is written without a key
  if (auto created = createNewDatabaseWithPasswordKey(*key, salt, dbuuid); !created) return created.error();
  return std::move(*key);
}

orv::Result<void> VTStore::createNewDatabaseWithPasswordKey(orv::ByteView passwordKey, const orv::Bytes& salt,
                                                            const std::string& dbuuid) {
  return syncDispatchReturn([&]() -> orv::Result<void> {
    auto descriptor = std::make_shared<VTModalDatabaseDescriptor>();
    descriptor->setCreatedAt(orv::Date::now());
    descriptor->setDatabaseUUID(dbuuid);
    QN_log(kModule, "Generating a new vault: %s", dbuuid.c_str());
    descriptor->setMasterKey(secretRandomDataWithLength(VTVaultFormat::kKeySize));
    auto previous = descriptor_;
    descriptor_ = descriptor;
    if (auto written = writeIndexForPasswordKey(passwordKey, salt); !written) {
      descriptor_ = previous;
      return written;
    }
    judge_->setMasterKey(descriptor_->masterKey());
    const VTStoreState previousState = state_;
    setState(VTStoreStateUnlocked);
    trunk_ = std::make_shared<VTStoreTrunkData>();
    // A vault whose first files could not be written is not made: the failure goes to the caller instead
    // of the panic handler, and the store is left as it was.
    creationWriteError_.reset();
    creatingVault_ = true;
    saveTrunk();
    rebuildAllMetadataFromTrunk();
    creatingVault_ = false;
    if (creationWriteError_) {
      QN_LOG_ERROR(kModule, "The new vault could not be written");
      orv::Error error = std::move(*creationWriteError_);
      creationWriteError_.reset();
      trunk_.reset();
      descriptor_ = previous;
      judge_->setMasterKey(previous ? previous->masterKey() : std::nullopt);
      setState(previousState);
      return error;
    }
    return {};
  });
}

orv::Result<orv::SecretBytes> VTStore::changeMasterPassword(std::string_view password) {
  orv::Bytes salt = securityRandomDataWithLength(VTVaultFormat::kSaltSize);
  auto key = textPasswordToData(password, salt);
  if (!key) return orv::simpleError("Failed to change the master password");  // nothing is written without a key
  if (auto changed = changeMasterPasswordWithKey(*key, salt); !changed) return changed.error();
  return std::move(*key);
}

orv::Result<void> VTStore::changeMasterPasswordWithKey(orv::ByteView passwordKey, const orv::Bytes& salt) {
  return syncDispatchReturn([&] { return writeIndexForPasswordKey(passwordKey, salt); });
}

orv::Result<void> VTStore::writeIndexForPasswordKey(orv::ByteView passwordKey, const orv::Bytes& salt) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (!descriptor_ || passwordKey.size() != VTVaultFormat::kKeySize || salt.size() != VTVaultFormat::kSaltSize) {
    QN_LOG_ERROR(kModule, "No descriptor or key to seal it with");
    return orv::simpleError("The vault is locked.");
  }
  orv::Map descriptorMap = descriptor_->dictionary();
  auto packedDescriptor = QNMessagePackEncodeSecret(orv::Value(descriptorMap));
  VTModalDatabaseDescriptor::wipeMasterKeyInDictionary(descriptorMap);
  orv::Bytes nonce = securityRandomDataWithLength(VTVaultFormat::kNonceSize);
  std::optional<orv::Bytes> sealed;
  if (packedDescriptor) sealed = secretboxWithKey(*packedDescriptor, passwordKey, nonce);
  auto indexData = sealed ? QNMessagePackEncode(orv::Value(VTVaultFormat::makeIndexMap(*sealed, nonce, salt)))
                          : std::nullopt;
  if (!indexData) {
    QN_LOG_ERROR(kModule, "Failed to seal the descriptor");
    return orv::simpleError("Failed to seal the vault descriptor.");
  }

  bool upgraded = false;
  if (shouldUpgradeToAllMetaData_) {
    QN_log(kModule, "changeMasterPassword with _shouldUpgradeToAllMetaData set");
    shouldUpgradeToAllMetaData_ = false;
    rebuildAllMetadataFromTrunk();
    upgraded = true;
  }

  // "Index" is written first; only then does the store take the new values, so a failed write leaves the
  // old password working.
  if (auto written = writeIndexData(std::move(*indexData)); !written) {
    if (upgraded) shouldUpgradeToAllMetaData_ = true;
    return written;
  }
  encryptedDescriptorData_ = std::move(*sealed);
  encryptedDescriptorDataNonce_ = std::move(nonce);
  masterPasswordSalt_ = salt;
  return {};
}

orv::Result<void> VTStore::writeIndexData(orv::Bytes index) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // Over the store's own "Index" only: one a syncer put in its place seals another master password or
  // another vault, and this one written over it would lose that change unseen (or seal another vault's
  // files under this descriptor).
  if (inMemoryIndexData_) {
    auto written = driver_->writeDataOver(index, *inMemoryIndexData_, VTVaultFormat::kIndexFileName, std::nullopt);
    if (!written) {
      QN_log(kModule, "Failed to write index file!");
      return written.error();
    }
    if (!*written) {
      QN_log(kModule, "Index file is not the one in memory, not written over");
      return VTStoreError(kVTStoreErrorIndexReplaced, kVTStoreMessageIndexReplaced);
    }
  } else if (auto written = driver_->writeData(index, VTVaultFormat::kIndexFileName, std::nullopt); !written) {
    QN_log(kModule, "Failed to write index file!");
    return written;
  }
  // Kept only once written, so that the copy in memory always matches the file this device wrote.
  inMemoryIndexData_ = std::move(index);
  judge_->setIndex(inMemoryIndexData_);
  return {};
}

// ---- Files and flags

bool VTStore::isStoreFilesExist() {
  auto d = driver();
  return d->fileExistsAtPath(std::string(VTVaultFormat::kIndexFileName), std::nullopt) &&
         d->fileExistsAtPath(std::string(VTVaultFormat::kTrunkFileName), std::nullopt);
}

std::optional<orv::Date> VTStore::storeCreatedDate() {
  return driver()->fileCreateDateAtPath(std::string(VTVaultFormat::kIndexFileName), std::nullopt);
}

std::string VTStore::databasePath() { return driver()->basePath(); }

std::optional<std::string> VTStore::iconReadOnlyFullPathWithUUID(const std::string& iconName) {
  if (!orv::isSafePathComponent(iconName)) return std::nullopt;
  return databasePath() + "/" + VTVaultFormat::kIconsFolderName + "/" + iconName;
}

void VTStore::setPreventWriting(bool preventWriting) {
  syncDispatch([&] {
    preventWriting_ = preventWriting;
    if (!preventWriting) writePendingMetadataBlocks();
  });
}

bool VTStore::preventWriting() {
  return syncDispatchReturn([&] { return preventWriting_; });
}

VTStoreState VTStore::state() {
  return syncDispatchReturn([&] { return state_; });
}

void VTStore::updateLastUpdateTimestampForTrunkItemMap() {
  syncDispatch([&] {
    std::int64_t latest = 0;
    if (trunk_) {
      for (const auto& [uuid, item] : trunk_->itemMap) latest = std::max(latest, item->updatedAt());
    }
    lastUpdatedAt_ = latest;
  });
}

std::int64_t VTStore::lastUpdatedAt() {
  return syncDispatchReturn([&] { return lastUpdatedAt_; });
}

std::shared_ptr<VTModalDatabaseDescriptor> VTStore::descriptor() {
  return syncDispatchReturn([&] { return descriptor_; });
}

std::optional<orv::Bytes> VTStore::inMemoryIndexData() {
  return syncDispatchReturn([&] { return inMemoryIndexData_; });
}

bool VTStore::readonly() {
  return syncDispatchReturn([&] { return readonly_; });
}

void VTStore::setReadonly(bool readonly) {
  syncDispatch([&] { readonly_ = readonly; });
}

std::shared_ptr<VTPersistentStoreDriver> VTStore::driver() {
  return syncDispatchReturn([&] { return driver_; });
}

void VTStore::setDriver(std::shared_ptr<VTPersistentStoreDriver> driver) {
  syncDispatch([&] {
    driver_ = std::move(driver);
    if (!driver_) return;
    judge_->setVaultPath(driver_->basePath());
    driver_->setIncomingFileValidator(judge_);
  });
}
