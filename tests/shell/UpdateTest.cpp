// Update checks: the feed's reader, and the daily check against a feed served on 127.0.0.1 with a newer,
// an equal and a broken feed; what the user sees at launch, later, after a click and after skipping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "shell/ShellFixture.h"
#include "shell/tasks/ShellFeedUpdater.h"
#include "shell/tasks/ShellUpdateFeed.h"
#include "platform/dispatch/Dispatch.h"

namespace {
// A small HTTP server on 127.0.0.1: one answer per path, every request kept.
class FeedServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The thread starts last, once fd_ and port_ are set. A socket error is recorded as a test
  // failure without stopping the constructor.
  FeedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 in serve() fail, which ends the thread. The descriptor
  // is closed after the join, so its number cannot be reused while serve() still holds it.
  ~FeedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces any earlier answer for the path, so a test can change the feed between checks while
  // the server is running. It must be set before the check that should see it.
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  // Returns a copy made under the lock, because the server thread may append to the list at any
  // moment.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time until accept4 fails, which is how the destructor stops it.
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // The headers may arrive in several reads, so reading goes on until their closing blank
      // line, the end of the stream or the 64 KiB bound.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // The path lies between the first two spaces. In "GET /beta.json HTTP/1.1" they are at 3 and
      // 14, so 14 - 3 - 1 = 10 characters are taken from index 4.
      const auto space = request.find(' ');
      const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      // A path with no answer set gets 404 and an empty body; the broken-feed test relies on this
      // for its launch check.
      std::pair<int, std::string> reply{404, ""};
      {
        // The request is recorded before its reply is written, so a client that has its answer is
        // already counted in requests(). The lock ends here and does not cover the socket write.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (auto it = answers_.find(path); it != answers_.end()) reply = it->second;
      }
      const std::string response = "HTTP/1.1 " + std::to_string(reply.first) +
                                   " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
};

// Newer than the 1.4.0 the fixture runs as. The version and the display version differ, so a test
// can tell which of them a text shows.
const char* const kNewerFeed = R"({"version": "1.5.0", "displayVersion": "1.5", "releaseNotes": "Faster search."})";
}  // namespace

TEST(UpdateFeedTest, ReadsOneEntryAndRefusesAnythingElse) {
  auto info = shell_update_feed::parseFeed(kNewerFeed);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "1.5.0");
  EXPECT_EQ(info->displayVersion, "1.5");
  EXPECT_EQ(info->releaseNotes, "Faster search.");
  // Without a displayVersion the version itself is displayed, and missing release notes are no
  // error.
  EXPECT_EQ(shell_update_feed::parseFeed(R"({"version":"2"})")->displayVersion, "2");

  // Well formed apart from its 307200 characters of notes, so size is what gets it refused.
  const std::string tooLarge = R"({"version":"2","releaseNotes":")" + std::string(300 * 1024, 'a') + "\"}";
  for (const std::string& broken : {std::string(""), std::string("[1,2]"), std::string("{\"version\": 2}"),
                                    std::string(R"({"version":"1.x"})"), std::string(R"({"version":"1..2"})"),
                                    std::string(R"({"version":"1.2."})"), std::string(R"({"version":"1234567890"})"),
                                    std::string(R"({"version":"2","displayVersion":"2\u001b[31m"})"),
                                    std::string(R"({"version":"2","displayVersion":""})"), tooLarge}) {
    auto parsed = shell_update_feed::parseFeed(broken);
    // Stops before error() would be read from a successful result. Cutting the text to 60
    // characters keeps the oversized feed out of the failure message.
    ASSERT_FALSE(parsed) << broken.substr(0, 60);
    EXPECT_EQ(parsed.error().domain, shell_update_feed::kFeedErrorDomain);
    EXPECT_FALSE(parsed.error().localizedDescription.empty());
  }
}

TEST(UpdateFeedTest, VersionsCompareNumberByNumber) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {{"1.5.0", "1.4.9", 1}, {"1.4", "1.4.0", 0}, {"1.10", "1.9", 1},
               {"2", "10", -1},       {"1.4.0.1", "1.4", 1}, {"1.a", "1.0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(shell_update_feed::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdateFeedTest, OnlyHttpsOrThisComputerIsFetched) {
  // Plain http passes for the loopback names and is refused for another host; other schemes and
  // unparsable text are refused too. The check works on the string, so nothing is fetched here.
  const struct {
    const char* url;
    bool fetched;
  } cases[] = {{"https://orvalo.app/updates/stable.json", true},
               {"http://127.0.0.1:8080/stable.json", true},
               {"http://localhost/stable.json", true},
               {"http://orvalo.app/updates/stable.json", false},
               {"file:///etc/passwd", false},
               {"ftp://orvalo.app/stable.json", false},
               {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(ShellFeedUpdater::acceptableFeedURL(c.url), c.fetched) << c.url;
}

// The real updater, counting the fetches that have not answered yet (their completions still running).
class CountingFeedUpdater : public ShellFeedUpdater {
 public:
  using ShellFeedUpdater::ShellFeedUpdater;
  // The count goes up before the real fetch starts and down after the completion has returned, so
  // zero means the answers were also handled. The callback keeps a bare this, so the updater has
  // to outlive its fetches.
  void fetchFeed(const std::string& url, FeedCompletion completion) override {
    ++unanswered_;
    ShellFeedUpdater::fetchFeed(url, [this, completion = std::move(completion)](std::optional<std::string> body,
                                                                               std::optional<std::string> error) {
      completion(std::move(body), std::move(error));
      --unanswered_;
    });
  }
  int unanswered() const { return unanswered_.load(); }

 private:
  std::atomic<int> unanswered_{0};
};

class UpdateCheckTest : public ShellFixture {
 protected:
  // The base set-up comes first because it fills services. The copy shares the same fakes, so
  // tests still steer the new delegate through services, while its updater is the real one,
  // running as 1.4.0 against the local server.
  void SetUp() override {
    ShellFixture::SetUp();
    ShellServices wired = services;
    updater = std::make_shared<CountingFeedUpdater>("1.4.0", server.url("/stable.json"), server.url("/beta.json"));
    wired.updater = updater;
    delegate = std::make_unique<AppDelegate>(wired);
  }
  // The requests the server has seen, once all of them were answered and their answers handled: every
  // fetch started has completed and the main queue holds nothing more, so a wrong extra request would
  // have been started by then.
  std::size_t settle(std::size_t expected) {
    // The expected count is a lower bound: if settle(3) finds a fourth request it returns 4. A
    // timeout is recorded as a failure and the count is still returned.
    EXPECT_TRUE(waitFor([&] {
      if (server.requests().size() < expected || updater->unanswered() != 0) return false;
      orv::MainRunLoop::drain();
      QApplication::processEvents();
      // Checked again because draining the queue may itself have started a fetch; in that case the
      // wait goes round once more.
      return updater->unanswered() == 0;
    }));
    return server.requests().size();
  }
  std::shared_ptr<CountingFeedUpdater> updater;
  std::size_t updateNotifications() const {
    return static_cast<std::size_t>(std::count_if(services.notifications->delivered_.begin(),
                                                  services.notifications->delivered_.end(),
                                                  [](const auto& n) { return n.identifier == "update"; }));
  }

  // Built with the fixture, before SetUp asks for its URLs. Each test has its own server, so
  // request counts start at zero.
  FeedServer server;
};

TEST_F(UpdateCheckTest, NewerVersionAtLaunchIsShownLaterOnesAreNotifiedUntilSkipped) {
  // Set before launching, because the launch check fetches straight away and would otherwise get a
  // 404.
  server.answer("/stable.json", 200, kNewerFeed);
  delegate->applicationWillFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return !alerts->presented().empty(); }));
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("A new version of Orvalo is available!"));
  EXPECT_TRUE(alerts->presented().back().informativeText.contains(QStringLiteral("1.5 (1.5.0)")));
  EXPECT_TRUE(alerts->presented().back().informativeText.contains(QStringLiteral("package manager")));
  // The flag drops once a check has read a valid feed; with broken feeds it stays set.
  EXPECT_FALSE(delegate->startupUpdateChecking());
  EXPECT_TRUE(delegate->hasUpdateTimer());
  // One empty cookie travels with the request.
  EXPECT_NE(server.requests().front().find("\r\nCookie:"), std::string::npos);
  alerts->answer(0);

  // A day later: a notification instead of the alert.
  services.process->advance(86400);
  ASSERT_TRUE(waitFor([&] { return updateNotifications() == 1; }));
  const auto& posted = services.notifications->delivered_.back();
  EXPECT_EQ(posted.title, "Update Available");
  EXPECT_EQ(posted.subtitle, "Version 1.5(1.5.0) is ready to install.");
  EXPECT_EQ(posted.body, "Click to show details.");
  EXPECT_EQ(posted.categoryIdentifier, std::optional<std::string>("update"));
  EXPECT_EQ(posted.actionButtonTitle, std::optional<std::string>("Update"));
  // Still the launch alert alone: the daily check posted a notification in place of a second one.
  EXPECT_EQ(alerts->presented().size(), 1u);

  // A click on it shows the update, and so does every scheduled check until the user skips it.
  services.notifications->click("update", kShellNotificationDefaultAction);
  ASSERT_TRUE(waitFor([&] { return alerts->presented().size() == 2; }));
  alerts->answer(0);
  // 86400 seconds is one day on the fake clock, enough for the daily timer to fire once.
  services.process->advance(86400);
  ASSERT_TRUE(waitFor([&] { return alerts->presented().size() == 3; }));
  alerts->answer(1);  // "Skip This Version"
  EXPECT_FALSE(delegate->readyToShowUpdate());
  // Launch and two daily checks make at least three requests. The real count is kept, so the next
  // wait does not depend on whether the click fetched as well.
  const std::size_t seen = settle(3);
  services.process->advance(86400);
  // The check after skipping must be finished first; otherwise the two expectations below would
  // pass merely because nothing had happened yet.
  settle(seen + 1);
  EXPECT_EQ(alerts->presented().size(), 3u);
  EXPECT_EQ(updateNotifications(), 1u);
}

TEST_F(UpdateCheckTest, EqualVersionFindsNothing) {
  // Equal to the running 1.4.0, since the missing third part counts as zero.
  server.answer("/stable.json", 200, R"({"version": "1.4", "displayVersion": "1.4"})");
  delegate->applicationWillFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return !delegate->startupUpdateChecking(); }));
  services.process->advance(86400);
  settle(2);
  EXPECT_TRUE(alerts->presented().empty());
  EXPECT_EQ(updateNotifications(), 0u);
  // Asked by the user: says so.
  delegate->checkForUpdates();
  ASSERT_TRUE(waitFor([&] { return !alerts->presented().empty(); }));
  EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("You’re up-to-date!"));
  EXPECT_EQ(alerts->presented().back().informativeText,
            QStringLiteral("Orvalo 1.4.0 is currently the newest version available."));
}

TEST_F(UpdateCheckTest, BrokenFeedsAreLoggedOnScheduledChecksAndReportedWhenAsked) {
  // The first entry has a valid body under status 500, so the status alone must make it fail. The
  // others fail on the body's format, on a version that is not a number, and on a missing feed.
  const std::pair<int, std::string> broken[] = {
      {500, kNewerFeed}, {200, "<html>not a feed</html>"}, {200, R"({"version": "latest"})"}, {404, ""}};
  delegate->applicationWillFinishLaunching();
  // Carries the real request count forward. Each round adds a scheduled and a requested check, so
  // the counts run 1, 3, 5, 7, 9.
  std::size_t requests = settle(1);
  for (const auto& [status, body] : broken) {
    SCOPED_TRACE(status);
    server.answer("/stable.json", status, body);
    // Alerts from earlier rounds stay in the list, so silence is measured against the count before
    // the scheduled check.
    const std::size_t alertsBefore = alerts->presented().size();
    services.process->advance(86400);
    requests = settle(requests + 1);
    EXPECT_EQ(alerts->presented().size(), alertsBefore);
    EXPECT_EQ(updateNotifications(), 0u);
    EXPECT_TRUE(delegate->startupUpdateChecking());

    delegate->checkForUpdates();
    // Waits for an unanswered alert, as the list of presented ones is no longer empty after the
    // first round. Answering it below lets the next round wait the same way.
    ASSERT_TRUE(waitFor([&] { return alerts->hasPending(); }));
    EXPECT_EQ(alerts->presented().back().messageText, QStringLiteral("Update Error!"));
    alerts->answer(0);
    requests = settle(requests + 1);
  }
}

TEST_F(UpdateCheckTest, BetaBuildsUseTheirFeedAndAutomaticChecksCanBeOff) {
  services.groupDefaults->setBool("IncludeBetaBuilds", true);
  // The same version as the running one, so no update alert gets in the way.
  server.answer("/beta.json", 200, R"({"version": "1.4.0"})");
  delegate->applicationWillFinishLaunching();
  settle(1);
  ASSERT_EQ(server.requests().size(), 1u);
  // A prefix test: rfind starting at 0 can match only at the beginning, and the trailing space
  // makes sure the path ends there.
  EXPECT_EQ(server.requests()[0].rfind("GET /beta.json ", 0), 0u);

  // Off at launch: no check and no daily timer.
  auto quiet = std::make_unique<AppDelegate>(services);
  services.groupDefaults->setBool("AutomaticallyUpdate", false);
  quiet->setupUpdater();
  EXPECT_FALSE(quiet->hasUpdateTimer());
  // The first delegate set its timer before the default was switched off and still checks: one
  // launch request plus this one makes two.
  services.process->advance(86400);
  settle(2);  // the first delegate's daily check only
  EXPECT_EQ(server.requests().size(), 2u);
}
