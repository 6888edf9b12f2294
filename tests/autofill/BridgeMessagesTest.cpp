// The wire format's pure parts: the connection URL's query, web origins, the payload's page domain and
// domain set, envelopes sealed and opened, and the process behind a loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "autofill/VTBridgeMessages.h"
#include "autofill/VTProcessHelper.h"
#include "kit/QNData.h"
#include "kit/QNJSON.h"
#include "platform/foundation/Base64.h"

TEST(BridgeMessagesTest, ConnectionQuery) {
  struct Case {
    std::string target, path;
    std::optional<std::string> clientId;
    std::string clientName;
  };
  const Case cases[] = {
      {"/v1?clientId=abc&clientName=chrome", "/v1", "abc", "chrome"},
      {"/v1", "/v1", std::nullopt, "unknown"},
      {"/v1?clientId=one&clientId=two", "/v1", "two", "unknown"},           // later duplicates win
      {"/v1?clientId=a=b&clientName&x=1", "/v1", std::nullopt, "unknown"},  // not exactly one "="
      {"/v1?clientId=a%20b", "/v1", "a%20b", "unknown"},                    // no percent decoding
      {"/v1/?clientId=a", "/v1/", "a", "unknown"},
      {"/v1?clientId=#frag", "/v1", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto query = VTBridgeParseRequestTarget(c.target);
    EXPECT_EQ(query.path, c.path);
    EXPECT_EQ(query.clientId, c.clientId);
    EXPECT_EQ(query.clientName, c.clientName);
  }
}

TEST(BridgeMessagesTest, WebOrigins) {
  for (const char* web :
       {"https://evil.example", "http://localhost:8080", "HTTPS://x", " http://x", "null", "file://"}) {
    EXPECT_TRUE(VTBridgeIsWebOrigin(web)) << web;
  }
  for (const char* extension :
       {"chrome-extension://abc", "moz-extension://abc", "safari-web-extension://x", "nullx", ""}) {
    EXPECT_FALSE(VTBridgeIsWebOrigin(extension)) << extension;
  }
}

TEST(BridgeMessagesTest, PayloadDomains) {
  auto read = [](const std::string& json) { return VTBridgeReadPayload(QN_JSONObject(json)->map()); };
  auto fields = read(R"({"pageURL":"https://example.com:8443/login#x","tabId":5,"username":null,
      "frameURLs":["about:blank","http://cdn.example.net/x","ftp://files.example.org/",7,"https://Sub.Example.net"]})");
  EXPECT_EQ(fields.pageDomain, "example.com:8443");
  EXPECT_EQ(fields.domains, (std::set<std::string>{"example.com:8443", "cdn.example.net", "Sub.Example.net"}));
  EXPECT_EQ(fields.tabId, orv::Value(5));
  EXPECT_FALSE(fields.username);

  // A page that is not http or https has a page domain but adds nothing to the set.
  fields = read(R"({"pageURL":"ftp://files.example.org/a"})");
  EXPECT_EQ(fields.pageDomain, "files.example.org");
  EXPECT_TRUE(fields.domains.empty());
  fields = read(R"({"pageURL":"not a url"})");
  EXPECT_FALSE(fields.pageDomain);
  EXPECT_EQ(fields.tabId, orv::Value(""));

  // A payload that failed to open: every field absent.
  fields = VTBridgeReadPayload(std::nullopt);
  EXPECT_EQ(fields.pageURL, "");
  EXPECT_FALSE(fields.reason);
  EXPECT_TRUE(fields.domains.empty());
}

TEST(BridgeMessagesTest, EnvelopeSealedAndOpened) {
  auto key = orv::secretBytes(securityRandomDataWithLength(32));
  orv::Map payload{{"tabId", "t"}, {"password", "p\u00e4ss"}, {"n", 3}};
  auto text = VTBridgeSealEnvelope("requestLoginDetailResult", orv::Value(payload), key);
  ASSERT_TRUE(text);
  auto message = VTBridgeParseFrame(*text);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->keys(), (std::vector<std::string>{"encryptedData", "type"}));
  EXPECT_EQ(VTBridgeOpenEnvelope(*message, key), payload);
  EXPECT_FALSE(VTBridgeOpenEnvelope(*message, orv::secretBytes(securityRandomDataWithLength(32))) == payload);
  EXPECT_FALSE(VTBridgeSealEnvelope("x", orv::Value(payload), orv::SecretBytes(16)));

  // The log line names the type and the size, never a field's value.
  auto challenge = VTBridgeParseFrame(R"({"type":"challenge","encryptedKey":"c2VjcmV0","clientName":"C"})");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(VTBridgeFrameForLog(*challenge, 61), R"(type "challenge", 61 bytes)");
  EXPECT_EQ(VTBridgeFrameForLog(orv::Map{{"type", std::string(100, 'x')}}, 3), "type \"" + std::string(64, 'x') + "...\", 3 bytes");
  EXPECT_FALSE(VTBridgeDecodeKey(orv::base64Encode(securityRandomDataWithLength(31))));
}

TEST(BridgeMessagesTest, ProcessBehindALoopbackConnection) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t serverPort = ntohs(address.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t clientPort = ntohs(local.sin_port);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto socket = VTProcessHelper::socketWithSourcePort(clientPort, serverPort);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->uid, ::getuid());
  auto process = VTProcessHelper::processWithSourcePort(clientPort, serverPort);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->pid, ::getpid());
  EXPECT_EQ(process->path, self);
  EXPECT_EQ(VTProcessHelper::processWithSourcePort(clientPort)->pid, ::getpid());
  EXPECT_FALSE(VTProcessHelper::processWithSourcePort(clientPort, static_cast<std::uint16_t>(serverPort + 1)));
  // Some process runs this very executable (parallel test runs may have lower ids).
  const std::int32_t pid = VTProcessHelper::pidForProcessPath(self);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), self);
  EXPECT_EQ(VTProcessHelper::pidForProcessPath("/no/such/program"), 0);
  ::close(client);
  ::close(server);
}
