// Attachments and icons in the vault folder. Each attachment is sealed under subkey 20000 in "Attachments",
// named by its uuid; each icon is kept unsealed in "Icons", named by the MD5 of its bytes, so equal images
// share one file. Decrypted copies of attachments go to a private folder of the caches.
//
// Names taken from records (attachment uuids and file names, icon names) become paths only after they were
// checked to be plain file names; icon names must be 32 lower-case hexadecimal digits.
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "platform/foundation/FileUtil.h"
#include "vault/VTImageCacheInterface.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace {
// Messages are filed by kind of work: changes to files and records, decryption for reading, and
// the sweeps for unused files each log under their own module.
constexpr const char* kUpdateModule = "VTStore+Update";
constexpr const char* kQueryModule = "VTStore+Query";
constexpr const char* kMaintenanceModule = "VTStore+Maintenance";
constexpr const char* kAttachmentsCacheFolderName = "Attachments";

orv::Error invalidAttachmentNameError() {
  return VTStoreError(kVTStoreErrorInvalidAttachmentName, kVTStoreMessageInvalidAttachmentName);
}

orv::Error lockedError() { return VTStoreError(kVTStoreErrorLocked, kVTStoreMessageLocked); }

// The errno value becomes the error's code, and its text follows the description after a colon.
orv::Error posixError(int err, const std::string& what) {
  return orv::Error(orv::kPOSIXErrorDomain, err, what + ": " + std::strerror(err));
}

// Makes sure the folder exists and is private to the user.
std::optional<orv::Error> makePrivateFolder(const std::string& path) {
  // The result of creating the folder is not looked at here: if the folder is missing afterwards,
  // the chmod below fails and its errno is reported. An existing folder gets its mode reset to
  // 0700 too.
  QNStorageHelper::mkdirIfNecessary(path);
  if (::chmod(path.c_str(), 0700) != 0) return posixError(errno, "Could not prepare " + path);
  return std::nullopt;
}
}  // namespace

// Exactly 32 characters from 0-9 and a-f. This rules out separators and dots, so a name that
// passes cannot lead out of the icon folder; the same digits in upper case are refused.
bool VTIsValidIconName(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Attachments

std::string VTStore::attachmentDecryptDirectoryPath() {
  return QNStorageHelper::cacheDirectoryPath() + "/" + kAttachmentsCacheFolderName;
}

// Reads, seals and writes on a background queue. Early refusals call the completion from that
// queue, while the outcome of sealing and writing is delivered through asyncDispatch, so a
// completion must not count on one particular queue. It may be empty.
void VTStore::addAttachment(const VTAttachment& attachment, AttachmentCompletion completion) {
  QNAssert(attachment.sourcePath());
  // The strong reference keeps the store alive until the background work is done; it requires the
  // store to be owned by a shared_ptr.
  std::shared_ptr<VTStore> self = shared_from_this();
  orv::DispatchQueue::global()->async([self, attachment, completion = std::move(completion)] {
    auto finishHere = [&](const orv::Error& error) {
      if (completion) completion(error);
    };
    if (!attachment.uuid() || !orv::isSafePathComponent(*attachment.uuid())) {
      QN_log(kUpdateModule, "Refused an attachment whose uuid is not a plain file name");
      finishHere(invalidAttachmentNameError());
      return;
    }
    // Stays empty both when there is no source path and when the file cannot be read; the two
    // cases report the same error.
    std::optional<orv::Bytes> plain;
    if (attachment.sourcePath()) plain = orv::readFile(*attachment.sourcePath());
    if (!plain) {
      finishHere(VTStoreError(kVTStoreErrorAttachmentFileMissing, kVTStoreMessageAttachmentFileMissing));
      return;
    }
    // The key is derived after the file was read, so a lock that happens during a long read is
    // noticed here.
    orv::SecretBytes key = self->deriveKeyWithSubkeyID(VTVaultFormat::kAttachmentSubkeyID, VTVaultFormat::kKeySize);
    std::optional<orv::Error> error;
    if (key.empty()) {
      // Locked while the file was read: no key, nothing is written.
      error = lockedError();
    } else {
      auto sealed = VTVaultFormat::sealFile(*plain, key);
      if (!sealed) {
        error = lockedError();
      } else {
        auto written =
            self->driver()->writeData(*sealed, *attachment.uuid(), std::string(VTVaultFormat::kAttachmentsFolderName));
        if (!written) {
          error = written.error();
          QN_LOG_ERROR(kUpdateModule, error->localizedDescription.c_str());
        }
      }
    }
    // The file came from a plain reader: its copy in memory is wiped here.
    orv::wipeBytes(plain->data(), plain->size());
    // Completion and error are captured by value because the enclosing block may have ended by the
    // time this one runs.
    self->asyncDispatch([completion, error] {
      if (completion) completion(error);
    });
  });
}

void VTStore::decryptAttachment(const VTAttachment& attachment, DecryptCompletion completion) {
  std::shared_ptr<VTStore> self = shared_from_this();
  orv::DispatchQueue::global()->async([self, attachment, completion = std::move(completion)] {
    auto finish = [&](const std::optional<orv::Error>& error, const std::optional<std::string>& path) {
      if (completion) completion(error, path);
    };
    // Both names become parts of paths: the uuid names the sealed file and the cache subfolder,
    // the file name is the last part of the copy's path. Hence both are checked before anything is
    // read.
    if (!attachment.uuid() || !orv::isSafePathComponent(*attachment.uuid()) || !attachment.fileName() ||
        !orv::isSafePathComponent(*attachment.fileName())) {
      QN_log(kQueryModule, "Refused an attachment whose uuid or file name is not a plain file name");
      finish(invalidAttachmentNameError(), std::nullopt);
      return;
    }
    auto sealed = self->driver()->readDataAtPath(*attachment.uuid(), std::string(VTVaultFormat::kAttachmentsFolderName));
    if (!sealed) {
      finish(VTStoreError(kVTStoreErrorAttachmentLost, kVTStoreMessageAttachmentLost), std::nullopt);
      return;
    }
    orv::SecretBytes key = self->deriveKeyWithSubkeyID(VTVaultFormat::kAttachmentSubkeyID, VTVaultFormat::kKeySize);
    if (key.empty()) {
      finish(lockedError(), std::nullopt);
      return;
    }
    auto plain = VTVaultFormat::openFile(*sealed, key);
    if (!plain) {
      // Tampered with, or sealed under another vault's key: no copy is written.
      QN_log(kQueryModule, "Failed to decrypt attachment: %s", attachment.uuid()->c_str());
      finish(VTStoreError(kVTStoreErrorAttachmentLost, kVTStoreMessageAttachmentLost), std::nullopt);
      return;
    }
    std::string cacheFolder = attachmentDecryptDirectoryPath();
    std::string folder = cacheFolder + "/" + *attachment.uuid();
    // The outer folder comes first because the inner one lies in it. Each later step runs only
    // while no error is set, so the first failure is the one reported.
    std::optional<orv::Error> error = makePrivateFolder(cacheFolder);
    if (!error) error = makePrivateFolder(folder);
    std::string path = folder + "/" + *attachment.fileName();
    if (!error) error = orv::writeFileAtomically(path, plain->data(), plain->size(), 0600).failure();
    // The decrypted bytes are not needed after the write and are released before the remaining
    // steps.
    plain.reset();
    if (!error && ::chmod(path.c_str(), 0400) != 0) error = posixError(errno, "Could not protect " + path);
    if (error) {
      QN_LOG_ERROR(kQueryModule, error->localizedDescription.c_str());
      finish(error, std::nullopt);
      return;
    }
    QN_log(kQueryModule, "Temp path: %s", path.c_str());
    finish(std::nullopt, path);
  });
}

// Deletes the sealed file unless a record in the trunk still refers to it. The scan does not leave
// out the item the attachment came from, so that item must have dropped its reference before this
// call. A read-only or locked store deletes nothing; when locked, there are no records to check
// against.
void VTStore::removeAttachmentWithUUIDIfNecessary(const std::string& uuid) {
  syncDispatch([&] {
    if (readonly_ || !trunk_) return;
    if (!orv::isSafePathComponent(uuid)) {
      QN_log(kUpdateModule, "Refused to delete an attachment whose uuid is not a plain file name");
      return;
    }
    for (const auto& [itemUUID, item] : trunk_->itemMap) {
      if (auto attachments = item->attachments()) {
        for (const auto& attachment : *attachments) {
          if (attachment.uuid() == uuid) {
            QN_log(kUpdateModule, "Attachment %s is still used by another item, skip deleting", uuid.c_str());
            return;
          }
        }
      }
    }
    QN_log(kUpdateModule, "Delete attachment: %s", uuid.c_str());
    // A failed removal is only logged. The file stays unreferenced in the folder, where
    // removeUnusedAttachmentFiles can pick it up later.
    if (auto removed = driver_->removeItemAtPath(uuid, std::string(VTVaultFormat::kAttachmentsFolderName)); !removed)
      QN_LOG_ERROR(kUpdateModule, removed.error().localizedDescription.c_str());
  });
}

// ---- Icons

void VTStore::invalidateIconCache(const std::string& name) {
  // The image cache is addressed by file path, so the name is first turned into the icon's full
  // path; without a path there is nothing to drop.
  ORV_ASSERT_ON_QUEUE(queue_);
  if (auto path = iconReadOnlyFullPathWithUUID(name)) VTImageCacheInvalidCacheAtPath(*path);
}

// Writes the image, points the record at it, then queues the removal of the previous icon. A null
// item or a refused change returns the default result, so a result without an error does not prove
// that the icon was set.
orv::Result<void> VTStore::setIconForItem(const ItemPtr& item, const orv::Bytes& iconData) {
  if (!item) return {};
  orv::Result<void> result;
  syncDispatch([&] {
    if (!canChangeRecords("setIconForItem")) return;  // ignored like every other change
    // The name follows from the bytes: setting the same image again yields the same name, which is
    // why the old name is compared with the new one before its file is removed.
    const std::string name = QN_MD5(iconData);
    // The file first: a record never points at an icon that was not written.
    result = driver_->writeData(iconData, name, std::string(VTVaultFormat::kIconsFolderName));
    if (!result) {
      QN_LOG_ERROR(kUpdateModule, result.error().localizedDescription.c_str());
      return;
    }
    invalidateIconCache(name);
    std::optional<std::string> old;
    // The previous name is taken from the record being changed, just before it is overwritten.
    updateItem(item, [&](VTItem& record) {
      old = record.iconUUID();
      record.setIconUUID(name);
    });
    if (old && *old != name) {
      std::weak_ptr<VTStore> weak = weak_from_this();
      // The queued removal holds the store weakly and does not prolong its life. It checks the
      // references again when it runs: if two items share an icon and one gets a new image, the
      // shared file stays for the other.
      asyncDispatch([weak, oldName = *old] {
        if (auto self = weak.lock()) self->removeIconFileWithUUIDIfNecessary(oldName);
      });
    }
  });
  return result;
}

void VTStore::removeIconForItem(const ItemPtr& item) {
  if (!item) return;
  syncDispatch([&] {
    if (!trunk_) return;
    auto old = trunkRecordFor(item)->iconUUID();
    if (!old) return;
    // The reference is cleared before the file is removed; the other way round, the scan in
    // removeIconFileWithUUIDIfNecessary would find this very record and keep the file. That method
    // enters syncDispatch again from inside this block, so nested calls must remain possible.
    updateItem(item, [](VTItem& record) { record.setIconUUID(std::nullopt); });
    removeIconFileWithUUIDIfNecessary(*old);
  });
}

void VTStore::removeIconFileWithUUIDIfNecessary(const std::string& name) {
  syncDispatch([&] {
    if (readonly_ || !trunk_) return;
    // The name can come from a record, so it is checked before it is used as a file name to
    // delete.
    if (!VTIsValidIconName(name)) {
      QN_log(kUpdateModule, "Refused to delete an icon whose name is not an icon file name");
      return;
    }
    for (const auto& [uuid, item] : trunk_->itemMap) {
      if (item->iconUUID() == name) {
        QN_log(kUpdateModule, "Icon %s is still used by another item, skip deleting", name.c_str());
        return;
      }
    }
    QN_log(kUpdateModule, "Delete icon file: %s", name.c_str());
    if (auto removed = driver_->removeItemAtPath(name, std::string(VTVaultFormat::kIconsFolderName)); !removed)
      QN_LOG_ERROR(kUpdateModule, removed.error().localizedDescription.c_str());
    invalidateIconCache(name);
  });
}

// ---- Clean-ups

void VTStore::removeUnusedFilesInFolder(const char* folder, bool icons, const std::set<std::string>* candidates) {
  // Without candidates the whole folder is listed and swept; with candidates just those names are
  // considered. Either way, a name that a record in the trunk still uses is kept.
  ORV_ASSERT_ON_QUEUE(queue_);
  if (readonly_ || !trunk_) return;
  // An empty set means there is nothing to check, unlike a null pointer, which asks for the full
  // sweep.
  if (candidates && candidates->empty()) return;
  // Collected once for all names, so the records are walked a single time however many files are
  // examined.
  std::unordered_set<std::string> used;
  for (const auto& [uuid, item] : trunk_->itemMap) {
    if (icons) {
      if (auto icon = item->iconUUID()) used.insert(*icon);
    } else if (auto attachments = item->attachments()) {
      for (const auto& attachment : *attachments) {
        if (attachment.uuid()) used.insert(*attachment.uuid());
      }
    }
  }
  std::vector<std::string> names;
  if (candidates) {
    // Names taken from records: only what can be a file of the folder.
    for (const auto& name : *candidates)
      if (!icons || VTIsValidIconName(name)) names.push_back(name);
  } else {
    auto listed = driver_->contentsOfDirectory(std::string(folder));
    if (!listed) {
      QN_LOG_ERROR(kMaintenanceModule, listed.error().localizedDescription.c_str());
      return;
    }
    names = std::move(*listed);
  }
  for (const auto& name : names) {
    // Hidden files are left alone. In a full sweep the icon name format is not required: an
    // unreferenced notes.txt in the icon folder is deleted as well.
    if (name.empty() || name[0] == '.' || used.count(name) || !orv::isSafePathComponent(name)) continue;
    QN_log(kMaintenanceModule, icons ? "Delete unused icon file: %s" : "Delete unused attachment file: %s",
           name.c_str());
    if (auto removed = driver_->removeItemAtPath(name, std::string(folder)); !removed)
      QN_LOG_ERROR(kMaintenanceModule, removed.error().localizedDescription.c_str());
    if (icons) invalidateIconCache(name);
  }
}

// Notes the file names a record refers to. It has to be called before the record is changed or
// removed, since the old names cannot be read from it afterwards.
void VTStore::RecordFiles::add(const VTItem& item) {
  if (auto list = item.attachments())
    for (const auto& attachment : *list)
      if (attachment.uuid()) attachments.insert(*attachment.uuid());
  if (auto icon = item.iconUUID()) icons.insert(*icon);
}

// Call this once the records have their new state, because use is judged by the trunk as it is
// now. If a record went from icon A to icon B and A was noted beforehand, A is deleted unless
// another record still has it.
void VTStore::removeFilesNoLongerUsed(const RecordFiles& files) {
  ORV_ASSERT_ON_QUEUE(queue_);
  removeUnusedFilesInFolder(VTVaultFormat::kAttachmentsFolderName, false, &files.attachments);
  removeUnusedFilesInFolder(VTVaultFormat::kIconsFolderName, true, &files.icons);
}

void VTStore::removeUnusedIconFiles() {
  // No candidates are passed, so this lists the folder and also catches files left behind by
  // earlier failed removals.
  syncDispatch([&] { removeUnusedFilesInFolder(VTVaultFormat::kIconsFolderName, true); });
}

void VTStore::removeUnusedAttachmentFiles() {
  syncDispatch([&] { removeUnusedFilesInFolder(VTVaultFormat::kAttachmentsFolderName, false); });
}
