// The store's list queries over one fixture vault (every category of the sidebar), the shared record
// comparators, the letter and type sections, and the look-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "vault/StoreTestSupport.h"
#include "vault/StoreUpdateTestSupport.h"
#include "vault/VTItemComparators.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTStore+Query.h"

using namespace vault_test;
using ItemPtr = std::shared_ptr<VTItem>;
using ItemArray = std::vector<ItemPtr>;
using Titles = std::vector<std::string>;

namespace {

std::string titleOf(const ItemPtr& item) { return item->title().value_or("(none)"); }

Titles titlesOf(const ItemArray& items) {
  Titles titles;
  for (const auto& item : items) titles.push_back(titleOf(item));
  return titles;
}

Titles sortedTitles(const ItemArray& items) {
  Titles titles = titlesOf(items);
  std::sort(titles.begin(), titles.end());
  return titles;
}

// A record of the kind with a title and the fields the queries look at.
struct Sample {
  Sample(std::function<ItemPtr()> make_, std::string title_, std::int64_t createdAt_, bool archived_ = false,
       std::int32_t favIdx_ = 0, std::vector<std::string> tags_ = {},
       std::optional<std::string> identificationType_ = std::nullopt)
      : make(std::move(make_)), title(std::move(title_)), createdAt(createdAt_), archived(archived_), favIdx(favIdx_),
        tags(std::move(tags_)), identificationType(std::move(identificationType_)) {}
  std::function<ItemPtr()> make;
  std::string title;
  std::int64_t createdAt;
  bool archived;
  std::int32_t favIdx;
  std::vector<std::string> tags;
  std::optional<std::string> identificationType;
};

template <typename T>
std::function<ItemPtr()> kind() {
  return [] { return std::make_shared<T>(); };
}

// The fixture vault: records of every kind, archived ones, favourites, tags, titles that sort and section
// in interesting ways, and a record of a kind this version does not know.
struct QueryVault {
  orv::test::TempDir dir;
  TestKey key;
  std::shared_ptr<VTStore> store = createVault((dir / "q.orvalodb").string(), key);
  std::map<std::string, ItemPtr> byTitle;
  ItemPtr placeholder;

  QueryVault() {
    const Sample samples[] = {
        {kind<VTLoginItem>(), "github", 100, false, 2000, {"work"}},
        {kind<VTLoginItem>(), "Amazon", 200},
        {kind<VTLoginItem>(), "amazon", 300, false, 0, {"shopping"}},
        {kind<VTLoginItem>(), "Old Mail", 400, true, 1000, {"work"}},
        {kind<VTLoginItem>(), "中国银行", 500},
        {kind<VTPasswordItem>(), "wifi", 100, false, 0, {"home", "work"}},
        {kind<VTPasswordItem>(), "1password backup", 100},
        {kind<VTBankCardItem>(), "Visa Gold", 100, false, 3000},
        {kind<VTBankCardItem>(), "expired card", 100, true},
        {kind<VTIdentificationItem>(), "Passport", 100, false, 0, {}, "Passport"},
        {kind<VTIdentificationItem>(), "Driver licence", 100, false, 0, {}, "Driver License"},
        {kind<VTIdentificationItem>(), "Library card", 100},
        {kind<VTIdentificationItem>(), "ID card", 100, false, 0, {}, "Passport"},
        {kind<VTSecureNoteItem>(), "Éclair recipe", 100, false, 0, {"home"}},
        {kind<VTSecureNoteItem>(), "notes", 100, true},
        {kind<VTSoftwareLicenseItem>(), "Editor", 100},
        {kind<VTBankAccountItem>(), "Savings", 100, false, 1000},
        {kind<VTServerItem>(), "build box", 100, true, 0, {"work"}},
    };
    for (const auto& sample : samples) {
      ItemPtr item = sample.make();
      item->setUuid(orv::newUUIDString());
      item->setTitle(sample.title);
      item->setCreatedAt(sample.createdAt);
      item->setUpdatedAt(sample.createdAt);
      item->setArchived(sample.archived);
      item->setFavIdx(sample.favIdx);
      if (!sample.tags.empty()) item->setTags(sample.tags);
      if (auto* identification = dynamic_cast<VTIdentificationItem*>(item.get())) {
        identification->setIdentificationType(sample.identificationType);
      }
      insertIntoTrunk(store, item);
      byTitle[sample.title] = item;
    }
    placeholder = VTItem::deserializeFromDictionary(orv::Map{{"_type", "passkey"},
                                                             {"uuid", orv::newUUIDString()},
                                                             {"title", "Ghost"},
                                                             {"favIdx", std::int64_t{5}},
                                                             {"tags", orv::Array{"work"}}});
    insertIntoTrunk(store, placeholder);
  }

  ItemPtr operator[](const std::string& title) const { return byTitle.at(title); }
  std::string uuidOf(const std::string& title) const { return *byTitle.at(title)->uuid(); }
};

}  // namespace

TEST(StoreQueryTest, EveryCategoryListsItsRecordsInItsOrder) {
  QueryVault vault;
  auto& store = *vault.store;
  // How a category's query delivers its records: in the order of the kind's list (insertion order here),
  // sorted by VTItemTitleComparator, or in the trunk map's order, which is not defined.
  enum class Order { List, Title, Map };
  struct Case {
    int category;
    std::function<ItemArray()> query;
    Order order;
    Titles titles;
  };
  // Recent Items: the used records newest first; a record of another vault and the record of an unknown kind
  // are skipped.
  auto recent = VTRecentlyUsedManager::sharedInstance();
  recent->clearAllHistory();
  for (const auto& used : ItemArray{vault["github"], vault["Old Mail"], makeLogin("elsewhere"), vault.placeholder,
                                    vault["Visa Gold"]}) {
    recent->usedItem(used);
  }
  const Case cases[] = {
      {1, [&] { return store.favoritedItems(); }, Order::Map, {"Old Mail", "Savings", "Visa Gold", "github"}},
      {2, [&] { return store.loginItems(); }, Order::List, {"github", "Amazon", "amazon", "中国银行"}},
      {3, [&] { return store.bankCards(); }, Order::List, {"Visa Gold"}},
      {4, [&] { return store.identifications(); }, Order::List,
       {"Passport", "Driver licence", "Library card", "ID card"}},
      {5, [&] { return store.secureNotes(); }, Order::List, {"Éclair recipe"}},
      {6, [&] { return store.passwords(); }, Order::List, {"wifi", "1password backup"}},
      {7, [&] { return store.archivedItems(); }, Order::Title, {"build box", "expired card", "notes", "Old Mail"}},
      {8, [&] { return store.allItems(); }, Order::Map,
       {"1password backup", "Amazon", "Driver licence", "Editor", "ID card", "Library card", "Passport", "Savings",
        "Visa Gold", "amazon", "github", "wifi", "Éclair recipe", "中国银行"}},
      {9, [&] { return store.itemsWithTag("work"); }, Order::Map, {"github", "wifi"}},
      {13, [&] { return store.softwareLicenses(); }, Order::List, {"Editor"}},
      {14, [&] { return store.bankAccounts(); }, Order::List, {"Savings"}},
      {15, [&] { return store.servers(); }, Order::List, {}},
      {1001, [&] { return store.itemsWithUUIDs(recent->recentItemUUIDs().value_or(std::vector<std::string>())); },
       Order::List, {"Visa Gold", "Old Mail", "github"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("category " + std::to_string(c.category));
    ItemArray items = c.query();
    if (c.order == Order::Map) {
      Titles expected = c.titles;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(sortedTitles(items), expected);
    } else {
      EXPECT_EQ(titlesOf(items), c.titles);
    }
    // Every record handed out is the store's own object, and never the record of an unknown kind.
    for (const auto& item : items) {
      EXPECT_TRUE(store.isItemInstanceBelongsToStore(item));
      EXPECT_NE(item, vault.placeholder);
    }
  }

  // The sidebar's tags: those of the unarchived records, each listing its records.
  EXPECT_EQ(store.allTags(), (std::vector<std::string>{"home", "shopping", "work"}));
  EXPECT_EQ(sortedTitles(store.itemsWithTag("home")), (Titles{"wifi", "Éclair recipe"}));
  EXPECT_EQ(titlesOf(store.sortedLoginItems()), (Titles{"amazon", "Amazon", "github", "中国银行"}));
  EXPECT_EQ(sortedTitles(store.allItemsIncludedArchived()).size(), 18u);
  EXPECT_EQ(store.itemsWithTag("Work"), ItemArray{});
  EXPECT_EQ(titlesOf(store.itemsWithTag("shopping")), Titles{"amazon"});
}

TEST(StoreQueryTest, QueriesFollowStoreChanges) {
  ManualClock clock;  // the trunk save after the changes never comes due
  QueryVault vault;
  auto& store = *vault.store;
  auto recent = VTRecentlyUsedManager::sharedInstance();
  recent->clearAllHistory();
  recent->usedItem(vault["github"]);
  recent->usedItem(vault["Savings"]);

  auto zulu = makeLogin("Zulu");
  zulu->setTags(std::vector<std::string>{"new"});
  store.addItem(zulu);
  store.markItemFavorited(vault["wifi"]);
  store.archiveItem(vault["github"]);
  store.deleteItem(vault["Savings"]);
  store.renameTag("home", "house");

  EXPECT_EQ(titlesOf(store.loginItems()), (Titles{"Amazon", "amazon", "中国银行", "Zulu"}));
  EXPECT_EQ(sortedTitles(store.favoritedItems()), (Titles{"Old Mail", "Visa Gold", "wifi"}));
  EXPECT_EQ(titlesOf(store.archivedItems()), (Titles{"build box", "expired card", "github", "notes", "Old Mail"}));
  EXPECT_TRUE(store.bankAccounts().empty());
  EXPECT_EQ(store.usedExtendedTypes(), (std::vector<std::string>{"software-license", "server"}));
  EXPECT_EQ(store.allTags(), (std::vector<std::string>{"house", "new", "shopping", "work"}));
  EXPECT_EQ(sortedTitles(store.itemsWithTag("house")), (Titles{"wifi", "Éclair recipe"}));
  EXPECT_EQ(titlesOf(store.itemsWithTag("work")), Titles{"wifi"});
  EXPECT_TRUE(store.itemsWithTag("home").empty());
  // Archiving and deleting drop the records from Recent Items.
  EXPECT_TRUE(store.itemsWithUUIDs(recent->recentItemUUIDs().value_or(std::vector<std::string>())).empty());
  EXPECT_EQ(store.itemWithUUID(*zulu->uuid()), zulu);
  orv::MainRunLoop::drain();
}

TEST(StoreQueryTest, ListsAreSnapshotsAndALockedStoreListsNothing) {
  QueryVault vault;
  ItemArray logins = vault.store->loginItems();
  ASSERT_EQ(logins.size(), 4u);
  vault.store->syncDispatch([&] { vault.store->trunk()->removeItem(vault["github"]); });
  EXPECT_EQ(logins.size(), 4u);
  EXPECT_EQ(vault.store->loginItems().size(), 3u);
  EXPECT_EQ(vault.store->itemWithUUID(vault.uuidOf("github")), nullptr);

  vault.store->lock();
  EXPECT_TRUE(vault.store->allItemsIncludedArchived().empty());
  EXPECT_TRUE(vault.store->loginItems().empty());
  EXPECT_TRUE(vault.store->favoritedItems().empty());
  EXPECT_TRUE(vault.store->usedExtendedTypes().empty());
  EXPECT_EQ(vault.store->itemWithUUID(vault.uuidOf("Amazon")), nullptr);
  EXPECT_FALSE(vault.store->isItemUUIDExistsInStore(vault["Amazon"]));
}

TEST(StoreQueryTest, LookUpsByUUIDAndMembership) {
  QueryVault vault;
  auto& store = *vault.store;
  EXPECT_EQ(store.itemWithUUID(vault.uuidOf("Savings")), vault["Savings"]);
  EXPECT_EQ(store.itemWithUUID("unknown"), nullptr);
  // The record of an unknown kind is kept in the vault, but no look-up hands it out.
  EXPECT_EQ(store.itemWithUUID(*vault.placeholder->uuid()), nullptr);
  EXPECT_TRUE(store.isItemUUIDExistsInStore(vault.placeholder));

  EXPECT_TRUE(store.isItemUUIDExistsInStore(vault["wifi"]));
  EXPECT_TRUE(store.isItemInstanceBelongsToStore(vault["wifi"]));
  // An equal copy has the UUID but is not the store's object.
  auto copy = std::make_shared<VTPasswordItem>();
  copy->mergeAllPropertiesFrom(*vault["wifi"]);
  EXPECT_TRUE(store.isItemUUIDExistsInStore(copy));
  EXPECT_FALSE(store.isItemInstanceBelongsToStore(copy));
  auto stranger = makeLogin("stranger");
  EXPECT_FALSE(store.isItemUUIDExistsInStore(stranger));
  EXPECT_FALSE(store.isItemInstanceBelongsToStore(stranger));
  EXPECT_FALSE(store.isItemUUIDExistsInStore(nullptr));
  EXPECT_FALSE(store.isItemUUIDExistsInStore(std::make_shared<VTLoginItem>()));

  // Archived records count for the optional kinds (the only server is archived).
  EXPECT_EQ(store.usedExtendedTypes(), (std::vector<std::string>{"software-license", "bank-account", "server"}));
  store.syncDispatch([&] { store.trunk()->removeItem(vault["Editor"]); });
  EXPECT_EQ(store.usedExtendedTypes(), (std::vector<std::string>{"bank-account", "server"}));
}

TEST(StoreQueryTest, QueriesRunInsideStoreBlocks) {
  QueryVault vault;
  std::size_t count = 0;
  vault.store->syncDispatch([&] {
    count = vault.store->allItems().size() + vault.store->archivedItems().size();
    EXPECT_TRUE(vault.store->isItemUUIDExistsInStore(vault["Savings"]));
  });
  EXPECT_EQ(count, 18u);
}

TEST(StoreQueryTest, ComparatorsOrderRecordsByFavouriteTitleAndAge) {
  auto make = [](const std::string& title, std::int64_t createdAt, std::int32_t favIdx) {
    auto item = std::make_shared<VTSecureNoteItem>();
    item->setTitle(title);
    item->setCreatedAt(createdAt);
    item->setFavIdx(favIdx);
    return item;
  };
  using Comparator = std::weak_ordering (*)(const VTItem&, const VTItem&);
  struct Case {
    const char* name;
    Comparator comparator;
    ItemPtr a;
    ItemPtr b;
    std::weak_ordering expected;
  };
  const auto less = std::weak_ordering::less;
  const auto greater = std::weak_ordering::greater;
  const auto same = std::weak_ordering::equivalent;
  const Case cases[] = {
      {"case does not count", VTItemTitleComparator, make("apple", 1, 0), make("BANANA", 1, 0), less},
      {"equal titles: newer first", VTItemTitleComparator, make("Bank", 5, 0), make("bank", 9, 0), greater},
      {"equal in both", VTItemTitleComparator, make("Bank", 5, 0), make("BANK", 5, 0), same},
      {"favourites do not count", VTItemTitleComparator, make("b", 1, 9), make("a", 1, 0), greater},
      {"accents: composed equals decomposed", VTItemTitleComparator, make("\xC3\x89" "clair", 1, 0),
       make("e\xCC\x81" "clair", 1, 0), same},
      {"full case folding", VTItemTitleComparator, make("Stra\xC3\x9F" "e", 1, 0), make("STRASSE", 1, 0), same},
      {"sort title of Chinese", VTItemTitleComparator, make("中国银行", 1, 0), make("Zoo", 1, 0), less},
      {"no title sorts first", VTItemTitleComparator, std::make_shared<VTSecureNoteItem>(), make("a", 1, 0), less},
      {"larger favIdx first", VTItemFavoriteComparator, make("z", 1, 2000), make("a", 1, 1000), less},
      {"equal favIdx equal", VTItemFavoriteComparator, make("z", 1, 0), make("a", 1, 0), same},
      {"favourite before title", VTItemFavoriteTitleComparator, make("z", 1, 1000), make("a", 1, 0), less},
      {"equal favIdx by title", VTItemFavoriteTitleComparator, make("z", 1, 1000), make("a", 1, 1000), greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.comparator(*c.a, *c.b), c.expected);
    EXPECT_EQ(c.comparator(*c.b, *c.a), 0 <=> c.expected);
  }

  // The keyed sorts give what a stable sort with the comparators gives.
  QueryVault vault;
  ItemArray all = vault.store->allItemsIncludedArchived();
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(all.begin(), all.end(), random);
    ItemArray byComparator = all;
    ItemArray keyed = all;
    VTSortItemsStably(byComparator, VTItemTitleComparator);
    VTSortItemsByTitle(keyed);
    EXPECT_EQ(keyed, byComparator);
    VTSortItemsStably(byComparator, VTItemFavoriteTitleComparator);
    VTSortItemsByFavoriteAndTitle(keyed);
    EXPECT_EQ(keyed, byComparator);
  }
  VTSortItemsByFavoriteAndTitle(all);
  EXPECT_EQ(titlesOf(all),
            (Titles{"Visa Gold", "github", "Old Mail", "Savings", "1password backup", "amazon", "Amazon", "build box",
                    "Driver licence", "Editor", "expired card", "Éclair recipe", "ID card", "Library card", "notes",
                    "Passport", "wifi", "中国银行"}));
}

TEST(StoreQueryTest, LetterSections) {
  QueryVault vault;
  auto bySortTitle = [](const VTItem& item) { return item.titleForSorting(); };
  ItemArray items = vault.store->allItemsIncludedArchived();
  VTSortItemsByTitle(items);
  VTItemSectionMap sections = VTStore::letterSectionMapForItems(items, bySortTitle);
  std::vector<std::pair<std::string, Titles>> actual;
  sections.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& title, std::size_t, const ItemArray& members, bool&) {
        actual.emplace_back(title, titlesOf(members));
      });
  // Lower-case initials go under their capital; digits and accented letters under "#"; the Chinese title
  // under the initial of its pinyin reading; no empty section.
  const std::vector<std::pair<std::string, Titles>> expected = {
      {"A", {"amazon", "Amazon"}},
      {"B", {"build box"}},
      {"D", {"Driver licence"}},
      {"E", {"Editor", "expired card"}},
      {"G", {"github"}},
      {"I", {"ID card"}},
      {"L", {"Library card"}},
      {"N", {"notes"}},
      {"O", {"Old Mail"}},
      {"P", {"Passport"}},
      {"S", {"Savings"}},
      {"V", {"Visa Gold"}},
      {"W", {"wifi"}},
      {"Z", {"中国银行"}},
      {"#", {"1password backup", "Éclair recipe"}},
  };
  EXPECT_EQ(actual, expected);

  // Keys that are missing or empty, symbols, other scripts, and the letters outside ASCII that upper-case to
  // one of A to Z.
  struct KeyCase {
    std::optional<std::string> key;
    std::string section;
  };
  const KeyCase keys[] = {
      {std::nullopt, "#"},      {"", "#"},          {"_x", "#"},           {"Яндекс", "#"},
      {"\xC4\xB1", "I"},        {"\xC5\xBF", "S"},  {"\xF0\x9F\x94\x91 key", "#"}, {"zeta", "Z"},
      {"\xC3\xA9t\xC3\xA9", "#"},
  };
  ItemArray keyed;
  std::map<const VTItem*, std::optional<std::string>> keyOf;
  for (const auto& k : keys) {
    auto item = std::make_shared<VTSecureNoteItem>();
    keyOf[item.get()] = k.key;
    keyed.push_back(item);
  }
  VTItemSectionMap map =
      VTStore::letterSectionMapForItems(keyed, [&](const VTItem& item) { return keyOf.at(&item); });
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    SCOPED_TRACE(keys[i].key.value_or("(none)"));
    const ItemArray* members = map.objectForKey(keys[i].section);
    ASSERT_NE(members, nullptr);
    EXPECT_NE(std::find(members->begin(), members->end(), keyed[i]), members->end());
  }
  EXPECT_EQ(map.sortedKeys(), (std::vector<std::string>{"I", "S", "Z", "#"}));
  EXPECT_TRUE(VTStore::letterSectionMapForItems({}, bySortTitle).empty());
}

TEST(StoreQueryTest, IdentificationTypeSections) {
  QueryVault vault;
  ItemArray identifications = vault.store->identifications();
  VTItemSectionMap sections = VTStore::typeSectionMapForIdentifications(identifications);
  ASSERT_EQ(sections.sortedKeys(), (std::vector<std::string>{"#", "Driver License", "Passport"}));
  EXPECT_EQ(titlesOf(*sections.objectForKey("Passport")), (Titles{"Passport", "ID card"}));
  EXPECT_EQ(titlesOf(*sections.objectForKey("Driver License")), Titles{"Driver licence"});
  EXPECT_EQ(titlesOf(*sections.objectForKey("#")), Titles{"Library card"});
  EXPECT_TRUE(VTStore::typeSectionMapForIdentifications({}).empty());
}

TEST(StoreQueryTest, SearchSeesEveryChangeOfARecord) {
  // Each record is searched once before the change (so that its search texts are cached), then again.
  struct Case {
    const char* name;
    std::function<ItemPtr()> make;
    std::string keyword;
    bool inAllFields;
    std::function<void(VTItem&)> change;
  };
  auto login = [] { return std::static_pointer_cast<VTItem>(makeLogin("plain")); };
  auto server = [] { return std::static_pointer_cast<VTItem>(std::make_shared<VTServerItem>()); };
  auto account = [] { return std::static_pointer_cast<VTItem>(std::make_shared<VTBankAccountItem>()); };
  auto asLogin = [](VTItem& item) -> VTLoginItem& { return static_cast<VTLoginItem&>(item); };
  const Case cases[] = {
      {"title", login, "alpha", false, [](VTItem& i) { i.setTitle("Alpha Bank"); }},
      {"pinyin of the title", login, "zhongguo", false, [](VTItem& i) { i.setTitle("中国"); }},
      {"tag added", login, "travel", false, [](VTItem& i) { i.addTag("Travel"); }},
      {"tags set", login, "travel", false, [](VTItem& i) { i.setTags(std::vector<std::string>{"TRAVEL"}); }},
      {"user name", login, "carol", false, [&](VTItem& i) { asLogin(i).setUsername("Carol"); }},
      {"domain", login, "shop.test", false,
       [&](VTItem& i) { asLogin(i).setDomains(std::vector<std::string>{"Shop.Test"}); }},
      {"password replaced", login, "hunter", true, [&](VTItem& i) { asLogin(i).updatePassword("hunter2"); }},
      {"notes", login, "locker", true, [](VTItem& i) { i.setNotes("Locker 12"); }},
      {"custom field", login, "floor", true,
       [](VTItem& i) {
         i.setCustomFields(std::vector<VTItemCustomField>{VTItemCustomField("Where", "Floor 3", false)});
       }},
      {"other field", login, "swift", true, [](VTItem& i) { i.setOtherFields(orv::Map{{"code", "SWIFT"}}); }},
      {"merged from another record", login, "merged", false,
       [](VTItem& i) {
         auto other = makeLogin("Merged title");
         i.mergeAllPropertiesFrom(*other);
       }},
      {"server key text", server, "openssh", true,
       [](VTItem& i) { static_cast<VTServerItem&>(i).setSshKey("-----BEGIN OPENSSH PRIVATE KEY-----"); }},
      {"bank account PIN, compared as stored", account, "ab12", true,
       [](VTItem& i) { static_cast<VTBankAccountItem&>(i).setPin("ab12"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemPtr item = c.make();
    EXPECT_FALSE(item->matchsSearchKeywords({c.keyword}, c.inAllFields));
    c.change(*item);
    EXPECT_TRUE(item->matchsSearchKeywords({c.keyword}, c.inAllFields));
    if (c.inAllFields) {
      EXPECT_FALSE(item->matchsSearchKeywords({c.keyword}, false));
    }
  }

  // Fields are searched one by one: a keyword never matches across two of them.
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setTitle("ab");
  note->setTags(std::vector<std::string>{"cd"});
  EXPECT_TRUE(note->matchsSearchKeywords({"ab", "cd"}, false));
  EXPECT_FALSE(note->matchsSearchKeywords({std::string("b\0c", 3)}, false));
  EXPECT_FALSE(note->matchsSearchKeywords({"bc"}, false));
  note->setTitle(std::string("a\0b", 3));
  EXPECT_TRUE(note->matchsSearchKeywords({std::string("a\0b", 3)}, false));
  // A record of an unknown kind is never found, whatever the number of keywords.
  auto ghost = VTItem::deserializeFromDictionary(orv::Map{{"_type", "passkey"}, {"title", "Ghost"}});
  EXPECT_FALSE(ghost->matchsSearchKeywords({"ghost"}, true));
  EXPECT_FALSE(ghost->matchsSearchKeywords({"gh", "ost"}, true));
  // A PIN in capitals is never found: the keyword is lower-cased, the PIN is not.
  auto capitals = std::make_shared<VTBankAccountItem>();
  capitals->setPin("AB12");
  EXPECT_FALSE(capitals->matchsSearchKeywords({"ab12"}, true));
}

TEST(StoreQueryTest, TitleOrderFollowsTitleChangesAndTheReading) {
  auto a = std::make_shared<VTSecureNoteItem>();
  auto b = std::make_shared<VTSecureNoteItem>();
  a->setTitle("alpha");
  b->setTitle("beta");
  ItemArray items = {b, a};
  VTSortItemsByTitle(items);
  EXPECT_EQ(items, (ItemArray{a, b}));
  a->setTitle("gamma");
  VTSortItemsByTitle(items);
  EXPECT_EQ(items, (ItemArray{b, a}));
  EXPECT_EQ(VTItemTitleComparator(*a, *b), std::weak_ordering::greater);

  // "東京" reads "dongjing" in pinyin and "toukyou" in romaji: between "e" and "tz" only with romaji.
  auto tokyo = std::make_shared<VTSecureNoteItem>();
  tokyo->setTitle("東京");
  auto e = std::make_shared<VTSecureNoteItem>();
  e->setTitle("e");
  auto tz = std::make_shared<VTSecureNoteItem>();
  tz->setTitle("tz");
  const bool saved = VTItemPrefersRomajiSorting.load();
  ItemArray readings = {tz, e, tokyo};
  VTItemPrefersRomajiSorting = false;
  VTSortItemsByTitle(readings);
  EXPECT_EQ(readings, (ItemArray{tokyo, e, tz}));
  VTItemPrefersRomajiSorting = true;
  VTSortItemsByTitle(readings);
  EXPECT_EQ(readings, (ItemArray{e, tokyo, tz}));
  VTItemPrefersRomajiSorting = saved;
}
