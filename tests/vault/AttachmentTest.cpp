// Attachment and icon files: sealing under subkey 20000 and opening into a private cache folder, icons
// kept once under the MD5 of their bytes, removal when no record uses a file any more, clean-ups, and names
// from records that would leave their folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "common/TestSupport.h"
#include "vault/StoreUpdateTestSupport.h"
#include "platform/foundation/Paths.h"
#include "vault/VTImageCacheInterface.h"

namespace fs = std::filesystem;
using namespace vault_test;

namespace {

// Seals files into a vault, opens them into the cache folder, stores icons, and checks the results
// on disk. The seal and open helpers turn the store's callbacks into blocking calls, so each test
// reads as a plain sequence. Most checks compare the vault's Attachments and Icons folders with
// what the records still refer to. Deleted records go on holding their files through tombstones;
// the tests age those and then call metadataIsReadyToMerge to have them expire.
struct SealResult {
  std::optional<orv::Error> error;
  // Read inside the callback, since it describes the queue the completion ran on. It is true after
  // a successful seal and false when the source file is missing.
  bool onStoreQueue = false;
};

// Waits until the store reports back. The callback refers to the promise on this stack, so it has
// to run exactly once: without a call this waits forever, and a second set_value would throw. It
// must not be called from the store's own queue, where a successful completion has to run.
SealResult seal(const std::shared_ptr<VTStore>& store, const VTAttachment& attachment) {
  std::promise<SealResult> promise;
  store->addAttachment(attachment, [&](const std::optional<orv::Error>& error) {
    promise.set_value(SealResult{error, store->isOnSelfDispatchQueue()});
  });
  return promise.get_future().get();
}

// A failed open is expected to carry an error and no path, so callers check the error before they
// dereference the path.
struct OpenResult {
  std::optional<orv::Error> error;
  std::optional<std::string> path;
};

// Blocks in the same way as seal. The callback's arguments are references, so they are copied into
// the result before the callback returns.
OpenResult open(const std::shared_ptr<VTStore>& store, const VTAttachment& attachment) {
  std::promise<OpenResult> promise;
  store->decryptAttachment(attachment, [&](const std::optional<orv::Error>& error,
                                           const std::optional<std::string>& path) {
    promise.set_value(OpenResult{error, path});
  });
  return promise.get_future().get();
}

using orv::test::modeOf;

// Two calls with the same path give attachments with different uuids, each with its own sealed
// file. The shared/own and used/stray pairs below depend on that.
VTAttachment attachmentFor(const std::string& path) { return VTAttachment::attachmentWithPath(path); }

// Records what the store asks of the icon image cache.
class RecordingImageCache : public VTImageCacheInterface {
 public:
  // The key is the full path of the icon file. The lock is there because the store may call this
  // from another thread than the one reading the keys.
  void invalidCacheAtPath(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(key);
  }
  // Not recorded, so keys() lists only the requests made for a single path.
  void invalidAllCache() override {}
  // Returns a copy made under the lock, so the caller can compare it while more keys arrive.
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

// Keeps the recording cache installed for one scope. Tests declare it before the fixture, so the
// fixture is destroyed first and its store can still reach the cache while shutting down.
struct InstalledCache {
  std::shared_ptr<RecordingImageCache> cache = std::make_shared<RecordingImageCache>();
  InstalledCache() { VTImageCacheInterface::install(cache); }
  ~InstalledCache() { VTImageCacheInterface::install(nullptr); }
};

TEST(AttachmentTest, SealedUnderTheAttachmentSubkeyAndOpenedIntoAPrivateCacheFolder) {
  UpdateFixture f;
  std::string source = (f.dir / "scan.pdf").string();
  orv::Bytes content(5000);
  // The cast keeps the low byte, so i = 37 gives 259, stored as 3. The varied bytes make shifted
  // or swapped content show up, which a constant fill would hide.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(orv::writeFileAtomically(source, content));

  VTAttachment attachment = attachmentFor(source);
  auto sealed = seal(f.store, attachment);
  EXPECT_FALSE(sealed.error);
  EXPECT_TRUE(sealed.onStoreQueue);
  std::string file = f.vault + "/Attachments/" + *attachment.uuid();
  auto onDisk = orv::readFile(file);
  ASSERT_TRUE(onDisk);
  // Sealing adds 16 bytes: 5000 bytes become 5016 on disk.
  EXPECT_EQ(onDisk->size(), content.size() + 16);
  // Opens the file with a key derived here from the fixture's master key. This pins the subkey
  // number and the format, not just that the store can read back what it wrote.
  EXPECT_EQ(VTVaultFormat::openFile(*onDisk, VTVaultFormat::deriveSubkey(f.masterKey, 20000)), content);

  auto opened = open(f.store, attachment);
  ASSERT_FALSE(opened.error) << opened.error->localizedDescription;
  std::string folder = VTStore::attachmentDecryptDirectoryPath();
  EXPECT_EQ(folder, orv::paths::caches() + "/Attachments");
  // The folder named after the uuid keeps attachments with the same file name apart.
  EXPECT_EQ(*opened.path, folder + "/" + *attachment.uuid() + "/scan.pdf");
  EXPECT_EQ(orv::readFile(*opened.path), content);
  EXPECT_EQ(modeOf(*opened.path), 0400u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/" + *attachment.uuid()), 0700u);

  // Opening again replaces the copy, which stays read-only for the owner.
  ASSERT_EQ(::chmod(opened.path->c_str(), 0600), 0);
  ASSERT_TRUE(orv::writeFileAtomically(*opened.path, orv::Bytes{1}));
  auto again = open(f.store, attachment);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(orv::readFile(*again.path), content);
  EXPECT_EQ(modeOf(*again.path), 0400u);
}

TEST(AttachmentTest, AnEmptyFileIsSealedAndOpensAgain) {
  UpdateFixture f;
  std::string source = (f.dir / "empty.txt").string();
  ASSERT_TRUE(orv::writeFileAtomically(source, orv::Bytes{}));
  VTAttachment attachment = attachmentFor(source);
  EXPECT_FALSE(seal(f.store, attachment).error);
  // Even empty content has the 16 added bytes, so the sealed file is never empty itself.
  EXPECT_EQ(orv::readFile(f.vault + "/Attachments/" + *attachment.uuid())->size(), 16u);
  auto opened = open(f.store, attachment);
  ASSERT_FALSE(opened.error);
  EXPECT_EQ(orv::readFile(*opened.path), orv::Bytes{});
}

TEST(AttachmentTest, MissingLostTamperedAndLockedFilesReportErrors) {
  UpdateFixture f;
  // No source file: code 10, on the global queue, nothing written.
  VTAttachment missing = attachmentFor((f.dir / "nowhere.bin").string());
  auto sealed = seal(f.store, missing);
  ASSERT_TRUE(sealed.error);
  EXPECT_EQ(sealed.error->domain, "VTStoreErrorDomain");
  EXPECT_EQ(sealed.error->code, 10);
  EXPECT_EQ(sealed.error->localizedDescription, "The attachment file doesn't exist");
  // A completion may run on different queues: this failure arrives off the store's queue, while a
  // successful seal arrives on it.
  EXPECT_FALSE(sealed.onStoreQueue);
  EXPECT_FALSE(fs::exists(f.vault + "/Attachments/" + *missing.uuid()));

  // No sealed file: code 20.
  auto lost = open(f.store, missing);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->code, 20);
  EXPECT_EQ(lost.error->localizedDescription, "The attachment was lost.");
  EXPECT_FALSE(lost.path);

  // A sealed file that does not open: an error and no copy.
  std::string source = (f.dir / "doc.txt").string();
  ASSERT_TRUE(orv::writeFileAtomically(source, orv::Bytes{1, 2, 3}));
  VTAttachment attachment = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, attachment).error);
  std::string file = f.vault + "/Attachments/" + *attachment.uuid();
  auto bytes = *orv::readFile(file);
  // Flips one bit of the last byte and leaves the length alone, so a check of the size would not
  // notice the change.
  bytes.back() ^= 1;
  ASSERT_TRUE(orv::writeFileAtomically(file, bytes));
  auto tampered = open(f.store, attachment);
  EXPECT_TRUE(tampered.error);
  EXPECT_FALSE(fs::exists(VTStore::attachmentDecryptDirectoryPath() + "/" + *attachment.uuid() + "/doc.txt"));

  // Locked: no key, so nothing is sealed or opened.
  f.store->lock();
  // A new attachment is needed here: the earlier one already has a sealed file, so a missing file
  // could not show that nothing was written.
  VTAttachment later = attachmentFor(source);
  auto whileLocked = seal(f.store, later);
  ASSERT_TRUE(whileLocked.error);
  EXPECT_EQ(whileLocked.error->code, kVTStoreErrorLocked);
  EXPECT_FALSE(fs::exists(f.vault + "/Attachments/" + *later.uuid()));
  EXPECT_TRUE(open(f.store, attachment).error);
}

TEST(AttachmentTest, NamesThatWouldLeaveTheirFolderAreRefused) {
  UpdateFixture f;
  std::string source = (f.dir / "a.txt").string();
  ASSERT_TRUE(orv::writeFileAtomically(source, orv::Bytes{1}));
  const auto trunkBefore = orv::readFile(f.vault + "/Trunk");

  // Below the Attachments folder, "../Trunk" would be the vault's own Trunk file and ".." the
  // vault itself. "a/b" would reach into a subfolder, and an empty name would mean the Attachments
  // folder.
  for (const std::string uuid : {"../Trunk", "..", "a/b", ""}) {
    VTAttachment crafted = attachmentFor(source);
    crafted.setUuid(uuid);
    auto sealed = seal(f.store, crafted);
    ASSERT_TRUE(sealed.error) << uuid;
    EXPECT_EQ(sealed.error->code, kVTStoreErrorInvalidAttachmentName);
    EXPECT_TRUE(open(f.store, crafted).error) << uuid;
  }
  EXPECT_EQ(orv::readFile(f.vault + "/Trunk"), trunkBefore);

  // A file name from a record that climbs out of the cache folder.
  VTAttachment attachment = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, attachment).error);
  for (const std::string name : {"../../escape.txt", "..", "x/y"}) {
    // The copy keeps the valid uuid, whose sealed file exists, so the file name is the only thing
    // left to refuse.
    VTAttachment crafted = attachment;
    crafted.setFileName(name);
    auto opened = open(f.store, crafted);
    ASSERT_TRUE(opened.error) << name;
    EXPECT_EQ(opened.error->code, kVTStoreErrorInvalidAttachmentName);
  }
  // From the folder Attachments/uuid in the cache, "../../escape.txt" climbs two levels and lands
  // beside Attachments, which is the place checked here.
  EXPECT_FALSE(fs::exists(VTStore::attachmentDecryptDirectoryPath() + "/../escape.txt"));

  // Removals by a crafted uuid or icon name touch nothing.
  f.store->removeAttachmentWithUUIDIfNecessary("../Trunk");
  f.store->removeIconFileWithUUIDIfNecessary("../Trunk");
  f.store->removeIconFileWithUUIDIfNecessary("../Index");
  EXPECT_TRUE(fs::exists(f.vault + "/Trunk"));
  EXPECT_TRUE(fs::exists(f.vault + "/Index"));
}

TEST(AttachmentTest, AttachmentFilesGoWhenTheLastRecordDropsThem) {
  UpdateFixture f;
  std::string source = (f.dir / "shared.bin").string();
  ASSERT_TRUE(orv::writeFileAtomically(source, orv::Bytes{4, 5, 6}));
  VTAttachment shared = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, shared).error);
  VTAttachment own = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, own).error);
  std::string sharedFile = f.vault + "/Attachments/" + *shared.uuid();
  std::string ownFile = f.vault + "/Attachments/" + *own.uuid();

  auto a = makeLogin("a");
  a->setAttachments(std::vector<VTAttachment>{shared, own});
  auto b = makeLogin("b");
  b->setAttachments(std::vector<VTAttachment>{shared});
  f.store->addItem(a);
  f.store->addItem(b);

  // A change that drops an attachment deletes its file.
  f.store->updateItem(a, [&](VTItem& record) { record.setAttachments(std::vector<VTAttachment>{shared}); });
  EXPECT_FALSE(fs::exists(ownFile));
  // A deleted record's files stay while its tombstone does (a newer change made elsewhere may keep the
  // record); once the tombstones expire, a file no record uses goes.
  f.store->deleteItem(a);
  f.store->deleteItem(b);
  EXPECT_TRUE(fs::exists(sharedFile));
  // Ages only a's tombstone, to 60 seconds past the lifetime, while b's stays fresh. That shows
  // one expired holder is not enough to release the file.
  ASSERT_TRUE(ageTombstone(f.store, *a->uuid(), kVTTombstoneLifetimeSeconds + 60));
  f.store->metadataIsReadyToMerge();
  EXPECT_TRUE(fs::exists(sharedFile));  // b's tombstone still holds it
  ASSERT_TRUE(ageTombstone(f.store, *b->uuid(), kVTTombstoneLifetimeSeconds + 60));
  f.store->metadataIsReadyToMerge();
  EXPECT_FALSE(fs::exists(sharedFile));
  EXPECT_FALSE(f.blockHoldsTombstoneOf(a));
  EXPECT_FALSE(f.blockHoldsTombstoneOf(b));
}

TEST(AttachmentTest, IconsAreStoredOnceByTheirDigestAndRemovedWhenUnused) {
  InstalledCache installed;
  UpdateFixture f;
  // The low starting time of 100 makes a later update visible in the updatedAt check below.
  auto a = makeLogin("a", 100);
  auto b = makeLogin("b", 100);
  f.store->addItem(a);
  f.store->addItem(b);
  const orv::Bytes image{0x89, 'P', 'N', 'G', 1, 2, 3};
  const std::string name = QN_MD5(image);

  f.store->setIconForItem(a, image).value();
  f.store->setIconForItem(b, image).value();
  EXPECT_EQ(a->iconUUID(), name);
  EXPECT_EQ(b->iconUUID(), name);
  EXPECT_GT(a->updatedAt(), 100);  // through updateItem
  // The in-memory record was checked above; this looks at the entry in the stored block, which has
  // to carry the same name.
  EXPECT_EQ(f.blockEntry(a).get("iconUUID").string(), name);
  std::string iconFile = f.vault + "/Icons/" + name;
  EXPECT_EQ(*f.store->iconReadOnlyFullPathWithUUID(name), iconFile);
  EXPECT_EQ(orv::readFile(iconFile), image);  // unsealed
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(f.vault + "/Icons"); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 1u);
  // Each setIconForItem call asks for the path to be dropped, including the second one, which
  // stores the same bytes under the same name.
  EXPECT_EQ(installed.cache->keys(), (std::vector<std::string>{iconFile, iconFile}));

  f.store->removeIconForItem(a);
  EXPECT_FALSE(a->iconUUID());
  EXPECT_TRUE(fs::exists(iconFile));  // b still uses it
  f.store->removeIconForItem(b);
  EXPECT_FALSE(fs::exists(iconFile));
  // Deleting the file also asks the cache to drop it, so no picture of a removed icon stays
  // behind.
  EXPECT_EQ(installed.cache->keys().back(), iconFile);

  // Replacing an icon deletes the old file once no record uses it.
  const orv::Bytes other{7, 7, 7};
  f.store->setIconForItem(a, image).value();
  f.store->setIconForItem(a, other).value();
  // An empty block run synchronously on the store's queue returns only after the work queued
  // before it, which makes the check below dependable.
  f.store->syncDispatch([] {});  // the old file goes after the change is complete
  EXPECT_FALSE(fs::exists(iconFile));
  EXPECT_TRUE(fs::exists(f.vault + "/Icons/" + QN_MD5(other)));

  // Deleting the record removes its icon file once its tombstone expires.
  f.store->deleteItem(a);
  EXPECT_TRUE(fs::exists(f.vault + "/Icons/" + QN_MD5(other)));
  ASSERT_TRUE(ageTombstone(f.store, *a->uuid(), kVTTombstoneLifetimeSeconds + 60));
  f.store->metadataIsReadyToMerge();
  EXPECT_FALSE(fs::exists(f.vault + "/Icons/" + QN_MD5(other)));
}

TEST(AttachmentTest, AnIconThatCannotBeWrittenLeavesTheRecordAsItWas) {
  InstalledCache installed;
  UpdateFixture f;
  auto a = makeLogin("a", 100);
  f.store->addItem(a);
  const orv::Bytes first{1, 2, 3};
  ASSERT_TRUE(f.store->setIconForItem(a, first).ok());
  const std::string firstFile = f.vault + "/Icons/" + QN_MD5(first);

  // The new icon's file name is taken by a folder: its write fails.
  const orv::Bytes second{4, 5, 6};
  // A file cannot replace a folder, and the inner folder keeps this one from being empty, so it
  // cannot simply be removed to make room.
  fs::create_directories(f.vault + "/Icons/" + QN_MD5(second) + "/taken");
  auto result = f.store->setIconForItem(a, second);
  EXPECT_FALSE(result.ok());
  // Lets any queued deletion run first; otherwise the first icon could look kept only because its
  // removal was still waiting.
  f.store->syncDispatch([] {});
  EXPECT_EQ(a->iconUUID(), QN_MD5(first));
  EXPECT_EQ(f.blockEntry(a).get("iconUUID").string(), QN_MD5(first));
  EXPECT_EQ(orv::readFile(firstFile), first);  // the icon in use stays
}

TEST(AttachmentTest, CleanUpsKeepFilesInUseAndHiddenFiles) {
  InstalledCache installed;
  UpdateFixture f;
  std::string source = (f.dir / "x.bin").string();
  ASSERT_TRUE(orv::writeFileAtomically(source, orv::Bytes{1}));
  VTAttachment used = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, used).error);
  VTAttachment stray = attachmentFor(source);
  ASSERT_FALSE(seal(f.store, stray).error);

  auto archived = makeLogin("archived");
  archived->setAttachments(std::vector<VTAttachment>{used});
  f.store->addItem(archived);
  f.store->setIconForItem(archived, orv::Bytes{1, 1}).value();
  // An archived record still counts as a user of its files, so the clean-ups below have to spare
  // its icon and its attachment.
  f.store->archiveItem(archived);
  const std::string usedIcon = *archived->iconUUID();
  const std::string strayIcon = QN_MD5(orv::Bytes{2, 2});
  // Both files get the same bytes, so the name alone decides that one is deleted and the other
  // kept.
  for (const std::string& name : {strayIcon, std::string(".keep")})
    ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Icons/" + name, orv::Bytes{2, 2}));
  ASSERT_TRUE(orv::writeFileAtomically(f.vault + "/Attachments/.keep", orv::Bytes{3}));

  // A read-only store leaves everything.
  f.store->setReadonly(true);
  f.store->removeUnusedIconFiles();
  f.store->removeUnusedAttachmentFiles();
  EXPECT_TRUE(fs::exists(f.vault + "/Icons/" + strayIcon));
  EXPECT_TRUE(fs::exists(f.vault + "/Attachments/" + *stray.uuid()));
  f.store->setReadonly(false);

  f.store->removeUnusedIconFiles();
  f.store->removeUnusedAttachmentFiles();
  EXPECT_FALSE(fs::exists(f.vault + "/Icons/" + strayIcon));
  EXPECT_TRUE(fs::exists(f.vault + "/Icons/" + usedIcon));
  EXPECT_TRUE(fs::exists(f.vault + "/Icons/.keep"));
  EXPECT_FALSE(fs::exists(f.vault + "/Attachments/" + *stray.uuid()));
  EXPECT_TRUE(fs::exists(f.vault + "/Attachments/" + *used.uuid()));
  EXPECT_TRUE(fs::exists(f.vault + "/Attachments/.keep"));
  // The last key is the stray icon's path, so no other icon was dropped from the cache after it,
  // neither the one in use nor the hidden file.
  EXPECT_EQ(installed.cache->keys().back(), f.vault + "/Icons/" + strayIcon);
}

}  // namespace
