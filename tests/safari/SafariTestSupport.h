#pragma once
// What the Safari tests share: the host running in this process on two pipes (the test plays the browser),
// a bridge server with a small vault on a port of the system's choice, ports that refuse connections, and
// a double of the desktop's URL opener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "autofill/BridgeTestSupport.h"
#include "platform/foundation/Json.h"
#include "platform/safari/SafariHost.h"
#include "safari-extension/SafariExtensionHandler.h"

namespace safari_test {

using namespace bridge_test;

// A port bound on the loopback interface but not listening: a connection to it is refused at once.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { release(); }
  // Frees the port for a server the test starts on it.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline std::string frame(const std::string& json) { return orv::safari::encodeNativeMessage(json).value(); }

inline std::string pageMessage(const std::string& page, const std::string& url, const orv::Map& userInfo) {
  return frame(orv::serializeJSON(orv::Value(orv::Map{
                                      {"event", "message"}, {"page", page}, {"url", url}, {"name", "page"}, {"userInfo", userInfo}}))
                   .value());
}

inline std::string toolbarClick(const std::string& page, const std::string& url) {
  return frame(
      orv::serializeJSON(orv::Value(orv::Map{{"event", "toolbar"}, {"page", page}, {"url", url}})).value());
}

// The host in this process: the test writes the browser's frames and reads the frames for the pages.
class HostUnderTest {
 public:
  explicit HostUnderTest(SafariExtensionHandlerOptions options) {
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output_, O_CLOEXEC | O_NONBLOCK), 0);
    options.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
    handler = SafariExtensionHandler::create(nullptr, std::move(options));
    host = std::make_unique<orv::safari::SafariHost>(input_[0], output_[1], handler);
    handler->setBrowser(host->browser());
    host->start();
  }
  ~HostUnderTest() {
    closeInput();
    host.reset();
    handler.reset();
    orv::MainRunLoop::drain();
    for (int fd : {input_[0], output_[0], output_[1]}) ::close(fd);
  }

  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(input_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
  }

  // Frames the host wrote so far, each read as JSON.
  const std::vector<orv::Value>& pageMessages() {
    std::uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::read(output_[0], buffer, sizeof buffer)) > 0) reader_.append(buffer, static_cast<std::size_t>(n));
    std::string message;
    while (reader_.next(message) == orv::safari::NativeMessageReader::Status::Message) {
      auto value = orv::parseJSON(message);
      EXPECT_TRUE(value.ok()) << message;
      if (value) received_.push_back(*value);
    }
    return received_;
  }
  bool waitForPageMessages(std::size_t count) {
    return orv::test::waitFor([&] { return pageMessages().size() >= count; }, 30s);
  }

  std::shared_ptr<SafariExtensionHandler> handler;
  std::unique_ptr<orv::safari::SafariHost> host;
  std::vector<std::string> openedURLs;

 private:
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  orv::safari::NativeMessageReader reader_;
  std::vector<orv::Value> received_;
};

// Fresh settings, a vault with one login for example.com, and the bridge on a port of the system's choice.
class SafariBridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = VTSensitiveSettings::sharedSettings();
    ASSERT_TRUE(settings->isLoaded());
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 0).value();
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 1).value();
    app->store = vault_test::createVault((dir / "safari.orvalodb").string(), key);
    auto login = vault_test::makeLogin("Example Alice");
    login->setDomains(std::vector<std::string>{"example.com"});
    login->setUsername("alice");
    login->setPassword("alice-password");
    vault_test::insertIntoTrunk(app->store, login);
  }
  void TearDown() override {
    if (helper) helper->stopServer();
  }
  // Starts the bridge on the port (0: the system's choice); it makes the Safari key when there is none.
  std::uint16_t startBridge(std::uint16_t port = 0) {
    helper = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {port}, std::nullopt});
    EXPECT_TRUE(helper->listeningPort());
    return helper->listeningPort().value_or(0);
  }
  static SafariExtensionHandlerOptions ports(std::uint16_t primary, std::uint16_t secondary) {
    SafariExtensionHandlerOptions options;
    options.primaryPort = primary;
    options.secondaryPort = secondary;
    return options;
  }
  static bool waitFor(const std::function<bool()>& condition) { return orv::test::waitFor(condition, 30s); }

  FreshSettings fresh;
  orv::test::TempDir dir;
  vault_test::TestKey key;
  std::shared_ptr<FakeBrowserApplication> app = std::make_shared<FakeBrowserApplication>();
  std::shared_ptr<VTBrowserHelper> helper;
};

inline orv::Map autoFillRequest(const orv::Value& username = orv::Value()) {
  return orv::Map{{"type", "requestLoginDetail"}, {"reason", "auto"}, {"username", username}, {"frameURLs", orv::Array{}}};
}

}  // namespace safari_test
