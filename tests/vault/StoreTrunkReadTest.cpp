// Reading "Trunk" record by record: a repeated record list counts as the last one, as any repeated key does.
#include <gtest/gtest.h>

#include <set>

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

TEST(StoreTrunkReadTest, ARepeatedRecordListCountsAsTheLastOne) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  const orv::Bytes masterKey = masterKeyOf(createVault(vault, key));
  auto a = makeLogin("a");
  auto b = makeLogin("b");
  auto c = makeLogin("c");
  auto list = [](std::initializer_list<std::shared_ptr<VTLoginItem>> logins) {
    orv::Array items;
    for (const auto& login : logins) items.emplace_back(login->jsonDictionaryForStore());
    return orv::Value(items);
  };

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
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto sealed = VTVaultFormat::sealFile(trunkWithTwoLists(t.first, t.second),
                                          VTVaultFormat::deriveSubkey(masterKey, VTVaultFormat::kTrunkSubkeyID));
    ASSERT_TRUE(orv::writeFileAtomically(vault + "/Trunk", *sealed));
    auto store = storeAt(vault);
    ASSERT_TRUE(store->loadDatabaseWithError());
    EXPECT_EQ(unlockWithKey(store, key.key).success, t.opens);
    if (!t.opens) {
      EXPECT_EQ(store->state(), VTStoreStateDamaged);
      continue;
    }
    std::set<std::string> uuids = store->syncDispatchReturn([&] {
      std::set<std::string> out;
      for (const auto& [uuid, item] : store->trunk()->itemMap) out.insert(uuid);
      return out;
    });
    EXPECT_EQ(uuids, t.uuids);
  }
}

}  // namespace
