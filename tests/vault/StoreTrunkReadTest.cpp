// Reading "Trunk" record by record: a repeated record list counts as the last one, as any repeated key does;
// a long list, read in slices, gives every record, and one malformed entry anywhere fails the whole read;
// a file large enough to be decoded while it is walked reads exactly as one walked first;
// "Trunk" read ahead while an unlock's key is derived is used only while the file is still that version.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/StoreTestSupport.h"

using namespace vault_test;

namespace {

orv::Bytes packed(const orv::Value& v) { return *QNMessagePackEncode(v); }

// A map written by hand with the key "items" twice.
orv::Bytes trunkWithTwoLists(const orv::Value& first, const orv::Value& second) {
  orv::Bytes out{0x83};
  for (const orv::Value& part : {orv::Value("items"), first, orv::Value("trunkUpdatedAt"), orv::Value(1),
                                 orv::Value("items"), second}) {
    orv::Bytes bytes = packed(part);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Writes trunk as the vault's "Trunk" and unlocks a store of the vault: the records' titles by uuid, or
// nullopt when the unlock failed (the store is then damaged).
std::optional<std::map<std::string, std::string>> unlockWithTrunk(const std::string& vault,
                                                                  const orv::Bytes& masterKey, const TestKey& key,
                                                                  const orv::Bytes& trunk) {
  auto sealed = VTVaultFormat::sealFile(trunk, VTVaultFormat::deriveSubkey(masterKey, VTVaultFormat::kTrunkSubkeyID));
  EXPECT_TRUE(orv::writeFileAtomically(vault + "/Trunk", *sealed));
  auto store = storeAt(vault);
  EXPECT_TRUE(store->loadDatabaseWithError());
  if (!unlockWithKey(store, key.key).ok()) {
    EXPECT_EQ(store->state(), VTStoreStateDamaged);
    return std::nullopt;
  }
  return store->syncDispatchReturn([&] {
    std::map<std::string, std::string> out;
    for (const auto& [uuid, item] : store->trunk()->itemMap) out[uuid] = item->title().value_or("");
    return out;
  });
}

// Logins whose entries take about 700 bytes each: a few thousand of them make a "Trunk" of megabytes, which
// the unlock decodes while it walks it.
std::vector<std::shared_ptr<VTLoginItem>> longLogins(int count) {
  std::vector<std::shared_ptr<VTLoginItem>> logins;
  for (int i = 0; i < count; ++i) {
    auto login = makeLogin("long " + std::to_string(i));
    login->setNotes(std::string(600, static_cast<char>('a' + i % 26)));
    logins.push_back(login);
  }
  return logins;
}

TEST(StoreTrunkReadTest, ARepeatedRecordListCountsAsTheLastOne) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  const orv::Bytes masterKey = masterKeyOf(createVault(vault, key));
  auto a = makeLogin("a");
  auto b = makeLogin("b");
  auto c = makeLogin("c");
  auto list = [](const std::vector<std::shared_ptr<VTLoginItem>>& logins) {
    orv::Array items;
    for (const auto& login : logins) items.emplace_back(login->jsonDictionaryForStore());
    return orv::Value(items);
  };
  // A list of megabytes, in many runs.
  const auto many = longLogins(3000);
  std::set<std::string> manyUUIDs;
  for (const auto& login : many) manyUUIDs.insert(*login->uuid());
  const auto others = longLogins(2500);
  std::set<std::string> otherUUIDs;
  for (const auto& login : others) otherUUIDs.insert(*login->uuid());

  struct Case {
    const char* name;
    orv::Value first, second;
    bool opens;
    std::set<std::string> uuids;
  } cases[] = {
      {"records, then none", list({a, b}), list({}), true, {}},
      {"none, then records", list({}), list({b, c}), true, {*b->uuid(), *c->uuid()}},
      {"records, then others", list({a}), list({b, c}), true, {*b->uuid(), *c->uuid()}},
      {"records, then no list", list({a}), orv::Value("x"), false, {}},
      {"no list, then records", orv::Value("x"), list({c}), true, {*c->uuid()}},
      // Large enough to be decoded as the walk finds the first list's entries.
      {"a long list, then none", list(many), list({}), true, {}},
      {"a long list, then others", list(many), list({b, c}), true, {*b->uuid(), *c->uuid()}},
      {"a long list, then no list", list(many), orv::Value("x"), false, {}},
      {"no list, then a long list", orv::Value("x"), list(many), true, manyUUIDs},
      {"records, then a long list", list({a}), list(many), true, manyUUIDs},
      {"a long list, then another", list(many), list(others), true, otherUUIDs},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto titles = unlockWithTrunk(vault, masterKey, key, trunkWithTwoLists(t.first, t.second));
    EXPECT_EQ(titles.has_value(), t.opens);
    if (!titles) continue;
    std::set<std::string> uuids;
    for (const auto& [uuid, title] : *titles) uuids.insert(uuid);
    EXPECT_EQ(uuids, t.uuids);
  }
}

// {"items": [the entries]}, each entry given as its own bytes.
orv::Bytes trunkWithEntries(const std::vector<orv::Bytes>& entries) {
  orv::Bytes out = packed(orv::Value("items"));
  out.insert(out.begin(), 0x81);
  const auto count = static_cast<std::uint32_t>(entries.size());
  out.insert(out.end(), {0xdd, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                         static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
  for (const auto& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

TEST(StoreTrunkReadTest, ALongListGivesEveryRecordAndOneMalformedEntryFailsIt) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  const orv::Bytes masterKey = masterKeyOf(createVault(vault, key));
  constexpr int kRecords = 3000;
  // Short entries (under a megabyte, walked first) and long ones (megabytes, decoded while walked).
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "decoded while walked" : "walked first");
    std::vector<orv::Bytes> entries;
    std::map<std::string, std::string> titles;
    const auto logins = large ? longLogins(kRecords) : std::vector<std::shared_ptr<VTLoginItem>>{};
    for (int i = 0; i < kRecords; ++i) {
      auto login = large ? logins[static_cast<std::size_t>(i)] : makeLogin("login " + std::to_string(i));
      titles[*login->uuid()] = *login->title();
      entries.push_back(packed(login->jsonDictionaryForStore()));
    }
    std::size_t bytes = 0;
    for (const auto& entry : entries) bytes += entry.size();
    EXPECT_EQ(bytes > (std::size_t{1} << 20), large);

    struct Case {
      const char* name;
      std::size_t at;     // where the odd entry goes
      orv::Bytes entry;   // its bytes
      orv::Bytes after;   // bytes after the map
      bool opens;
    } cases[] = {
        {"an entry that is no record, in the middle", kRecords / 2, packed(orv::Value(7)), {}, true},
        {"an entry that is no record, last", kRecords, packed(orv::Value("x")), {}, true},
        {"an extension type no value holds, in the middle", kRecords / 2, {0xd4, 0x05, 0x00}, {}, false},
        {"a map key that is no string, first", 0, {0x81, 0x01, 0x02}, {}, false},
        {"an extension type no value holds, last", kRecords, {0xd4, 0x05, 0x00}, {}, false},
        {"a byte after the map", kRecords, packed(orv::Value(7)), {0xc0}, false},
        {"an entry cut short, last", kRecords, {0xa5, 'a', 'b'}, {}, false},
    };
    for (const Case& t : cases) {
      SCOPED_TRACE(t.name);
      std::vector<orv::Bytes> withOdd = entries;
      withOdd.insert(withOdd.begin() + static_cast<std::ptrdiff_t>(t.at), t.entry);
      orv::Bytes trunk = trunkWithEntries(withOdd);
      trunk.insert(trunk.end(), t.after.begin(), t.after.end());
      auto read = unlockWithTrunk(vault, masterKey, key, trunk);
      EXPECT_EQ(read.has_value(), t.opens);
      if (read) {
        EXPECT_EQ(*read, titles);
      }
    }
  }
}

// A folder driver that counts the reads of "Trunk" into an arena and, once told to, replaces the file with
// other bytes just before the store's swapAtQuery-th question for its version after such a read.
class TrunkSwappingDriver : public VTPersistentStoreDriverFilesystem {
 public:
  using VTPersistentStoreDriverFilesystem::VTPersistentStoreDriverFilesystem;
  std::optional<std::span<std::uint8_t>> readDataIntoArena(const std::string& path, const VTDriverDirectory& directory,
                                                        orv::SecretArena& arena) override {
    if (path == VTVaultFormat::kTrunkFileName) {
      ++trunkReads;
      queriesSinceRead = 0;
    }
    return VTPersistentStoreDriverFilesystem::readDataIntoArena(path, directory, arena);
  }
  std::optional<std::string> fileVersionAtPath(const std::string& path, const VTDriverDirectory& directory) override {
    if (replacement && trunkReads > 0 && ++queriesSinceRead == swapAtQuery) {
      EXPECT_TRUE(orv::writeFileAtomically(basePath() + "/" + path, *replacement));
      replacement.reset();
    }
    return VTPersistentStoreDriverFilesystem::fileVersionAtPath(path, directory);
  }
  std::atomic<int> trunkReads{0};
  int queriesSinceRead = 0;
  int swapAtQuery = 0;
  std::optional<orv::Bytes> replacement;
};

// An unlock by the password reads "Trunk" while the key is derived and loads those bytes; a "Trunk"
// replaced after that read (seen at once, or only when the load comes) is read again, so that the load
// holds the file on disk.
TEST(StoreTrunkReadTest, AnUnlockByThePasswordLoadsTheTrunkOnDisk) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  constexpr const char* kPassword = "correct horse";
  auto driver = std::make_shared<TrunkSwappingDriver>(vault);
  auto store = VTStore::initWithPersistentStore(driver);
  ASSERT_TRUE(store->createNewDatabaseWithError(kPassword, orv::newUUIDString()));
  auto unlockAndTitles = [&]() -> std::set<std::string> {
    EXPECT_TRUE(unlockWithPassword(store, kPassword).outcome.ok());
    return store->syncDispatchReturn([&] {
      std::set<std::string> titles;
      if (store->trunk())
        for (const auto& [uuid, item] : store->trunk()->itemMap) titles.insert(item->title().value_or(""));
      return titles;
    });
  };
  insertIntoTrunk(store, makeLogin("first"));
  store->saveTrunk();
  store->lock();
  const auto withFirst = orv::readFile(vault + "/Trunk");
  ASSERT_TRUE(withFirst);

  driver->trunkReads = 0;
  EXPECT_EQ(unlockAndTitles(), (std::set<std::string>{"first"}));
  EXPECT_EQ(driver->trunkReads.load(), 1);  // the bytes read ahead were loaded

  // A "Trunk" with a second record; the earlier one replaces it after the read ahead, right after it (the
  // first question) or just before the load (the second), and the load reads that one.
  for (int swapAtQuery : {1, 2}) {
    SCOPED_TRACE(swapAtQuery);
    insertIntoTrunk(store, makeLogin("second"));
    store->saveTrunk();
    store->lock();
    driver->replacement = *withFirst;
    driver->swapAtQuery = swapAtQuery;
    driver->trunkReads = 0;
    EXPECT_EQ(unlockAndTitles(), (std::set<std::string>{"first"}));
    EXPECT_EQ(driver->trunkReads.load(), 2);
    EXPECT_FALSE(driver->replacement);
  }
  store->lock();
}

}  // namespace
