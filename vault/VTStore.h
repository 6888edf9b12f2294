#pragma once
// One open vault folder, reached through a persistent-store driver. The store owns the vault's state, its
// serial queue, the decrypted descriptor and the decrypted records while unlocked; every read and change of
// its records, files and flags runs on that queue, so it takes no locks. Only the key derivation from a
// password (and attachment sealing) runs on the global queue.
//
// The operations are spread over several files by concern:
//   VTStore.cpp           lifecycle, keys, queue operations
//   VTStore+Trunk.cpp     reading and saving "Trunk"
//   VTStore+Metadata.cpp  metadata blocks: writing, merging, the integrity check
//   VTStore+Update.cpp    record changes, batch mode, tags and the change notifications
//   VTStore+Attachments.cpp  attachment and icon files
// Further concerns (queries) add their own VTStore+<Concern>.cpp and declare their operations in the marked
// section below.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "vault/VTItemFields.h"
#include "vault/VTPersistentStoreDriver.h"
#include "vault/VTStore+Query.h"

class VTItem;
class VTModalDatabaseDescriptor;
class VTStoreTrunkData;
struct VTStorePreparedTrunkLoad;
class QNGCDTimer;

enum VTStoreState : std::int32_t {
  VTStoreStateNotLoaded = 0,
  VTStoreStateLocked = 1,
  VTStoreStateUnlocked = 2,
  VTStoreStateDamaged = 3,
  VTStoreStateUnsupportedVersion = 4,
};

// Errors of the store: domain "VTStoreErrorDomain", the message as the localised description.
inline constexpr const char* kVTStoreErrorDomain = "VTStoreErrorDomain";
inline constexpr long kVTStoreErrorIndexMissing = 3;
inline constexpr long kVTStoreErrorIndexUnreadable = 4;
inline constexpr long kVTStoreErrorIndexMalformed = 5;
inline constexpr long kVTStoreErrorUnsupportedVersion = 6;
inline constexpr long kVTStoreErrorUnpackFailed = 31;
inline constexpr long kVTStoreErrorTrunkLoadFailed = 32;
inline constexpr const char* kVTStoreMessageDamaged = "The vault is damaged.";
inline constexpr const char* kVTStoreMessageOpenFailed = "Failed to open database.";
inline constexpr const char* kVTStoreMessageUnsupportedVersion = "Unsupported vault version.";
inline constexpr const char* kVTStoreMessageUnpackFailed = "Failed to unpack data";
inline constexpr const char* kVTStoreMessageTrunkLoadFailed = "Failed to load trunk data";
inline constexpr long kVTStoreErrorAttachmentFileMissing = 10;
inline constexpr long kVTStoreErrorAttachmentLost = 20;
inline constexpr const char* kVTStoreMessageAttachmentFileMissing = "The attachment file doesn't exist";
inline constexpr const char* kVTStoreMessageAttachmentLost = "The attachment was lost.";
// An attachment whose uuid or file name would not stay inside its folder.
inline constexpr long kVTStoreErrorInvalidAttachmentName = 11;
inline constexpr const char* kVTStoreMessageInvalidAttachmentName = "The attachment name is not valid.";
// The vault was locked while an attachment was being sealed or opened.
inline constexpr long kVTStoreErrorLocked = 33;
inline constexpr const char* kVTStoreMessageLocked = "The vault is locked.";
// The key (the master password) does not open the vault's descriptor. The unlock completions report it as a
// failure without an error; the Result forms carry this error.
inline constexpr long kVTStoreErrorWrongPassword = 34;
inline constexpr const char* kVTStoreMessageWrongPassword = "Wrong master password.";
// "Index" on disk is no longer the one the store holds (another device's master password or vault took its
// place): the store does not write its own over it.
inline constexpr long kVTStoreErrorIndexReplaced = 35;
inline constexpr const char* kVTStoreMessageIndexReplaced = "The vault was changed on another computer.";

// Notifications of the store, all posted on the main thread (default centre).
// Object: the store.
inline constexpr const char* kVTStoreDidUpdateListNotification = "VTStoreDidUpdateList";
inline constexpr const char* kVTStoreDidUpdateTagsNotification = "VTStoreDidUpdateTags";
inline constexpr const char* kVTStoreDidCompleteMergingMetadataNotification = "VTStoreDidCompleteMergingMetadata";
// A merge skipped metadata blocks that do not open (their records stay as they are; the next merge reads
// them again); posted once for each block found so.
inline constexpr const char* kVTStoreDidSkipUnreadableMetadataBlocksNotification = "VTStoreDidSkipUnreadableMetadataBlocks";
// Object: the store; objectInfo "items" = the changed records (read them with VTStoreNotificationItems);
// userInfo "batch" = true at the end of a batch.
inline constexpr const char* kVTStoreDidUpdateItemsNotification = "VTStoreDidUpdateItems";
// Object: the added, respectively deleted, record.
inline constexpr const char* kVTStoreDidAddItemNotification = "VTStoreDidAddItem";
inline constexpr const char* kVTStoreDidRemoteItemNotification = "VTStoreDidRemoteItem";
inline constexpr const char* kVTStoreNotificationItemsKey = "items";
inline constexpr const char* kVTStoreNotificationBatchKey = "batch";

// The records a "VTStoreDidUpdateItems" notification carries (empty for any other notification).
std::vector<std::shared_ptr<VTItem>> VTStoreNotificationItems(const orv::Notification& notification);
// True for an icon file name: 32 lower-case hexadecimal digits (the MD5 of the image bytes).
bool VTIsValidIconName(std::string_view name);

orv::Error VTStoreError(long code, const std::string& message);
// The error of a wrong master password (kVTStoreErrorWrongPassword), and whether an error is that one.
orv::Error VTStoreWrongPasswordError();
bool VTIsWrongPassword(const orv::Error& error);
// What an unlock completion reported, as a Result: a failure without an error is the wrong password.
orv::Result<void> VTStoreUnlockResult(bool success, const std::optional<orv::Error>& error);

class VTStore : public std::enable_shared_from_this<VTStore> {
 public:
  using ItemPtr = std::shared_ptr<VTItem>;
  using UnlockCompletion = std::function<void(bool success, const std::optional<orv::Error>& error)>;
  using PasswordUnlockCompletion = std::function<void(bool success, const std::optional<orv::Error>& error,
                                                      const std::optional<orv::SecretBytes>& passwordKey)>;
  using VerifyCompletion = std::function<void(bool valid, const std::optional<orv::SecretBytes>& passwordKey)>;

  // A new store over the driver's folder, in state 0, with its own serial queue labelled "VTStore". At an
  // orderly process exit (std::exit, a return from main, or orv::runExitWork) the store writes what is
  // still pending, as lock does; so does its destructor.
  static std::shared_ptr<VTStore> initWithPersistentStore(std::shared_ptr<VTPersistentStoreDriver> driver);
  ~VTStore();
  VTStore(const VTStore&) = delete;
  VTStore& operator=(const VTStore&) = delete;

  // ---- Lifecycle and keys (VTStore.cpp) ----

  // Reads and checks "Index" on the queue: success with state 1, else the error and state 3 or 4.
  orv::Result<void> loadDatabaseWithError();
  // The current bytes of "Index" through the driver.
  std::optional<orv::Bytes> indexDataFromDisk();
  // Whether the "Index" on disk, other than the one in memory, seals this same vault under another master
  // password (the vault's "Trunk" still opens with the key in memory); false while locked.
  bool indexOnDiskChangedOnlyThePassword();
  // Argon2id of the password (password-bytes rule) over the salt; nullopt (logged) when libsodium fails.
  static std::optional<orv::SecretBytes> textPasswordToData(std::string_view password, orv::ByteView salt);
  // Synchronously on the queue: opens the descriptor with the password key, removes the temporary files
  // that interrupted writes left in the folder, loads "Trunk" and merges the metadata blocks into it, all
  // before anything can write. A change is written to its block at once and to "Trunk" later, so after a
  // crash the blocks written since "Trunk" (by file creation time, a tie counting as newer) hold the changes
  // it missed: records only such a block holds are added, records it holds differently take its content,
  // records missing from it are removed. Older blocks are in "Trunk" already and are not read; blocks that
  // do not open are skipped and their records kept as "Trunk" has them. When that changed
  // anything, "Trunk" is written at once (not for a read-only store or while writing is paused). The
  // completion runs on the queue before the call returns. A wrong key is completion(false, nullopt) and
  // the state stays.
  void unlockWithMasterKey(orv::ByteView passwordKey, const UnlockCompletion& completion);
  // The same unlock answered as a Result: a wrong key is the kVTStoreErrorWrongPassword error.
  orv::Result<void> unlockWithMasterKey(orv::ByteView passwordKey);
  // Derives the key on the global queue, then unlocks with it; the completion runs on the store's queue and
  // receives the derived key whatever the outcome (nullopt when the derivation failed).
  void unlockWithMasterPassword(orv::SecretString password, PasswordUnlockCompletion completion);
  // On the global queue: whether the password opens the descriptor; changes nothing. The completion runs
  // on that global queue.
  void verifyMasterPassword(orv::SecretString password, VerifyCompletion completion);
  // On the queue: first writes what is still pending while the key is there (the blocks of an open batch,
  // which ends the batch, then a trunk save still waiting for its timer), then drops the records and the
  // descriptor; state 1. When lock returns, every change made before it is on disk, except while writing
  // is paused (preventWriting), whose refused writes are dropped with the records. Expects state 2 (else
  // the assertion is logged and locking goes on); locking a locked store writes nothing.
  void lock();
  // A subkey of the master key; empty while no descriptor is present.
  orv::SecretBytes deriveKeyWithSubkeyID(std::uint32_t subkeyID, std::size_t size);
  // Makes a new vault in the (empty) folder: descriptor, "Index", an empty "Trunk" and 64 empty blocks; state
  // 2. Returns the password key. Runs where it is called (callers call it on the queue). When the key cannot
  // be derived nothing is written; when "Index" cannot be written nothing further is written. Either way
  // the result is the error and the store is left as it was.
  orv::Result<orv::SecretBytes> createNewDatabaseWithError(std::string_view masterPassword,
                                                           const std::string& dbuuid);
  // The same with a password key already derived from the password over `salt`.
  orv::Result<void> createNewDatabaseWithPasswordKey(orv::ByteView passwordKey, const orv::Bytes& salt,
                                                     const std::string& dbuuid);
  // Re-seals the descriptor under a new salt, nonce and password key and rewrites "Index" (the master key
  // and every other file stay as they are). The store takes the new values only once "Index" is written:
  // a failed write leaves the old password working and is the error. An "Index" on disk that is not the
  // one the store holds (a syncer put another device's in its place) is not written over: the change is
  // refused with kVTStoreErrorIndexReplaced. Returns the new password key.
  orv::Result<orv::SecretBytes> changeMasterPassword(std::string_view password);
  // The same with a password key already derived from the password over the (new, 16-byte) salt.
  orv::Result<void> changeMasterPasswordWithKey(orv::ByteView passwordKey, const orv::Bytes& salt);
  // True when both "Index" and "Trunk" exist.
  bool isStoreFilesExist();
  // The creation date of the current "Index" file.
  std::optional<orv::Date> storeCreatedDate();
  // The driver's base path.
  std::string databasePath();
  // basePath/Icons/<name>; nullopt for a name that is not a plain file name.
  std::optional<std::string> iconReadOnlyFullPathWithUUID(const std::string& iconName);
  void setPreventWriting(bool preventWriting);
  bool preventWriting();
  VTStoreState state();
  // The largest updatedAt of the records (0 when none).
  void updateLastUpdateTimestampForTrunkItemMap();
  std::int64_t lastUpdatedAt();
  std::shared_ptr<VTModalDatabaseDescriptor> descriptor();
  std::optional<orv::Bytes> inMemoryIndexData();
  bool readonly();
  void setReadonly(bool readonly);
  std::shared_ptr<VTPersistentStoreDriver> driver();
  void setDriver(std::shared_ptr<VTPersistentStoreDriver> driver);

  // ---- Queue operations (VTStore.cpp); every part of the store goes through them ----

  bool isOnSelfDispatchQueue() const;
  // At once when already on the queue, else synchronously on it.
  void syncDispatch(const std::function<void()>& block);
  template <typename F>
  auto syncDispatchReturn(F&& block) -> std::invoke_result_t<F> {
    return queue_->syncReturn(std::forward<F>(block));
  }
  // Always asynchronously on the queue.
  void asyncDispatch(std::function<void()> block);
  // At once when already on the queue, else asynchronously.
  void syncIfPossibleOrAsync(std::function<void()> block);
  // Logs the change and stores the state; on the queue only (asserted in development builds and tests).
  void setState(VTStoreState state);

  // ---- Trunk (VTStore+Trunk.cpp) ----

  // Reads "Trunk" into a new trunk; nullptr when the file is missing or does not open. Needs the descriptor.
  // An unlock's load takes what prepareTrunkLoad made ready, when given; latestUpdate, when given, gets the
  // latest change time of the records read.
  std::shared_ptr<VTStoreTrunkData> loadTrunkDataFromDisk(VTStorePreparedTrunkLoad* prepared = nullptr,
                                                          std::int64_t* latestUpdate = nullptr);
  // Writes the in-memory trunk to "Trunk" now (on the queue). A failed write is a panic.
  void saveTrunk();
  // (Re)starts the 0.5-second save timer on the queue.
  void scheduleSaveTrunk();
  // Writes "Trunk" when its records differ from memory; true when it wrote.
  bool saveTrunkIfNecessary();
  // The in-memory records (nullptr while locked); use on the queue only (asserted in development builds and
  // tests).
  std::shared_ptr<VTStoreTrunkData> trunk() const {
    ORV_ASSERT_ON_QUEUE(queue_);
    return trunk_;
  }

  // ---- Metadata blocks (VTStore+Metadata.cpp) ----

  // Seals and writes block n with the given records. A failed write is a panic.
  void writeMetadataBlock(int blockNumber, const std::vector<ItemPtr>& items);
  // Writes block n with exactly the trunk's records of that number; refused while preventWriting is set.
  void writeItemMetadatasForBlock(int blockNumber);
  // Writes all 64 blocks from the trunk (does not consult preventWriting).
  void rebuildAllMetadataFromTrunk();
  // Reads all blocks and applies them to the trunk: new records are added, changed ones updated in place,
  // records that a block no longer holds removed. Posts "VTStoreDidUpdateList" (inserted or deleted),
  // "VTStoreDidUpdateItems" (updated) and "VTStoreDidCompleteMergingMetadata". True when a record changed.
  // A block that does not open ends the merge before any change.
  bool mergeMetadata();
  // What the vault manager calls when new files arrived: integrity check, merge, the follow-up saves and
  // the all-metadata upgrade. Nothing while writing is paused; deferred to the end of an open batch.
  void metadataIsReadyToMerge();
  // Whether a block holds a version the syncer put in place that no merge has read yet, or a cloud version
  // kept for merging with this device's (one that came after the unlock read the blocks, say).
  bool hasMetadataBlockAwaitingMerge();
  // The titles of the records whose merges with another device's copy dropped a value of a field both
  // changed (the newer change of that field holds), each record once; the list starts empty again.
  std::vector<std::string> takeTitlesEditedOnTwoDevices();
  // Whether the folder holds a usable vault: an "Index" map, a "Trunk", and, when "Index" has "amd", all 64
  // blocks. Reads the folder directly; needs no key.
  static bool verifyStoreIntegrityInPath(const std::string& path);
  // Adds "amd" = 1 to "Index" in memory and on disk; false when it could not be written (or another
  // device's "Index" took the place of the store's).
  bool _rewriteIndexPayloadWithAllMetadataFlag();

  // ---- Record changes (VTStore+Update.cpp) ----
  // Every change runs synchronously on the queue and does nothing on a read-only or locked store. The
  // record's block is written at once (at the end of a batch in batch mode), the trunk 0.5 s later, and
  // the notifications are posted on the main thread afterwards. Once a change returned (in batch mode:
  // once endBatchOperations returned) it survives a crash: the next unlock takes it from its block.

  using ItemBlock = std::function<void(VTItem& record)>;
  // Adds the record (a new upper-case UUID when it has none; createdAt and updatedAt set when 0). Posts
  // "VTStoreDidUpdateList" then "VTStoreDidAddItem".
  void addItem(const ItemPtr& item);
  // Runs the block on the store's record of that UUID, then stamps updatedAt. Attachments the block drops
  // are deleted unless another record lists them. Posts "VTStoreDidUpdateItems".
  void updateItem(const ItemPtr& item, const ItemBlock& block);
  // The same without the stamp.
  void _internalUpdateItem(const ItemPtr& item, const ItemBlock& block);
  // Removes the record and its recently-used entry; a tombstone with the time of the delete takes its
  // place in the trunk and its block (see VTRecordMerge.h), and keeps its attachment and icon files until it
  // expires (their unused files go then). Posts "VTStoreDidUpdateList" then "VTStoreDidRemoteItem".
  void deleteItem(const ItemPtr& item);
  // Favourite: favIdx = the first favourite's + 1000 (1000 when none), and un-archived.
  void markItemFavorited(const ItemPtr& item);
  void unmarkItemFavorited(const ItemPtr& item);
  // Archives the record, drops its favourite mark and its recently-used entry.
  void archiveItem(const ItemPtr& item);
  void unarchiveItem(const ItemPtr& item);
  // Batch mode: changes edit the trunk at once; their blocks, the trunk save and one "VTStoreDidUpdateList"
  // plus one "VTStoreDidUpdateItems" (with "batch") come at the end. Batches do not nest.
  void beginBatchOperations();
  void endBatchOperations();
  bool isInBatchOperations();
  // Removes the tag from, or renames it on, every record (archived ones included), inside one batch.
  void deleteTag(const std::string& tag);
  void renameTag(const std::string& tag, const std::string& newTag);
  // Recomputes the sorted tag list of the unarchived records; posts "VTStoreDidUpdateTags" when it changed.
  void updateTags();
  // The sorted tag list (case-insensitive order), computed first when it never was.
  std::vector<std::string> allTags();

  // ---- Attachments and icons (VTStore+Attachments.cpp) ----

  using AttachmentCompletion = std::function<void(const std::optional<orv::Error>& error)>;
  using DecryptCompletion =
      std::function<void(const std::optional<orv::Error>& error, const std::optional<std::string>& path)>;
  // Seals the file at the attachment's sourcePath into "Attachments"/<uuid> on the global queue. Changes no
  // record and ignores the read-only flag. The completion runs on the store's queue, except for a missing
  // source file (code 10) or an invalid uuid, which complete on the global queue.
  void addAttachment(const VTAttachment& attachment, AttachmentCompletion completion);
  // Writes a decrypted copy to <caches>/Attachments/<uuid>/<fileName> (folders 0700, the file 0400) and
  // hands out its path, on the global queue. A missing or unopenable sealed file is code 20.
  void decryptAttachment(const VTAttachment& attachment, DecryptCompletion completion);
  static std::string attachmentDecryptDirectoryPath();
  // Deletes the attachment file unless a record still lists it; ignored when read-only.
  void removeAttachmentWithUUIDIfNecessary(const std::string& uuid);
  // Stores the icon under the MD5 of its bytes and then points the record at it (through updateItem); a file
  // that could not be written leaves the record as it was and is the error returned.
  orv::Result<void> setIconForItem(const ItemPtr& item, const orv::Bytes& iconData);
  // Clears the record's icon and deletes the file when no record uses it any more.
  void removeIconForItem(const ItemPtr& item);
  // Deletes the icon file unless a record still uses it; ignored when read-only.
  void removeIconFileWithUUIDIfNecessary(const std::string& name);
  // Delete the files of "Icons", respectively "Attachments", that no record uses (names beginning with "."
  // are left alone); ignored when read-only.
  void removeUnusedIconFiles();
  void removeUnusedAttachmentFiles();

  // ---- Further concerns declare their operations here ----

  // The delay between the last change and the trunk save.
  static constexpr double kTrunkSaveDelaySeconds = 0.5;

  // ---- Queries and autofill ranking (VTStore+Query.cpp) ----
  // Each instance query runs on the queue (at once when called there) and returns a new array that the
  // caller may keep and walk on any thread while the store changes. "Unarchived" means archived is false;
  // "no defined order" means no order callers may rely on. Records of a kind this version does not know
  // (placeholders) are never returned. A locked store answers with empty lists and null records.

  // The record with that UUID, or null.
  ItemPtr itemWithUUID(const std::string& uuid);
  // The records of the UUIDs in the list's order; unknown UUIDs are skipped.
  std::vector<ItemPtr> itemsWithUUIDs(const std::vector<std::string>& uuids);
  // loginItemsForDomains of the one domain; empty for none.
  std::vector<ItemPtr> loginItemsForDomain(const std::optional<std::string>& domain);
  // The unarchived logins one of whose domains a given domain (or an equivalent one: the same group of
  // equivalent domains, the same brand under another country suffix) lies at or below; each once, in the
  // order of the login list.
  std::vector<ItemPtr> loginItemsForDomains(const std::set<std::string>& domains);
  // The login to fill for a page: of the logins matching the domains, ranked for the page and the user name
  // (an empty one counts as none), the first whose level's security policy allows autofill and whose
  // disableAutoFill is off; null when there is none. A level without a stored policy never allows it.
  ItemPtr autoFillLoginItemsForDomains(const std::set<std::string>& domains,
                                       const std::optional<std::string>& pageDomain,
                                       const std::optional<std::string>& possibleUsername);
  // The unarchived logins sorted by VTItemTitleComparator.
  std::vector<ItemPtr> sortedLoginItems();
  // The unarchived records of one kind, in the order of the kind's list.
  std::vector<ItemPtr> loginItems();
  std::vector<ItemPtr> bankCards();
  std::vector<ItemPtr> secureNotes();
  std::vector<ItemPtr> identifications();
  std::vector<ItemPtr> passwords();
  std::vector<ItemPtr> softwareLicenses();
  std::vector<ItemPtr> bankAccounts();
  std::vector<ItemPtr> servers();
  // All unarchived records, in no defined order.
  std::vector<ItemPtr> allItems();
  // All records, archived ones included, in no defined order.
  std::vector<ItemPtr> allItemsIncludedArchived();
  // The archived records sorted by VTItemTitleComparator.
  std::vector<ItemPtr> archivedItems();
  // The records whose favIdx is not 0, archived ones included, in no defined order (callers sort them).
  std::vector<ItemPtr> favoritedItems();
  // The unarchived records whose tags contain the tag (exactly), in no defined order.
  std::vector<ItemPtr> itemsWithTag(const std::string& tag);
  // Whether a login exists for the registrable domain of the domain with this password and, when a user
  // name is given, this user name (exact comparisons). False when the domain has no registrable domain or
  // no password is given.
  bool isLoginItemExistsForDomain(const std::string& domain, const std::optional<std::string>& username,
                                  const std::optional<std::string>& password);
  // Whether the store holds a record with the record's UUID.
  bool isItemUUIDExistsInStore(const ItemPtr& item);
  // Whether the store holds this very object under its UUID.
  bool isItemInstanceBelongsToStore(const ItemPtr& item);
  // The type strings of the optional kinds that have records (archived ones count), in the order
  // software licence, bank account, server.
  std::vector<std::string> usedExtendedTypes();

  // Sections "A" to "Z", then "#": each record, in the order given, goes under the upper-cased first
  // character (UTF-16 unit) of its key when that is a letter A to Z, else (also without a key) under "#".
  // Sections that stay empty are left out.
  static VTItemSectionMap letterSectionMapForItems(const std::vector<ItemPtr>& items, const VTItemSectionKey& key);
  // One section per identificationType ("#" for records without one), records in the order given, section
  // titles in ascending order.
  static VTItemSectionMap typeSectionMapForIdentifications(const std::vector<ItemPtr>& items);
  // The records by VTItemFavoriteTitleComparator; with a page domain or a user name, then stably by
  // descending score: 100 x the UTF-16 length of the longest record domain the page lies at or below
  // (hasDomainSuffix), plus 1 when the record's lower-cased user name equals the given one.
  static std::vector<ItemPtr> sortedItemsForList(const std::vector<ItemPtr>& list,
                                                 const std::optional<std::string>& existingUsername,
                                                 const std::optional<std::string>& pageDomain);

 protected:
  explicit VTStore(std::shared_ptr<VTPersistentStoreDriver> driver);

  std::optional<orv::SecretBytes> derivePasswordKeyTimed(std::string_view password);
  // On the queue while the key of an unlock is derived elsewhere: reads the sealed "Trunk" ahead and makes
  // the memory its load will fill (VTStore+Trunk.cpp), for the next load to take.
  void prepareTrunkLoad();
  void replaceTagInItems(const std::string& tag, const std::optional<std::string>& newTag);

  // Sets a new password key and salt in "Index" (written first) and then in the fields; on the queue.
  orv::Result<void> writeIndexForPasswordKey(orv::ByteView passwordKey, const orv::Bytes& salt);
  // Writes "Index", then holds it as the store's; on the queue. While the store holds one, the file is
  // replaced only if it is still that one (kVTStoreErrorIndexReplaced otherwise, nothing written): another
  // device's "Index" in its place stays for the manager's check to tell of.
  orv::Result<void> writeIndexData(orv::Bytes index);
  bool openDescriptorWithKey(orv::ByteView passwordKey, orv::SecretBytes& descriptorPlain) const;
  // The key unlock itself, on the queue: both unlockWithMasterKey forms report its outcome.
  orv::Result<void> unlockOnQueue(orv::ByteView passwordKey);

  // Writes the blocks whose writes were refused while writing was paused; on the queue.
  void writePendingMetadataBlocks();
  // Writes the blocks of an open batch (ending it) and a trunk save still waiting for its timer; on the
  // queue. `why` names the occasion in the log.
  void flushPendingWrites(const char* why);
  // The merge behind mergeMetadata and the one at unlock. At unlock (atOpen) a block that does not open is
  // skipped instead of ending the merge, and nothing is posted. True when a record changed; readBlocks
  // (when given) tells whether any block was read.
  bool mergeMetadataBlocks(bool atOpen, bool* readBlocks = nullptr);
  // Its steps: read the blocks a merge takes (at unlock only those newer than "Trunk" or not merged yet),
  // one block's records, then apply them to the trunk record by record; the records of a block read and
  // absent from it go.
  struct MergeEntries;
  struct MergeOutcome;
  MergeEntries readMetadataBlocks(const std::vector<std::string>& names, const std::string& folder, bool atOpen);
  // againstRecordsHeld: the records in memory came from another device's "Trunk" (at unlock), so the
  // block is merged with them (mergeOlderBlockCopy) whatever its age.
  bool readMetadataBlock(const std::string& name, int block, const std::string& folder, MergeEntries& entries,
                         bool againstRecordsHeld = false);
  MergeOutcome applyMergeEntries(const MergeEntries& entries);
  void mergeBlockRecord(const orv::Map& dictionary, std::unordered_set<std::string>& remaining,
                        MergeOutcome& outcome);
  // Merges, record by record, a block that both this device and the cloud changed (the driver keeps the
  // cloud's version and the one both started from) and writes the result; on the queue. False when the
  // cloud's version does not open (the conflict stays).
  bool mergeBlockConflict(int blockNumber, const std::string& name, const VTSyncConflict& conflict);
  // Takes the tombstones older than their lifetime out of the trunk (of one block, or of all) and removes
  // their files unless a record uses them; writes the blocks that changed except the one named (its caller
  // writes it). True when one expired. On the queue.
  bool dropExpiredTombstones(std::optional<int> blockNumber);
  // The merge of a copy of block n that is older than the trunk's records of it (VTMergeOlderBlockCopy);
  // nullopt for a copy that is a later version. anyAge: every copy is merged so (nothing taken for deleted,
  // the newer version of each record kept), and nullopt only when the merge is the copy itself. On the queue.
  std::optional<orv::Array> mergeOlderBlockCopy(int blockNumber, const orv::Array& block, bool anyAge = false);
  // Registers flushPendingWrites to run at an orderly process exit (once per store); on the queue.
  void registerExitWrites();
  // What a failed write of "Trunk" or of a block does: a panic, except while writing at process exit.
  void writeFailed(const std::optional<orv::Error>& error);
  // writeMetadataBlock on the queue. checkBlock: each record must be one of block n's; false when one is not,
  // and then nothing was written. True otherwise, whether the block was written or its failure handled.
  bool writeMetadataBlockOf(int blockNumber, const std::vector<ItemPtr>& items, bool checkBlock);
  // Record changes: helpers on the queue.
  bool canChangeRecords(const char* operation);
  // Whether "Trunk" on disk holds exactly the records in memory (the save is then not needed).
  bool trunkOnDiskHoldsRecordsInMemory();
  // The tags a record adds to the tag list (none when archived), and whether one is not in the list yet
  // (true while the list was never computed).
  static std::vector<std::string> listedTags(const VTItem& item);
  bool bringsNewTag(const VTItem& item);
  ItemPtr trunkRecordFor(const ItemPtr& item);
  void addBatchObject(const ItemPtr& item);
  void postStoreNotification(const char* name);
  void postItemNotification(const char* name, const ItemPtr& item);
  void postDidUpdateItems(std::vector<ItemPtr> items, bool batch);
  // Attachments and icons: helpers on the queue.
  void invalidateIconCache(const std::string& name);
  // Deletes the files of the folder that no record of the trunk (a tombstone included) refers to: among the
  // candidates' names, or every file of the folder when there are none given. Ignored when read-only.
  void removeUnusedFilesInFolder(const char* folder, bool icons, const std::set<std::string>* candidates = nullptr);
  // The attachment and icon files records referred to.
  struct RecordFiles {
    std::set<std::string> attachments;
    std::set<std::string> icons;
    void add(const VTItem& item);
  };
  // Deletes those of the files that no record of the trunk refers to any more (after records changed
  // or went); the driver's removal reaches the cloud.
  void removeFilesNoLongerUsed(const RecordFiles& files);

  // Fields, used on the queue only (the sister files of the store use them directly).
  std::shared_ptr<VTModalDatabaseDescriptor> descriptor_;
  orv::Bytes encryptedDescriptorData_;
  orv::Bytes encryptedDescriptorDataNonce_;
  orv::Bytes masterPasswordSalt_;
  std::shared_ptr<VTStoreTrunkData> trunk_;
  std::shared_ptr<orv::DispatchQueue> queue_;
  std::optional<std::vector<ItemPtr>> batchObjects_;  // records changed in batch mode; nullopt outside
  std::optional<std::vector<std::string>> allTags_;   // the sorted tag list, nullopt until computed
  std::shared_ptr<VTPersistentStoreDriver> driver_;
  std::int64_t lastUpdatedAt_ = 0;
  std::set<std::string> editedOnTwoDevices_;  // uuids, see takeTitlesEditedOnTwoDevices
  bool shouldUpgradeToAllMetaData_ = false;
  std::shared_ptr<QNGCDTimer> trunkSaveTimer_;
  VTStoreState state_ = VTStoreStateNotLoaded;
  bool readonly_ = false;
  bool preventWriting_ = false;
  std::optional<orv::Bytes> inMemoryIndexData_;
  // The blocks whose records may be missing from "Trunk" (one that did not open or was not there when a
  // merge read the blocks): kept in "Trunk" (key "unmergedBlocks", which other readers pass over), so that
  // every unlock reads them whatever their dates, until one merge has read them.
  std::set<int> unmergedBlocks_;
  // What prepareTrunkLoad made ready; taken (and so let go) by the next unlock, whatever its outcome.
  std::shared_ptr<VTStorePreparedTrunkLoad> preparedTrunkLoad_;
  // The judge of the sealed files the syncer brings from the cloud (VTIncomingFileJudge), set up with the
  // store and handed to its driver; it keeps its own copies, updated on the queue.
  std::shared_ptr<class VTIncomingFileJudge> judge_;
  std::set<int> pendingMetadataBlocks_;  // block writes refused while writing was paused
  bool mergeDeferredByBatch_ = false;    // a merge asked for while a batch was open
  bool writingAtExit_ = false;
  bool creatingVault_ = false;                        // a new vault's first files are being written
  std::optional<orv::Error> creationWriteError_;      // the first of their failures           // the pending writes of an orderly process exit are under way
  std::uint64_t exitWorkToken_ = 0;      // the registration of those writes with the dispatch layer
};
