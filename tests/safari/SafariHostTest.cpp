// The Safari extension's host against a running bridge: the page's request queued while the connection
// opens and answered to the page that asked, the second port, the launch URL when no port answers, the
// toolbar click remembered across the launch, "hello" and "bye" kept in the page, the key taken from the
// app group's defaults, the current page asked for by the application, and broken input from the browser.
#include "safari/SafariTestSupport.h"
#include "safari-extension/SFSafariPage+VTHelper.h"

using namespace safari_test;

namespace {

const std::string kPage1URL = "https://example.com/login";
const std::string kPage2URL = "https://example.com/other";

std::optional<std::string> pageOfToken(const orv::Value& tabId) {
  auto text = tabId.stringValue();
  return text ? VTSafariPageHelper::pageIdentifierOfString(*text) : std::nullopt;
}

std::string storeRequest(const std::string& username) {
  return pageMessage("p1", "https://new.example.org/signup",
                     orv::Map{{"type", "storeLoginDetail"},
                              {"username", username},
                              {"password", username + "-password"},
                              {"frameURLs", orv::Array{}}});
}

}  // namespace

class SafariHostTest : public SafariBridgeFixture {};

TEST_F(SafariHostTest, RequestQueuedWhileConnectingIsAnsweredToItsPage) {
  LogCapture log;
  const std::uint16_t port = startBridge();
  RefusingPort unused;
  HostUnderTest host(ports(port, unused.port()));

  // All three arrive before any connection exists; the two requests wait in the queue.
  host.write(pageMessage("p1", kPage1URL, {{"type", "hello"}}) + pageMessage("p2", "https://other.org/", autoFillRequest()) +
             pageMessage("p1", kPage1URL, autoFillRequest()));
  ASSERT_TRUE(host.waitForPageMessages(1));

  const auto& messages = host.pageMessages();
  ASSERT_EQ(messages.size(), 1u);  // other.org has no login, so its request has no answer before this one
  const orv::Value& answer = messages[0];
  EXPECT_EQ(answer["page"].string(), "p1");
  EXPECT_EQ(answer["name"].string(), "message");
  EXPECT_EQ(answer["userInfo"]["type"].string(), "requestLoginDetailResult");
  EXPECT_EQ(answer["userInfo"]["username"].string(), "alice");
  EXPECT_EQ(answer["userInfo"]["password"].string(), "alice-password");
  EXPECT_EQ(answer["userInfo"]["pageURL"].string(), kPage1URL);
  EXPECT_EQ(pageOfToken(answer["userInfo"]["tabId"]), "p1");

  EXPECT_TRUE(helper->socketMap().contains(VTBrowserClientKey{std::int64_t{-2}}));
  EXPECT_FALSE(host.handler->willTrySecondaryPort());
  EXPECT_EQ(host.handler->queuedMessageCount(), 0u);
  EXPECT_TRUE(host.openedURLs.empty());
  // Both requests reached the bridge, "hello" did not; no secret reached any log line.
  EXPECT_EQ(log.count("Browser extension message: requestLoginDetail"), 2);
  EXPECT_EQ(log.count("Browser extension message: hello"), 0);
  const auto safariKey = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->stringForKey("SafariKey");
  ASSERT_TRUE(safariKey);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("alice-password"), std::string::npos) << line;
    EXPECT_EQ(line.find(*safariKey), std::string::npos) << line;
  }
}

TEST_F(SafariHostTest, SecondPortWhenTheFirstRefusesAndItStaysFirstChoice) {
  RefusingPort refusing;
  const std::uint16_t port = startBridge();
  HostUnderTest host(ports(refusing.port(), port));

  host.write(pageMessage("p1", kPage1URL, autoFillRequest()));
  ASSERT_TRUE(host.waitForPageMessages(1));
  EXPECT_EQ(host.pageMessages()[0]["page"].string(), "p1");
  EXPECT_EQ(host.pageMessages()[0]["userInfo"]["username"].string(), "alice");
  EXPECT_TRUE(host.handler->willTrySecondaryPort());
  EXPECT_TRUE(host.openedURLs.empty());
}

TEST_F(SafariHostTest, NoPortAnswersLaunchesTheApplicationAndTheClickWaitsForIt) {
  RefusingPort first;
  RefusingPort second;
  HostUnderTest host(ports(first.port(), second.port()));

  // Four save offers while nothing listens: the oldest is dropped; both ports fail, then the launch URL.
  host.write(storeRequest("u1") + storeRequest("u2") + storeRequest("u3") + storeRequest("u4"));
  ASSERT_TRUE(waitFor([&] { return !host.openedURLs.empty(); }));
  EXPECT_EQ(host.openedURLs, std::vector<std::string>{"orvalo:///launch?source=safari-extension"});
  EXPECT_EQ(host.handler->queuedMessageCount(), 3u);
  EXPECT_FALSE(host.handler->hasConnection());
  EXPECT_FALSE(host.handler->willTrySecondaryPort());  // the next attempt starts at the first port again
  EXPECT_TRUE(host.pageMessages().empty());

  // The application now runs on the first port; a toolbar click connects, is replayed once the connection
  // opened, and the queued offers follow in the order the page sent them.
  first.release();
  startBridge(first.port());
  host.write(toolbarClick("p1", kPage1URL));
  ASSERT_TRUE(waitFor([&] { return app->savePrompts.size() == 3 && app->pickers.size() == 1; }));
  EXPECT_EQ(app->savePrompts[0].username, "u2");
  EXPECT_EQ(app->savePrompts[1].username, "u3");
  EXPECT_EQ(app->savePrompts[2].username, "u4");
  EXPECT_EQ(app->savePrompts[2].password, "u4-password");
  EXPECT_FALSE(host.handler->clickPending());
  EXPECT_EQ(host.openedURLs.size(), 1u);

  // The page script heard "cancelAutoFill" before the request reached the application.
  ASSERT_TRUE(host.waitForPageMessages(1));
  EXPECT_EQ(host.pageMessages()[0]["page"].string(), "p1");
  EXPECT_EQ(host.pageMessages()[0]["userInfo"].map(), (orv::Map{{"type", "cancelAutoFill"}}));
  auto picker = app->pickers[0];
  EXPECT_TRUE(picker->shown);
  EXPECT_EQ(picker->pageURL, kPage1URL);

  // The login chosen in the picker goes back to the page that clicked.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(
      app->store->autoFillLoginItemsForDomains({"example.com"}, std::string("example.com"), std::nullopt));
  ASSERT_TRUE(login);
  picker->completion(login, false, true);
  ASSERT_TRUE(host.waitForPageMessages(2));
  const orv::Value& answer = host.pageMessages()[1];
  EXPECT_EQ(answer["page"].string(), "p1");
  EXPECT_EQ(answer["userInfo"]["type"].string(), "requestLoginDetailResult");
  EXPECT_EQ(answer["userInfo"]["username"].string(), "alice");
  EXPECT_EQ(answer["userInfo"]["submit"], orv::Value(true));
  EXPECT_EQ(pageOfToken(answer["userInfo"]["tabId"]), "p1");
}

TEST_F(SafariHostTest, HelloAndByeNeverLeaveThePage) {
  RefusingPort first;
  RefusingPort second;
  HostUnderTest host(ports(first.port(), second.port()));

  host.write(pageMessage("p1", kPage1URL, {{"type", "hello"}}) + pageMessage("p1", kPage1URL, {{"type", "bye"}}) +
             pageMessage("p1", kPage1URL, {{"reason", "auto"}}));  // no type at all: dropped as well
  host.closeInput();
  ASSERT_TRUE(waitFor([&] { return host.host->finished(); }));  // every frame before the end was handled
  EXPECT_EQ(host.host->ending(), orv::safari::SafariHost::Ending::EndOfInput);
  EXPECT_FALSE(host.handler->hasConnection());
  EXPECT_EQ(host.handler->queuedMessageCount(), 0u);
  EXPECT_TRUE(host.openedURLs.empty());
}

TEST_F(SafariHostTest, KeyComesFromTheSharedDefaultsAndMessagesWaitWithoutIt) {
  const std::uint16_t port = startBridge();
  auto group = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  const std::string safariKey = group->stringForKey("SafariKey").value();
  // The bridge keeps its key; the group's defaults no longer hold it (as before the application first ran).
  group->removeObject("SafariKey");
  RefusingPort unused;
  HostUnderTest host(ports(port, unused.port()));

  host.write(pageMessage("p1", kPage1URL, autoFillRequest()));
  ASSERT_TRUE(waitFor([&] { return host.handler->isConnectionOpen(); }));
  // Open, but without a key nothing is sent: the request stays queued and the page hears nothing.
  EXPECT_EQ(host.handler->queuedMessageCount(), 1u);
  EXPECT_TRUE(host.pageMessages().empty());

  // The application writes the key into the group's file (another object on it, as another process would)
  // and starts again; the next opening reads the key and sends what waited.
  orv::UserDefaults::withFile(group->filePath())->setString("SafariKey", safariKey);
  helper->stopServer();
  ASSERT_TRUE(waitFor([&] { return !host.handler->hasConnection(); }));
  startBridge(port);
  host.write(pageMessage("p1", kPage1URL, autoFillRequest("alice")));
  ASSERT_TRUE(host.waitForPageMessages(2));
  for (const auto& answer : host.pageMessages()) {
    EXPECT_EQ(answer["page"].string(), "p1");
    EXPECT_EQ(answer["userInfo"]["password"].string(), "alice-password");
  }
  EXPECT_EQ(host.handler->queuedMessageCount(), 0u);
}

TEST_F(SafariHostTest, AnswersFindTheirPageAndAClosedPageGetsNothing) {
  const std::uint16_t port = startBridge();
  RefusingPort unused;
  HostUnderTest host(ports(port, unused.port()));

  // p1 asks and is closed before the answer can come; p2 asks after it.
  host.write(pageMessage("p1", kPage1URL, autoFillRequest()) +
             orv::safari::encodeNativeMessage(R"({"event":"close","page":"p1"})").value() +
             pageMessage("p2", kPage2URL, autoFillRequest()));
  ASSERT_TRUE(host.waitForPageMessages(1));
  ASSERT_EQ(host.pageMessages().size(), 1u);
  EXPECT_EQ(host.pageMessages()[0]["page"].string(), "p2");
  EXPECT_EQ(pageOfToken(host.pageMessages()[0]["userInfo"]["tabId"]), "p2");
  EXPECT_EQ(host.pageMessages()[0]["userInfo"]["pageURL"].string(), kPage2URL);
}

TEST_F(SafariHostTest, ApplicationAsksForTheCurrentPage) {
  const std::uint16_t port = startBridge();
  RefusingPort unused;
  HostUnderTest host(ports(port, unused.port()));
  host.write(pageMessage("p2", kPage2URL, autoFillRequest()));  // connects; p2 is the active page
  ASSERT_TRUE(host.waitForPageMessages(1));

  const VTRunningApplication safari{std::string("/opt/safari"), std::string("com.apple.Safari")};
  std::optional<std::string> url;
  std::optional<std::string> tabId;
  bool answered = false;
  helper->requestCurrentURLForApp(safari, [&](const std::optional<std::string>& u, const std::optional<std::string>& t) {
    url = u;
    tabId = t;
    answered = true;
  });
  ASSERT_TRUE(waitFor([&] { return answered; }));
  EXPECT_EQ(url, kPage2URL);
  ASSERT_TRUE(tabId);
  EXPECT_EQ(VTSafariPageHelper::pageIdentifierOfString(*tabId), "p2");
}

// ---- Broken input from the browser ----

TEST_F(SafariHostTest, FramesThatAreNotBrowserMessagesAreDroppedAndTheHostGoesOn) {
  const std::uint16_t port = startBridge();
  RefusingPort unused;
  HostUnderTest host(ports(port, unused.port()));

  const std::vector<std::string> bad = {
      "",                                                               // empty
      "not json",                                                       //
      "\xff\xfe{}",                                                     // not UTF-8 JSON
      "[1,2,3]",                                                        // not an object
      R"({"page":"p1","name":"m","userInfo":{"type":"storeLoginDetail"}})",  // no event
      R"({"event":"navigate","page":"p1"})",                            // unknown event
      R"({"event":"message","page":"p1","name":"m","userInfo":"x"})",   // userInfo not an object
      R"({"event":"message","page":7,"name":"m","userInfo":{}})",       // page not text
      R"({"event":"message","name":"m","userInfo":{"type":"x"}})",      // no page
      R"({"event":"close"})",                                           // close without page
      R"({"event":"message","page":"p1","url":1,"name":"m","userInfo":{}})",  // url not text
      std::string(200, '[') ,                                           // nesting that never closes
  };
  std::string bytes;
  for (const auto& text : bad) bytes += frame(text);
  bytes += pageMessage("p1", kPage1URL, autoFillRequest());
  host.write(bytes);

  ASSERT_TRUE(host.waitForPageMessages(1));
  EXPECT_EQ(host.pageMessages()[0]["page"].string(), "p1");
  EXPECT_EQ(host.pageMessages()[0]["userInfo"]["username"].string(), "alice");
  EXPECT_EQ(host.host->droppedFrames(), bad.size());
  EXPECT_FALSE(host.host->finished());
}

TEST_F(SafariHostTest, BrokenStreamEndsTheHostCleanly) {
  using Ending = orv::safari::SafariHost::Ending;
  auto length = [](std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); };
  const std::string good = pageMessage("p1", kPage1URL, autoFillRequest());
  struct Case {
    const char* name;
    std::string bytes;
    Ending ending;
  };
  const Case cases[] = {
      {"one byte above the cap", length(1024 * 1024 + 1) + std::string(64, 'x') + good, Ending::BrokenFrame},
      {"protocol maximum", length(0xFFFFFFFFu) + good, Ending::BrokenFrame},
      {"message cut off", length(100) + "{\"event\":", Ending::CutOff},
      {"length cut off", std::string("\x10\x00", 2), Ending::CutOff},
      {"nothing at all", "", Ending::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingPort first;
    RefusingPort second;
    HostUnderTest host(ports(first.port(), second.port()));
    host.write(c.bytes);
    host.closeInput();
    ASSERT_TRUE(waitFor([&] { return host.host->finished(); }));
    EXPECT_EQ(host.host->ending(), c.ending);
    // Nothing after the broken frame was taken for a message.
    EXPECT_FALSE(host.handler->hasConnection());
    EXPECT_EQ(host.handler->queuedMessageCount(), 0u);
    EXPECT_TRUE(host.pageMessages().empty());
  }
}
