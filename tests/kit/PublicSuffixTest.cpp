#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNPublicSuffix.h"

namespace {

using Opt = std::optional<std::string>;

struct DomainCase {
  const char* host;
  Opt registered;
  Opt suffix;
};

void expectCases(const std::vector<DomainCase>& cases, const QNETLDRuleTree* tree) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(registeredDomain(c.host, tree), c.registered);
    EXPECT_EQ(publicSuffix(c.host, tree), c.suffix);
  }
}

}  // namespace

// The rules com, co.uk, *.wild.test and !keep.wild.test, walked exactly as written.
TEST(PublicSuffix, WalksOfASmallTree) {
  const auto tree = QNETLDRuleTree::fromRules({"com", "co.uk", "*.wild.test", "!keep.wild.test"});
  expectCases(
      {
          {"shop.example.com", "example.com", "com"},
          {"shop.example.co.uk", "example.co.uk", "co.uk"},
          {"co.uk", std::nullopt, "co.uk"},
          {"shop.keep.wild.test", "keep.wild.test", "wild.test"},
          {"a.b.wild.test", "a.b.wild.test", "b.wild.test"},
          {"b.wild.test", std::nullopt, "b.wild.test"},
          {"Shop.Example.COM", "example.com", "com"},
          {"192.168.1.1", "192.168.1.1", std::nullopt},
          {"localhost", "localhost", std::nullopt},
          {".example.com", std::nullopt, "com"},
          {"example.com.", std::nullopt, std::nullopt},
          // Without a root wildcard an unknown top-level domain is no suffix at all.
          {"a.b.unknown", "unknown", std::nullopt},
      },
      &tree);
}

// A level that only leads to longer rules is no rule: the host stops at the rules that match it, an exception
// prevails over the longest rule, and a wildcard stands for exactly one label.
TEST(PublicSuffix, ParentsOfLongerRulesAreNoRules) {
  auto tree = QNETLDRuleTree::fromRules(
      {"jp", "*.kawasaki.jp", "!city.kawasaki.jp", "no", "nes.akershus.no", "com", "s3.eu-west-1.amazonaws.com",
       "*.compute.amazonaws.com", "id", "my.id", "*.rss.my.id", "*.deep.example", "!keep.deep.example"});
  tree.addDefaultRule();
  expectCases(
      {
          {"kawasaki.jp", "kawasaki.jp", "jp"},
          {"www.kawasaki.jp", std::nullopt, "www.kawasaki.jp"},
          {"a.www.kawasaki.jp", "a.www.kawasaki.jp", "www.kawasaki.jp"},
          {"city.kawasaki.jp", "city.kawasaki.jp", "kawasaki.jp"},
          {"a.city.kawasaki.jp", "city.kawasaki.jp", "kawasaki.jp"},
          {"akershus.no", "akershus.no", "no"},
          {"foo.akershus.no", "akershus.no", "no"},
          {"nes.akershus.no", std::nullopt, "nes.akershus.no"},
          {"x.nes.akershus.no", "x.nes.akershus.no", "nes.akershus.no"},
          {"amazonaws.com", "amazonaws.com", "com"},
          {"shop.amazonaws.com", "amazonaws.com", "com"},
          {"eu-west-1.amazonaws.com", "amazonaws.com", "com"},
          {"bucket.s3.eu-west-1.amazonaws.com", "bucket.s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"},
          {"compute.amazonaws.com", "amazonaws.com", "com"},
          {"h.z.compute.amazonaws.com", "h.z.compute.amazonaws.com", "z.compute.amazonaws.com"},
          {"rss.my.id", "rss.my.id", "my.id"},
          {"a.rss.my.id", std::nullopt, "a.rss.my.id"},
          {"b.a.rss.my.id", "b.a.rss.my.id", "a.rss.my.id"},
          // an unlisted top-level domain under the default rule, with a parent-only level under it
          {"deep.example", "deep.example", "example"},
          {"x.deep.example", std::nullopt, "x.deep.example"},
          {"keep.deep.example", "keep.deep.example", "deep.example"},
          {"a.keep.deep.example", "keep.deep.example", "deep.example"},
      },
      &tree);
}

TEST(PublicSuffix, DefaultRuleForUnlistedTopLevelDomains) {
  auto tree = QNETLDRuleTree::fromRules({"com"});
  tree.addDefaultRule();
  expectCases(
      {
          {"a.example.unknown", "example.unknown", "unknown"},
          {"b.other.unknown", "other.unknown", "unknown"},
          {"unknown", "unknown", "unknown"},
          {"x.y.com", "y.com", "com"},
      },
      &tree);
}

TEST(PublicSuffix, WithoutATreeNothingIsAnswered) {
  expectCases(
      {
          {"shop.example.com", std::nullopt, std::nullopt},
          {"localhost", "localhost", std::nullopt},
          {"10.0.0.1", "10.0.0.1", std::nullopt},
      },
      nullptr);
}

// The resource made from the published list at build time.
TEST(PublicSuffix, PublishedList) {
  auto tree = etldRuleTree();
  ASSERT_NE(tree, nullptr) << "the etld resource was not found";
  EXPECT_EQ(etldRuleTree(), tree);  // loaded once
  expectCases(
      {
          // plain and multi-label suffixes
          {"www.example.com", "example.com", "com"},
          {"example.com", "example.com", "com"},
          {"com", "com", "com"},  // a single label comes back unchanged
          {"a.b.example.co.uk", "example.co.uk", "co.uk"},
          {"shop.example.com.au", "example.com.au", "com.au"},
          {"foo.bar.kyoto.jp", "bar.kyoto.jp", "kyoto.jp"},
          // wildcard and exception rules (*.ck, !www.ck; *.kawasaki.jp, !city.kawasaki.jp)
          {"a.b.ck", "a.b.ck", "b.ck"},
          {"b.ck", std::nullopt, "b.ck"},
          {"www.ck", "www.ck", "ck"},
          {"x.www.ck", "www.ck", "ck"},
          {"a.b.kawasaki.jp", "a.b.kawasaki.jp", "b.kawasaki.jp"},
          {"city.kawasaki.jp", "city.kawasaki.jp", "kawasaki.jp"},
          // upper case and the dots at the ends
          {"WWW.Example.CO.UK", "example.co.uk", "co.uk"},
          {"example.com.", std::nullopt, std::nullopt},
          {".example.com", std::nullopt, "com"},
          // address literals and single labels
          {"127.0.0.1", "127.0.0.1", std::nullopt},
          {"::ffff:10.1.2.3", "::ffff:10.1.2.3", std::nullopt},
          {"localhost", "localhost", "localhost"},
          // an unlisted top-level domain takes the default rule: a suffix of one label
          {"host.example.internalzz", "example.internalzz", "internalzz"},
          // rules written in Unicode are found in their punycode form too (公司.cn)
          {"shop.example.xn--55qx5d.cn", "example.xn--55qx5d.cn", "xn--55qx5d.cn"},
      },
      tree.get());
  // Two hosts under an unlisted suffix never share a registered domain.
  EXPECT_NE(registeredDomain("a.one.internalzz"), registeredDomain("b.two.internalzz"));
  EXPECT_EQ(registeredDomain("login.example.org"), "example.org");
}

// Every rule of the published list, against a second reading of the list that applies the list's formal
// algorithm to the rules directly (tests/kit/public_suffix_reference.py): the rule itself with any wildcard
// filled in, the name one label shorter, and one and two labels under it, for normal and exception rules.
TEST(PublicSuffix, EveryRuleOfThePublishedListByTheFormalAlgorithm) {
  int status = -1;
  orv::test::runCommand("python3 -c 'import encodings.idna' 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "python3 is not available";
  auto tree = etldRuleTree();
  ASSERT_NE(tree, nullptr) << "the etld resource was not found";

  const std::string script = std::string(ORVALO_SOURCE_DIR) + "/tests/kit/public_suffix_reference.py";
  const std::string answers = orv::test::runCommand(
      "python3 " + orv::test::shellQuote(script) + " " + orv::test::shellQuote(ORVALO_PUBLIC_SUFFIX_LIST), &status);
  ASSERT_EQ(status, 0);

  auto optional = [](const std::string& field) { return field == "-" ? Opt() : Opt(field); };
  std::istringstream lines(answers);
  std::string line;
  std::size_t hosts = 0;
  std::size_t wrong = 0;
  while (std::getline(lines, line)) {
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    const std::string host = line.substr(0, tab1);
    const Opt registered = optional(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const Opt suffix = optional(line.substr(tab2 + 1));
    ++hosts;
    const Opt ourRegistered = registeredDomain(host, tree.get());
    const Opt ourSuffix = publicSuffix(host, tree.get());
    if (ourRegistered != registered || ourSuffix != suffix) {
      if (++wrong <= 20) {
        ADD_FAILURE() << host << ": registered " << ourRegistered.value_or("-") << " (expected "
                      << registered.value_or("-") << "), suffix " << ourSuffix.value_or("-") << " (expected "
                      << suffix.value_or("-") << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "hosts answered differently, of " << hosts;
  EXPECT_GT(hosts, 10000u) << "the reference read too few rules";
}

TEST(PublicSuffix, ResourceIsTheTreeOfThePublishedList) {
  auto tree = etldRuleTree();
  ASSERT_NE(tree, nullptr);
  auto ck = tree->child(QNETLDRuleTree::kRoot, "ck");
  ASSERT_TRUE(ck);
  EXPECT_TRUE(tree->has(*ck, "*"));
  auto www = tree->child(*ck, "www");
  ASSERT_TRUE(www);
  EXPECT_TRUE(tree->has(*www, "!"));
  EXPECT_FALSE(tree->isRule(*www));
  // Where a rule ends is marked: "jp" is a rule, "kawasaki.jp" only leads to "*.kawasaki.jp".
  auto jp = tree->child(QNETLDRuleTree::kRoot, "jp");
  ASSERT_TRUE(jp);
  EXPECT_TRUE(tree->isRule(*jp));
  auto kawasaki = tree->child(*jp, "kawasaki");
  ASSERT_TRUE(kawasaki);
  EXPECT_FALSE(tree->isRule(*kawasaki));
  EXPECT_FALSE(tree->isException(*kawasaki));
  auto anyKawasaki = tree->child(*kawasaki, "*");
  ASSERT_TRUE(anyKawasaki);
  EXPECT_TRUE(tree->isRule(*anyKawasaki));
  EXPECT_GT(tree->levelCount(), 5000u);
}

TEST(URLHelpers, NumberSignAndParts) {
  auto url = URLWithStringAllowsNumberSign("https://example.com/p?a=1#frag#more");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://example.com/p?a=1");
  EXPECT_EQ(url->fragment(), std::nullopt);

  // A "#" in the middle of the query: only what stands before it is kept.
  auto cut = URLWithStringAllowsNumberSign("http://a.example.com/x?k=v#w=z&y=1");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->query(), "k=v");
  EXPECT_EQ(queryDictionary(*cut), (std::map<std::string, std::string>{{"k", "v"}}));

  // Without the cut a second "#" makes the text unparseable.
  EXPECT_FALSE(QNURL::URLWithString("http://a.com/#x#y"));
  EXPECT_FALSE(URLWithStringAllowsNumberSign("http://exa mple.com/"));

  auto withPort = QNURL::URLWithString("https://user:pw@shop.example.co.uk:8443/path");
  ASSERT_TRUE(withPort);
  EXPECT_EQ(hostWithPort(*withPort), "shop.example.co.uk:8443");
  EXPECT_EQ(registeredDomain(*withPort), "example.co.uk");
  EXPECT_EQ(publicSuffix(*withPort), "co.uk");
  auto noPort = QNURL::URLWithString("https://example.com/");
  ASSERT_TRUE(noPort);
  EXPECT_EQ(hostWithPort(*noPort), "example.com");
  auto relative = QNURL::URLWithString("example.com");
  ASSERT_TRUE(relative);
  EXPECT_EQ(registeredDomain(*relative), std::nullopt);
}

TEST(URLHelpers, ParsingCases) {
  auto scheme = QNURL::URLWithString("orvalo:///launch?source=safari-extension");
  ASSERT_TRUE(scheme);
  EXPECT_EQ(scheme->scheme(), "orvalo");
  EXPECT_EQ(scheme->host(), std::nullopt);
  EXPECT_EQ(scheme->path(), "/launch");
  EXPECT_EQ(queryDictionary(*scheme).at("source"), "safari-extension");

  auto otp = QNURL::URLWithString("otpauth://totp/ACME%20Co:john@example.com?secret=ABC&issuer=ACME%20Co");
  ASSERT_TRUE(otp);
  EXPECT_EQ(otp->host(), "totp");
  EXPECT_EQ(otp->path(), "/ACME Co:john@example.com");
  EXPECT_EQ(queryDictionary(*otp).at("issuer"), "ACME%20Co");  // the query is not decoded

  auto v6 = QNURL::URLWithString("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 8080);
  EXPECT_EQ(hostWithPort(*v6), "::1:8080");

  EXPECT_FALSE(QNURL::URLWithString("http://a.com:99999/"));
  EXPECT_FALSE(QNURL::URLWithString("http://a.com/%zz"));
  EXPECT_FALSE(QNURL::URLWithString("http://bücher.de/"));
}

TEST(URLHelpers, QueryDictionaries) {
  auto url = QNURL::URLWithString("http://h/?a=1&b&c=2=3&A=x&a=4");
  ASSERT_TRUE(url);
  EXPECT_EQ(queryDictionary(*url), (std::map<std::string, std::string>{{"a", "4"}, {"A", "x"}}));
  EXPECT_EQ(queryDictionaryKeyInLowercase(*url), (std::map<std::string, std::string>{{"a", "4"}}));
  auto ordered = queryDictionaryInOrder(*url);
  EXPECT_EQ(ordered.sortedKeys(), (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(*ordered.objectForKey("a"), "4");
  EXPECT_TRUE(queryDictionary(*QNURL::URLWithString("http://h/")).empty());
}

TEST(URLHelpers, ContentDispositionFilename) {
  EXPECT_EQ(QN_contentDispositionFilename("attachment; filename=\"report;v2.pdf\""), "report;v2.pdf");
  EXPECT_EQ(QN_contentDispositionFilename("attachment; filename=plain.txt"), "plain.txt");
  EXPECT_EQ(QN_contentDispositionFilename("inline"), std::nullopt);
  EXPECT_EQ(QN_contentDispositionFilename(""), std::nullopt);
}
