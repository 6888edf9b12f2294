// Two devices, each an open store over its own syncer of one channel (the iCloud Drive folder, the CloudKit
// stand-in, Dropbox against the mock server) in this process, change one record between their syncs: an
// update against a delete in both orders, different fields and the same field, a device whose clock is
// ten minutes behind, a deleted record's attachment and icon, an older copy of a block put back in the
// cloud. After the devices have exchanged their changes both hold the same whole vault (every field of
// every record, the attachment and icon files), and it is the one expected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <map>
#include <memory>
#include <string>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "sync/DropboxTestSupport.h"
#include "sync/InProcessChannels.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"
#include "vault/VTRecordMerge.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vault_test;

enum class Channel { iCloudDrive, cloudKit, dropbox };

std::string channelName(const ::testing::TestParamInfo<Channel>& info) {
  switch (info.param) {
    case Channel::iCloudDrive: return "ICloudDrive";
    case Channel::cloudKit: return "CloudKit";
    case Channel::dropbox: return "Dropbox";
  }
  return "Unknown";
}

constexpr const char* kVaultName = "Main.orvalodb";
constexpr const char* kZone = "MainDB";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the main loop and moves the manual clock on until the condition holds (bounded in real time).
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (orv::MainRunLoop::runUntil(done, 20ms)) return true;
    orv::DispatchClock::advance(100ms);
  }
  orv::MainRunLoop::drain();
  return done();
}

// What one device holds: every record map by uuid, and the attachment and icon files.
struct VaultContent {
  std::map<std::string, orv::Map> records;
  std::map<std::string, orv::Bytes> files;
  bool operator==(const VaultContent&) const = default;
};

std::string describe(const VaultContent& content) {
  std::string text;
  for (const auto& [uuid, map] : content.records) text += uuid + " " + orv::Value(map).debugDescription() + "\n";
  for (const auto& [name, bytes] : content.files) text += name + " (" + std::to_string(bytes.size()) + " bytes)\n";
  return text;
}

struct Device {
  std::string shadow;
  std::shared_ptr<QNCloudSyncerBase> syncer;
  std::shared_ptr<orv::CKContainer> container;  // the CloudKit channel's
  std::shared_ptr<VTStore> store;

  std::string vault() const { return shadow + "/" + kVaultName; }

  std::shared_ptr<VTPersistentStoreDriver> driver() {
    return VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(vault(), syncer);
  }

  // Everything written so far has reached the cloud.
  void upload() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    syncer->waitUntilUploadingCompleted([done](const std::optional<orv::Error>&) { *done = true; });
    ASSERT_TRUE(pumpUntil([done] { return done->load(); }));
    if (container) container->waitForOperations();
  }
  // A sync run asked for and finished, then the store's merge of what it brought.
  void fetch() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    syncer->forceSyncWithCompletion([done](const std::optional<orv::Error>&) { *done = true; });
    ASSERT_TRUE(pumpUntil([done] { return done->load(); }));
    syncer->waitUntilSyncCompleted();
    if (container) container->waitForOperations();
    orv::MainRunLoop::drain();
    if (store) store->metadataIsReadyToMerge();
  }

  std::shared_ptr<VTItem> record(const std::string& uuid) { return store->itemWithUUID(uuid); }

  VaultContent content() {
    VaultContent content;
    for (const auto& item : store->allItemsIncludedArchived())
      content.records[*item->uuid()] = item->jsonDictionaryForStore();
    for (const char* folder : {"Attachments", "Icons"}) {
      std::error_code ec;
      for (fs::directory_iterator it(vault() + "/" + folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (auto bytes = orv::readFile(it->path().string())) content.files[std::string(folder) + "/" + name] = *bytes;
      }
    }
    return content;
  }
};

// The syncer as the store sees it, with a step run just before the store tells that it merged a file: a
// sync that lands between the merge's read of a block and that word.
class SyncerWithMergeStep : public VTCloudSyncerInterface {
 public:
  SyncerWithMergeStep(std::shared_ptr<QNCloudSyncerBase> inner, std::function<void(const std::string&)> step)
      : inner_(std::move(inner)), step_(std::move(step)) {}
  void uploadChangesInFile(const std::string& path) override { inner_->uploadChangesInFile(path); }
  void removeFile(const std::string& path) override { inner_->removeFile(path); }
  void performShadowWrite(const std::function<void()>& write) override { inner_->performShadowWrite(write); }
  bool needsMergeInFile(const std::string& path) override { return inner_->needsMergeInFile(path); }
  void didMergeFile(const std::string& path, const orv::Bytes& version) override {
    step_(path);
    inner_->didMergeFile(path, version);
  }
  void setIncomingFileValidator(std::weak_ptr<VTIncomingFileValidator> validator) override {
    inner_->setIncomingFileValidator(std::move(validator));
  }
  void storeDidUnlock() override { inner_->storeDidUnlock(); }
  std::optional<VTSyncConflict> conflictInFile(const std::string& path) override { return inner_->conflictInFile(path); }
  orv::Result<void> writeMergedFile(const std::string& path, const orv::Bytes& merged,
                                    const orv::Bytes& mergedRemote) override {
    return inner_->writeMergedFile(path, merged, mergedRemote);
  }

 private:
  std::shared_ptr<QNCloudSyncerBase> inner_;
  std::function<void(const std::string&)> step_;
};

class ConcurrentEditsTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    orv::DispatchClock::useManualClock(true);
    if (std::getenv("ORVALO_CONCURRENT_EDITS_LOG")) QNLoggerSetOutputMethod(QNLogOutputStderr);
    if (GetParam() == Channel::dropbox) mock_ = std::make_unique<dropbox_test::MockDropbox>();
    a_ = makeDevice("a");
    b_ = makeDevice("b");
    // Device a makes the vault, b opens what reached it.
    a_.store = createVault(a_.vault(), key_, a_.driver());
    ASSERT_NO_FATAL_FAILURE(a_.upload());
    ASSERT_NO_FATAL_FAILURE(b_.fetch());
    b_.store = VTStore::initWithPersistentStore(b_.driver());
    ASSERT_TRUE(b_.store->loadDatabaseWithError());
    ASSERT_TRUE(unlockWithKey(b_.store, key_.key).success);
    masterKey_ = masterKeyOf(a_.store);
  }

  void TearDown() override {
    for (Device* device : {&a_, &b_}) {
      if (device->store) device->store->lock();
      if (device->syncer) device->syncer->waitUntilSyncCompleted();
      if (device->container) device->container->waitForOperations();
    }
    orv::MainRunLoop::drain();
    a_ = Device();
    b_ = Device();
    mock_.reset();
    orv::DispatchClock::useManualClock(false);
  }

  Device makeDevice(const std::string& name) {
    Device device;
    device.shadow = (dir_ / name / "shadow").string();
    EXPECT_TRUE(orv::createDirectories(device.shadow, 0700));
    switch (GetParam()) {
      case Channel::iCloudDrive: {
        EXPECT_TRUE(orv::createDirectories((dir_ / "container").string(), 0700));
        device.syncer = QNCloudSyncerICloud::create(orv::UbiquityFolder::create((dir_ / "container").string()));
        break;
      }
      case Channel::cloudKit: {
        auto container = orv::CKContainer::create((dir_ / "account").string(), kQNCloudKitContainerIdentifier);
        auto defaults = orv::UserDefaults::withFile((dir_ / name / "defaults.plist").string());
        auto syncer = QNCloudSyncerCloudKit::create([container](const std::string&) { return container; }, defaults);
        syncer->setZoneName(kZone);
        device.container = container;
        device.syncer = syncer;
        break;
      }
      case Channel::dropbox: {
        auto authorizer =
            orv::dropbox::Authorizer::create(mock_->settings(), std::make_shared<orv::InMemoryKeychain>());
        EXPECT_TRUE(mock_->signIn(*authorizer).ok());
        QNCloudSyncerDropbox::Options options;
        options.clientProvider = [authorizer] { return orv::dropbox::Client::authorizedClient(authorizer); };
        options.defaults = orv::UserDefaults::withFile((dir_ / name / "defaults.plist").string());
        options.cacheDirectory = (dir_ / name / "Caches").string();
        options.debounceIdentifier = "QNCloudSyncerDropbox::processUploadQueue#" + name;
        device.syncer = QNCloudSyncerDropbox::create(options);
        break;
      }
    }
    device.syncer->setLocalPath(device.shadow);
    device.syncer->settingCompleted();
    if (GetParam() == Channel::cloudKit) {
      // The zone the vault lives in, as the first device's set-up makes it.
      std::promise<std::optional<orv::Error>> created;
      std::static_pointer_cast<QNCloudSyncerCloudKit>(device.syncer)->createZoneWithCompletion(
          [&](std::optional<orv::Error> e) { created.set_value(e); });
      EXPECT_FALSE(created.get_future().get());
    }
    EXPECT_TRUE(pumpUntil([&] { return device.syncer->ready(); }));
    device.syncer->waitUntilSyncCompleted();
    return device;
  }

  // The devices send and take in turn until neither has anything new: a merge one of them wrote goes back.
  void exchange() {
    for (int round = 0; round < 3; ++round) {
      ASSERT_NO_FATAL_FAILURE(a_.upload());
      ASSERT_NO_FATAL_FAILURE(b_.fetch());
      ASSERT_NO_FATAL_FAILURE(b_.upload());
      ASSERT_NO_FATAL_FAILURE(a_.fetch());
    }
  }

  // Both devices hold the same whole vault; returns it.
  VaultContent inStep() {
    VaultContent onA = a_.content();
    VaultContent onB = b_.content();
    EXPECT_EQ(onA, onB) << "a:\n" << describe(onA) << "b:\n" << describe(onB);
    return onA;
  }

  // A login (not added anywhere) whose record lies in the block.
  static std::shared_ptr<VTLoginItem> inBlock(int blockNumber, const std::string& title, std::int64_t updatedAt) {
    auto login = makeLogin(title, updatedAt);
    do login->setUuid(orv::newUUIDString());
    while (login->blockNumber() != blockNumber);
    return login;
  }

  // A login added on a and taken in by b.
  std::shared_ptr<VTLoginItem> sharedLogin(const std::string& title, std::int64_t updatedAt) {
    auto login = makeLogin(title, updatedAt);
    a_.store->addItem(login);
    exchange();
    EXPECT_TRUE(b_.record(*login->uuid())) << "the record did not reach b";
    return login;
  }

  // A login with an attachment and an icon added on a and taken in by b, files and all.
  struct WithFiles {
    std::shared_ptr<VTLoginItem> login;
    std::string attachmentFile;  // relative to the vault folder
    std::string iconFile;
  };
  WithFiles sharedLoginWithFiles(const std::string& title, std::int64_t updatedAt) {
    WithFiles made;
    const std::string source = (dir_ / "attachment.bin").string();
    EXPECT_TRUE(orv::writeFileAtomically(source, orv::Bytes(title.begin(), title.end())));
    VTAttachment attachment = VTAttachment::attachmentWithPath(source);
    std::promise<std::optional<orv::Error>> sealed;
    a_.store->addAttachment(attachment, [&](const std::optional<orv::Error>& e) { sealed.set_value(e); });
    EXPECT_FALSE(sealed.get_future().get());
    made.login = makeLogin(title, updatedAt);
    made.login->setAttachments(std::vector<VTAttachment>{attachment});
    a_.store->addItem(made.login);
    const orv::Bytes icon = iconBytes(title);
    EXPECT_TRUE(a_.store->setIconForItem(made.login, icon).ok());
    changeAt(a_, *made.login->uuid(), updatedAt, [](VTLoginItem&) {});
    exchange();
    made.attachmentFile = "Attachments/" + *attachment.uuid();
    made.iconFile = "Icons/" + QN_MD5(icon);
    EXPECT_TRUE(b_.record(*made.login->uuid())) << "the record did not reach b";
    EXPECT_TRUE(b_.content().files.count(made.attachmentFile)) << "the attachment did not reach b";
    EXPECT_TRUE(b_.content().files.count(made.iconFile)) << "the icon did not reach b";
    return made;
  }
  static orv::Bytes iconBytes(const std::string& text) {
    orv::Bytes bytes{0x89, 'P', 'N', 'G'};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }
  bool inCloud(const std::string& vaultFile) { return cloudFile(std::string(kVaultName) + "/" + vaultFile).has_value(); }

  // Sets fields through the store with the change stamped at the given time, as a device whose clock
  // says that time would stamp it.
  static void changeAt(Device& device, const std::string& uuid, std::int64_t at,
                       const std::function<void(VTLoginItem&)>& change) {
    auto item = device.record(uuid);
    ASSERT_TRUE(item);
    device.store->_internalUpdateItem(item, [&](VTItem& record) {
      change(static_cast<VTLoginItem&>(record));
      record.setUpdatedAt(at);
    });
  }

  // The sealed bytes the cloud holds of a vault file, and putting bytes there as another program would.
  std::optional<orv::Bytes> cloudFile(const std::string& relative) {
    switch (GetParam()) {
      case Channel::iCloudDrive:
        return orv::readFile((dir_ / "container" / "Documents" / relative).string());
      case Channel::cloudKit: {
        auto reader = orv::CKContainer::create((dir_ / "account").string(), "reader");
        std::promise<std::optional<orv::Bytes>> got;
        reader->fetchRecords({relative}, kZone, [&](std::map<std::string, orv::CKRecord> found, std::optional<orv::Error>) {
          auto it = found.find(relative);
          const orv::Bytes* binary = it == found.end() ? nullptr : it->second.bytes("binary");
          got.set_value(binary ? std::optional<orv::Bytes>(*binary) : std::nullopt);
        });
        return got.get_future().get();
      }
      case Channel::dropbox: {
        const std::string text = mock_->fileText("/" + relative);
        if (text == "<missing>") return std::nullopt;
        return orv::Bytes(text.begin(), text.end());
      }
    }
    return std::nullopt;
  }
  void putIntoCloud(const std::string& relative, const orv::Bytes& bytes) {
    switch (GetParam()) {
      case Channel::iCloudDrive:
        ASSERT_TRUE(orv::writeFileAtomically((dir_ / "container" / "Documents" / relative).string(), bytes));
        break;
      case Channel::cloudKit: {
        auto writer = orv::CKContainer::create((dir_ / "account").string(), "writer");
        std::promise<std::optional<orv::CKRecord>> fetched;
        writer->fetchRecords({relative}, kZone, [&](std::map<std::string, orv::CKRecord> found, std::optional<orv::Error>) {
          auto it = found.find(relative);
          fetched.set_value(it == found.end() ? std::nullopt : std::optional<orv::CKRecord>(it->second));
        });
        auto record = fetched.get_future().get();
        ASSERT_TRUE(record);
        record->set("binary", bytes);
        std::promise<std::optional<orv::Error>> saved;
        writer->modifyRecords({*record}, {}, kZone, nullptr,
                              [&](std::vector<orv::CKRecord>, std::vector<std::string>, std::optional<orv::Error> e) {
                                saved.set_value(e);
                              });
        auto error = saved.get_future().get();
        ASSERT_FALSE(error) << error->localizedDescription;
        break;
      }
      case Channel::dropbox:
        mock_->put("/" + relative, std::string(bytes.begin(), bytes.end()), "2030-01-01T00:00:00Z");
        break;
    }
  }

  orv::test::TempDir dir_;
  TestKey key_;
  orv::Bytes masterKey_;
  std::unique_ptr<dropbox_test::MockDropbox> mock_;
  Device a_;
  Device b_;
};

// A later delete holds against an earlier change made on the other device, and a later change against an
// earlier delete, whichever device changes, deletes or sends first.
TEST_P(ConcurrentEditsTest, UpdateVsDeleteBothOrders) {
  struct Order {
    const char* name;
    bool deleteIsLater;
    bool deleterSendsFirst;
  };
  for (const Order order : {Order{"the delete is later, sent first", true, true},
                            Order{"the delete is later, sent last", true, false},
                            Order{"the change is later, sent first", false, false},
                            Order{"the change is later, sent last", false, true}}) {
    SCOPED_TRACE(order.name);
    const std::int64_t t = now();
    auto login = sharedLogin(std::string("item ") + order.name, t - 100);
    const std::string uuid = *login->uuid();
    Device& deleter = order.deleterSendsFirst ? a_ : b_;
    Device& changer = order.deleterSendsFirst ? b_ : a_;
    // The delete is stamped now; the change a minute before or after it.
    changeAt(changer, uuid, order.deleteIsLater ? t - 60 : t + 60,
             [](VTLoginItem& record) { record.setNotes(std::string("changed concurrently")); });
    deleter.store->deleteItem(deleter.record(uuid));
    exchange();
    VaultContent both = inStep();
    if (order.deleteIsLater) {
      EXPECT_FALSE(both.records.count(uuid)) << "the later delete lost";
    } else {
      ASSERT_TRUE(both.records.count(uuid)) << "the later change lost";
      EXPECT_EQ(both.records[uuid].get("notes").string(), "changed concurrently");
    }
  }
}

// A sets the user name, B the password: both are kept.
TEST_P(ConcurrentEditsTest, DifferentFieldsOnTwoDevices) {
  const std::int64_t t = now();
  auto login = sharedLogin("fields", t - 100);
  const std::string uuid = *login->uuid();
  changeAt(a_, uuid, t, [](VTLoginItem& record) { record.setUsername(std::string("name from a")); });
  changeAt(b_, uuid, t + 2, [](VTLoginItem& record) { record.setPassword(std::string("password from b")); });
  exchange();
  VaultContent both = inStep();
  EXPECT_EQ(both.records[uuid].get("username").string(), "name from a");
  EXPECT_EQ(both.records[uuid].get("password").string(), "password from b");
}

// Both set the password: the newer holds, and the other is kept in the record's password history.
TEST_P(ConcurrentEditsTest, SameFieldOnTwoDevicesNewerWinsPasswordKeptInHistory) {
  const std::int64_t t = now();
  auto login = sharedLogin("same field", t - 100);
  const std::string uuid = *login->uuid();
  changeAt(a_, uuid, t, [](VTLoginItem& record) { record.updatePassword(std::string("password from a")); });
  changeAt(b_, uuid, t + 2, [](VTLoginItem& record) { record.updatePassword(std::string("password from b")); });
  exchange();
  VaultContent both = inStep();
  EXPECT_EQ(both.records[uuid].get("password").string(), "password from b");
  std::set<std::string> history;
  for (const auto& entry : both.records[uuid].get("passwordHistories").array()) history.insert(entry["value"].string());
  EXPECT_TRUE(history.count("password from a")) << describe(both);
  EXPECT_TRUE(history.count("secret-same field")) << describe(both);
}

// Both change the notes: the newer holds, and the record is named once to be told to the user (by the
// device that merged the two).
TEST_P(ConcurrentEditsTest, SameFieldOnTwoDevicesNewerWinsAndTheRecordIsNamedOnce) {
  const std::int64_t t = now();
  auto login = sharedLogin("notes twice", t - 100);
  const std::string uuid = *login->uuid();
  a_.store->takeTitlesEditedOnTwoDevices();
  b_.store->takeTitlesEditedOnTwoDevices();
  changeAt(a_, uuid, t, [](VTLoginItem& record) { record.setNotes(std::string("notes from a")); });
  changeAt(b_, uuid, t + 2, [](VTLoginItem& record) { record.setNotes(std::string("notes from b")); });
  exchange();
  VaultContent both = inStep();
  EXPECT_EQ(both.records[uuid].get("notes").string(), "notes from b");
  std::vector<std::string> named = a_.store->takeTitlesEditedOnTwoDevices();
  for (auto& title : b_.store->takeTitlesEditedOnTwoDevices()) named.push_back(title);
  EXPECT_EQ(named, std::vector<std::string>{"notes twice"});
  EXPECT_TRUE(a_.store->takeTitlesEditedOnTwoDevices().empty());
  EXPECT_TRUE(b_.store->takeTitlesEditedOnTwoDevices().empty());
}

// Device b's clock is ten minutes behind a's: a's changes carry times ten minutes after b's clock. An edit b
// makes after seeing a's is still the newer one, and edits of different fields made meanwhile both stay.
TEST_P(ConcurrentEditsTest, SlowClockEditAfterSeeingTheOther) {
  const std::int64_t bClock = now();
  const std::int64_t aClock = bClock + 600;
  auto login = sharedLogin("slow clock", bClock - 100);
  const std::string uuid = *login->uuid();
  // Meanwhile: a sets the user name, b the password two seconds later (by b's clock, ten minutes earlier).
  changeAt(a_, uuid, aClock, [](VTLoginItem& record) { record.setUsername(std::string("name from a")); });
  b_.store->updateItem(b_.record(uuid), [](VTItem& record) {
    static_cast<VTLoginItem&>(record).setPassword(std::string("password from b"));
  });
  exchange();
  VaultContent both = inStep();
  EXPECT_EQ(both.records[uuid].get("username").string(), "name from a");
  EXPECT_EQ(both.records[uuid].get("password").string(), "password from b");

  // Then a changes the password, b sees it and changes it again: b's is the last word.
  changeAt(a_, uuid, aClock + 5, [](VTLoginItem& record) { record.setPassword(std::string("password from a")); });
  exchange();
  ASSERT_EQ(b_.record(uuid)->jsonDictionaryForStore().get("password").string(), "password from a");
  b_.store->updateItem(b_.record(uuid), [](VTItem& record) {
    static_cast<VTLoginItem&>(record).setPassword(std::string("password from b, later"));
  });
  // a changes another record of the same block meanwhile, so both copies of the block differ from the base.
  auto neighbour = makeLogin("neighbour", aClock);
  do neighbour->setUuid(orv::newUUIDString());
  while (neighbour->blockNumber() != login->blockNumber());
  a_.store->addItem(neighbour);
  exchange();
  both = inStep();
  EXPECT_EQ(both.records[uuid].get("password").string(), "password from b, later");
  EXPECT_TRUE(both.records.count(*neighbour->uuid()));
}

// One device deletes a record with an attachment and an icon while the other changes it later: the record
// stays, with its files, on both devices.
TEST_P(ConcurrentEditsTest, AttachmentsAndIconOfAnItemDeletedOnOneDeviceWhileChangedOnAnother) {
  for (bool deleterSendsFirst : {true, false}) {
    SCOPED_TRACE(deleterSendsFirst ? "the delete is sent first" : "the change is sent first");
    const WithFiles made = sharedLoginWithFiles(deleterSendsFirst ? "with files 1" : "with files 2", now() - 100);
    const std::string uuid = *made.login->uuid();
    Device& deleter = deleterSendsFirst ? a_ : b_;
    Device& changer = deleterSendsFirst ? b_ : a_;
    deleter.store->deleteItem(deleter.record(uuid));
    changeAt(changer, uuid, now() + 60, [](VTLoginItem& record) { record.setNotes(std::string("changed later")); });
    exchange();
    VaultContent both = inStep();
    ASSERT_TRUE(both.records.count(uuid)) << "the later change lost";
    EXPECT_EQ(both.records[uuid].get("notes").string(), "changed later");
    EXPECT_TRUE(both.files.count(made.attachmentFile)) << describe(both);
    EXPECT_TRUE(both.files.count(made.iconFile)) << describe(both);
    EXPECT_TRUE(inCloud(made.attachmentFile)) << "the attachment left the cloud";
    EXPECT_TRUE(inCloud(made.iconFile)) << "the icon left the cloud";
  }
}

// A later delete holds against an earlier change of a record with files: the files stay on both devices and
// in the cloud while the delete's tombstone does (a newer change made elsewhere could still keep the
// record), and go everywhere once it has expired.
TEST_P(ConcurrentEditsTest, ADeletedRecordsFilesGoOnlyOnceItsTombstoneExpires) {
  const WithFiles made = sharedLoginWithFiles("deleted with files", now() - 100);
  const std::string uuid = *made.login->uuid();
  changeAt(b_, uuid, now() - 60, [](VTLoginItem& record) { record.setNotes(std::string("changed earlier")); });
  a_.store->deleteItem(a_.record(uuid));
  exchange();
  VaultContent both = inStep();
  EXPECT_FALSE(both.records.count(uuid)) << "the later delete lost";
  EXPECT_TRUE(both.files.count(made.attachmentFile)) << describe(both);
  EXPECT_TRUE(both.files.count(made.iconFile)) << describe(both);
  EXPECT_TRUE(inCloud(made.attachmentFile));

  // Thirty days on, on both devices.
  for (Device* device : {&a_, &b_})
    ASSERT_TRUE(ageTombstone(device->store, uuid, kVTTombstoneLifetimeSeconds + 60));
  a_.store->metadataIsReadyToMerge();
  exchange();
  both = inStep();
  EXPECT_FALSE(both.records.count(uuid));
  EXPECT_FALSE(both.files.count(made.attachmentFile)) << describe(both);
  EXPECT_FALSE(both.files.count(made.iconFile)) << describe(both);
  EXPECT_FALSE(inCloud(made.attachmentFile)) << "the attachment stayed in the cloud";
  EXPECT_FALSE(inCloud(made.iconFile)) << "the icon stayed in the cloud";
}

// A file a merge leaves no record referring to goes from both devices and the cloud: the icon of the older of
// two icon changes, an attachment one device removed while the other changed the notes.
TEST_P(ConcurrentEditsTest, FilesNoRecordRefersToAfterAMergeGoEverywhere) {
  const WithFiles made = sharedLoginWithFiles("files merged", now() - 100);
  const std::string uuid = *made.login->uuid();
  const std::int64_t t = now();
  const orv::Bytes iconA = iconBytes("icon from a"), iconB = iconBytes("icon from b");
  ASSERT_TRUE(a_.store->setIconForItem(a_.record(uuid), iconA).ok());
  changeAt(a_, uuid, t, [](VTLoginItem&) {});
  ASSERT_TRUE(b_.store->setIconForItem(b_.record(uuid), iconB).ok());
  changeAt(b_, uuid, t + 2, [](VTLoginItem&) {});
  exchange();
  VaultContent both = inStep();
  EXPECT_EQ(both.records[uuid].get("iconUUID").string(), QN_MD5(iconB));
  EXPECT_TRUE(both.files.count("Icons/" + QN_MD5(iconB))) << describe(both);
  EXPECT_FALSE(both.files.count("Icons/" + QN_MD5(iconA))) << describe(both);
  EXPECT_FALSE(both.files.count(made.iconFile)) << describe(both);
  EXPECT_FALSE(inCloud("Icons/" + QN_MD5(iconA))) << "the dropped icon stayed in the cloud";

  changeAt(a_, uuid, t + 10, [](VTLoginItem& record) { record.setAttachments(std::vector<VTAttachment>{}); });
  changeAt(b_, uuid, t + 12, [](VTLoginItem& record) { record.setNotes(std::string("notes from b")); });
  exchange();
  both = inStep();
  EXPECT_EQ(both.records[uuid].get("notes").string(), "notes from b");
  const orv::Value* attachments = both.records[uuid].find("attachments");
  EXPECT_TRUE(!attachments || attachments->array().empty()) << describe(both);
  EXPECT_FALSE(both.files.count(made.attachmentFile)) << describe(both);
  EXPECT_FALSE(inCloud(made.attachmentFile)) << "the removed attachment stayed in the cloud";
}

// An older copy of a block put back in the cloud (a restored folder, a backup tool) deletes nothing: the
// records added and changed since stay on both devices, and the cloud gets the block back.
TEST_P(ConcurrentEditsTest, OlderBlockPutBackInTheCloud) {
  const std::int64_t t = now();
  auto first = sharedLogin("first", t - 100);
  const std::string block = std::string(kVaultName) + "/Metadata/" + std::to_string(first->blockNumber());
  auto older = cloudFile(block);
  ASSERT_TRUE(older);
  auto added = makeLogin("added since", t - 50);
  do added->setUuid(orv::newUUIDString());
  while (added->blockNumber() != first->blockNumber());
  a_.store->addItem(added);
  changeAt(a_, *first->uuid(), t - 40, [](VTLoginItem& record) { record.setNotes(std::string("changed since")); });
  exchange();
  VaultContent before = inStep();
  ASSERT_EQ(before.records.size(), 2u);

  putIntoCloud(block, *older);
  exchange();
  VaultContent after = inStep();
  EXPECT_EQ(after, before) << describe(after);
  // The cloud holds both records again.
  auto inCloud = cloudFile(block);
  ASSERT_TRUE(inCloud);
  auto plain = VTVaultFormat::openFile(
      *inCloud, VTVaultFormat::deriveSubkey(masterKey_, VTVaultFormat::metadataSubkeyID(first->blockNumber())));
  ASSERT_TRUE(plain);
  auto records = QNMessagePackDecode(*plain);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->array().size(), 2u);
}

// b's merge reads a block, and before it tells the syncer so, the syncer puts a's newer version of that
// block (a record added on a) in its place; then b adds a record to the same block. b's write stands on
// the version its merge read: a's version is merged, never sent over, and both records are kept everywhere.
TEST_P(ConcurrentEditsTest, BlockArrivingWhileTheStoreMergesIsMergedLater) {
  if (GetParam() != Channel::iCloudDrive)
    GTEST_SKIP() << "the step syncs within the merge; only the folder channel's sync ends within one call";
  const std::int64_t t = now();
  auto first = sharedLogin("first", t - 100);
  const int blockNumber = first->blockNumber();
  const std::string block = std::string(kVaultName) + "/Metadata/" + std::to_string(blockNumber);

  // b's store again, over the syncer with the step: armed for one merge of the block.
  bool armed = false;
  auto syncer = std::make_shared<SyncerWithMergeStep>(b_.syncer, [&](const std::string& path) {
    if (!armed || path != b_.shadow + "/" + block) return;
    armed = false;
    b_.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
    b_.syncer->waitUntilSyncCompleted();
  });
  b_.store->lock();
  b_.store = VTStore::initWithPersistentStore(
      VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(b_.vault(), syncer));
  ASSERT_TRUE(b_.store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(b_.store, key_.key).success);

  // a changes the block twice; b's merge reads the first change and its syncer brings the second meanwhile.
  changeAt(a_, *first->uuid(), t - 50, [](VTLoginItem& record) { record.setNotes(std::string("changed on a")); });
  ASSERT_NO_FATAL_FAILURE(a_.upload());
  b_.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
  b_.syncer->waitUntilSyncCompleted();
  auto onA = inBlock(blockNumber, "added on a", t - 40);
  a_.store->addItem(onA);
  ASSERT_NO_FATAL_FAILURE(a_.upload());
  armed = true;
  b_.store->metadataIsReadyToMerge();
  ASSERT_FALSE(armed) << "b's merge did not read the block";
  auto onB = inBlock(blockNumber, "added on b", t - 30);
  b_.store->addItem(onB);
  exchange();

  VaultContent both = inStep();
  EXPECT_TRUE(both.records.count(*onA->uuid())) << describe(both);
  EXPECT_TRUE(both.records.count(*onB->uuid())) << describe(both);
  EXPECT_EQ(both.records.size(), 3u) << describe(both);
}

// b takes in a's "Trunk" before a's block: a added a record with an attachment and attached a file to
// another record of a block b changed later, and a's write of the block met b's in the cloud. b is
// launched again and its unlock reads a's "Trunk" and its own blocks, which lack a's changes: they are not
// taken for a's changes undone (the record deleted, the attachment dropped), and no file goes. Once the
// devices have exchanged their changes both hold every change and every file, and so does the cloud.
TEST_P(ConcurrentEditsTest, AnotherDevicesTrunkBeforeItsBlocksUndoesNothingAtUnlock) {
  const std::int64_t t = now();
  const WithFiles kept = sharedLoginWithFiles("kept", t - 100);
  const int blockNumber = kept.login->blockNumber();
  auto other = inBlock(blockNumber, "other", t - 90);
  a_.store->addItem(other);
  exchange();
  ASSERT_TRUE(b_.record(*other->uuid()));
  auto sealedOnA = [&](const std::string& text) {
    const std::string source = (dir_ / ("attach-" + text)).string();
    EXPECT_TRUE(orv::writeFileAtomically(source, orv::Bytes(text.begin(), text.end())));
    VTAttachment attachment = VTAttachment::attachmentWithPath(source);
    std::promise<std::optional<orv::Error>> sealed;
    a_.store->addAttachment(attachment, [&](const std::optional<orv::Error>& e) { sealed.set_value(e); });
    EXPECT_FALSE(sealed.get_future().get());
    return attachment;
  };

  // b changes the block last, and its version is the cloud's.
  changeAt(b_, *other->uuid(), t + 10, [](VTLoginItem& record) { record.setNotes(std::string("changed on b")); });
  b_.store->saveTrunk();
  ASSERT_NO_FATAL_FAILURE(b_.upload());
  // a adds a record with a file and attaches one to the kept record, before it has b's change.
  auto added = inBlock(blockNumber, "added on a", t + 1);
  const VTAttachment addedFile = sealedOnA("added's file");
  added->setAttachments(std::vector<VTAttachment>{addedFile});
  a_.store->addItem(added);
  const VTAttachment keptFile = sealedOnA("kept's second file");
  changeAt(a_, *kept.login->uuid(), t + 2, [&](VTLoginItem& record) {
    auto attachments = record.attachments().value_or(std::vector<VTAttachment>());
    attachments.push_back(keptFile);
    record.setAttachments(std::move(attachments));
  });
  a_.store->saveTrunk();
  // b takes a's "Trunk" and files; its block is the cloud's. Then b is launched again.
  const auto trunkTaken = [&] { return b_.syncer->needsMergeInFile(b_.vault() + "/Trunk"); };
  for (int attempt = 0; attempt < 5 && !trunkTaken(); ++attempt) {
    // a's syncer (not its store) syncs too: on Dropbox a "Trunk" that met b's is sent by a's next sync.
    if (attempt > 0) {
      ASSERT_TRUE(channel_test::forceSync(a_.syncer));
    }
    ASSERT_NO_FATAL_FAILURE(a_.upload());
    b_.syncer->forceSyncWithCompletion([](const std::optional<orv::Error>&) {});
    b_.syncer->waitUntilSyncCompleted();
    pumpUntil(trunkTaken, 5s);
  }
  ASSERT_TRUE(trunkTaken()) << "a's Trunk did not reach b";
  b_.store->lock();
  b_.store = VTStore::initWithPersistentStore(b_.driver());
  ASSERT_TRUE(b_.store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(b_.store, key_.key).success);
  EXPECT_TRUE(b_.record(*added->uuid())) << "b's unlock deleted the record a added";
  EXPECT_TRUE(inCloud("Attachments/" + *addedFile.uuid())) << "b's unlock removed the added record's file";
  EXPECT_TRUE(inCloud("Attachments/" + *keptFile.uuid())) << "b's unlock removed the file a attached";

  exchange();
  VaultContent both = inStep();
  ASSERT_TRUE(both.records.count(*added->uuid())) << describe(both);
  EXPECT_EQ(both.records[*other->uuid()].get("notes").string(), "changed on b");
  const orv::Value* attachments = both.records[*kept.login->uuid()].find("attachments");
  ASSERT_TRUE(attachments) << describe(both);
  EXPECT_EQ(attachments->array().size(), 2u) << describe(both);
  for (const auto& file : {"Attachments/" + *addedFile.uuid(), "Attachments/" + *keptFile.uuid(), kept.attachmentFile}) {
    EXPECT_TRUE(both.files.count(file)) << file << "\n" << describe(both);
    EXPECT_TRUE(inCloud(file)) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ConcurrentEditsTest,
                         ::testing::Values(Channel::iCloudDrive, Channel::cloudKit, Channel::dropbox), channelName);

}  // namespace
