// The wire format's pure parts: the connection URL's query, web origins, the payload's page domain and
// domain set, envelopes sealed and opened, and the process behind a loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

namespace {

// A loopback listener on a port of the system's choice.
int listenOnLoopback(std::uint16_t& port) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(server, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return server;
}

// A client socket bound to the address and port given (port 0: any), connected to the loopback port.
int connectFrom(const char* source, std::uint16_t sourcePort, std::uint16_t port) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(sourcePort);
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source << ":" << sourcePort;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  return client;
}

std::uint16_t localPortOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

std::uint64_t inodeOf(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return info.st_ino;
}

}  // namespace

// The peer's socket is the one with the connection's whole 4-tuple: a second socket on another loopback
// address with the same source port is told apart, by the kernel's diagnostics and by /proc/net/tcp alike.
TEST(BridgeMessagesTest, ProcessBehindALoopbackConnection) {
  std::uint16_t serverPort = 0;
  const int server = listenOnLoopback(serverPort);
  const int first = connectFrom("127.0.0.1", 0, serverPort);
  const std::uint16_t sourcePort = localPortOf(first);
  const int second = connectFrom("127.0.0.2", sourcePort, serverPort);  // the same source port
  const int acceptedFirst = ::accept(server, nullptr, nullptr);
  const int acceptedSecond = ::accept(server, nullptr, nullptr);
  ASSERT_GE(acceptedSecond, 0);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    int accepted;
    int peer;
  } cases[] = {{acceptedFirst, first}, {acceptedSecond, second}};
  for (const auto& c : cases) {
    auto ends = VTTCPConnectionEnds::ofSocket(c.accepted);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->peerPort, sourcePort);
    EXPECT_EQ(ends->localPort, serverPort);
    for (auto found : {VTProcessHelper::peerSocketByDiagnostics(*ends), VTProcessHelper::peerSocketInProcTable(*ends),
                       VTProcessHelper::peerSocketOfConnection(c.accepted)}) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->inode, inodeOf(c.peer));
      EXPECT_EQ(found->uid, ::getuid());
    }
    auto process = VTProcessHelper::processWithSocketInode(inodeOf(c.peer));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->pid, ::getpid());
    EXPECT_EQ(process->path, self);
    // A 4-tuple no socket has: no owner.
    VTTCPConnectionEnds other = *ends;
    other.peerPort = static_cast<std::uint16_t>(serverPort);
    EXPECT_FALSE(VTProcessHelper::peerSocketByDiagnostics(other));
    EXPECT_FALSE(VTProcessHelper::peerSocketInProcTable(other));
  }
  // The listening socket is no peer, though its ends match a connection's local end.
  EXPECT_FALSE(VTProcessHelper::peerSocketOfConnection(server));
  // Some process runs this very executable (parallel test runs may have lower ids).
  const std::int32_t pid = VTProcessHelper::pidForProcessPath(self);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), self);
  EXPECT_EQ(VTProcessHelper::pidForProcessPath("/no/such/program"), 0);
  for (int fd : {acceptedSecond, acceptedFirst, second, first, server}) ::close(fd);
}
