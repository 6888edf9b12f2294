// Damaged vault files in the cloud, on each channel (the folder channel, the CloudKit stand-in, Dropbox
// against the mock server): another program leaves "Index", "Trunk" or a metadata block cut in half in the
// cloud. Two devices with their stores (one of them locked at the time) and a third syncer without a store
// that writes the damaged file. No device takes it: each keeps its own copy, sends it back over the damaged
// one and says so once; the vault still opens, and later changes still reach the other device, compared as
// whole vaults (every field of every record).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/NotificationCenter.h"
#include "sync/InProcessChannels.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTIncomingFileJudge.h"
#include "vault/VTPersistentStoreDriverFilesystemWithCloudSyncer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace channel_test;

constexpr const char* kVault = "Main.orvalodb";

orv::Bytes halfOf(const orv::Bytes& bytes) { return orv::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2); }

struct Device {
  std::string shadow;
  std::shared_ptr<QNCloudSyncerBase> syncer;
  std::shared_ptr<VTStore> store;

  std::string file(const std::string& name) const { return shadow + "/" + kVault + "/" + name; }
  std::shared_ptr<VTPersistentStoreDriver> driver() const {
    return VTPersistentStoreDriverFilesystemWithCloudSyncer::initWithBasePath(shadow + "/" + kVault, syncer);
  }
};

// Counts the refusals the stores are told of, by vault folder and file.
class Refusals {
 public:
  Refusals()
      : token_(orv::NotificationCenter::defaultCenter().addObserver(
            kVTStoreDidRefuseDamagedCloudFileNotification, {}, [this](const orv::Notification& n) {
              ++counts_[n.userInfo.get("vault").string() + "|" + n.userInfo.get("name").string()];
            })) {}
  int of(const Device& device, const std::string& name) {
    orv::MainRunLoop::drain();
    return counts_[device.shadow + "/" + kVault + "|" + name];
  }

 private:
  std::map<std::string, int> counts_;
  std::shared_ptr<orv::NotificationCenter::Token> token_;
};

class DamagedCloudFilesTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    orv::DispatchClock::useManualClock(true);
    cloud_.emplace(GetParam(), dir_.path());
  }
  void TearDown() override {
    for (auto* device : {&a_, &b_, &c_}) {
      if (device->store) device->store->syncDispatch([] {});
      if (device->syncer) device->syncer->waitUntilSyncCompleted();
    }
    orv::MainRunLoop::drain();
    a_ = b_ = c_ = Device{};
    orv::MainRunLoop::drain();
    cloud_.reset();
    orv::DispatchClock::useManualClock(false);
  }

  void start(Device& device, const std::string& name) {
    device.shadow = (dir_ / name / "shadow").string();
    device.syncer = cloud_->makeSyncer(dir_ / name, name);
    device.syncer->setLocalPath(device.shadow);
    device.syncer->settingCompleted();
    ASSERT_NO_FATAL_FAILURE(cloud_->makeZoneWith(device.syncer));
    forceSync(device);
  }

  void forceSync(Device& device) { ASSERT_TRUE(channel_test::forceSync(device.syncer)) << "the forced sync did not end"; }
  void uploads(Device& device) { ASSERT_TRUE(drainUploads(device.syncer)) << "the uploads did not drain"; }
  // What the manager does when a syncer reports new content: the unlocked store merges the blocks.
  void sync(Device& device) {
    ASSERT_NO_FATAL_FAILURE(uploads(device));
    ASSERT_NO_FATAL_FAILURE(forceSync(device));
    if (device.store && device.store->state() == VTStoreStateUnlocked) device.store->metadataIsReadyToMerge();
    ASSERT_NO_FATAL_FAILURE(uploads(device));
  }
  void settle(std::initializer_list<Device*> devices) {
    for (int round = 0; round < 2; ++round)
      for (auto* device : devices) ASSERT_NO_FATAL_FAILURE(sync(*device));
  }

  // a makes the vault with two records, b opens it, c (a syncer alone) holds it too.
  void threeDevicesInStep() {
    ASSERT_NO_FATAL_FAILURE(start(a_, "a"));
    a_.store = vault_test::createVault(a_.file(""), key_, a_.driver());
    a_.store->addItem(vault_test::makeLogin("first"));
    a_.store->addItem(vault_test::makeLogin("second"));
    a_.store->saveTrunk();
    ASSERT_NO_FATAL_FAILURE(uploads(a_));
    ASSERT_NO_FATAL_FAILURE(start(b_, "b"));
    b_.store = VTStore::initWithPersistentStore(b_.driver());
    ASSERT_TRUE(b_.store->loadDatabaseWithError());
    ASSERT_TRUE(vault_test::unlockWithKey(b_.store, key_.key).ok());
    ASSERT_NO_FATAL_FAILURE(start(c_, "c"));
    ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_, &c_}));
    ASSERT_EQ(wholeVault(a_.store), wholeVault(b_.store));
  }

  // c, another program, leaves the file cut in half in the cloud.
  void damageInTheCloud(const std::string& name) {
    auto good = orv::readFile(c_.file(name));
    ASSERT_TRUE(good) << name;
    // c has no store to merge what it holds: what came is taken as merged, so the write goes out as it is.
    orv::test::mergedAsItIs(*c_.syncer, c_.file(name));
    ASSERT_TRUE(orv::writeFileAtomically(c_.file(name), halfOf(*good)));
    c_.syncer->uploadChangesInFile(c_.file(name));
    ASSERT_NO_FATAL_FAILURE(uploads(c_));
  }

  // The device's vault opens with the key in a new store over its shadow folder.
  void expectOpens(const Device& device) {
    auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(device.file("")));
    ASSERT_TRUE(store->loadDatabaseWithError()) << device.shadow;
    auto unlocked = vault_test::unlockWithKey(store, key_.key);
    EXPECT_TRUE(unlocked.ok()) << device.shadow;
  }

  orv::test::TempDir dir_;
  std::optional<Cloud> cloud_;
  vault_test::TestKey key_;
  Device a_, b_, c_;
  Refusals refusals_;
};

TEST_P(DamagedCloudFilesTest, DamagedIndexInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(threeDevicesInStep());
  const auto index = orv::readFile(a_.file("Index"));
  ASSERT_TRUE(index);
  b_.store->lock();

  ASSERT_NO_FATAL_FAILURE(damageInTheCloud("Index"));
  ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_}));
  ASSERT_NO_FATAL_FAILURE(settle({&c_, &a_, &b_}));

  // Neither device took it (no relaunch asked for: the "Index" on disk is the one in memory), each sent
  // its own back and said so once, and the cloud holds the vault's "Index" again.
  for (auto* device : {&a_, &b_}) {
    EXPECT_EQ(orv::readFile(device->file("Index")), index) << device->shadow;
    EXPECT_EQ(device->store->indexDataFromDisk(), device->store->inMemoryIndexData()) << device->shadow;
    EXPECT_NO_FATAL_FAILURE(expectOpens(*device));
  }
  EXPECT_EQ(refusals_.of(a_, "Index"), 1);
  EXPECT_EQ(orv::readFile(c_.file("Index")), index);
  EXPECT_TRUE(vault_test::unlockWithKey(b_.store, key_.key).ok());
  EXPECT_EQ(wholeVault(a_.store), wholeVault(b_.store));
}

TEST_P(DamagedCloudFilesTest, DamagedTrunkInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(threeDevicesInStep());
  b_.store->lock();

  ASSERT_NO_FATAL_FAILURE(damageInTheCloud("Trunk"));
  // b, locked, cannot tell yet: it holds the cloud's version back and unlocks as before; then it judges
  // it, and so does a.
  ASSERT_NO_FATAL_FAILURE(sync(b_));
  auto unlocked = vault_test::unlockWithKey(b_.store, key_.key);
  ASSERT_TRUE(unlocked.ok()) << "the locked device took the damaged Trunk";
  ASSERT_NO_FATAL_FAILURE(settle({&b_, &a_, &c_}));
  ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_, &c_}));

  for (auto* device : {&a_, &b_}) EXPECT_NO_FATAL_FAILURE(expectOpens(*device));
  EXPECT_TRUE(vault_test::readTrunk(c_.file(""), vault_test::masterKeyOf(a_.store))) << "the cloud kept the damaged Trunk";
  EXPECT_GE(refusals_.of(a_, "Trunk") + refusals_.of(b_, "Trunk"), 1);
  EXPECT_LE(refusals_.of(a_, "Trunk"), 1);
  EXPECT_LE(refusals_.of(b_, "Trunk"), 1);

  // Later changes still travel both ways.
  a_.store->addItem(vault_test::makeLogin("after the damage, from a"));
  b_.store->addItem(vault_test::makeLogin("after the damage, from b"));
  ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_, &a_}));
  EXPECT_EQ(wholeVault(a_.store), wholeVault(b_.store));
  EXPECT_EQ(wholeVault(a_.store).size(), 4u);
}

TEST_P(DamagedCloudFilesTest, DamagedBlockInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(threeDevicesInStep());
  auto record = a_.store->allItems().front();
  const std::string block = "Metadata/" + std::to_string(record->blockNumber());

  ASSERT_NO_FATAL_FAILURE(damageInTheCloud(block));
  ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_, &c_}));
  EXPECT_EQ(refusals_.of(a_, block), 1);
  // b refuses the damaged copy too when a's own copy has not reached the cloud before b's sync (a busy
  // machine); either way once at most.
  EXPECT_LE(refusals_.of(b_, block), 1);

  // a changes the record of that block: the change reaches b, and nothing is left waiting for a merge.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(record);
  ASSERT_TRUE(login);
  a_.store->updateItem(login, [](VTItem& item) {
    static_cast<VTLoginItem&>(item).setPassword(std::string("changed after the damage"));
  });
  ASSERT_NO_FATAL_FAILURE(settle({&a_, &b_, &a_, &b_, &c_}));
  EXPECT_EQ(wholeVault(a_.store), wholeVault(b_.store));
  auto onB = b_.store->itemWithUUID(*record->uuid());
  ASSERT_TRUE(onB);
  EXPECT_EQ(std::static_pointer_cast<VTLoginItem>(onB)->password(), std::string("changed after the damage"));
  for (auto* device : {&a_, &b_}) {
    EXPECT_FALSE(device->syncer->conflictInFile(device->file(block))) << device->shadow;
    EXPECT_EQ(orv::readFile(device->file(block)), orv::readFile(c_.file(block))) << device->shadow;
  }
}

// Another vault takes this one's place in the cloud (a backup of another vault restored on c) while b is
// locked: b takes the new "Index" but holds the new "Trunk" and blocks back, as it cannot judge them. b
// relaunches and unlocks with the other vault's password: the first unlock finds its own old "Trunk", and
// the key it now knows brings what was held, so that the next unlock opens the vault that came.
TEST_P(DamagedCloudFilesTest, AnotherVaultInItsPlaceWhileLocked) {
  ASSERT_NO_FATAL_FAILURE(threeDevicesInStep());
  b_.store->lock();
  orv::test::TempDir elsewhere;
  vault_test::TestKey otherKey;
  auto replacing = vault_test::createVault((elsewhere / kVault).string(), otherKey);
  auto login = vault_test::makeLogin("of the vault that came");
  replacing->addItem(login);
  replacing->saveTrunk();
  replacing->syncDispatch([] {});
  const std::string block = "Metadata/" + std::to_string(login->blockNumber());
  for (const std::string& name : {std::string("Index"), std::string("Trunk"), block}) {
    auto bytes = orv::readFile((elsewhere / kVault / name).string());
    ASSERT_TRUE(bytes) << name;
    orv::test::mergedAsItIs(*c_.syncer, c_.file(name));
    fs::create_directories(fs::path(c_.file(name)).parent_path());
    ASSERT_TRUE(orv::writeFileAtomically(c_.file(name), *bytes));
    c_.syncer->uploadChangesInFile(c_.file(name));
  }
  ASSERT_NO_FATAL_FAILURE(uploads(c_));
  ASSERT_NO_FATAL_FAILURE(sync(b_));
  ASSERT_EQ(orv::readFile(b_.file("Index")), orv::readFile(c_.file("Index")));

  b_.store = VTStore::initWithPersistentStore(b_.driver());
  ASSERT_TRUE(b_.store->loadDatabaseWithError());
  if (!vault_test::unlockWithKey(b_.store, otherKey.key).ok()) {
    EXPECT_TRUE(pumpUntil([&] { return orv::readFile(b_.file("Trunk")) == orv::readFile(c_.file("Trunk")); }))
        << "what was held back never came";
    b_.syncer->waitUntilSyncCompleted();
    ASSERT_TRUE(vault_test::unlockWithKey(b_.store, otherKey.key).ok());
  }
  EXPECT_EQ(wholeVault(b_.store), wholeVault(replacing));
  EXPECT_EQ(refusals_.of(b_, "Trunk"), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, DamagedCloudFilesTest,
                         ::testing::Values(Channel::folder, Channel::cloudKit, Channel::dropbox), channelName);

}  // namespace
