// Favicons fetched from a local server: one fetch per domain, the file cache and its refresh by age, and sites
// that redirect, lie about their content type or send endless bodies. Every connection goes to 127.0.0.1.
#include <gtest/gtest.h>

#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <map>

#include "FaviconTestServer.h"
#include "kit/QNData.h"
#include "mainwindow/icons/VTFavicon.h"
#include "platform/foundation/FileUtil.h"

namespace {

using favicon_test::waitUntil;

QJsonObject page(const std::string& html, const char* type = "text/html") {
  return QJsonObject{{"type", type}, {"body", QString::fromStdString(html)}};
}
QJsonObject file(const std::string& path, const char* type = "image/png") {
  return QJsonObject{{"type", type}, {"file", QString::fromStdString(path)}};
}
QJsonObject redirect(const std::string& to) { return QJsonObject{{"redirect", QString::fromStdString(to)}}; }
QJsonObject stream(const std::string& first, const char* type) {
  return QJsonObject{{"type", type}, {"stream", QString::fromStdString(first)}};
}

// What a handler received: "nil" or the colour of the image's centre and its width.
std::string describe(const QImage& image) {
  if (image.isNull()) return "nil";
  return image.pixelColor(image.width() / 2, image.height() / 2).name().toStdString() + "/" +
         std::to_string(image.width());
}

class FaviconCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    favicon().setBasePath((cache_ / "Favicon").string());
    favicon().setTransport(server_.transport());
    favicon().flushCache();
  }
  void TearDown() override {
    EXPECT_TRUE(server_.violations().empty()) << "a connection left 127.0.0.1: " << server_.violations().front();
  }
  static VTFavicon& favicon() { return VTFavicon::sharedInstance(); }

  std::vector<std::string> requestsFor(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.host == host || r.host == "www." + host) out.push_back(r.host + r.path);
    return out;
  }

  favicon_test::Server server_;
  orv::test::TempDir cache_;
};

TEST_F(FaviconCacheTest, OneFetchPerDomainAnswersEveryAskerInOrderAndFillsTheFileCache) {
  const std::string red = server_.pngFile("red.png", QSize(32, 32), Qt::red);
  QJsonObject home = page(R"(<html><head><link rel="icon" href="icon.png"></head></html>)");
  home.insert("setCookie", "session=secret");
  server_.setRoutes({{"example.test/", home}, {"example.test/icon.png", file(red)}});

  std::vector<std::string> answers;
  favicon().faviconForDomain("example.test", false, [&](const QImage& i) { answers.push_back("1:" + describe(i)); });
  favicon().faviconForDomain("example.test", false, [&](const QImage& i) { answers.push_back("2:" + describe(i)); });
  EXPECT_TRUE(favicon().isFetching("example.test"));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"1:#ff0000/32", "2:#ff0000/32"}));
  EXPECT_FALSE(favicon().isFetching("example.test"));

  const auto requests = server_.requests();
  ASSERT_EQ(server_.requestedAddresses(), (std::vector<std::string>{"example.test/", "example.test/icon.png"}));
  EXPECT_EQ(requests[0].userAgent, VTFaviconTransport::kUserAgent);
  EXPECT_EQ(requests[1].cookie, "") << "no cookie is kept between requests";

  // The file holds the bytes as served, under the MD5 of the domain.
  const std::string path = favicon().filePathForDomain("example.test");
  EXPECT_EQ(std::filesystem::path(path).filename().string(), QN_MD5(std::string_view("example.test")));
  EXPECT_EQ(orv::readFile(path), orv::readFile(red));

  // After a restart (empty memory) the file answers at once, without the network.
  favicon().flushCache();
  answers.clear();
  favicon().faviconForDomain("example.test", false, [&](const QImage& i) { answers.push_back(describe(i)); });
  EXPECT_EQ(answers, (std::vector<std::string>{"#ff0000/32"}));
  EXPECT_FALSE(favicon().isFetching("example.test"));  // a fetch starts within the call or not at all
  orv::MainRunLoop::drain();
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(FaviconCacheTest, AfterEveryPageFailedTheSiteIsAskedForFaviconIcoOverPlainHttp) {
  server_.setRoutes({{"example.test/favicon.ico", file(server_.pngFile("ico.png", QSize(16, 16), Qt::blue), "image/x-icon")}});
  std::vector<std::string> answers;
  favicon().faviconForDomain("example.test", false, [&](const QImage& i) { answers.push_back(describe(i)); });
  ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, (std::vector<std::string>{"#0000ff/16"}));
  // The two https pages reach the plain server too and fail in the TLS handshake, before any request line.
  EXPECT_EQ(server_.requestedAddresses(),
            (std::vector<std::string>{"example.test/", "www.example.test/", "example.test/favicon.ico"}));
}

TEST_F(FaviconCacheTest, RedirectsLyingContentTypesAndEndlessBodies) {
  const std::string png = server_.pngFile("green.png", QSize(16, 16), Qt::green);
  const std::string link = R"(<link rel="icon" href="i.png">)";
  server_.setRoutes({
      // Followed redirect; the relative href stays relative to the address asked for.
      {"redirect.test/", redirect("http://www.redirect.test/home")},
      {"www.redirect.test/home", page(R"(<link rel="icon" href="img/i.png">)")},
      {"redirect.test/img/i.png", file(png)},
      // A redirect loop ends after 5 redirects; the site still has its favicon.ico.
      {"loop.test/", redirect("http://loop.test/")},
      {"loop.test/favicon.ico", file(png)},
      // The page claims to be an image, the icon claims to be a page: content decides.
      {"liar.test/", page(link, "image/png")},
      {"liar.test/i.png", file(png, "text/html")},
      // The "icon" is a page: not an image, so the site has no icon.
      {"fake.test/", page(link)},
      {"fake.test/i.png", page("<html>not an image</html>", "image/png")},
      // An endless page is read up to its limit (the link is at its start); an endless icon is refused.
      {"huge.test/", stream(link, "text/html")},
      {"huge.test/i.png", stream("\x89PNG", "image/png")},
      {"huge.test/favicon.ico", stream("", "image/x-icon")},
  });
  std::map<std::string, std::string> answers;
  // A "domain" that would change the address asked for is no domain: nothing is asked.
  for (const char* domain : {"redirect.test", "loop.test", "liar.test", "fake.test", "huge.test", "user@elsewhere.test"})
    favicon().faviconForDomain(domain, false, [&answers, domain](const QImage& i) { answers[domain] = describe(i); });
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 6; })) << answers.size();
  EXPECT_EQ(answers["user@elsewhere.test"], "nil");
  EXPECT_TRUE(requestsFor("elsewhere.test").empty());

  EXPECT_EQ(answers["redirect.test"], "#00ff00/16");
  EXPECT_EQ(answers["loop.test"], "#00ff00/16");
  const auto all = server_.requestedAddresses();
  EXPECT_LE(std::count(all.begin(), all.end(), "loop.test/"), 6);
  EXPECT_EQ(answers["liar.test"], "#00ff00/16");
  EXPECT_EQ(answers["fake.test"], "nil");
  EXPECT_EQ(answers["huge.test"], "nil");
  const auto huge = requestsFor("huge.test");
  EXPECT_NE(std::find(huge.begin(), huge.end(), "huge.test/i.png"), huge.end()) << "the link of the endless page";
  // No icon: an empty file records it.
  for (const char* domain : {"fake.test", "huge.test"}) {
    const auto bytes = orv::readFile(favicon().filePathForDomain(domain));
    ASSERT_TRUE(bytes.has_value()) << domain;
    EXPECT_TRUE(bytes->empty()) << domain;
  }
}

TEST_F(FaviconCacheTest, ASilentServerTimesOutAndTheSiteHasNoIcon) {
  // Short time-outs (5 s for pages in use), so that the test is quick.
  auto transport = server_.transport();
  transport->pageRequest.timeout = std::chrono::milliseconds(300);
  transport->iconRequest.timeout = std::chrono::milliseconds(300);
  favicon().setTransport(transport);
  server_.setRoutes({{"hang.test/", QJsonObject{{"hang", true}}}, {"hang.test/favicon.ico", QJsonObject{{"hang", true}}}});
  std::vector<std::string> answers;
  favicon().faviconForDomain("hang.test", false, [&](const QImage& i) { answers.push_back(describe(i)); });
  ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, (std::vector<std::string>{"nil"}));
  EXPECT_EQ(server_.requestedAddresses(),
            (std::vector<std::string>{"hang.test/", "www.hang.test/", "hang.test/favicon.ico"}));
}

TEST_F(FaviconCacheTest, CachedFilesAreRefreshedByAgeOnlyForCallersThatAllowIt) {
  using namespace std::chrono;
  const std::string blue = server_.pngFile("blue.png", QSize(16, 16), Qt::blue);
  const std::string redFile = server_.pngFile("red.png", QSize(32, 32), Qt::red);
  enum class Seed { Icon, Empty, Garbage };
  const struct {
    const char* domain;
    Seed seed;
    seconds age;
    bool allowsRefresh;
    bool siteHasIcon;
    std::vector<std::string> expected;  // every handler call, in order
  } rows[] = {
      {"old-no.test", Seed::Icon, hours(24 * 8), false, true, {"#ff0000/32"}},
      {"old-yes.test", Seed::Icon, hours(24 * 8), true, true, {"#ff0000/32", "#0000ff/16"}},
      {"old-gone.test", Seed::Icon, hours(24 * 8), true, false, {"#ff0000/32", "nil"}},
      {"fresh-yes.test", Seed::Icon, hours(2), true, true, {"#ff0000/32"}},
      {"empty-fresh.test", Seed::Empty, hours(2), true, true, {"nil"}},
      {"empty-old-no.test", Seed::Empty, hours(48), false, true, {"nil"}},
      {"empty-old-yes.test", Seed::Empty, hours(48), true, true, {"#0000ff/16"}},
      {"garbage.test", Seed::Garbage, hours(1), false, true, {"#0000ff/16"}},
  };
  QJsonObject routes;
  for (const auto& row : rows) {
    if (!row.siteHasIcon) continue;
    routes.insert(QString::fromLatin1(row.domain) + "/", page(R"(<link rel="icon" href="i.png">)"));
    routes.insert(QString::fromLatin1(row.domain) + "/i.png", file(blue));
  }
  server_.setRoutes(routes);

  std::map<std::string, std::vector<std::string>> answers;
  for (const auto& row : rows) {
    const std::string path = favicon().filePathForDomain(row.domain);
    const auto red = orv::readFile(redFile);
    const orv::Bytes seed = row.seed == Seed::Icon ? *red : row.seed == Seed::Empty ? orv::Bytes{} : orv::Bytes{'x', 'y'};
    ASSERT_TRUE(orv::writeFileAtomically(path, seed));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - row.age);
    favicon().faviconForDomain(row.domain, row.allowsRefresh,
                               [&answers, domain = std::string(row.domain)](const QImage& i) {
                                 answers[domain].push_back(describe(i));
                               });
  }
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& row : rows)
      if (answers[row.domain].size() < row.expected.size()) return false;
    return true;
  }));
  // Nothing more arrives once no fetch is in flight.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& row : rows)
      if (favicon().isFetching(row.domain)) return false;
    return true;
  }));
  orv::MainRunLoop::drain();
  for (const auto& row : rows) {
    EXPECT_EQ(answers[row.domain], row.expected) << row.domain;
    // A fetch shows in the server's log (a site without icon answers 404 pages).
    const bool expectFetch = row.expected.size() == 2 || row.expected.back() == "#0000ff/16";
    EXPECT_EQ(!requestsFor(row.domain).empty(), expectFetch) << row.domain;
  }
  // The refreshed file holds the new icon; a failed refresh leaves an empty file.
  EXPECT_EQ(orv::readFile(favicon().filePathForDomain("old-yes.test")), orv::readFile(blue));
  EXPECT_TRUE(orv::readFile(favicon().filePathForDomain("old-gone.test"))->empty());

  // Once in memory, a domain is not refreshed again, whatever its file's age.
  const auto before = server_.requests().size();
  std::vector<std::string> again;
  favicon().faviconForDomain("old-no.test", true, [&](const QImage& i) { again.push_back(describe(i)); });
  EXPECT_EQ(again, (std::vector<std::string>{"#ff0000/32"}));
  EXPECT_FALSE(favicon().isFetching("old-no.test"));
  orv::MainRunLoop::drain();
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(FaviconCacheTest, BundledIconsAnswerAtOnceForTheSiteAndItsSubdomains) {
  for (const char* domain : {"orvalo.app", "login.orvalo.app"}) {
    std::vector<std::string> answers;
    favicon().faviconForDomain(domain, true, [&](const QImage& i) { answers.push_back(i.isNull() ? "nil" : "image"); });
    EXPECT_EQ(answers, (std::vector<std::string>{"image"})) << domain;
    EXPECT_FALSE(favicon().isFetching(domain));
    EXPECT_FALSE(std::filesystem::exists(favicon().filePathForDomain(domain)));
  }
  orv::MainRunLoop::drain();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
