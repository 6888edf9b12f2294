// The browser bridge end to end, against an independent extension client (Python's websockets with
// permessage-deflate and cryptography's AES): pairing, fill requests, save offers, the current-URL round
// trip, the client table, the second port, refused peers and bad input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>

#include "autofill/BridgeTestSupport.h"
#include "bridgecipher/VTBrowserEncryption.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"

using namespace bridge_test;

namespace {

std::string json(const orv::Map& map) { return QN_JSONString(orv::Value(map)).value(); }

orv::Map autoRequest(const std::string& pageURL, const orv::Value& username, const std::string& reason = "auto") {
  return orv::Map{{"tabId", "tab-7"},
                  {"pageURL", pageURL},
                  {"frameURLs", orv::Array{}},
                  {"reason", reason},
                  {"username", username}};
}

// A listening socket on a port of the system's choice, held for the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

class BrowserBridgeTest : public BridgeFixture {};

TEST_F(BrowserBridgeTest, PairingThenAuthorisedFill) {
  auto opened = connect("a", "clientId=ext-1&clientName=chrome");
  ASSERT_TRUE(opened["ok"].toBool()) << opened.debugDescription();
  EXPECT_NE(opened["extensions"].string().find("permessage-deflate"), std::string::npos);
  ASSERT_TRUE(connect("b", "clientId=ext-1&clientName=chrome")["ok"].toBool());

  // Unpaired: every envelope is answered "unauthorized" in plain text.
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("a")["text"].string(), R"({"type":"unauthorized"})");
  // A key of the wrong size shows no code entry and gets no answer.
  send("a", json({{"type", "challenge"}, {"encryptedKey", orv::base64Encode(securityRandomDataWithLength(16))}}));
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("a")["text"].string(), R"({"type":"unauthorized"})");
  EXPECT_TRUE(app->pairingRequests.empty());

  const std::string clientKey = pair("a", "ext-1");
  ASSERT_FALSE(clientKey.empty());
  EXPECT_EQ(app->pairingRequests.back().clientName, "Chrome");
  expectOnlyProbeAnswer("a");  // the client id is paired now: "challenge" is answered "authorized"
  auto stored = VTSensitiveSettings::sharedSettings()->extensionKeys()["ext-1"];
  EXPECT_EQ(stored["key"].string(), clientKey);
  EXPECT_EQ(stored["clientName"].string(), "Chrome");

  // The authorised exchange, ranked for the page and the user name.
  auto carol = addLogin("Example Carol", {"example.com"}, "carol", "carol-password");
  struct Case {
    std::string pageURL;
    orv::Value username;
    std::string expected;  // user name of the login that comes back
  };
  const Case cases[] = {
      {"https://login.example.com/signin#x", nullptr, "bob"},  // the longer matching domain first
      {"https://www.example.com/", nullptr, "alice"},          // a tie: by title
      {"https://www.example.com/", "carol", "carol"},          // the user name in the page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pageURL);
    sendEnvelope("a", "requestLoginDetail", autoRequest(c.pageURL, c.username), clientKey);
    auto answer = receive("a", clientKey);
    EXPECT_EQ(answer["type"].string(), "requestLoginDetailResult");
    EXPECT_EQ(answer["keys"], orv::Value(orv::Array{"encryptedData", "type"}));
    const auto& payload = answer["payload"];
    EXPECT_EQ(payload["tabId"].string(), "tab-7");
    EXPECT_EQ(payload["pageURL"].string(), c.pageURL);
    EXPECT_EQ(payload["username"].string(), c.expected);
    EXPECT_EQ(payload["password"].string(), c.expected + "-password");
    EXPECT_FALSE(payload.map().contains("submit"));
  }
  ASSERT_EQ(app->notifications.size(), 3u);
  EXPECT_EQ(app->notifications[2].title, "AutoFill");
  EXPECT_EQ(app->notifications[2].subtitle, "Example Carol");
  EXPECT_EQ(app->notifications[2].body, "carol");
  EXPECT_EQ(app->notifications[2].identifier, "autofill");
  EXPECT_EQ(app->notifications[2].autoDismissAfter, 5);

  // The connection opened before the pairing uses the new key at once: every message reloads it.
  sendEnvelope("b", "requestLoginDetail", autoRequest("https://login.example.com/", "bob"), clientKey);
  EXPECT_EQ(receive("b", clientKey)["payload"]["password"].string(), "bob-password");
  // No login for the page: no answer at all.
  sendEnvelope("b", "requestLoginDetail", autoRequest("https://other.org/", nullptr), clientKey);
  expectOnlyProbeAnswer("b");
}

TEST_F(BrowserBridgeTest, WrongPairingCodesAreLimited) {
  ManualClock clock;
  ASSERT_TRUE(connect("x", "clientId=ext-9&clientName=firefox")["ok"].toBool());
  auto challenge = [&] {
    send("x", json({{"type", "challenge"}, {"encryptedKey", randomKeyBase64()}, {"clientName", "Firefox"}}));
    // An envelope of the unpaired client is answered at once, after the challenge was handled.
    sendEnvelope("x", "getCurrentURLResult", {}, randomKeyBase64());
    EXPECT_EQ(receive("x")["text"].string(), R"({"type":"unauthorized"})");
  };
  // Codes the client cannot confirm (it never sends "register").
  for (int i = 0; i < VTBrowserHelper::kMaxUnconfirmedPairings; ++i) {
    challenge();
    ASSERT_EQ(app->pairingRequests.size(), static_cast<std::size_t>(i + 1));
    app->pairingRequests.back().onCode("99999" + std::to_string(i));
    EXPECT_EQ(receive("x")["type"].string(), "challengeResult");
  }
  challenge();
  EXPECT_EQ(app->pairingRequests.size(), 5u) << "no code entry once five codes went unconfirmed";
  orv::DispatchClock::advance(VTBrowserHelper::kPairingAttemptWindow - 1s);
  challenge();
  EXPECT_EQ(app->pairingRequests.size(), 5u);
  orv::DispatchClock::advance(1s);
  challenge();
  EXPECT_EQ(app->pairingRequests.size(), 6u) << "the oldest attempt is 15 minutes old";

  // A client that names no identity is never shown a code entry.
  ASSERT_TRUE(connect("anonymous", "clientName=chrome")["ok"].toBool());
  send("anonymous", json({{"type", "challenge"}, {"encryptedKey", randomKeyBase64()}}));
  sendEnvelope("anonymous", "getCurrentURLResult", {}, randomKeyBase64());
  EXPECT_EQ(receive("anonymous")["text"].string(), R"({"type":"unauthorized"})");
  EXPECT_EQ(app->pairingRequests.size(), 6u);
}

TEST_F(BrowserBridgeTest, ToolbarRequestsAndTheLockedVault) {
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pair("a", "ext-1");
  auto totp = addLogin("Example OTP", {"otp.example.com"}, "olga", "olga-password");
  totp->setOtpURL("otpauth://totp/Example:olga?secret=JBSWY3DPEHPK3PXP&issuer=Example");
  totp->setDisableAutoFillOTP(true);

  // Automatic fill of a login whose one-time password is not to be handled: answer, notification only.
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://otp.example.com/", nullptr), clientKey);
  EXPECT_EQ(receive("a", clientKey)["payload"]["username"].string(), "olga");
  EXPECT_EQ(app->notifications.size(), 1u);
  EXPECT_TRUE(app->otpWindows.empty());

  // The toolbar opens the picker with the page's domains; a second request closes the first picker.
  orv::Map toolbar = autoRequest("https://example.com:8443/login#x", "carol", "toolbar");
  toolbar.set("frameURLs", orv::Array{"about:blank", "http://cdn.example.net/x", "ftp://files.example.org/"});
  sendEnvelope("a", "requestLoginDetail", toolbar, clientKey);
  sendEnvelope("a", "requestLoginDetail", toolbar, clientKey);
  ASSERT_TRUE(waitFor([&] { return app->pickers.size() == 2; }));
  auto first = app->pickers[0];
  auto picker = app->pickers[1];
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(picker->shown);
  EXPECT_EQ(picker->domains, (std::set<std::string>{"example.com:8443", "cdn.example.net"}));
  EXPECT_EQ(picker->pageDomain, "example.com:8443");
  EXPECT_EQ(picker->existingUsername, "carol");
  EXPECT_EQ(picker->pageURL, "https://example.com:8443/login#x");

  // The picker's own "submit" answer wins over the setting; the one-time-password action follows.
  picker->completion(totp, true, false);
  auto answer = receive("a", clientKey);
  EXPECT_EQ(answer["payload"]["username"].string(), "olga");
  EXPECT_EQ(answer["payload"]["submit"], orv::Value(false));
  ASSERT_EQ(app->otpWindows.size(), 1u);
  // Without an override: browserAutoSubmit (on) and not the login's disableAutoSubmit.
  picker->completion(alice, false, std::nullopt);
  EXPECT_EQ(receive("a", clientKey)["payload"]["submit"], orv::Value(true));
  alice->setDisableAutoSubmit(true);
  picker->completion(alice, false, std::nullopt);
  EXPECT_EQ(receive("a", clientKey)["payload"]["submit"], orv::Value(false));
  picker->completion(nullptr, false, std::nullopt);  // cancelled: nothing is sent
  expectOnlyProbeAnswer("a");

  // Locked: an automatic request gets nothing and asks for nothing; the toolbar asks to unlock.
  app->store->lock();
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://example.com/", nullptr), clientKey);
  expectOnlyProbeAnswer("a");
  EXPECT_EQ(app->unlockRequests, 0);
  sendEnvelope("a", "requestLoginDetail", toolbar, clientKey);
  expectOnlyProbeAnswer("a");
  EXPECT_EQ(app->unlockRequests, 1);
  EXPECT_EQ(app->pickers.size(), 2u);
}

TEST_F(BrowserBridgeTest, SaveOffersAndTheirRefusals) {
  ManualClock clock;
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pair("a", "ext-1");
  auto defaults = VTUserDefaults::sharedDefaults();
  int offer = 0;
  // Sends one offer and tells whether it reached the save-login prompt.
  auto offered = [&](const std::string& pageURL, const orv::Value& username, const orv::Value& password) {
    const std::size_t before = app->savePrompts.size();
    sendEnvelope("a", "storeLoginDetail",
                 {{"pageURL", pageURL}, {"frameURLs", orv::Array{}}, {"username", username}, {"password", password}},
                 clientKey);
    expectOnlyProbeAnswer("a");
    ++offer;
    return app->savePrompts.size() > before;
  };

  EXPECT_TRUE(offered("https://accounts.example.com/new", "dave", "dave-1"));
  EXPECT_EQ(app->savePrompts.back().username, "dave");
  EXPECT_EQ(app->savePrompts.back().password, "dave-1");
  EXPECT_EQ(app->savePrompts.back().url, "https://accounts.example.com/new");

  // 1. Saving is off.
  defaults->setBrowserSaveLogin(false);
  EXPECT_FALSE(offered("https://accounts.example.com/a", "dave", "dave-2"));
  defaults->setBrowserSaveLogin(true);

  // 2. The page domain is excluded.
  struct Exclusion {
    std::string entry;
    bool skips;
  };
  const Exclusion exclusions[] = {
      {"example.com", true},       {"EXAMPLE.com", true},
      {"*.example.com", true},     {"*.EXAMPLE.com", false},  // the wildcard test is case-sensitive
      {"example.com:8080", false},                            // a port in the entry must be the page's
  };
  for (const auto& exclusion : exclusions) {
    SCOPED_TRACE(exclusion.entry);
    defaults->setAutoSaveExpectionDomainList(orv::Value(orv::Array{"unrelated.org", exclusion.entry}));
    EXPECT_EQ(offered("https://accounts.example.com/x" + std::to_string(offer), "dave", "dave-3"), !exclusion.skips);
  }
  defaults->setAutoSaveExpectionDomainList(orv::Value());

  // 3. No password.
  EXPECT_FALSE(offered("https://accounts.example.com/b", "dave", ""));
  EXPECT_FALSE(offered("https://accounts.example.com/c", "dave", nullptr));

  // 4. An equal login exists: same password and the same user name in any case, or no user name.
  EXPECT_FALSE(offered("https://www.example.com/d", "ALICE", "alice-password"));
  EXPECT_FALSE(offered("https://www.example.com/e", nullptr, "alice-password"));
  EXPECT_TRUE(offered("https://www.example.com/f", "mallory", "alice-password"));

  // 5. The same offer within 60 seconds.
  EXPECT_TRUE(offered("https://shop.example.org/", "erin", "erin-1"));
  EXPECT_FALSE(offered("https://shop.example.org/", "erin", "erin-1"));
  orv::DispatchClock::advance(59s);
  EXPECT_FALSE(offered("https://shop.example.org/", "erin", "erin-1"));
  EXPECT_TRUE(offered("https://shop.example.org/", "erin", "erin-2"));  // another password
  orv::DispatchClock::advance(61s);
  EXPECT_TRUE(offered("https://shop.example.org/", "erin", "erin-2"));

  // Locked: the unlock prompt, and the offer is lost.
  app->store->lock();
  EXPECT_FALSE(offered("https://shop.example.org/", "erin", "erin-3"));
  EXPECT_EQ(app->unlockRequests, 1);
}

TEST_F(BrowserBridgeTest, CurrentURLRoundTripAndFillingTheBrowserInFront) {
  // The Safari extension's key comes from the app group's defaults, where the helper made it.
  auto safariKey = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->stringForKey(kVTSafariKeyDefaultsKey);
  ASSERT_TRUE(safariKey);
  EXPECT_EQ(orv::base64Decode(*safariKey)->size(), 32u);
  ASSERT_TRUE(connect("s", "clientId=safari&clientName=safari")["ok"].toBool());
  ASSERT_TRUE(waitFor([&] { return helper->socketMap().count(std::int64_t{-2}) == 1; }));
  const VTRunningApplication safari{std::string("/usr/lib/safari"), std::string("com.apple.Safari")};
  EXPECT_EQ(helper->browserFromRunningApp(safari), kVTBrowserCodeSafari);

  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> answers;
  auto record = [&](const std::optional<std::string>& url, const std::optional<std::string>& tabId) {
    answers.emplace_back(url, tabId);
  };
  // An application that is not a connected browser is answered at once.
  helper->requestCurrentURLForApp({std::string("/usr/bin"), std::string("org.example.Editor")}, record);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(std::optional<std::string>(), std::optional<std::string>()));

  app->previousApp = safari;
  EXPECT_FALSE(helper->canFillLoginToActiveBrowser()) << "the browser has not reported a page yet";
  helper->requestCurrentURLForApp(safari, record);
  auto question = receive("s", *safariKey);
  EXPECT_EQ(question["type"].string(), "getCurrentURL");
  EXPECT_EQ(question["payload"], orv::Value(orv::Map()));
  sendEnvelope("s", "getCurrentURLResult", {{"url", "https://www.example.com/account"}, {"tabId", 42}}, *safariKey);
  ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1].first, "https://www.example.com/account");
  EXPECT_EQ(answers[1].second, "42");

  // The page it reported can be filled from the application, with the tab id echoed as it came.
  EXPECT_TRUE(helper->canFillLoginToActiveBrowser());
  helper->fillActiveBrowserWithItem(alice);
  auto fill = receive("s", *safariKey);
  EXPECT_EQ(fill["type"].string(), "requestLoginDetailResult");
  EXPECT_EQ(fill["payload"], orv::Value(orv::Map{{"tabId", 42},
                                                 {"pageURL", "https://www.example.com/account"},
                                                 {"username", "alice"},
                                                 {"password", "alice-password"},
                                                 {"submit", true}}));

  // An answer the client's key does not open answers the question with nothing.
  helper->requestCurrentURLForApp(safari, record);
  EXPECT_EQ(receive("s", *safariKey)["type"].string(), "getCurrentURL");
  sendEnvelope("s", "getCurrentURLResult", {{"url", "https://evil.example/"}, {"tabId", 1}}, randomKeyBase64());
  ASSERT_TRUE(waitFor([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers[2], std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  answers.pop_back();

  // A browser page of its own ("chrome://") answers the question with nothing.
  helper->requestCurrentURLForApp(safari, record);
  EXPECT_EQ(receive("s", *safariKey)["type"].string(), "getCurrentURL");
  sendEnvelope("s", "getCurrentURLResult", {{"url", "chrome://settings"}, {"tabId", 43}}, *safariKey);
  ASSERT_TRUE(waitFor([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers[2], std::make_pair(std::optional<std::string>(), std::optional<std::string>()));

  // A connected extension whose process was found is keyed by its executable path; its browser is
  // recognised by the folder it runs from.
  ASSERT_TRUE(connect("c", "clientId=ext-2&clientName=chrome")["ok"].toBool());
  ASSERT_TRUE(waitFor([&] { return helper->socketMap().size() == 2; }));
  std::string path;
  for (const auto& [entryKey, context] : helper->socketMap()) {
    if (const auto* text = std::get_if<std::string>(&entryKey)) path = *text;
  }
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("python3"), std::string::npos);
  const VTRunningApplication python{std::filesystem::path(path).parent_path().string(),
                                    std::string("com.google.Chrome")};
  EXPECT_EQ(helper->browserFromRunningApp(python), kVTBrowserCodeBundledExtension);
  EXPECT_EQ(helper->contextForBrowserApp(python), helper->socketMap().at(path));
  helper->requestCurrentURLForApp(python, record);  // not paired: no key, answered at once
  EXPECT_EQ(answers.size(), 4u);
}

TEST_F(BrowserBridgeTest, ClientTableFollowsTheConnections) {
  ASSERT_TRUE(connect("s", "clientId=safari&clientName=safari")["ok"].toBool());
  ASSERT_TRUE(connect("c1", "clientId=first&clientName=chrome")["ok"].toBool());
  ASSERT_TRUE(waitFor([&] { return helper->socketMap().size() == 2; }));
  // Later duplicates of a query key win; the second connection of one executable replaces the first.
  ASSERT_TRUE(connect("c2", "clientId=first&clientId=second&clientName=chrome&junk")["ok"].toBool());
  ASSERT_TRUE(waitFor([&] {
    for (const auto& [entryKey, context] : helper->socketMap()) {
      if (context->clientId == "second") return true;
    }
    return false;
  }));
  EXPECT_EQ(helper->socketMap().size(), 2u);
  // Closing the replaced connection leaves the table alone; closing the entry's own removes just it.
  LogCapture log;
  auto closes = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.rfind("Server websocket did close with code: 1000", 0) == 0;
    return n;
  };
  client.call({{"op", "close"}, {"conn", "c1"}});
  ASSERT_TRUE(waitFor([&] { return closes() == 1; }));
  EXPECT_EQ(helper->socketMap().size(), 2u);
  client.call({{"op", "close"}, {"conn", "c2"}});
  ASSERT_TRUE(waitFor([&] { return helper->socketMap().size() == 1; }));
  EXPECT_EQ(helper->socketMap().begin()->first, VTBrowserClientKey(std::int64_t{-2}));
}

TEST_F(BrowserBridgeTest, SecondPortWhenTheFirstIsTaken) {
  EXPECT_EQ(VTBrowserHelperOptions().ports, (std::vector<std::uint16_t>{6874, 32684}));
  EXPECT_EQ(VTBrowserHelperOptions().host, "127.0.0.1");
  LogCapture log;
  TakenPort taken;
  auto second = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {taken.port(), 0}, std::nullopt});
  ASSERT_TRUE(second->listeningPort());
  EXPECT_NE(*second->listeningPort(), taken.port());
  int failures = 0;
  for (const auto& line : log.lines())
    failures += line.rfind("Failed to listen on " + std::to_string(taken.port()) + ": ", 0) == 0;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(log.count("Server listen on: " + std::to_string(*second->listeningPort())), 1);
  auto opened = client.call({{"op", "connect"},
                             {"conn", "z"},
                             {"port", static_cast<int>(*second->listeningPort())},
                             {"path", "/v1?clientId=safari&clientName=safari"}});
  EXPECT_TRUE(opened["ok"].toBool());
  second->stopServer();

  // Both taken: nothing listens.
  auto none =
      VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {taken.port(), taken.port()}, std::nullopt});
  EXPECT_FALSE(none->listeningPort());
}

TEST_F(BrowserBridgeTest, TheLogHoldsMessageTypesAndSizesNeverBodies) {
  orv::test::TempDir logs;
  const std::string logPath = (logs.path() / "bridge.log").string();
  QNLoggerSetLogFilePath(logPath);
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pair("a", "ext-1");
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://www.example.com/", nullptr), clientKey);
  EXPECT_EQ(receive("a", clientKey)["payload"]["password"].string(), "alice-password");
  QNLoggerFlush();
  QNLoggerSetLogFilePath("");
  std::ifstream in(logPath, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Server websocket did receive message: text type \"requestLoginDetail\""), std::string::npos)
      << log;
  for (const std::string& body : {std::string("alice-password"), clientKey, std::string("encryptedData"),
                                  std::string("encryptedKey"), std::string("www.example.com/")})
    EXPECT_EQ(log.find(body), std::string::npos) << body << " in\n" << log;
}

TEST_F(BrowserBridgeTest, BothPortsTakenTellsTheUser) {
  TakenPort first;
  TakenPort second;
  // One port free: no notice.
  auto listening = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {first.port(), 0}, std::nullopt});
  ASSERT_TRUE(listening->listeningPort());
  listening->stopServer();
  EXPECT_TRUE(app->notifications.empty());

  auto none =
      VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {first.port(), second.port()}, std::nullopt});
  EXPECT_FALSE(none->listeningPort());
  ASSERT_EQ(app->notifications.size(), 1u);
  const Notification& notice = app->notifications[0];
  EXPECT_EQ(notice.title, "Browser Extensions Unavailable");
  EXPECT_EQ(notice.identifier, "bridge-unavailable");
  EXPECT_EQ(notice.autoDismissAfter, 0);
  for (const TakenPort* taken : {&first, &second})
    EXPECT_NE(notice.body.find(std::to_string(taken->port())), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("restart Orvalo"), std::string::npos) << notice.body;
}

TEST_F(BrowserBridgeTest, AnOversizedCompressedFrameClosesOnlyItsConnection) {
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pair("a", "ext-1");
  // Masked text frames with RSV1 (compressed) whose 64-bit length is far beyond the message limit; a few
  // deflated bytes follow. Read as declared, each would allocate that length on the network thread and end
  // the process; read in bounded pieces, the connection only waits for bytes that never come.
  const std::string lengths[] = {"7fffffffffffffff", "0000000040000000", "0000000001000000"};
  for (const auto& length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(connect("huge", "clientId=ext-1&clientName=chrome")["ok"].toBool());
    client.call({{"op", "sendRaw"}, {"conn", "huge"}, {"hex", "c1ff" + length + "00000000f2480d00"}});
    // The server goes on: the paired connection is answered, and so is a new one.
    expectOnlyProbeAnswer("a");
    ASSERT_TRUE(connect("next", "clientId=ext-1&clientName=chrome")["ok"].toBool());
    sendEnvelope("next", "requestLoginDetail", autoRequest("https://www.example.com/", nullptr), clientKey);
    EXPECT_EQ(receive("next", clientKey)["payload"]["username"].string(), "alice");
    client.call({{"op", "close"}, {"conn", "next"}});
    client.call({{"op", "close"}, {"conn", "huge"}, {"timeout", 2}});
  }
}

TEST_F(BrowserBridgeTest, RefusedPeers) {
  struct Refusal {
    std::string path;
    std::optional<std::string> origin;
    bool accepted;
  };
  const Refusal cases[] = {
      {"/v1?clientId=a&clientName=chrome", std::nullopt, true},
      {"/v1", std::nullopt, true},
      {"/v1/?clientId=a", std::nullopt, false},
      {"/v2?clientId=a", std::nullopt, false},
      {"/v1?clientId=a", std::string("chrome-extension://abcdefghijklmnop"), true},
      {"/v1?clientId=a", std::string("moz-extension://0b1c2d3e"), true},
      {"/v1?clientId=a", std::string("https://evil.example"), false},  // a web page
      {"/v1?clientId=a", std::string("HTTP://localhost:3000"), false},
      {"/v1?clientId=a", std::string("null"), false},  // a sandboxed frame of a web page
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.origin.value_or("(no origin)"));
    orv::Map command{
        {"op", "connect"}, {"conn", "r" + std::to_string(n++)}, {"port", static_cast<int>(port)}, {"path", c.path}};
    if (c.origin) command.set("origin", *c.origin);
    auto result = client.call(command);
    EXPECT_EQ(result["ok"].toBool(), c.accepted) << result.debugDescription();
    if (!c.accepted) {
      EXPECT_EQ(result["status"].toInt(), 403);
    }
  }

  // A process of another user: the helper here only admits a user id that is not ours.
  auto strict = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {0}, ::getuid() + 1});
  ASSERT_TRUE(strict->listeningPort());
  auto result = client.call({{"op", "connect"},
                             {"conn", "other"},
                             {"port", static_cast<int>(*strict->listeningPort())},
                             {"path", "/v1?clientId=safari&clientName=safari"}});
  EXPECT_EQ(result["status"].toInt(), 403);
  strict->stopServer();
}

TEST_F(BrowserBridgeTest, BadInputIsDroppedWithoutHarm) {
  ASSERT_TRUE(connect("a", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pair("a", "ext-1");
  const std::string wrongKey = randomKeyBase64();
  const auto sealedUnder = [](const std::string& keyBase64, const std::string& plain) {
    auto decoded = VTBridgeDecodeKey(keyBase64).value();
    return orv::base64Encode(VTBrowserEncryption::aes256Encrypt(plain, decoded).value());
  };
  const std::string frames[] = {
      "not json",
      "[1,2,3]",
      "\"text\"",
      "{}",
      R"({"type":7})",
      R"({"type":"requestLoginDetail"})",
      R"({"type":"requestLoginDetail","encryptedData":"***not base64***"})",
      R"({"type":"requestLoginDetail","encryptedData":42})",
      R"({"type":"requestLoginDetail","encryptedData":"AAAAAAAAAAAAAAAAAAAAAAAA"})",  // 18 bytes
      json({{"type", "requestLoginDetail"}, {"encryptedData", sealedUnder(wrongKey, R"({"reason":"toolbar"})")}}),
      json({{"type", "storeLoginDetail"}, {"encryptedData", sealedUnder(clientKey, "not json either")}}),
      json({{"type", "requestLoginDetail"}, {"encryptedData", sealedUnder(clientKey, "[\"toolbar\"]")}}),
      json({{"type", "someday"}, {"encryptedData", sealedUnder(clientKey, "{}")}}),
      json({{"type", "register"}, {"clientId", "nobody"}}),
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    send("a", frame);
    expectOnlyProbeAnswer("a");
  }
  client.call({{"op", "sendBinary"}, {"conn", "a"}, {"hex", "7b2274797065223a22726567697374657222207d"}});
  expectOnlyProbeAnswer("a");
  EXPECT_TRUE(app->pickers.empty());
  EXPECT_TRUE(app->savePrompts.empty());
  EXPECT_EQ(app->unlockRequests, 0);

  // A message beyond the size limit (compressed small, inflated large) and a malformed frame each close
  // their connection; the server goes on serving.
  ASSERT_TRUE(connect("big", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  send("big", std::string(orv::WebSocketServer::kMaxMessageSize + 1, 'a'));
  EXPECT_EQ(client.call({{"op", "waitClosed"}, {"conn", "big"}})["code"].toInt(), 1009);
  ASSERT_TRUE(connect("raw", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  client.call({{"op", "sendRaw"}, {"conn", "raw"}, {"hex", "8300"}});  // reserved opcode 3, unmasked
  EXPECT_EQ(client.call({{"op", "waitClosed"}, {"conn", "raw"}})["code"].toInt(), 1002);
  expectOnlyProbeAnswer("a");
  sendEnvelope("a", "requestLoginDetail", autoRequest("https://www.example.com/", nullptr), clientKey);
  EXPECT_EQ(receive("a", clientKey)["payload"]["username"].string(), "alice");
}

TEST_F(BrowserBridgeTest, OneTimePasswordActionAfterAFill) {
  auto login = addLogin("Example OTP", {"otp.example.com"}, "olga", "olga-password");
  login->setOtpURL("otpauth://totp/Example:olga?secret=JBSWY3DPEHPK3PXP&issuer=Example");
  auto defaults = VTUserDefaults::sharedDefaults();
  struct Mode {
    std::int64_t mode;
    std::size_t windows, copies, notifications;
  };
  const Mode modes[] = {{0, 1, 0, 0}, {1, 0, 1, 1}, {2, 0, 0, 0}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    app->otpWindows.clear();
    app->copies.clear();
    app->notifications.clear();
    defaults->setOtpFillingMode(m.mode);
    helper->otpActionForItem(login);
    helper->otpActionForItem(alice);  // no one-time password: nothing, whatever the mode
    EXPECT_EQ(app->otpWindows.size(), m.windows);
    EXPECT_EQ(app->copies.size(), m.copies);
    ASSERT_EQ(app->notifications.size(), m.notifications);
    if (m.copies) {
      const std::string code = VTOneTimePassword::otpCodeWithURL(login->otpURL()).value();
      EXPECT_EQ(app->copies[0], code);
      EXPECT_EQ(app->notifications[0].title, "One-Time Password Copied");
      EXPECT_EQ(app->notifications[0].subtitle, code);
      EXPECT_EQ(app->notifications[0].identifier, "otpcode");
      EXPECT_EQ(app->notifications[0].autoDismissAfter, 10);
    }
  }
}

// ---- Attacks from another local user, and on the descriptor table ----

// Another user binds a second loopback address to the source port of our extension's connection (anyone
// reads it in /proc/net/tcp) and connects: the port pair is the same as ours, the 4-tuple is not.
TEST_F(BrowserBridgeTest, AnotherUserOnOurSourcePortIsRefused) {
  ThrowAwayUser other;
  if (!other.skipReason().empty()) GTEST_SKIP() << other.skipReason();
  auto own = connect("own", "clientId=ext-1&clientName=chrome");
  ASSERT_TRUE(own["ok"].toBool()) << own.debugDescription();
  const int sourcePort = static_cast<int>(own["localPort"].toInt());
  PythonBridgeClient attacker(other.client());
  // The addresses 127.0.0.2 to 127.0.0.201, one try each: a lookup by the two ports takes whichever of the
  // two sockets it lists first, ours on some tries and the attacker's on others.
  int switched = 0;
  int refused = 0;
  for (int host = 2; host <= 201; ++host) {
    auto result = attacker.call({{"op", "probe"},
                                 {"port", static_cast<int>(port)},
                                 {"path", "/v1?clientId=ext-1&clientName=chrome"},
                                 {"source", orv::Array{"127.0.0." + std::to_string(host), sourcePort}},
                                 {"timeout", 10}});
    ASSERT_TRUE(result["ok"].toBool()) << result.debugDescription();
    switched += result["status"].toInt() == 101;
    refused += result["status"].toInt() == 403;
  }
  std::printf("[ figures  ] another user on our source port: %d of 200 upgraded, %d refused\n", switched, refused);
  EXPECT_EQ(refused, 200);
  EXPECT_EQ(switched, 0) << "connections of another user were upgraded";
  // Ours is still served.
  sendEnvelope("own", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("own")["text"].string(), R"({"type":"unauthorized"})");
}

// Another user opens 2,000 connections and holds them, in a descriptor table as small as a desktop's:
// our extension is still answered, and the server does not spin.
TEST_F(BrowserBridgeTest, AnotherUsersConnectionsDoNotStarveOurExtension) {
  ThrowAwayUser other;
  if (!other.skipReason().empty()) GTEST_SKIP() << other.skipReason();
  PythonBridgeClient attacker(other.client());
  OpenFileLimit limit(OpenFileLimit::openNow() + 64);
  auto flood = attacker.call({{"op", "flood"}, {"port", static_cast<int>(port)}, {"count", 2000}});
  EXPECT_EQ(flood["opened"].toInt(), 2000) << flood.debugDescription();
  const auto started = std::chrono::steady_clock::now();
  auto own = connect("own", "clientId=ext-1&clientName=chrome");
  ASSERT_TRUE(own["ok"].toBool()) << own.debugDescription();
  sendEnvelope("own", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("own")["text"].string(), R"({"type":"unauthorized"})");
  std::printf("[ figures  ] own extension answered %.0f ms after 2,000 connections of another user\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  // Every connection of the other user was refused at once; the server is idle meanwhile.
  auto states = attacker.call({{"op", "floodState"}})["states"].array();
  int refused = 0;
  for (const auto& state : states) refused += state.string() == "HTTP/1.1 403 Forbidden";
  EXPECT_EQ(refused, 2000);
  const double busy = cpuSecondsWhileAsleep(1000ms);
  std::printf("[ figures  ] CPU time meanwhile: %.2f s in 1 s\n", busy);
  EXPECT_LT(busy, 0.5);
}

// With no descriptor left, accept fails: the server waits before it tries again instead of spinning, and
// serves the waiting connection once descriptors are free.
TEST_F(BrowserBridgeTest, AcceptFailuresBackOffAndRecover) {
  // One connection served first: the sanitizers check each type the first time it is met, through a pipe
  // of their own, which a full descriptor table would refuse them.
  ASSERT_TRUE(connect("first", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  sendEnvelope("first", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("first")["text"].string(), R"({"type":"unauthorized"})");
  const orv::Map command{{"op", "connect"},
                         {"conn", "late"},
                         {"port", static_cast<int>(port)},
                         {"path", "/v1?clientId=ext-1&clientName=chrome"},
                         {"timeout", 20}};
  const std::string line = json(command);
  double busy = 0;
  {
    OpenFileLimit limit(OpenFileLimit::lowestFree());
    client.startLine(line);
    busy = cpuSecondsWhileAsleep(1500ms);
  }
  std::printf("[ figures  ] CPU time with no descriptor free: %.2f s in 1.5 s\n", busy);
  EXPECT_LT(busy, 0.5) << "the accept loop spun while no descriptor was free";
  auto late = client.answer(command);
  EXPECT_TRUE(late["ok"].toBool()) << late.debugDescription();
}

// A peer that sent its upgrade request and closed before the server accepted: its socket is left to the
// kernel (no owner, no inode, listed as root's in /proc/net/tcp), so the connection's owner cannot be
// established and the request, still readable, is refused unread.
TEST_F(BrowserBridgeTest, AConnectionWhoseOwnerIsGoneIsRefused) {
  // The log capture and a connection served first: what the sanitizers check on first use is met before
  // the descriptor table is full.
  LogCapture log;
  ASSERT_TRUE(connect("first", "clientId=ext-1&clientName=chrome")["ok"].toBool());
  sendEnvelope("first", "requestLoginDetail", autoRequest("https://example.com/", nullptr), randomKeyBase64());
  EXPECT_EQ(receive("first")["text"].string(), R"({"type":"unauthorized"})");
  const orv::Map command{{"op", "probe"},
                         {"port", static_cast<int>(port)},
                         {"path", "/v1?clientId=ext-1&clientName=chrome"},
                         {"source", orv::Array{"127.0.0.1", 0}},
                         {"leave", true},
                         {"timeout", 10}};
  const std::string line = json(command);
  {
    // No descriptor free: the connection waits in the backlog until its peer has gone.
    OpenFileLimit limit(OpenFileLimit::lowestFree());
    client.startLine(line);
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_TRUE(client.answer(command)["ok"].toBool());
  auto logged = [&](const std::string& part) {
    for (const auto& l : log.lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  const std::string refusal = "Refused a connection: its owner could not be established";
  const std::string letThrough = "Browser extension access: (null)(0)";
  ASSERT_TRUE(waitFor([&] { return logged(refusal) || logged(letThrough); }));
  EXPECT_TRUE(logged(refusal));
  EXPECT_FALSE(logged(letThrough)) << "a peer of no one was let through";
}

// Connections that send no request are capped, in all and per user, and closed after the request timeout;
// our extension is served after them.
TEST_F(BrowserBridgeTest, SilentConnectionsAreCappedAndTimedOut) {
  struct Case {
    std::size_t total, perUser;
  } cases[] = {{2, 8}, {8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " in all, " + std::to_string(c.perUser) + " per user");
    orv::WebSocketServerLimits limits;
    limits.maxPendingHandshakes = c.total;
    limits.maxPendingHandshakesPerUser = c.perUser;
    limits.requestTimeout = 500ms;
    auto capped = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {0}, std::nullopt}, limits);
    ASSERT_TRUE(capped->listeningPort());
    PythonBridgeClient silent;
    silent.call({{"op", "flood"}, {"port", static_cast<int>(*capped->listeningPort())}, {"count", 3}});
    orv::Array states;
    ASSERT_TRUE(waitFor([&] {
      states = silent.call({{"op", "floodState"}})["states"].array();
      return states.size() == 3 && states[2].string() != "open";
    }));
    EXPECT_EQ(states[2].string(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(states[0].string(), "open");
    // The request timeout closes the two that waited.
    ASSERT_TRUE(waitFor([&] {
      states = silent.call({{"op", "floodState"}})["states"].array();
      return states[0].string() != "open" && states[1].string() != "open";
    }));
    EXPECT_EQ(states[0].string(), "closed");
    auto own = client.call({{"op", "connect"},
                            {"conn", "own" + std::to_string(c.total)},
                            {"port", static_cast<int>(*capped->listeningPort())},
                            {"path", "/v1?clientId=ext-1&clientName=chrome"}});
    EXPECT_TRUE(own["ok"].toBool()) << own.debugDescription();
    capped->stopServer();
  }
}

TEST_F(BrowserBridgeTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  OpenFileLimit desktop(std::min<rlim_t>(1024, now.rlim_max - 1));
  orv::WebSocketServer::raiseOpenFileLimit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, now.rlim_max);
}

// ---- Pairing sheets ----

// Ten connections each ask for a pairing sheet and close: one sheet at a time, and it goes with its
// connection.
TEST_F(BrowserBridgeTest, OnePairingSheetAtATimeGoesWithItsConnection) {
  for (int i = 0; i < 10; ++i) {
    const std::string conn = "p" + std::to_string(i);
    ASSERT_TRUE(connect(conn, "clientId=ext-" + std::to_string(i) + "&clientName=chrome")["ok"].toBool());
    send(conn, json({{"type", "challenge"}, {"encryptedKey", randomKeyBase64()}, {"clientName", "Chrome"}}));
    sendEnvelope(conn, "getCurrentURLResult", {}, randomKeyBase64());
    EXPECT_EQ(receive(conn)["text"].string(), R"({"type":"unauthorized"})");  // the challenge was handled
    EXPECT_LE(app->shownPairingSheets(), 1);
    client.call({{"op", "close"}, {"conn", conn}});
    EXPECT_TRUE(waitFor([&] { return app->shownPairingSheets() == 0; })) << "the sheet outlived its connection";
  }
  EXPECT_EQ(app->pairingRequests.size(), static_cast<std::size_t>(VTBrowserHelper::kMaxPairingSheets));

  // While a sheet is up, another connection's challenge shows none; the same connection's new challenge
  // makes the sheet pair the key it sent last.
  ManualClock clock;
  orv::DispatchClock::advance(VTBrowserHelper::kPairingSheetWindow);
  ASSERT_TRUE(connect("a", "clientId=ext-a&clientName=chrome")["ok"].toBool());
  ASSERT_TRUE(connect("b", "clientId=ext-b&clientName=chrome")["ok"].toBool());
  auto challenge = [&](const std::string& conn, const std::string& keyBytes) {
    send(conn, json({{"type", "challenge"}, {"encryptedKey", keyBytes}, {"clientName", "Chrome"}}));
    sendEnvelope(conn, "getCurrentURLResult", {}, randomKeyBase64());
    EXPECT_EQ(receive(conn)["text"].string(), R"({"type":"unauthorized"})");
  };
  const std::size_t before = app->pairingRequests.size();
  challenge("a", randomKeyBase64());
  ASSERT_EQ(app->pairingRequests.size(), before + 1);
  challenge("b", randomKeyBase64());
  const std::string latest = randomKeyBase64();
  challenge("a", latest);
  EXPECT_EQ(app->pairingRequests.size(), before + 1);
  app->pairingRequests.back().onCode("123456");
  const std::string clientKey = client.call({{"op", "mask"}, {"key", latest}, {"code", "123456"}})["key"].string();
  auto result = receive("a");
  auto proof = client.call({{"op", "unseal"}, {"key", clientKey}, {"data", result["message"]["cipherText"].string()}});
  EXPECT_EQ(proof["text"].string(), "ext-a") << proof.debugDescription();

  // Cancelled sheets count towards the rate limit; after its window a new one shows.
  for (int i = 0; i < VTBrowserHelper::kMaxPairingSheets - 1; ++i) {
    challenge("b", randomKeyBase64());
    ASSERT_EQ(app->pairingRequests.size(), before + 2 + i);
    app->pairingRequests.back().entry->shown = false;  // Cancel
  }
  challenge("b", randomKeyBase64());
  EXPECT_EQ(app->pairingRequests.size(), before + VTBrowserHelper::kMaxPairingSheets) << "the rate limit held";
  orv::DispatchClock::advance(VTBrowserHelper::kPairingSheetWindow);
  challenge("b", randomKeyBase64());
  EXPECT_EQ(app->pairingRequests.size(), before + VTBrowserHelper::kMaxPairingSheets + 1);
}
