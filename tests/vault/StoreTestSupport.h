#pragma once
// Small helpers shared by the store tests: vaults made with a ready password key (so that only the tests
// about passwords pay for Argon2id), synchronous unlocks, and readers of the sealed files.
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "kit/QNMessagePack.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"
#include "vault/VTModalDatabaseDescriptor.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTRecordMerge.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace vault_test {

// A password key and its salt that stand for some password (no Argon2id needed).
struct TestKey {
  orv::Bytes key = securityRandomDataWithLength(32);
  orv::Bytes salt = securityRandomDataWithLength(16);
};

inline std::shared_ptr<VTStore> storeAt(const std::string& path) {
  return VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
}

// A new unlocked vault in the folder, made with the key.
inline std::shared_ptr<VTStore> createVault(const std::string& path, const TestKey& key,
                                            std::shared_ptr<VTPersistentStoreDriver> driver = nullptr) {
  auto store = driver ? VTStore::initWithPersistentStore(std::move(driver)) : storeAt(path);
  auto created = store->createNewDatabaseWithPasswordKey(key.key, key.salt, orv::newUUIDString());
  EXPECT_TRUE(created.ok()) << created.error().localizedDescription;
  return store;
}

// The outcome of a password unlock and the key it derived (given whatever the outcome).
struct UnlockResult {
  orv::Result<void> outcome;
  std::optional<orv::SecretBytes> key;
};

inline orv::Result<void> unlockWithKey(const std::shared_ptr<VTStore>& store, orv::ByteView key) {
  return store->unlockWithMasterKey(key);
}

inline UnlockResult unlockWithPassword(const std::shared_ptr<VTStore>& store, const std::string& password) {
  std::promise<UnlockResult> promise;
  store->unlockWithMasterPassword(password, [&](bool success, const std::optional<orv::Error>& error,
                                                const std::optional<orv::SecretBytes>& key) {
    EXPECT_TRUE(store->isOnSelfDispatchQueue());
    promise.set_value(UnlockResult{VTStoreUnlockResult(success, error), key});
  });
  return promise.get_future().get();
}

// Loads the vault in the folder with a new store and unlocks it with the key.
inline std::shared_ptr<VTStore> openVault(const std::string& path, const orv::Bytes& key) {
  auto store = storeAt(path);
  EXPECT_TRUE(store->loadDatabaseWithError());
  EXPECT_TRUE(unlockWithKey(store, key).ok());
  return store;
}

inline orv::Bytes masterKeyOf(const std::shared_ptr<VTStore>& store) {
  auto descriptor = store->descriptor();
  if (!descriptor || !descriptor->masterKey()) return orv::Bytes();
  return orv::Bytes(descriptor->masterKey()->begin(), descriptor->masterKey()->end());
}

// The unpacked content of a sealed vault file; nullopt when it is missing, does not open or unpack.
inline std::optional<orv::Value> readSealed(const std::string& file, const orv::Bytes& masterKey,
                                            std::uint32_t subkeyID) {
  auto data = orv::readFile(file);
  if (!data) return std::nullopt;
  auto plain = VTVaultFormat::openFile(*data, VTVaultFormat::deriveSubkey(masterKey, subkeyID));
  if (!plain) return std::nullopt;
  auto value = QNMessagePackDecode(*plain);
  if (!value) return std::nullopt;
  return std::move(*value);
}

inline std::optional<orv::Value> readTrunk(const std::string& vault, const orv::Bytes& masterKey) {
  return readSealed(vault + "/Trunk", masterKey, VTVaultFormat::kTrunkSubkeyID);
}

inline std::optional<orv::Value> readBlock(const std::string& vault, const orv::Bytes& masterKey, int n) {
  return readSealed(vault + "/Metadata/" + std::to_string(n), masterKey, VTVaultFormat::metadataSubkeyID(n));
}

inline std::shared_ptr<VTLoginItem> makeLogin(const std::string& title, std::int64_t updatedAt = 1000) {
  auto login = std::make_shared<VTLoginItem>();
  login->setUuid(orv::newUUIDString());
  login->setTitle(title);
  login->setUsername("user-" + title);
  login->setPassword("secret-" + title);
  login->setCreatedAt(updatedAt);
  login->setUpdatedAt(updatedAt);
  return login;
}

// A folder driver that counts the writes of each file name and can be told to fail them.
class RecordingDriver : public VTPersistentStoreDriverFilesystem {
 public:
  using VTPersistentStoreDriverFilesystem::VTPersistentStoreDriverFilesystem;

  orv::Result<void> writeData(const orv::Bytes& data, const std::string& path,
                              const VTDriverDirectory& directory) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++writes_[path];
      if (failing_.count(path)) {
        return orv::Error("TestDiskDomain", 28, "No space left on device");
      }
    }
    return VTPersistentStoreDriverFilesystem::writeData(data, path, directory);
  }
  int writeCount(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = writes_.find(name);
    return it == writes_.end() ? 0 : it->second;
  }
  int totalWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : writes_) total += count;
    return total;
  }
  void failWritesOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(name);
  }
  void stopFailing() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> writes_;
  std::set<std::string> failing_;
};

// Puts records into the unlocked store's trunk, as the update operations do (on the store's queue).
inline void insertIntoTrunk(const std::shared_ptr<VTStore>& store, const std::shared_ptr<VTItem>& item) {
  store->syncDispatch([&] {
    item->setStore(store);
    store->trunk()->insertItem(item);
  });
}

// Moves the tombstone a deleted record left in the trunk and its block back in time; false when
// the trunk holds no tombstone of that uuid.
inline bool ageTombstone(const std::shared_ptr<VTStore>& store, const std::string& uuid, std::int64_t seconds) {
  return store->syncDispatchReturn([&] {
    auto it = store->trunk()->itemMap.find(uuid);
    if (it == store->trunk()->itemMap.end()) return false;
    orv::Map map = it->second->jsonDictionaryForStore();
    if (!VTRecordMapIsTombstone(map)) return false;
    map.set("updatedAt", map.get("updatedAt").toInt() - seconds);
    it->second->mergeAllPropertiesFrom(*VTItem::deserializeFromDictionary(map));
    store->writeItemMetadatasForBlock(it->second->blockNumber());
    return true;
  });
}

}  // namespace vault_test
