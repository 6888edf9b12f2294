// Creating, loading, unlocking, locking and re-keying a vault, and every error of a damaged one.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "vault/VTStorePanic.h"
#include "vault/StoreTestSupport.h"

namespace fs = std::filesystem;
using namespace vault_test;

namespace {

// Every file of the vault folder but "Index", by relative path.
std::map<std::string, orv::Bytes> filesButIndex(const std::string& vault) {
  // The keys are paths relative to the vault folder, such as "Metadata/5", and the values are
  // whole file contents, so comparing two of these maps finds an added, removed or altered file.
  // Folders are skipped because only regular files have bytes to read, and an empty folder
  // therefore leaves no trace in the map.
  std::map<std::string, orv::Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(vault)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), vault).string();
    if (rel != "Index") files[rel] = *orv::readFile(entry.path().string());
  }
  return files;
}

// Reads the file on disk, not the copy a store holds in memory, so a test can compare the two. A
// missing file is recorded as a failure and gives an empty map, which lets the calling test carry
// on to its own checks.
orv::Map indexMapOf(const std::string& vault) {
  auto data = orv::readFile(vault + "/Index");
  EXPECT_TRUE(data);
  if (!data) return orv::Map();
  auto value = QNMessagePackDecode(*data);
  EXPECT_TRUE(value && value->isMap());
  return value ? value->map() : orv::Map();
}

// An ASSERT in a helper leaves only the helper, so after a failed write the calling test still
// runs on, with the failure already recorded.
void writeIndexMap(const std::string& vault, const orv::Map& map) {
  ASSERT_TRUE(orv::writeFileAtomically(vault + "/Index", *QNMessagePackEncode(orv::Value(map))));
}

// Turns the callback form into a plain return value. The promise blocks the caller until the
// callback has run, so a callback that never came would hang the test, and one that came twice
// would throw in set_value. The check inside it holds the store to calling back off its own queue.
bool verifyPassword(const std::shared_ptr<VTStore>& store, const std::string& password) {
  std::promise<bool> promise;
  store->verifyMasterPassword(password, [&](bool valid, const std::optional<orv::SecretBytes>&) {
    EXPECT_FALSE(store->isOnSelfDispatchQueue());
    promise.set_value(valid);
  });
  return promise.get_future().get();
}

// The whole life of a vault with real passwords: create, lock, unlock with the password and with the key,
// change the master password, lock again.
TEST(StoreLifecycleTest, CreateUnlockChangePasswordAndLock) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "Main.orvalodb").string();
  auto store = storeAt(vault);
  EXPECT_EQ(store->state(), VTStoreStateNotLoaded);

  const std::string uuid = orv::newUUIDString();
  auto key = store->createNewDatabaseWithError("correct horse", uuid);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  EXPECT_EQ(store->descriptor()->databaseUUID(), uuid);
  const orv::Bytes masterKey = masterKeyOf(store);
  ASSERT_EQ(masterKey.size(), 32u);

  // "Index": version 1, a 16-byte salt, a 24-byte nonce, the sealed descriptor and "amd" = true.
  orv::Map index = indexMapOf(vault);
  EXPECT_EQ(index.get("v"), orv::Value(1));
  EXPECT_EQ(index.get("s").data().size(), 16u);
  EXPECT_EQ(index.get("dn").data().size(), 24u);
  EXPECT_TRUE(index.get("d").isData());
  EXPECT_EQ(index.get("amd"), orv::Value(true));
  EXPECT_EQ(store->inMemoryIndexData(), orv::readFile(vault + "/Index"));
  // The descriptor opens with the returned key and the stored nonce.
  auto descriptor = secretboxOpenWithKey(index.get("d").data(), *key, index.get("dn").data());
  ASSERT_TRUE(descriptor);
  auto descriptorMap = QNMessagePackDecode(*descriptor);
  ASSERT_TRUE(descriptorMap);
  // The password key seals only the descriptor, and the descriptor carries the master key from
  // which the subkeys of the other files are derived. This is why a password change further down
  // can leave "Trunk" and the blocks alone.
  EXPECT_EQ((*descriptorMap)["masterKey"].data(), masterKey);
  EXPECT_EQ((*descriptorMap)["databaseUUID"].string(), uuid);
  EXPECT_TRUE((*descriptorMap)["createdAt"].isDate());

  // "Trunk" without records, and 64 blocks each holding the empty array.
  auto trunk = readTrunk(vault, masterKey);
  ASSERT_TRUE(trunk);
  EXPECT_TRUE((*trunk)["items"].isArray());
  EXPECT_TRUE((*trunk)["items"].array().empty());
  EXPECT_TRUE((*trunk)["trunkUpdatedAt"].isInteger());
  for (int n = 0; n < 64; ++n) {
    // Secretbox adds a 16-byte tag to the plain bytes, and an empty MessagePack array is one byte,
    // so 1 + 16 = 17.
    EXPECT_EQ(fs::file_size(vault + "/Metadata/" + std::to_string(n)), 17u) << n;
    EXPECT_EQ(readBlock(vault, masterKey, n), orv::Value(orv::Array{})) << n;
  }
  // The loop above looks only at the names 0 to 63. Counting the folder's entries also catches
  // anything extra, such as a temporary file left behind by a write.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault + "/Metadata"), fs::directory_iterator()), 64);
  EXPECT_TRUE(store->isStoreFilesExist());

  store->lock();
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  EXPECT_FALSE(store->descriptor());
  EXPECT_FALSE(store->syncDispatchReturn([&] { return store->trunk(); }));

  // Unlock with the password: the same key comes back.
  auto unlocked = unlockWithPassword(store, "correct horse");
  EXPECT_TRUE(unlocked.outcome.ok());
  EXPECT_EQ(unlocked.key, *key);
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  store->lock();

  // A new store over the folder unlocks with the stored key.
  store = storeAt(vault);
  ASSERT_TRUE(store->loadDatabaseWithError());
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  EXPECT_TRUE(unlockWithKey(store, *key).ok());
  EXPECT_EQ(masterKeyOf(store), masterKey);

  // Change the master password: only "Index" changes, the master key stays.
  const auto before = filesButIndex(vault);
  auto newKey = store->changeMasterPassword("battery staple");
  ASSERT_TRUE(newKey);
  EXPECT_NE(*newKey, *key);
  orv::Map newIndex = indexMapOf(vault);
  EXPECT_NE(newIndex.get("s"), index.get("s"));
  EXPECT_NE(newIndex.get("dn"), index.get("dn"));
  EXPECT_NE(newIndex.get("d"), index.get("d"));
  EXPECT_EQ(newIndex.get("amd"), orv::Value(true));
  EXPECT_EQ(store->inMemoryIndexData(), orv::readFile(vault + "/Index"));
  EXPECT_EQ(filesButIndex(vault), before);
  EXPECT_EQ(masterKeyOf(store), masterKey);
  EXPECT_TRUE(verifyPassword(store, "battery staple"));

  store->lock();
  // The old password and key no longer open the vault: a wrong password, and the state stays locked.
  auto old = unlockWithPassword(store, "correct horse");
  ASSERT_FALSE(old.outcome);
  EXPECT_TRUE(VTIsWrongPassword(old.outcome.error()));
  // The key derived from the typed password is handed back even when the unlock fails. It comes
  // from the old password and the salt now in "Index", so it cannot be expected to match either
  // the new key or the one this password gave before the change.
  ASSERT_TRUE(old.key);
  EXPECT_NE(old.key, *newKey);
  // Tries the old key directly, without a password derivation. The failure shows that the
  // descriptor itself was resealed, and not merely that the new salt makes the old password derive
  // something else.
  EXPECT_FALSE(unlockWithKey(store, *key).ok());
  EXPECT_EQ(store->state(), VTStoreStateLocked);

  auto renewed = unlockWithPassword(store, "battery staple");
  EXPECT_TRUE(renewed.outcome.ok());
  EXPECT_EQ(renewed.key, *newKey);
  EXPECT_EQ(masterKeyOf(store), masterKey);
  store->lock();
  EXPECT_EQ(store->state(), VTStoreStateLocked);
}

// Each way "Index" can be damaged, with its error code, text and the state it leaves.
TEST(StoreLifecycleTest, LoadReportsEveryDamagedIndex) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  createVault(vault, key);
  const orv::Map good = indexMapOf(vault);

  struct Case {
    const char* name;
    std::function<void()> damage;
    long code;
    const char* message;
    VTStoreState state;
  };
  // The returned lambda outlives this call, so it must hold its own copy of the parameter
  // "change", while the test's locals can be captured by reference. Each run edits a fresh copy of
  // the good map, so one case's damage never reaches the next.
  auto withMap = [&](std::function<void(orv::Map&)> change) {
    return [&, change] {
      orv::Map map = good;
      change(map);
      writeIndexMap(vault, map);
    };
  };
  // The codes separate the stages of loading: 3 when there is no "Index", 4 when it yields no
  // bytes, 5 when the content has the wrong form, 6 when the version is not 1. A folder in place
  // of the file exists but cannot be read, hence 4 and not 3. The text salt has 16 characters, so
  // its length is right and only its type is wrong.
  Case cases[] = {
      {"missing", [&] { fs::remove(vault + "/Index"); }, 3, "The vault is damaged.", VTStoreStateDamaged},
      {"empty", [&] { ASSERT_TRUE(orv::writeFileAtomically(vault + "/Index", orv::Bytes())); }, 4,
       "Failed to open database.", VTStoreStateDamaged},
      {"unreadable", [&] { fs::remove(vault + "/Index"); fs::create_directory(vault + "/Index"); }, 4,
       "Failed to open database.", VTStoreStateDamaged},
      {"not MessagePack", [&] { ASSERT_TRUE(orv::writeFileAtomically(vault + "/Index", orv::Bytes{0xC1})); }, 5,
       "The vault is damaged.", VTStoreStateDamaged},
      {"not a map", [&] { ASSERT_TRUE(orv::writeFileAtomically(vault + "/Index", *QNMessagePackEncode(orv::Value(1)))); },
       5, "The vault is damaged.", VTStoreStateDamaged},
      {"15-byte salt", withMap([](orv::Map& m) { m.set("s", orv::Bytes(15, 1)); }), 5, "The vault is damaged.",
       VTStoreStateDamaged},
      {"23-byte nonce", withMap([](orv::Map& m) { m.set("dn", orv::Bytes(23, 1)); }), 5, "The vault is damaged.",
       VTStoreStateDamaged},
      {"no descriptor", withMap([](orv::Map& m) { m.erase("d"); }), 5, "The vault is damaged.", VTStoreStateDamaged},
      {"descriptor as text", withMap([](orv::Map& m) { m.set("d", orv::Value("abc")); }), 5,
       "The vault is damaged.", VTStoreStateDamaged},
      {"salt as text", withMap([](orv::Map& m) { m.set("s", orv::Value("0123456789abcdef")); }), 5,
       "The vault is damaged.", VTStoreStateDamaged},
      {"version 2", withMap([](orv::Map& m) { m.set("v", orv::Value(2)); }), 6, "Unsupported vault version.",
       VTStoreStateUnsupportedVersion},
      {"no version", withMap([](orv::Map& m) { m.erase("v"); }), 6, "Unsupported vault version.",
       VTStoreStateUnsupportedVersion},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "unreadable" case leaves a folder named "Index", which a file write could not replace,
    // so whatever is there is removed first. Unlike a plain remove, remove_all also takes a folder
    // with contents, and it accepts a path that is already gone.
    fs::remove_all(vault + "/Index");
    writeIndexMap(vault, good);
    c.damage();
    auto store = storeAt(vault);
    auto loaded = store->loadDatabaseWithError();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().domain, "VTStoreErrorDomain");
    EXPECT_EQ(loaded.error().code, c.code);
    EXPECT_EQ(loaded.error().localizedDescription, c.message);
    EXPECT_EQ(store->state(), c.state);
  }

  // A store in state 4 whose descriptor opens with the key unlocks like a locked one.
  fs::remove_all(vault + "/Index");
  orv::Map v2 = good;
  v2.set("v", orv::Value(2));
  writeIndexMap(vault, v2);
  auto store = storeAt(vault);
  // Loading reports the unsupported version, but that does not bar the unlock on the next line.
  // Callers that must refuse such a vault have to act on the load's result or the state.
  EXPECT_FALSE(store->loadDatabaseWithError());
  EXPECT_TRUE(unlockWithKey(store, key.key).ok());
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
}

TEST(StoreLifecycleTest, UnlockReportsWrongKeysAndDamagedFiles) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  orv::Bytes masterKey = masterKeyOf(createVault(vault, key));
  const orv::Map good = indexMapOf(vault);
  const orv::Bytes goodTrunk = *orv::readFile(vault + "/Trunk");

  auto loaded = [&] {
    auto store = storeAt(vault);
    EXPECT_TRUE(store->loadDatabaseWithError());
    return store;
  };

  // What the completion form reports: (success, error).
  auto completionOf = [](const std::shared_ptr<VTStore>& store, orv::ByteView tried) {
    // Starts as a success, so a completion that was never called would fail the callers' checks
    // instead of passing for a refusal. The pair is returned right after the call, which relies on
    // the completion running before unlockWithMasterKey returns.
    std::pair<bool, std::optional<orv::Error>> reported{true, std::nullopt};
    store->unlockWithMasterKey(tried, [&](bool success, const std::optional<orv::Error>& error) {
      reported = {success, error};
    });
    return reported;
  };

  // A wrong key: the completion reports no error, the Result the wrong-password one; the store stays locked.
  auto store = loaded();
  auto [opened, error] = completionOf(store, orv::Bytes(32, 7));
  EXPECT_FALSE(opened);
  EXPECT_FALSE(error);
  auto wrong = unlockWithKey(store, orv::Bytes(32, 7));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(VTIsWrongPassword(wrong.error()));
  EXPECT_EQ(wrong.error(), orv::Error("VTStoreErrorDomain", 34, "Wrong master password."));
  // The completion's pair (false, no error) is what stands for a wrong key. VTStoreUnlockResult
  // turns that pair into the error with code 34, so both forms can be tested with
  // VTIsWrongPassword.
  EXPECT_TRUE(VTIsWrongPassword(VTStoreUnlockResult(opened, error).error()));
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  // An unlocked store unlocks again whatever the key.
  EXPECT_TRUE(unlockWithKey(store, key.key).ok());
  // Success on an unlocked store therefore proves nothing about the key. The tests that check
  // which key opens a vault call lock() first or start from a newly loaded store.
  EXPECT_TRUE(unlockWithKey(store, orv::Bytes(32, 7)).ok());

  struct Case {
    const char* name;
    std::function<void()> damage;
    long code;
    const char* message;
  };
  // Seals with subkey 100 of the real master key, so the forged "Trunk" decrypts properly and the
  // unlock fails only on what the plain bytes contain.
  auto sealTrunk = [&](const orv::Bytes& plain) {
    auto sealed = VTVaultFormat::sealFile(plain, VTVaultFormat::deriveSubkey(masterKey, 100));
    ASSERT_TRUE(orv::writeFileAtomically(vault + "/Trunk", *sealed));
  };
  // Each case fails at a different step after the key has been accepted. The descriptor is
  // resealed with the right key and its stored nonce, so it opens, but 0xC1 is a byte MessagePack
  // never uses and unpacking stops there with 31. The trunk cases are a missing file, one that
  // does not decrypt, one that does not decode and one without "items", and all of them give 32.
  Case cases[] = {
      {"descriptor not MessagePack",
       [&] {
         orv::Map m = good;
         m.set("d", *secretboxWithKey(orv::Bytes{0xC1, 0xC1}, key.key, m.get("dn").data()));
         writeIndexMap(vault, m);
       },
       31, "Failed to unpack data"},
      {"no trunk", [&] { fs::remove(vault + "/Trunk"); }, 32, "Failed to load trunk data"},
      {"trunk of another key", [&] { ASSERT_TRUE(orv::writeFileAtomically(vault + "/Trunk", orv::Bytes(64, 9))); },
       32, "Failed to load trunk data"},
      {"trunk not MessagePack", [&] { sealTrunk(orv::Bytes{0xC1}); }, 32, "Failed to load trunk data"},
      {"trunk without items", [&] { sealTrunk(*QNMessagePackEncode(orv::Value(orv::Map{{"trunkUpdatedAt", 1}}))); },
       32, "Failed to load trunk data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are put back each time, because a case damages only one of them and the next
    // would otherwise fail for the previous case's reason.
    writeIndexMap(vault, good);
    ASSERT_TRUE(orv::writeFileAtomically(vault + "/Trunk", goodTrunk));
    c.damage();
    // Both forms report the same error, and it is not taken for a wrong password.
    const orv::Error expected("VTStoreErrorDomain", c.code, c.message);
    auto damaged = loaded();
    auto result = unlockWithKey(damaged, key.key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    EXPECT_FALSE(VTIsWrongPassword(result.error()));
    EXPECT_EQ(damaged->state(), VTStoreStateDamaged);
    // A second store is needed for the completion form, since the first one is already in the
    // damaged state and would no longer start from a locked vault.
    auto again = loaded();
    auto [reportedOpen, reportedError] = completionOf(again, key.key);
    EXPECT_FALSE(reportedOpen);
    EXPECT_EQ(reportedError, expected);
    EXPECT_EQ(again->state(), VTStoreStateDamaged);
  }
}

// A failed write of the new "Index" leaves the old password working and says why.
TEST(StoreLifecycleTest, FailedPasswordChangeKeepsTheOldKey) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  createVault(vault, key);
  const auto indexBefore = orv::readFile(vault + "/Index");

  auto driver = std::make_shared<RecordingDriver>(vault);
  auto store = VTStore::initWithPersistentStore(driver);
  ASSERT_TRUE(store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(store, key.key).ok());

  // Set only after loading and unlocking, so the password change is the one step that meets the
  // failing write.
  driver->failWritesOf("Index");
  TestKey next;
  auto refused = store->changeMasterPasswordWithKey(next.key, next.salt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().localizedDescription, "No space left on device");
  EXPECT_EQ(orv::readFile(vault + "/Index"), indexBefore);
  // The copy in memory matters as much as the file. The store is locked and unlocked below without
  // loading again, so a copy already switched to the new key would lock out the old one.
  EXPECT_EQ(store->inMemoryIndexData(), indexBefore);

  store->lock();
  EXPECT_FALSE(unlockWithKey(store, next.key).ok());
  EXPECT_TRUE(unlockWithKey(store, key.key).ok());

  // Once the disk takes writes again the change goes through.
  driver->stopFailing();
  EXPECT_TRUE(store->changeMasterPasswordWithKey(next.key, next.salt));
  store->lock();
  EXPECT_FALSE(unlockWithKey(store, key.key).ok());
  EXPECT_TRUE(unlockWithKey(store, next.key).ok());
}

// Another device's "Index" (its own master password) is in place of the one the store read when it
// changes the master password: nothing is written over it, the store keeps what it held, and the password
// set on the other device opens the vault.
TEST(StoreLifecycleTest, PasswordChangeOverAnotherDevicesIndexIsRefused) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  createVault(vault, key);
  auto store = storeAt(vault);
  ASSERT_TRUE(store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(store, key.key).ok());
  // Kept to show that the refused change neither replaces the store's copy with the new key's
  // "Index" nor quietly takes over the other device's.
  const auto held = store->inMemoryIndexData();

  auto other = storeAt(vault);
  ASSERT_TRUE(other->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(other, key.key).ok());
  TestKey ofOther;
  ASSERT_TRUE(other->changeMasterPasswordWithKey(ofOther.key, ofOther.salt));
  const auto indexOfOther = orv::readFile(vault + "/Index");

  TestKey next;
  // The store is still unlocked and holds the "Index" from before the other change, so the file on
  // disk no longer matches it. Writing here would make the password just set on the other device
  // useless.
  auto refused = store->changeMasterPasswordWithKey(next.key, next.salt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain, kVTStoreErrorDomain);
  EXPECT_EQ(refused.error().code, kVTStoreErrorIndexReplaced);
  EXPECT_EQ(orv::readFile(vault + "/Index"), indexOfOther);
  EXPECT_EQ(store->inMemoryIndexData(), held);

  // A fresh store reads what is really on disk. Of the three keys only the other device's may open
  // it: "next" was refused, and the first key was replaced by the other store's change.
  auto reopened = storeAt(vault);
  ASSERT_TRUE(reopened->loadDatabaseWithError());
  EXPECT_FALSE(unlockWithKey(reopened, next.key).ok());
  EXPECT_FALSE(unlockWithKey(reopened, key.key).ok());
  EXPECT_TRUE(unlockWithKey(reopened, ofOther.key).ok());
}

// A vault whose "Index" cannot be written is not created: no "Trunk", no blocks, no state change.
TEST(StoreLifecycleTest, FailedCreationWritesNothingElse) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  auto driver = std::make_shared<RecordingDriver>(vault);
  driver->failWritesOf("Index");
  auto store = VTStore::initWithPersistentStore(driver);
  TestKey key;
  auto created = store->createNewDatabaseWithPasswordKey(key.key, key.salt, orv::newUUIDString());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, 28);
  // The refused write counts too, so a total of 1 means "Index" was tried first and nothing was
  // attempted after it.
  EXPECT_EQ(driver->totalWrites(), 1);
  EXPECT_FALSE(fs::exists(vault + "/Trunk"));
  EXPECT_FALSE(fs::exists(vault + "/Metadata"));
  EXPECT_EQ(store->state(), VTStoreStateNotLoaded);
  EXPECT_FALSE(store->descriptor());
}

// A vault whose first trunk or block cannot be written is not made: the creation fails with the write's error
// (no panic), and the store is left unloaded.
TEST(StoreLifecycleTest, FailedFirstFilesFailTheCreation) {
  // Blocks 0 and 63 are the lowest and highest numbers, so the creation is checked for a failure
  // at either end of the block range as well as in "Trunk".
  for (const std::string& failing : {std::string("Trunk"), VTVaultFormat::metadataBlockFileName(0),
                                    VTVaultFormat::metadataBlockFileName(63)}) {
    SCOPED_TRACE(failing);
    orv::test::TempDir dir;
    auto driver = std::make_shared<RecordingDriver>((dir / "v.orvalodb").string());
    driver->failWritesOf(failing);
    int panics = 0;
    VTStoreSetPanicHandler([&](const std::optional<orv::Error>&) { ++panics; });
    auto store = VTStore::initWithPersistentStore(driver);
    TestKey key;
    auto created = store->createNewDatabaseWithPasswordKey(key.key, key.salt, orv::newUUIDString());
    // The handler is shared by the whole program and refers to the local "panics". It is taken out
    // before the first ASSERT, which could otherwise leave the function with the handler still
    // pointing at a variable that is gone.
    VTStoreSetPanicHandler(nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, 28);
    EXPECT_EQ(panics, 0);
    EXPECT_EQ(store->state(), VTStoreStateNotLoaded);
    EXPECT_FALSE(store->descriptor());
  }
}

// An "Index" without "amd" loads, and the next password change writes all 64 blocks before claiming "amd".
TEST(StoreLifecycleTest, PasswordChangeUpgradesAVaultWithoutAllBlocks) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  auto store = createVault(vault, key);
  auto login = makeLogin("upgrade");
  insertIntoTrunk(store, login);
  store->saveTrunk();
  // Read while the store is still unlocked, because the blocks are opened with it at the end,
  // after this store has been dropped and its files altered.
  const orv::Bytes masterKey = masterKeyOf(store);
  store.reset();

  fs::remove_all(vault + "/Metadata");
  orv::Map index = indexMapOf(vault);
  index.erase("amd");
  writeIndexMap(vault, index);

  store = storeAt(vault);
  ASSERT_TRUE(store->loadDatabaseWithError());
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  ASSERT_TRUE(unlockWithKey(store, key.key).ok());
  // Unlocking alone does not bring the blocks back, so the ones found below were written by the
  // password change.
  EXPECT_FALSE(fs::exists(vault + "/Metadata"));

  TestKey next;
  ASSERT_TRUE(store->changeMasterPasswordWithKey(next.key, next.salt));
  EXPECT_EQ(indexMapOf(vault).get("amd"), orv::Value(true));
  for (int n = 0; n < 64; ++n) {
    auto block = readBlock(vault, masterKey, n);
    ASSERT_TRUE(block) << n;
    // The block files were deleted, so the record can only have come back from "Trunk". It must
    // appear in the block its own number names and in no other.
    if (n == login->blockNumber()) {
      ASSERT_EQ(block->array().size(), 1u);
      EXPECT_EQ(block->array()[0]["uuid"].string(), *login->uuid());
    } else {
      EXPECT_TRUE(block->array().empty()) << n;
    }
  }
}

TEST(StoreLifecycleTest, FolderQueries) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  auto store = storeAt(vault);
  EXPECT_FALSE(store->isStoreFilesExist());
  EXPECT_EQ(store->databasePath(), vault);
  // The path is built from the name alone: nothing has been created yet, and the icon need not
  // exist. A name like "../Index" would lead out of "Icons" to the vault's own "Index", so it
  // gives no path.
  EXPECT_EQ(store->iconReadOnlyFullPathWithUUID("0cc175b9c0f1b6a831c399e269772661"),
            vault + "/Icons/0cc175b9c0f1b6a831c399e269772661");
  EXPECT_FALSE(store->iconReadOnlyFullPathWithUUID("../Index"));

  TestKey key;
  ASSERT_TRUE(store->createNewDatabaseWithPasswordKey(key.key, key.salt, orv::newUUIDString()));
  EXPECT_TRUE(store->isStoreFilesExist());
  auto created = store->storeCreatedDate();
  ASSERT_TRUE(created);
  // The date is compared with the clock, so a few seconds of slack keep a slow run from failing.
  EXPECT_LE(std::abs(created->seconds - orv::Date::now().seconds), 5);
  EXPECT_EQ(store->indexDataFromDisk(), store->inMemoryIndexData());
  EXPECT_FALSE(store->preventWriting());
  store->setPreventWriting(true);
  EXPECT_TRUE(store->preventWriting());
}

}  // namespace
