#pragma once
// Shared helpers of the agent's tests: a double of the application side, a vault with server records, keys
// made by ssh-keygen, and a minimal agent client over a raw socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "ssh/VTSSHBuffer.h"
#include "sshagent/VTMSSHAgentApplication.h"
#include "sshagent/VTMSSHManager.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"

namespace agent_test {

// The application side as tests see it: the current store, and a record of every call. Unlock and
// verification requests are answered by the test (or at once when an answer is preset).
class FakeApplication : public VTMSSHAgentApplication {
 public:
  struct Notice {
    std::string title, body, identifier;
    double dismissAfter = 0;
  };

  std::shared_ptr<VTStore> currentStore() override {
    std::lock_guard<std::mutex> lock(mutex);
    return store;
  }
  void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool)> completion) override {
    EXPECT_TRUE(orv::isMainThread());
    std::lock_guard<std::mutex> lock(mutex);
    unlockRequests.push_back(std::move(completion));
  }
  void performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion) override {
    EXPECT_TRUE(orv::isMainThread());
    std::lock_guard<std::mutex> lock(mutex);
    verificationMethods.push_back(method);
    verificationRequests.push_back(std::move(completion));
  }
  void performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                         const std::string& programPath, std::function<void(bool)> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      signPrompts.push_back({keyTitle, programPath});
    }
    performVerificationActionWithMethod(method, std::move(completion));
  }
  void showInputHelperForItem(const std::shared_ptr<VTItem>& item) override {
    EXPECT_TRUE(orv::isMainThread());
    std::lock_guard<std::mutex> lock(mutex);
    inputHelperItems.push_back(item->uuid().value_or(""));
  }
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier,
                                 const std::optional<std::string>&, const std::optional<std::string>&,
                                 double autoDismissAfter) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(subtitle);
    notices.push_back(Notice{title, body, identifier, autoDismissAfter});
  }

  void setStore(std::shared_ptr<VTStore> s) {
    std::lock_guard<std::mutex> lock(mutex);
    store = std::move(s);
  }
  template <typename T, typename F>
  T read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }

  std::mutex mutex;
  std::shared_ptr<VTStore> store;
  std::vector<std::function<void(bool)>> unlockRequests;
  std::vector<VTVerificationMethod> verificationMethods;
  std::vector<std::function<void(bool)>> verificationRequests;
  std::vector<std::pair<std::string, std::string>> signPrompts;  // the key's title and the asking program's path
  std::vector<std::string> inputHelperItems;
  std::vector<Notice> notices;
};

// A key pair written by ssh-keygen: the private key text and the public key line.
struct ToolKey {
  std::string privateText;
  std::string publicLine;
  std::string publicPath;
  std::string fingerprint;  // "SHA256:..."
};

inline ToolKey makeToolKey(const std::filesystem::path& folder, const std::string& name, const std::string& typeArgs,
                           const std::string& comment = "") {
  std::string path = (folder / name).string();
  int status = 0;
  orv::test::runCommand("ssh-keygen -q -N '' " + typeArgs + " -C " + orv::test::shellQuote(comment) + " -f " +
                            orv::test::shellQuote(path) + " 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << "ssh-keygen " << typeArgs;
  ToolKey key;
  auto priv = orv::readFile(path);
  auto pub = orv::readFile(path + ".pub");
  if (priv) key.privateText.assign(priv->begin(), priv->end());
  if (pub) key.publicLine.assign(pub->begin(), pub->end());
  key.publicPath = path + ".pub";
  std::string fp = orv::test::runCommand("ssh-keygen -l -E sha256 -f " + orv::test::shellQuote(key.publicPath));
  auto start = fp.find("SHA256:");
  if (start != std::string::npos) key.fingerprint = fp.substr(start, fp.find(' ', start) - start);
  return key;
}

struct ServerFields {
  std::optional<std::string> alias{};
  std::optional<std::string> hostname{};
  std::optional<std::string> user{};
  std::optional<std::string> port{};
  std::optional<std::string> key{};
  std::optional<std::string> password{};
  std::optional<std::string> extra{};
  std::int32_t securityLevel = 0;
};

inline std::shared_ptr<VTServerItem> makeServer(const ServerFields& fields) {
  auto item = std::make_shared<VTServerItem>();
  item->setUuid(orv::newUUIDString());
  item->setTitle("server " + fields.alias.value_or("-"));
  item->setSshHost(fields.alias);
  item->setServerHostname(fields.hostname);
  item->setSshUsername(fields.user);
  item->setSshPort(fields.port);
  item->setSshKey(fields.key);
  item->setSshPassword(fields.password);
  item->setSecurityLevel(fields.securityLevel);
  if (fields.extra) item->setOtherFields(orv::Map{{kVTMSSHAdditionalParametersKey, *fields.extra}});
  return item;
}

inline std::string socketPathFor(const std::shared_ptr<VTItem>& item) {
  std::string name;
  for (char c : item->uuid().value_or("")) {
    if (c != '-') name += c;
  }
  return VTMSSHManager::identityAgentDirectoryPath() + "/" + name;
}

inline std::string fileText(const std::string& path) {
  auto data = orv::readFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// A fresh vault, an agent over it with the fake application, and an in-memory keychain for the sensitive
// settings (their security policies decide the verification).
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<orv::InMemoryKeychain>();
    VTKeychain::setKeychain(keychain_);
    VTSensitiveSettings::resetSharedSettingsForTesting();
    std::filesystem::remove_all(orv::paths::appGroupContainer());
    // The policies the application stores at start-up (High asks for the master password).
    VTSensitiveSettings::sharedSettings()->initSecurityPolicyIfNeeded(false).value();
    store = vault_test::createVault((vaultDir.path() / "vault").string(), key);
    app = std::make_shared<FakeApplication>();
    app->setStore(store);
    agent = VTMSSHManager::create(app);
  }
  void TearDown() override {
    // What the agent still has queued (a connection's last request) ends before the process does: the crypto
    // library is torn down at exit, and work that reaches it after that allocates what is never freed.
    if (agent) agent->dispatchQueue()->sync([] {});
    agent.reset();
    orv::MainRunLoop::drain();
    VTKeychain::setKeychain(nullptr);
    VTSensitiveSettings::resetSharedSettingsForTesting();
  }

  // Adds the records and waits for the rebuild their notifications start.
  void add(const std::vector<std::shared_ptr<VTServerItem>>& items) {
    for (const auto& item : items) store->addItem(item);
    settle();
  }
  // Delivers the store's notifications (main thread) and waits for the queued rebuilds.
  void settle() {
    orv::MainRunLoop::drain();
    agent->dispatchQueue()->sync([] {});
  }
  void rebuild() {
    agent->syncNow();
    agent->dispatchQueue()->sync([] {});
  }

  orv::test::TempDir vaultDir;
  orv::test::TempDir keyDir;
  vault_test::TestKey key;
  std::shared_ptr<orv::InMemoryKeychain> keychain_;
  std::shared_ptr<VTStore> store;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<VTMSSHManager> agent;
};

// A blocking agent client on one connection.
class AgentClient {
 public:
  explicit AgentClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~AgentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send(const orv::Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // A whole message: the length field plus the body.
  void sendMessage(const orv::Bytes& body) {
    orv::Bytes out;
    appendSSHUInt32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    send(out);
  }
  // Up to n bytes, waiting at most the time-out in all; fewer when the peer closed or time ran out.
  orv::Bytes receive(size_t n, int timeoutMs = 10000) {
    orv::Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      std::uint8_t buffer[4096];
      ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  // One whole answer message (length field included), or what arrived before the peer closed.
  orv::Bytes receiveMessage(int timeoutMs = 10000) {
    orv::Bytes head = receive(4, timeoutMs);
    if (head.size() < 4) return head;
    std::uint32_t length = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    orv::Bytes body = receive(length, timeoutMs);
    head.insert(head.end(), body.begin(), body.end());
    return head;
  }
  // True when the peer closes the connection (end of stream) within the time-out, with no bytes first.
  bool closesWithoutData(int timeoutMs = 10000) {
    orv::Bytes extra = receive(1, timeoutMs);
    return extra.empty() && closedByPeer_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

inline orv::Bytes identitiesRequest() { return orv::Bytes{11}; }

// A sign request's body for the key blob.
inline orv::Bytes signRequest(const orv::Bytes& blob, const std::string& data, std::uint32_t flags) {
  orv::Bytes body{13};
  appendSSHData(body, blob);
  appendSSHString(body, data);
  appendSSHUInt32(body, flags);
  return body;
}

}  // namespace agent_test
