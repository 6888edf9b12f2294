#pragma once
// The bridge tests' pieces: an independent extension client (tests/autofill/bridge_client.py, Python's
// websockets and cryptography) driven line by line while the main loop runs, a double of the application
// that records every call the bridge makes up, and a fixture with fresh settings, a small vault and a
// helper listening on a port the system chose.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "autofill/VTBrowserHelper.h"
#include "common/TestSupport.h"
#include "kit/QNData.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTUserDefaults.h"

namespace bridge_test {

using namespace std::chrono_literals;

// Who runs a client: another user, the script copied where that user can read it.
struct ClientUser {
  uid_t uid;
  gid_t gid;
  std::string script;
};

// The Python client as a child process; call() writes one command and runs the main loop until the answer.
class PythonBridgeClient {
 public:
  explicit PythonBridgeClient(std::optional<ClientUser> user = std::nullopt) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      std::string script = std::string(ORVALO_SOURCE_DIR) + "/tests/autofill/bridge_client.py";
      if (user) {
        // Room for the connections a flood holds, then the other user for good.
        const rlimit files{8192, 8192};
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
        script = user->script;
      }
      // Debian's interpreter, the one python3-websockets and python3-cryptography are installed for (a
      // python3 earlier on PATH, such as a pyenv shim, may not have them).
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { readLines(); });
  }
  ~PythonBridgeClient() {
    writeLine("quit");
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }
  PythonBridgeClient(const PythonBridgeClient&) = delete;
  PythonBridgeClient& operator=(const PythonBridgeClient&) = delete;

  orv::Value call(const orv::Map& command) {
    start(command);
    return answer(command);
  }
  // The two halves of call(): the command goes out, and later its answer is awaited. startLine() sends a
  // command already written out (it opens no descriptor: the sanitizers' first checks of the JSON writer
  // need one).
  void start(const orv::Map& command) { startLine(QN_JSONString(orv::Value(command)).value()); }
  void startLine(const std::string& line) { writeLine(line); }
  orv::Value answer(const orv::Map& command) {
    std::string line;
    bool answered = orv::MainRunLoop::runUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          if (lines_.empty()) return false;
          line = std::move(lines_.front());
          lines_.pop_front();
          return true;
        },
        60s);
    if (!answered) {
      ADD_FAILURE() << "the client did not answer " << QN_JSONString(orv::Value(command)).value_or("");
      return orv::Value();
    }
    auto value = QN_JSONObject(line);
    EXPECT_TRUE(value) << line;
    return value ? *value : orv::Value();
  }

 private:
  void writeLine(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void readLines() {
    std::string pending;
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

// A user made for one test (useradd) and removed after it (userdel), with a copy of the client script it
// can read. Making one needs root, as CI runs; elsewhere skipReason() says why not.
class ThrowAwayUser {
 public:
  ThrowAwayUser() {
    if (::geteuid() != 0) {
      skipReason_ = "a second local user is needed: run as root (as CI does) so the test can useradd one";
      return;
    }
    name_ = "orvtest" + std::to_string(::getpid());
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) {
      skipReason_ = "useradd could not make a throw-away user";
      name_.clear();
      return;
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) {
      skipReason_ = "the throw-away user was not found after useradd";
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    char folder[] = "/tmp/orvalo-bridge-XXXXXX";
    if (!::mkdtemp(folder)) {
      skipReason_ = "no folder for the other user's copy of the client";
      return;
    }
    folder_ = folder;
    ::chmod(folder, 0755);
    std::filesystem::copy_file(std::string(ORVALO_SOURCE_DIR) + "/tests/autofill/bridge_client.py",
                               folder_ + "/bridge_client.py");
    ::chmod((folder_ + "/bridge_client.py").c_str(), 0644);
  }
  ~ThrowAwayUser() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    if (!name_.empty()) {
      const std::string remove = "userdel " + name_ + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(remove.c_str()), 0) << "the throw-away user " << name_ << " was left behind";
    }
  }
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  uid_t uid() const { return uid_; }
  ClientUser client() const { return ClientUser{uid_, gid_, folder_ + "/bridge_client.py"}; }

 private:
  std::string name_;
  std::string folder_;
  std::string skipReason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The soft limit of open descriptors set for the life of the object, and put back after.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // The lowest descriptor number free now: with the soft limit there, no descriptor can be opened.
  static rlim_t lowestFree() {
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
  }
  // The descriptors open now.
  static rlim_t openNow() {
    rlim_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

 private:
  rlimit saved_{};
};

// The CPU time all threads of this process used over the wall time given, the calling thread asleep.
inline double cpuSecondsWhileAsleep(std::chrono::milliseconds wall) {
  auto cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double before = cpu();
  std::this_thread::sleep_for(wall);
  return cpu() - before;
}

// The fill picker double: keeps what the bridge set; the test finishes it through its completion.
class FakeFillPicker : public VTBrowserFillPicker {
 public:
  void setDomains(const std::set<std::string>& newDomains) override { domains = newDomains; }
  void setPageDomain(const std::optional<std::string>& newPageDomain) override { pageDomain = newPageDomain; }
  void setExistingUsername(const std::optional<std::string>& username) override { existingUsername = username; }
  void setPageURL(const std::string& newPageURL) override { pageURL = newPageURL; }
  void setCompletion(Completion newCompletion) override { completion = std::move(newCompletion); }
  void showWindow() override { shown = true; }
  void close() override { closed = true; }

  std::set<std::string> domains;
  std::optional<std::string> pageDomain;
  std::optional<std::string> existingUsername;
  std::string pageURL;
  Completion completion;
  bool shown = false;
  bool closed = false;
};

struct SavePrompt {
  std::optional<std::string> username;
  std::string password;
  std::string url;
};

// The pairing sheet double: up until a code is typed or the bridge closes it.
struct FakePairingEntry : VTPairingCodeEntry {
  bool isShown() const override { return shown; }
  void close() override {
    shown = false;
    ++closes;
  }
  bool shown = true;
  int closes = 0;
};

struct PairingRequest {
  std::string clientName;
  VTBrowserApplication::PairingCodeHandler onCode;  // types the code; the sheet goes, as the real one does
  std::shared_ptr<FakePairingEntry> entry;
};

struct Notification {
  std::string title, subtitle, body, identifier;
  double autoDismissAfter;
};

class FakeBrowserApplication : public VTBrowserApplication {
 public:
  std::shared_ptr<VTStore> currentStore() override { return store; }
  void tryUnlockMainVault() override { ++unlockRequests; }
  std::shared_ptr<VTBrowserFillPicker> makeFillPicker() override {
    pickers.push_back(std::make_shared<FakeFillPicker>());
    return pickers.back();
  }
  void showSaveLoginPrompt(const std::optional<std::string>& username, const std::string& password,
                           const std::string& url) override {
    savePrompts.push_back({username, password, url});
  }
  std::shared_ptr<VTPairingCodeEntry> showPairingCodeEntry(const std::string& clientName,
                                                           PairingCodeHandler onCode) override {
    auto entry = std::make_shared<FakePairingEntry>();
    entry->shown = hasMainWindow;
    pairingRequests.push_back({clientName,
                               [entry, onCode = std::move(onCode)](const std::string& code) {
                                 if (!entry->shown) return;
                                 onCode(code);
                                 entry->shown = false;
                               },
                               entry});
    return hasMainWindow ? entry : nullptr;
  }
  // The pairing sheets up now.
  int shownPairingSheets() const {
    int n = 0;
    for (const auto& request : pairingRequests) n += request.entry->shown;
    return n;
  }
  void sendNotification(const std::string& title, const std::string& subtitle, const std::string& body,
                        const std::string& identifier, double autoDismissAfter) override {
    notifications.push_back({title, subtitle, body, identifier, autoDismissAfter});
  }
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) override {
    otpWindows.push_back(login);
  }
  void copyConcealedString(const std::string& text) override { copies.push_back(text); }
  std::optional<VTRunningApplication> previousFrontmostApplication() override { return previousApp; }

  std::shared_ptr<VTStore> store;
  bool hasMainWindow = true;
  int unlockRequests = 0;
  std::vector<std::shared_ptr<FakeFillPicker>> pickers;
  std::vector<SavePrompt> savePrompts;
  std::vector<PairingRequest> pairingRequests;
  std::vector<Notification> notifications;
  std::vector<std::shared_ptr<VTLoginItem>> otpWindows;
  std::vector<std::string> copies;
  std::optional<VTRunningApplication> previousApp;
};

// Fresh settings for one test: sensitive settings over an in-memory keychain, the app group's defaults
// with their registered values, and no Safari key yet.
class FreshSettings {
 public:
  FreshSettings() {
    reset();
    std::filesystem::remove(VTSensitiveSettingsStorageProvider::localPath());
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    auto group = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
    group->registerDefaults(VTUserDefaults::registeredDefaults());
    group->removeObject(kVTSafariKeyDefaultsKey);
    for (const char* key : {"BrowserSaveLogin", "AutoSaveExpectionDomainList", "OtpFillingMode", "BrowserAutoSubmit",
                            "BrowserAutoFillNotification"}) {
      group->removeObject(key);
    }
  }
  ~FreshSettings() {
    VTKeychain::setKeychain(nullptr);
    reset();
  }

 private:
  static void reset() {
    VTSensitiveSettings::resetSharedSettingsForTesting();
    VTUserDefaults::resetSharedDefaultsForTesting();
    orv::UserDefaults::resetSharedInstances();
  }
};

// Captures the helper's log lines.
class LogCapture {
 public:
  LogCapture() {
    QN_setLogAction([this](QNLogLevel, const std::string&, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(message);
    });
  }
  ~LogCapture() { QN_setLogAction(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The dispatch layer's manual clock for the life of the object.
struct ManualClock {
  ManualClock() { orv::DispatchClock::useManualClock(true); }
  ~ManualClock() { orv::DispatchClock::useManualClock(false); }
};

inline std::string randomKeyBase64() { return orv::base64Encode(securityRandomDataWithLength(32)); }

// A helper on a port of the system's choice, a vault with two logins for example.com, and the client.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = VTSensitiveSettings::sharedSettings();
    ASSERT_TRUE(settings->isLoaded());
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 0).value();
    settings->setSecurityPolicy(VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 1).value();
    app->store = vault_test::createVault((dir / "bridge.orvalodb").string(), key);
    alice = addLogin("Example Alice", {"example.com"}, "alice", "alice-password");
    bob = addLogin("Example Bob", {"login.example.com"}, "bob", "bob-password");
    helper = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {0}, std::nullopt});
    ASSERT_TRUE(helper->listeningPort());
    port = *helper->listeningPort();
  }
  void TearDown() override {
    if (helper) helper->stopServer();
  }

  std::shared_ptr<VTLoginItem> addLogin(const std::string& title, std::vector<std::string> domains,
                                        const std::string& username, const std::string& password) {
    auto login = vault_test::makeLogin(title);
    login->setDomains(std::move(domains));
    login->setUsername(username);
    login->setPassword(password);
    vault_test::insertIntoTrunk(app->store, login);
    return login;
  }

  orv::Value connect(const std::string& conn, const std::string& query, std::optional<std::string> origin = {}) {
    orv::Map command{{"op", "connect"}, {"conn", conn}, {"port", static_cast<int>(port)}, {"path", "/v1?" + query}};
    if (origin) command.set("origin", *origin);
    return client.call(command);
  }
  orv::Value send(const std::string& conn, const std::string& text) {
    return client.call({{"op", "send"}, {"conn", conn}, {"text", text}});
  }
  orv::Value sendEnvelope(const std::string& conn, const std::string& type, const orv::Map& payload,
                          const std::string& keyBase64) {
    return client.call(
        {{"op", "sendEnvelope"}, {"conn", conn}, {"type", type}, {"payload", payload}, {"key", keyBase64}});
  }
  // The next frame; an envelope is opened with the key.
  orv::Value receive(const std::string& conn, const std::string& keyBase64 = randomKeyBase64()) {
    return client.call({{"op", "recvEnvelope"}, {"conn", conn}, {"key", keyBase64}});
  }
  // Runs the main loop until the condition holds (the server's work arrives there).
  static bool waitFor(const std::function<bool()>& condition) { return orv::test::waitFor(condition, 30s); }

  // Pairs a client on an open connection with the code "123456"; the key the client now holds.
  std::string pair(const std::string& conn, const std::string& clientId) {
    const std::string received = randomKeyBase64();
    const std::size_t before = app->pairingRequests.size();
    send(conn, QN_JSONString(
                   orv::Value(orv::Map{{"type", "challenge"}, {"encryptedKey", received}, {"clientName", "Chrome"}}))
                   .value());
    EXPECT_TRUE(waitFor([&] { return app->pairingRequests.size() > before; }));
    if (app->pairingRequests.size() <= before) return "";
    app->pairingRequests.back().onCode("123456");
    const std::string clientKey = client.call({{"op", "mask"}, {"key", received}, {"code", "123456"}})["key"].string();
    auto result = receive(conn);
    EXPECT_EQ(result["type"].string(), "challengeResult");
    // Only the holder of the same key reads its own client id back.
    auto proof =
        client.call({{"op", "unseal"}, {"key", clientKey}, {"data", result["message"]["cipherText"].string()}});
    EXPECT_EQ(proof["text"].string(), clientId);
    send(conn, R"({"type":"register"})");
    return clientKey;
  }

  // A frame that a paired client always gets an answer to: "challenge" of a paired id -> "authorized".
  // What came before it on the connection has been handled once its answer arrives.
  void expectOnlyProbeAnswer(const std::string& conn) {
    send(conn, QN_JSONString(orv::Value(orv::Map{{"type", "challenge"}, {"encryptedKey", randomKeyBase64()}})).value());
    auto answer = receive(conn);
    EXPECT_TRUE(answer["ok"].toBool());
    EXPECT_EQ(answer["text"].string(), R"({"type":"authorized"})");
  }

  FreshSettings fresh;
  orv::test::TempDir dir;
  vault_test::TestKey key;
  std::shared_ptr<FakeBrowserApplication> app = std::make_shared<FakeBrowserApplication>();
  std::shared_ptr<VTLoginItem> alice;
  std::shared_ptr<VTLoginItem> bob;
  std::shared_ptr<VTBrowserHelper> helper;
  std::uint16_t port = 0;
  PythonBridgeClient client;
};

}  // namespace bridge_test
