// Matching logins against a page's domains and ranking them for the page: the domain test, the matching
// over a fixture vault (hosts, subdomains, registrable domains, ports, equivalent domains, brands), the
// ranking by domain length, user name, favourite and title, and the duplicate test of the importers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore+Query.h"
#include "vault/VTUserDefaults.h"

using namespace vault_test;
using ItemPtr = std::shared_ptr<VTItem>;
using ItemArray = std::vector<ItemPtr>;
using Titles = std::vector<std::string>;

namespace {

// Order is kept, so the ranking tests can compare the result directly. An item without a title
// shows up as "(none)" instead of dropping out, which keeps the list as long as the input.
Titles titlesOf(const ItemArray& items) {
  Titles titles;
  for (const auto& item : items) titles.push_back(item->title().value_or("(none)"));
  return titles;
}

// For tests that care which logins were found but not in what order. The sort is by bytes, so
// capitals come before small letters: "Multi" precedes "iCloud".
Titles sortedTitles(const ItemArray& items) {
  Titles titles = titlesOf(items);
  std::sort(titles.begin(), titles.end());
  return titles;
}

// The constructor's defaults let the tables leave out trailing fields: {"c", {"example.com"}, "",
// 1000} sets a favourite index and keeps the derived user name.
struct LoginFields {
  LoginFields(std::string title_, std::vector<std::string> domains_, std::string username_ = "",
            std::int32_t favIdx_ = 0, bool archived_ = false)
      : title(std::move(title_)), domains(std::move(domains_)), username(std::move(username_)), favIdx(favIdx_),
        archived(archived_) {}
  std::string title;
  std::vector<std::string> domains;
  std::string username;  // empty: "user-" and the title
  std::int32_t favIdx;
  bool archived;
};

// User name and password are derived from the title, so a test can name the login it means by its
// secret: "Example UK" gets "user-Example UK" and "pw-Example UK". Tests below spell these strings
// out, so changing a prefix breaks them.
std::shared_ptr<VTLoginItem> makeDomainLogin(const LoginFields& sample) {
  auto login = makeLogin(sample.title);
  login->setUsername(sample.username.empty() ? "user-" + sample.title : sample.username);
  login->setPassword("pw-" + sample.title);
  // With an empty list the setter is not called at all, so "No domains" is a login whose domains
  // were never set, not one holding an empty list.
  if (!sample.domains.empty()) login->setDomains(sample.domains);
  login->setFavIdx(sample.favIdx);
  login->setArchived(sample.archived);
  return login;
}

// Member order matters: the store is created from the folder and the key, so both must be declared
// before it. Destruction runs in reverse, so this reference to the store goes before the folder
// does.
struct LoginVault {
  orv::test::TempDir dir;
  TestKey key;
  std::shared_ptr<VTStore> store = createVault((dir / "a.orvalodb").string(), key);

  LoginVault() {
    // The titles are the expected values of several tests, so a new sample on example.com changes
    // their lists too. "Multi" covers two things at once: a match on a domain that is not the
    // first, and one stored in mixed case.
    const LoginFields samples[] = {
        {"Example", {"example.com"}},
        {"Login host", {"login.example.com"}},
        {"Example on 8443", {"example.com:8443"}},
        {"Example UK", {"example.co.uk"}},
        {"Multi", {"foo.org", "Example.COM"}},
        {"Amazon DE", {"amazon.de"}},
        {"Amazon JP", {"amazon.co.jp"}},
        {"iCloud", {"icloud.com"}},
        {"Stack Overflow", {"stackoverflow.com"}},
        {"No domains", {}},
        {"Archived example", {"example.com"}, "", 0, true},
    };
    for (const auto& sample : samples) insertIntoTrunk(store, makeDomainLogin(sample));
    // A record of a kind this version does not know, shaped like a login: never offered.
    insertIntoTrunk(store, VTItem::deserializeFromDictionary(orv::Map{{"_type", "login-v2"},
                                                                      {"uuid", orv::newUUIDString()},
                                                                      {"title", "Future login"},
                                                                      {"domains", orv::Array{"example.com"}},
                                                                      {"password", "pw-Future login"}}));
    // A stand-alone password is not a login.
    auto password = std::make_shared<VTPasswordItem>();
    password->setUuid(orv::newUUIDString());
    password->setTitle("Plain password");
    // The same password as the login "Example", but on a record that has neither a domain nor a
    // user name here.
    password->setPassword("pw-Example");
    insertIntoTrunk(store, password);
  }
};

}  // namespace

// Checks the pair test against a table first, then uses the pair test itself as the reference for
// the store's lookup. A wrong answer in the first half therefore also makes the expectations of
// the second half unreliable.
TEST(AutofillRankingTest, DomainSuffixTest) {
  struct Case {
    const char* host;
    const char* domain;
    bool expected;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"login.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"notexample.com", "example.com", false},       // same letters without the dot
      {"example.com", "login.example.com", false},    // a page above the login's host
      {"example.com.evil.net", "example.com", false},
      {"EXAMPLE.com", "example.COM", true},
      {"example.com:8443", "example.com", true},      // a domain without a port matches every port
      {"example.com:8443", "example.com:8443", true},
      {"example.com", "example.com:8443", false},
      {"example.com:443", "example.com:8443", false},
      {"192.168.1.10:5000", "192.168.1.10", true},
      {"[::1]:8080", "[::1]", true},
      {"[::1", "example.com", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.domain);
    EXPECT_EQ(hasDomainSuffix(c.host, c.domain), c.expected);
  }

  // The store's matching indexes the page's hosts instead of testing each pair: it must agree with the
  // test on every pair of the table.
  orv::test::TempDir dir;
  TestKey key;
  auto store = createVault((dir / "d.orvalodb").string(), key);
  // The set drops repeated domains, so each spelling gets one login, and it iterates in the same
  // byte order that sortedTitles uses. "example.com" and "example.COM" are different strings and
  // give two logins.
  std::set<std::string> domains;
  for (const auto& c : cases) domains.insert(c.domain);
  for (const auto& domain : domains) insertIntoTrunk(store, makeDomainLogin(LoginFields(domain, {domain})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Each login's title is its domain, so the expected titles are simply the domains that pass
    // the pair test. For host "example.com:8443" they are "example.COM", "example.com" and
    // "example.com:8443", already sorted because the set is.
    Titles expected;
    for (const auto& domain : domains) {
      if (hasDomainSuffix(c.host, domain)) expected.push_back(domain);
    }
    EXPECT_EQ(sortedTitles(store->loginItemsForDomains({c.host})), expected);
  }
}

// The archived login, the record of unknown kind and the stand-alone password appear in no
// expected list, so each row for example.com also checks that they stay out.
TEST(AutofillRankingTest, LoginsMatchingPageDomains) {
  LoginVault vault;
  struct Case {
    std::set<std::string> domains;
    Titles expected;
  };
  const Case cases[] = {
      // Exact host; the login stored for a host below it is not offered, nor the one for another port.
      {{"example.com"}, {"Example", "Multi"}},
      // Subdomains see the logins of every host above them.
      {{"login.example.com"}, {"Example", "Login host", "Multi"}},
      {{"www.login.example.com"}, {"Example", "Login host", "Multi"}},
      {{"LOGIN.Example.com"}, {"Example", "Login host", "Multi"}},
      {{"example.com:8443"}, {"Example", "Example on 8443", "Multi"}},
      // Another suffix is another site; so is a host that only ends with the same letters.
      {{"example.co.uk"}, {"Example UK"}},
      {{"shop.example.co.uk"}, {"Example UK"}},
      {{"notexample.com"}, {}},
      {{"example.net"}, {}},
      // Equivalent domains, found through the page's registrable domain.
      {{"apple.com"}, {"iCloud"}},
      {{"appleid.apple.com"}, {"iCloud"}},
      {{"askubuntu.com"}, {"Stack Overflow"}},
      // A brand under one country suffix sees its logins under the others.
      {{"amazon.fr"}, {"Amazon DE", "Amazon JP"}},
      {{"amazon.de"}, {"Amazon DE", "Amazon JP"}},
      {{"amazonia.fr"}, {}},
      // Several page domains; each record once.
      {{"example.com", "login.example.com", "icloud.com"}, {"Example", "Login host", "Multi", "iCloud"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& d : c.domains) name += d + " ";
    SCOPED_TRACE(name);
    Titles expected = c.expected;
    // Lets the rows of the table list their titles in whatever order reads best.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedTitles(vault.store->loginItemsForDomains(c.domains)), expected);
  }
  // Unlike the table above, this compares without sorting, so it also fixes the order in which the
  // single-domain call returns its logins.
  EXPECT_EQ(titlesOf(vault.store->loginItemsForDomain("www.example.com")), (Titles{"Example", "Multi"}));
  EXPECT_TRUE(vault.store->loginItemsForDomain(std::nullopt).empty());
}

// The rows fix the order of precedence: domain length, then user name, then favourite index
// (higher first), then title. For the page mail.example.com the two domains score 1600 and 1100,
// and the row where the longer domain beats the user name shows that a matching name must weigh
// less than the 500 between them.
TEST(AutofillRankingTest, RankingForAPage) {
  struct Case {
    const char* name;
    std::vector<LoginFields> logins;
    std::optional<std::string> username;
    std::optional<std::string> page;
    Titles expected;
  };
  const Case cases[] = {
      {"no page and no user name: favourites, then titles",
       {{"b", {"example.com"}}, {"a", {"example.com"}}, {"c", {"example.com"}, "", 1000}},
       std::nullopt,
       std::nullopt,
       {"c", "a", "b"}},
      {"the exact host (16 x 100) ahead of the registrable domain (11 x 100)",
       {{"a", {"example.com"}}, {"b", {"mail.example.com"}}},
       std::nullopt,
       "mail.example.com",
       {"b", "a"}},
      {"the longest matching domain of a record counts",
       {{"a", {"mail.example.com"}}, {"b", {"example.com", "mail.example.com"}}, {"c", {"example.com"}}},
       std::nullopt,
       "mail.example.com",
       {"a", "b", "c"}},
      {"equal domains: the user name decides",
       {{"a", {"example.com"}, "alice"}, {"b", {"example.com"}, "bob"}},
       "bob",
       "example.com",
       {"b", "a"}},
      {"a longer domain outranks the user name",
       {{"a", {"example.com"}, "alice"}, {"b", {"mail.example.com"}, "bob"}},
       "alice",
       "mail.example.com",
       {"b", "a"}},
      {"the record's user name is lower-cased, the given one is not",
       {{"a", {"example.com"}, "alice"}, {"b", {"example.com"}, "BOB"}, {"c", {"example.com"}, "bob"}},
       "bob",
       "example.com",
       {"b", "c", "a"}},
      {"a given user name in capitals never matches",
       {{"a", {"example.com"}, "alice"}, {"b", {"example.com"}, "bob"}},
       "Bob",
       "example.com",
       {"a", "b"}},
      {"equal scores: favourites, then titles",
       {{"c", {"example.com"}},
        {"a", {"example.com"}},
        {"b", {"example.com"}, "", 1000},
        {"z", {"other.org"}, "", 5000}},
       std::nullopt,
       "example.com",
       {"b", "a", "c", "z"}},
      {"a port of the page counts toward the length of a port domain only",
       {{"a", {"example.com"}}, {"b", {"example.com:8443"}}, {"c", {"example.com:9000"}}},
       std::nullopt,
       "example.com:8443",
       {"b", "a", "c"}},
      {"a user name without a page",
       {{"a", {"example.com"}, "alice"}, {"b", {"example.com"}, "bob"}},
       "bob",
       std::nullopt,
       {"b", "a"}},
      {"other suffix and unrelated hosts score nothing",
       {{"a", {"example.co.uk"}}, {"b", {"notexample.com"}}, {"c", {"example.com"}}},
       std::nullopt,
       "www.example.com",
       {"c", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemArray list;
    // Logins go in as the row lists them, without any matching first. Ranking does not filter: "z"
    // on other.org is still returned, but last, because its favourite index of 5000 only counts
    // between equal scores.
    for (const auto& sample : c.logins) list.push_back(makeDomainLogin(sample));
    EXPECT_EQ(titlesOf(VTStore::sortedItemsForList(list, c.username, c.page)), c.expected);
  }
  EXPECT_TRUE(VTStore::sortedItemsForList({}, "bob", "example.com").empty());
}

TEST(AutofillRankingTest, MatchedLoginsRankedForThePage) {
  LoginVault vault;
  ItemArray matches = vault.store->loginItemsForDomains({"login.example.com"});
  // "Login host" leads with 17 x 100 for the exact host. "Multi" and "Example" both match over the
  // 11 characters of example.com, and the user name, equal to "user-Multi" once that is
  // lower-cased, puts "Multi" first although its title sorts later.
  EXPECT_EQ(titlesOf(VTStore::sortedItemsForList(matches, "user-multi", "login.example.com")),
            (Titles{"Login host", "Multi", "Example"}));
}

TEST(AutofillRankingTest, ExistingLoginForADomain) {
  LoginVault vault;
  struct Case {
    const char* domain;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool expected;
  };
  const Case cases[] = {
      {"www.example.com", std::nullopt, "pw-Example", true},      // the password alone
      {"www.example.com", "user-Example", "pw-Example", true},
      {"www.example.com", "USER-Example", "pw-Example", false},   // exact comparisons
      {"www.example.com", "user-Example", "PW-Example", false},
      {"www.example.com", "user-Multi", "pw-Example", false},     // both from one login
      {"example.com", std::nullopt, "pw-Multi", true},
      {"example.com", std::nullopt, std::nullopt, false},          // no password never matches
      {"example.com", std::nullopt, "pw-Archived example", false},
      {"example.com", std::nullopt, "pw-Future login", false},
      // Only the registrable domain's logins count, not those of a host below it.
      {"login.example.com", std::nullopt, "pw-Login host", false},
      {"example.co.uk", std::nullopt, "pw-Example UK", true},
      {"co.uk", std::nullopt, "pw-Example UK", false},           // a public suffix has no registrable domain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.username.value_or("-") + " " + c.password.value_or("-"));
    EXPECT_EQ(vault.store->isLoginItemExistsForDomain(c.domain, c.username, c.password), c.expected);
  }
}

namespace {

// The shared sensitive settings, fresh, over an in-memory keychain.
class FreshSensitiveSettings {
 public:
  // Must run before the test first asks for the shared settings. The old instances are dropped,
  // then the local file is deleted, so neither memory nor disk carries over policies from an
  // earlier test.
  FreshSensitiveSettings() {
    reset();
    std::filesystem::remove(VTSensitiveSettingsStorageProvider::localPath());
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  }
  // Drops the instances again so that the next test does not inherit settings made over this
  // keychain. The local file is left in place; the next construction removes it.
  ~FreshSensitiveSettings() {
    VTKeychain::setKeychain(nullptr);
    reset();
  }

 private:
  // Clears process-wide instances, not anything held by this object, and is therefore static and
  // shared by constructor and destructor.
  static void reset() {
    VTSensitiveSettings::resetSharedSettingsForTesting();
    VTUserDefaults::resetSharedDefaultsForTesting();
    orv::UserDefaults::resetSharedInstances();
  }
};

}  // namespace

TEST(AutofillRankingTest, LoginChosenForAutofill) {
  // Declared first so that it is destroyed last, after the test has let go of its own pointer to
  // the settings.
  FreshSensitiveSettings fresh;
  auto settings = VTSensitiveSettings::sharedSettings();
  ASSERT_TRUE(settings->isLoaded());
  settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false),
                              1).value();  // high: never filled automatically
  settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false),
                              0).value();  // level -1 has no policy at all

  orv::test::TempDir dir;
  TestKey key;
  auto store = createVault((dir / "f.orvalodb").string(), key);
  struct Fill {
    LoginFields sample;
    std::int32_t level;
    bool disableAutoFill;
  };
  // For the page mail.example.com the first three tie on the exact host and rank by title: "Best",
  // "Disabled", "No policy". "Bob" and "Good" follow on the shorter example.com, where the title
  // or a given user name decides between them.
  const Fill logins[] = {
      {{"Best", {"mail.example.com"}}, 1, false},
      {{"Disabled", {"mail.example.com"}}, 0, true},
      {{"No policy", {"mail.example.com"}}, -1, false},
      {{"Good", {"example.com"}, "alice"}, 0, false},
      {{"Bob", {"example.com"}, "bob"}, 0, false},
      {{"Archived", {"mail.example.com"}, "alice", 0, true}, 0, false},
  };
  for (const auto& fill : logins) {
    auto login = makeDomainLogin(fill.sample);
    login->setSecurityLevel(fill.level);
    login->setDisableAutoFill(fill.disableAutoFill);
    insertIntoTrunk(store, login);
  }
  // The page stays fixed at mail.example.com while the domains vary, which separates the two
  // roles: the domains select the logins and the page only ranks them. A null result means that no
  // login qualified.
  auto chosen = [&](std::set<std::string> domains, std::optional<std::string> username) {
    ItemPtr item = store->autoFillLoginItemsForDomains(domains, "mail.example.com", username);
    return item ? item->title().value_or("") : std::string("(none)");
  };
  // The three best-ranked logins are passed over: a forbidding policy, disableAutoFill, no policy.
  EXPECT_EQ(chosen({"mail.example.com"}, std::nullopt), "Bob");
  // An empty user name acts like a missing one: "Bob" still wins over "Good" by title.
  EXPECT_EQ(chosen({"mail.example.com"}, ""), "Bob");
  // "Archived" has the exact host and the user name alice, so it would outrank "Good" if archived
  // logins were considered.
  EXPECT_EQ(chosen({"mail.example.com"}, "alice"), "Good");
  // No login is stored for other.org, so nothing is chosen even though the page itself has logins.
  EXPECT_EQ(chosen({"other.org"}, "alice"), "(none)");

  // Level 1 now permits filling, and asking for the master password does not prevent the choice.
  // "Best" then beats "Good" despite the user name, as 1600 outweighs 1100 and the name together.
  settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, false), 1).value();
  EXPECT_EQ(chosen({"mail.example.com"}, "alice"), "Best");
  // With levels 0 and 1 both forbidding and level -1 without a policy, each candidate is passed
  // over and the search ends with nothing, not with the best-ranked login as a fallback.
  settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::none, false), 0).value();
  settings->setSecurityPolicy(VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();
  EXPECT_EQ(chosen({"mail.example.com"}, std::nullopt), "(none)");
}
