// Sort titles (pinyin and romaji readings) and the search match of every kind.
#include <gtest/gtest.h>

#include "vault/VTItemKinds.h"
#include "vault/VTSortTitle.h"

namespace {

// Restores the process-wide romaji flag after a test changes it.
class RomajiFlag {
 public:
  // The initializer list reads the old flag before the constructor body overwrites it, so saved_
  // holds the value from before this object existed.
  explicit RomajiFlag(bool on) : saved_(VTItemPrefersRomajiSorting.load()) { VTItemPrefersRomajiSorting = on; }
  // Runs on every way out of the scope, including a failed ASSERT that returns early, so a changed
  // flag can't leak into later tests in the same process.
  ~RomajiFlag() { VTItemPrefersRomajiSorting = saved_; }

 private:
  bool saved_;
};

// The "_type" entry in the map chooses the item kind, so each map passed in needs one. Callers
// dereference the result without checking it.
std::shared_ptr<VTItem> itemFrom(orv::Map map) { return VTItem::deserializeFromDictionary(map); }

}  // namespace

// Checks each title three ways: the pinyin reading, the romaji reading, and the sort title with
// the romaji flag off and then on.
TEST(SortTitleTest, ReadingsAndSortTitles) {
  struct Case {
    const char* title;
    // nullopt means the title has no such reading, which is not the same as an empty reading; the
    // comparisons below are between optionals and keep the two apart.
    std::optional<std::string> pinyin;
    std::optional<std::string> romaji;
  };
  // In mixed titles the pinyin reading keeps what it can't convert: 東京タワー gives "dongjingタワー".
  // Spaces differ too: "微信 App" keeps its space in pinyin but loses it in romaji.
  const Case cases[] = {
      // Latin titles have neither reading.
      {"GitHub", std::nullopt, std::nullopt},
      {"Straße Ærø", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // Chinese: each character on its own, tone marks removed, nothing put between the pieces.
      {"中国银行", "zhongguoyinxing", "chuugokuyínxíng"},
      {"重庆", "zhongqing", "juuqìng"},
      {"微信 App", "weixin App", "bishinApp"},
      {"招商银行卡2", "zhaoshangyinxingka2", "zhāoshāngyínxíngkǎ2"},
      // Japanese: kana alone has no pinyin reading; the romaji reading comes word by word.
      {"ひらがな テスト", std::nullopt, "hiraganatesuto"},
      {"東京タワー", "dongjingタワー", "toukyoutawā"},
      {"日本語の本", "ribenyuのben", "nihongonohon"},
      {"Appleストア", std::nullopt, "Applesutoa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto item = std::make_shared<VTSecureNoteItem>();
    item->setTitle(std::string(c.title));
    EXPECT_EQ(item->titleInPinyin(), c.pinyin);
    EXPECT_EQ(item->titleInJapaneseRomajiPinyin(), c.romaji);
    {
      // Each flag lives in its own block, so the first is restored before the second saves and
      // sets the value.
      RomajiFlag flag(false);
      // With the flag off the pinyin reading sorts, and a title without one sorts as itself: ひらがな
      // テスト stays as written although it has a romaji reading.
      EXPECT_EQ(item->titleForSorting(), c.pinyin ? *c.pinyin : std::string(c.title));
    }
    {
      RomajiFlag flag(true);
      // With the flag on, romaji takes the place of pinyin: 重庆 sorts as "juuqìng" instead of
      // "zhongqing". GitHub has no romaji reading and still sorts under its own title.
      EXPECT_EQ(item->titleForSorting(), c.romaji ? *c.romaji : std::string(c.title));
    }
  }
  // No title: no reading and no sort title.
  VTLoginItem untitled;
  EXPECT_FALSE(untitled.titleInPinyin().has_value());
  // An unset title gives no sort title at all, while the empty title in the table above gives an
  // empty string.
  EXPECT_FALSE(untitled.titleForSorting().has_value());
}

// One item is renamed back and forth, with its readings asked for between the changes, so a
// reading kept from an earlier title would show up as a wrong answer.
TEST(SortTitleTest, ReadingsFollowTheTitle) {
  VTLoginItem item;
  item.setTitle(std::string("Bank"));
  EXPECT_FALSE(item.titleInPinyin().has_value());  // known to be absent now
  item.setTitle(std::string("银行"));
  EXPECT_EQ(item.titleInPinyin(), "yinxing");
  EXPECT_EQ(item.titleInJapaneseRomajiPinyin(), "yínxíng");  // simplified characters the dictionary lacks
  item.setTitle(std::string("Bank"));
  EXPECT_FALSE(item.titleInPinyin().has_value());
  EXPECT_FALSE(item.titleInJapaneseRomajiPinyin().has_value());
  RomajiFlag flag(false);
  EXPECT_EQ(item.titleForSorting(), "Bank");
}

TEST(SortTitleTest, LowercasingIsFullAndLocaleIndependent) {
  // İ becomes two code points, i and a combining dot above, where Turkish rules would give a plain
  // i. The last Σ of the word becomes ς and the first σ, so the mapping has to look at
  // neighbouring letters.
  EXPECT_EQ(VTLowercaseString("ÀÉÎ İSTANBUL ΣΑΣ"), "àéî i̇stanbul σας");
  EXPECT_EQ(VTLowercaseString("ABC"), "abc");
  EXPECT_EQ(VTLowercaseString(""), "");
}

TEST(SortTitleTest, BaseSearchRule) {
  // Each searchable place holds different text, so a keyword that matches shows which place was
  // searched.
  auto item = itemFrom(orv::Map{
      {"_type", "securenote"},
      {"title", "Bank of China 中国银行"},
      {"tags", orv::Array{"Finance", "家"}},
      {"notes", "Safe deposit BOX 12"},
      {"otherFields", orv::Map{{"anything", "Extra Value"}}},
      {"customFields", orv::Array{orv::Map{{"title", "Visible Title"}, {"value", "Open Value"}, {"sensitive", false}},
                                  orv::Map{{"title", "Secret"}, {"value", "Hidden Value"}, {"sensitive", true}}}},
  });
  struct Case {
    const char* keyword;
    bool quick;  // without all fields
    bool all;
  };
  const Case cases[] = {
      {"bank", true, true},          // title, case-insensitive
      {"CHINA", true, true},         // the keyword is lower-cased too
      {"yinxing", true, true},       // the pinyin reading
      {"zhongguoyin", true, true},   // across characters of the reading
      {"finance", true, true},       // a tag
      {"家", true, true},            // a tag in Han
      {"deposit", false, true},      // notes only with all fields
      {"extra val", false, true},    // a value of otherFields
      {"open value", false, true},   // an open custom field's value
      {"visible title", false, false},  // never a custom field's title
      {"hidden", false, false},      // never a sensitive custom field
      {"anything", false, false},    // never an otherFields key
      {"", false, false},            // an empty keyword matches nothing
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(item->matchsSearchKeyword(c.keyword), c.quick);
    // Same expectation as the call without the second argument, which pins its default to false.
    EXPECT_EQ(item->matchsSearchKeyword(c.keyword, false), c.quick);
    EXPECT_EQ(item->matchsSearchKeyword(c.keyword, true), c.all);
  }
  // Romaji readings are never searched.
  auto japanese = itemFrom(orv::Map{{"_type", "securenote"}, {"title", "ひらがな"}});
  EXPECT_FALSE(japanese->matchsSearchKeyword("hiragana", true));
  // Several keywords: all must match; an empty list or a list of empty keywords matches nothing.
  EXPECT_TRUE(item->matchsSearchKeywords({"bank", "finance"}, false));
  // "bank" is found in the title, but "deposit" is only in the notes, which the quick search
  // skips, so the pair fails.
  EXPECT_FALSE(item->matchsSearchKeywords({"bank", "deposit"}, false));
  EXPECT_TRUE(item->matchsSearchKeywords({"bank", "deposit"}, true));
  // Needs its own check, because a plain "all keywords match" over an empty list would be true.
  EXPECT_FALSE(item->matchsSearchKeywords({}, true));
  EXPECT_FALSE(item->matchsSearchKeywords({""}, true));
  // One empty keyword fails the whole list, even beside one that matches.
  EXPECT_FALSE(item->matchsSearchKeywords({"bank", ""}, true));
}

// Each map holds just the type and one field, so a match can only come from that field.
TEST(SortTitleTest, KindSearchFields) {
  struct Case {
    const char* what;
    orv::Map map;
    const char* keyword;
    bool quick;
    bool all;
  };
  // The two PIN kinds differ. A card PIN is lower-cased before comparing, so "AB" is found by
  // "ab". An account PIN is compared as stored against the lower-cased keyword: "xy9" is found by
  // "XY9", but "AB" can't be found.
  const std::vector<Case> cases = {
      {"login user name", {{"_type", "login"}, {"username", "Alice"}}, "alice", true, true},
      {"login domain", {{"_type", "login"}, {"domains", orv::Array{"a.org", "Mail.Example.com"}}}, "example", true, true},
      {"login password", {{"_type", "login"}, {"password", "Hunter2"}}, "hunter", false, true},
      {"login one-time seed", {{"_type", "login"}, {"otpURL", "JBSWY3DP"}}, "jbsw", false, false},
      {"password record", {{"_type", "password"}, {"password", "Hunter2"}}, "hunter", false, false},
      {"card number", {{"_type", "bankcard"}, {"cardNumber", "4111 2222"}}, "2222", true, true},
      {"card code", {{"_type", "bankcard"}, {"cardVerificationCode", "739"}}, "739", false, true},
      {"card year", {{"_type", "bankcard"}, {"cardExpiryDateYear", "2031"}}, "2031", false, true},
      {"card month", {{"_type", "bankcard"}, {"cardExpiryDateMonth", "09"}}, "09", false, true},
      {"card type", {{"_type", "bankcard"}, {"cardType", "Debit"}}, "debit", false, true},
      {"card brand", {{"_type", "bankcard"}, {"cardBrand", "VISA"}}, "visa", false, true},
      {"card PIN lower-cased", {{"_type", "bankcard"}, {"pin", "AB"}}, "ab", false, true},
      {"account bank", {{"_type", "bank-account"}, {"bankName", "Sparkasse"}}, "spark", true, true},
      {"account number", {{"_type", "bank-account"}, {"accountNumber", "DE44"}}, "de44", true, true},
      {"account holder", {{"_type", "bank-account"}, {"nameOnAccount", "Bob"}}, "bob", false, true},
      {"account PIN as stored", {{"_type", "bank-account"}, {"pin", "AB"}}, "ab", false, false},
      {"account PIN lower", {{"_type", "bank-account"}, {"pin", "xy9"}}, "XY9", false, true},
      {"ID number", {{"_type", "identification"}, {"identificationNumber", "P123"}}, "p12", true, true},
      {"ID type", {{"_type", "identification"}, {"identificationType", "Passport"}}, "pass", true, true},
      {"ID issued", {{"_type", "identification"}, {"identificationIssuedDate", "2020-01-02"}}, "2020", false, true},
      {"ID expiry", {{"_type", "identification"}, {"identificationExpiryDate", "2030-01-02"}}, "2030", false, true},
      {"licence holder", {{"_type", "software-license"}, {"licensedTo", "ACME"}}, "acme", true, true},
      {"licence key", {{"_type", "software-license"}, {"key", "KEY-1"}}, "key-1", false, true},
      {"server host name", {{"_type", "server"}, {"serverHostname", "db.internal"}}, "db.int", true, true},
      {"server alias", {{"_type", "server"}, {"sshHost", "prod"}}, "prod", true, true},
      {"server user", {{"_type", "server"}, {"sshUsername", "deploy"}}, "deploy", true, true},
      {"server password", {{"_type", "server"}, {"sshPassword", "pw1"}}, "pw1", false, true},
      {"server key", {{"_type", "server"}, {"sshKey", "-----BEGIN"}}, "begin", false, true},
      {"server port", {{"_type", "server"}, {"sshPort", "2222"}}, "2222", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = itemFrom(c.map);
    // The quick search covers identifying fields such as user names, domains and card numbers;
    // passwords, codes and keys match only in the search of all fields below, if at all.
    EXPECT_EQ(item->matchsSearchKeyword(c.keyword, false), c.quick);
    EXPECT_EQ(item->matchsSearchKeyword(c.keyword, true), c.all);
  }
}
