// The agent's side of the protocol on a raw connection: the answers byte for byte, the frames it refuses,
// the checks before a signature (the key, the verification, the unlock) and the peer check.
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>

#include "AgentTestSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/foundation/Base64.h"
#include "ssh/ZNBuffer.h"
#include "sshagent/VTMSSHAgentProtocol.h"
#include "sshagent/VTMUnixSocket.h"

namespace fs = std::filesystem;
using namespace agent_test;

namespace {

// The key blob of a public key line ("type base64 comment").
orv::Bytes blobOf(const ToolKey& key) {
  auto first = key.publicLine.find(' ');
  auto second = key.publicLine.find_first_of(" \n", first + 1);
  return orv::base64Decode(key.publicLine.substr(first + 1, second - first - 1)).value_or(orv::Bytes());
}

const orv::Bytes kFailure{0, 0, 0, 1, 5};
const orv::Bytes kNoKeyAnswer{0, 0, 0, 5, 0x0C, 0, 0, 0, 0};

// The algorithm name inside a sign response (type 14, string signature blob, whose first field it is).
std::string signatureAlgorithm(const orv::Bytes& answer) {
  if (answer.size() < 5 || answer[4] != 14) return "";
  ZNBuffer buffer;
  buffer.appendDataByCopy(orv::Bytes(answer.begin() + 5, answer.end()));
  auto blob = buffer.consumeSSHData();
  if (!blob) return "";
  ZNBuffer signature;
  signature.appendDataByTransfer(std::move(*blob));
  return signature.consumeSSHString().value_or("");
}

class AgentProtocolTest : public AgentFixture {
 protected:
  std::shared_ptr<VTServerItem> serve(ServerFields fields) {
    auto item = makeServer(fields);
    add({item});
    return item;
  }
  bool runMainUntil(const std::function<bool()>& predicate) {
    return orv::MainRunLoop::runUntil(predicate, std::chrono::seconds(10));
  }
};

}  // namespace

TEST_F(AgentProtocolTest, IdentitiesAnswerWithAndWithoutKeyKeepTheConnection) {
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519", "me@example");
  auto withKey = serve({.alias = "k", .hostname = "h", .key = ed.privateText});
  auto withoutKey = serve({.alias = "n", .hostname = "h"});

  AgentClient keyed(socketPathFor(withKey));
  ASSERT_TRUE(keyed.connected());
  orv::Bytes expected{12};
  appendSSHUInt32(expected, 1);
  appendSSHData(expected, blobOf(ed));
  appendSSHString(expected, "me@example");
  orv::Bytes framed;
  appendSSHUInt32(framed, static_cast<std::uint32_t>(expected.size()));
  framed.insert(framed.end(), expected.begin(), expected.end());
  for (int round = 0; round < 2; ++round) {
    keyed.sendMessage(identitiesRequest());
    EXPECT_EQ(keyed.receiveMessage(), framed) << "round " << round;
  }

  AgentClient bare(socketPathFor(withoutKey));
  for (int round = 0; round < 2; ++round) {
    bare.sendMessage(identitiesRequest());
    EXPECT_EQ(bare.receiveMessage(), kNoKeyAnswer) << "round " << round;
  }
  EXPECT_EQ(agent->subSocketCount(), 2u);
  EXPECT_TRUE(app->read<bool>([&] { return app->inputHelperItems.empty(); }));
}

// OpenSSH opens every connection with the extension request "session-bind@openssh.com" and gives up on an
// agent that closes then; any request the agent does not serve is answered with failure and it reads on.
TEST_F(AgentProtocolTest, UnsupportedRequestsAnswerFailureAndReadOn) {
  auto item = serve({.alias = "n", .hostname = "h"});
  AgentClient client(socketPathFor(item));
  orv::Bytes sessionBind{27};
  appendSSHString(sessionBind, "session-bind@openssh.com");
  appendSSHData(sessionBind, orv::Bytes(51, 7));
  for (const auto& body : {orv::Bytes{17}, sessionBind, orv::Bytes{1}}) {
    client.sendMessage(body);
    EXPECT_EQ(client.receiveMessage(), kFailure) << "type " << int(body[0]);
  }
  client.sendMessage(identitiesRequest());
  EXPECT_EQ(client.receiveMessage(), kNoKeyAnswer);
}

// Frames too short for their fields, empty or over the size limit close that connection without an answer;
// the agent itself goes on.
TEST_F(AgentProtocolTest, MalformedFramesCloseOnlyThatConnection) {
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText});
  orv::Bytes blobOnly{13};
  appendSSHData(blobOnly, blobOf(ed));
  struct Case {
    const char* name;
    orv::Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"only the type byte 13", {0, 0, 0, 1, 13}},
      {"a key blob count past the end", {0, 0, 0, 6, 13, 0, 0, 0, 9, 1}},
      {"the key but no data and flags", [&] {
         orv::Bytes b;
         appendSSHUInt32(b, static_cast<std::uint32_t>(blobOnly.size()));
         b.insert(b.end(), blobOnly.begin(), blobOnly.end());
         return b;
       }()},
      {"a zero length", {0, 0, 0, 0}},
      {"a length over 256 KiB", {0, 4, 0, 1, 11}},
      {"a length of 4 GiB - 1", {0xff, 0xff, 0xff, 0xff, 11}},
  };
  for (const auto& c : cases) {
    AgentClient client(socketPathFor(item));
    client.send(c.bytes);
    EXPECT_TRUE(client.closesWithoutData()) << c.name;
  }
  AgentClient after(socketPathFor(item));
  after.sendMessage(identitiesRequest());
  EXPECT_EQ(after.receiveMessage().at(4), 12);
}

TEST_F(AgentProtocolTest, SignsOnlyWithTheRecordsKeyHonouringTheRsaFlags) {
  ToolKey rsa = makeToolKey(keyDir.path(), "rsa", "-t rsa -b 2048");
  ToolKey other = makeToolKey(keyDir.path(), "other", "-t ed25519");
  auto item = serve({.alias = "r", .hostname = "h", .key = rsa.privateText});
  item->setTitle("Build box");
  store->updateItem(item, [](VTItem& r) { r.setTitle("Build box"); });
  settle();

  const std::vector<std::pair<std::uint32_t, std::string>> flags = {
      {0, "ssh-rsa"}, {2, "rsa-sha2-256"}, {4, "rsa-sha2-512"}, {6, "rsa-sha2-256"}};
  AgentClient client(socketPathFor(item));
  for (const auto& [flag, name] : flags) {
    client.sendMessage(signRequest(blobOf(rsa), "session data", flag));
    EXPECT_EQ(signatureAlgorithm(client.receiveMessage()), name) << "flags " << flag;
  }
  auto notices = app->read<std::vector<FakeApplication::Notice>>([&] { return app->notices; });
  ASSERT_EQ(notices.size(), flags.size());
  EXPECT_EQ(notices[0].title, "SSH Agent Key Sign");
  EXPECT_EQ(notices[0].identifier, "ssh-key-sign");
  EXPECT_EQ(notices[0].dismissAfter, 5.0);
  EXPECT_EQ(notices[0].body, "Process " + fs::read_symlink("/proc/self/exe").string() +
                                 " just requested using the key of Build box.");

  client.sendMessage(signRequest(blobOf(other), "session data", 0));
  EXPECT_EQ(client.receiveMessage(), kFailure);
  EXPECT_TRUE(client.closesWithoutData());
}

// The prompt names the key and the program that asks; a second request for the same key waits for the first
// prompt's answer and then gets a prompt of its own (an answer is never lent to another request), while a
// request for another key is asked at once.
TEST_F(AgentProtocolTest, OnePromptPerKeyAtATimeNamingTheKeyAndTheProgram) {
  VTSensitiveSettings::sharedSettings()->setSecurityPolicy(
      VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  ToolKey other = makeToolKey(keyDir.path(), "other", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText, .securityLevel = 1});
  auto second = makeServer({.alias = "o", .hostname = "o", .key = other.privateText, .securityLevel = 1});
  add({second});
  const auto prompts = [&] { return app->read<size_t>([&] { return app->verificationRequests.size(); }); };
  const auto answer = [&](size_t index, bool verified) {
    app->read<std::function<void(bool)>>([&] { return app->verificationRequests[index]; })(verified);
  };

  AgentClient first(socketPathFor(item)), again(socketPathFor(item)), elsewhere(socketPathFor(second));
  first.sendMessage(signRequest(blobOf(ed), "one", 0));
  ASSERT_TRUE(runMainUntil([&] { return prompts() == 1; }));
  again.sendMessage(signRequest(blobOf(ed), "two", 0));
  elsewhere.sendMessage(signRequest(blobOf(other), "three", 0));
  ASSERT_TRUE(runMainUntil([&] { return prompts() == 2; }));
  orv::MainRunLoop::runUntil([&] { return prompts() > 2; }, std::chrono::milliseconds(300));
  EXPECT_EQ(prompts(), 2u) << "the second request for the key waits";
  const auto names = app->read<std::vector<std::pair<std::string, std::string>>>([&] { return app->signPrompts; });
  EXPECT_EQ(names[0].first, "server k");
  EXPECT_EQ(names[1].first, "server o");
  EXPECT_EQ(names[0].second, fs::read_symlink("/proc/self/exe").string()) << "this test program asks";

  answer(0, false);
  EXPECT_EQ(first.receiveMessage(), kFailure);
  ASSERT_TRUE(runMainUntil([&] { return prompts() == 3; })) << "then the waiting request gets its own prompt";
  EXPECT_EQ(app->read<std::string>([&] { return app->signPrompts[2].first; }), "server k");
  answer(2, true);
  EXPECT_EQ(signatureAlgorithm(again.receiveMessage()), "ssh-ed25519");
  answer(1, true);
  EXPECT_EQ(signatureAlgorithm(elsewhere.receiveMessage()), "ssh-ed25519");
}

// A request the time-out answered leaves its prompt up until the user answers it; meanwhile the key shows no
// second prompt (the next request waits, and fails by its own time-out), and once the prompt is gone the next
// request is asked at once.
TEST_F(AgentProtocolTest, APromptOutlivingItsTimeOutStillHoldsTheKeysNextPrompt) {
  VTSensitiveSettings::sharedSettings()->setSecurityPolicy(
      VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText, .securityLevel = 1});
  const auto prompts = [&] { return app->read<size_t>([&] { return app->verificationRequests.size(); }); };
  VTMSSHManager::setVerificationTimeoutForTesting(std::chrono::milliseconds(300));

  AgentClient first(socketPathFor(item));
  first.sendMessage(signRequest(blobOf(ed), "one", 0));
  ASSERT_TRUE(runMainUntil([&] { return prompts() == 1; }));
  EXPECT_EQ(first.receiveMessage(), kFailure) << "answered by the time-out";
  AgentClient second(socketPathFor(item));
  second.sendMessage(signRequest(blobOf(ed), "two", 0));
  EXPECT_EQ(second.receiveMessage(), kFailure) << "its own time-out, without a prompt";
  orv::MainRunLoop::runUntil([&] { return prompts() > 1; }, std::chrono::milliseconds(100));
  EXPECT_EQ(prompts(), 1u) << "no second prompt while the first is up";

  VTMSSHManager::setVerificationTimeoutForTesting(std::nullopt);
  app->read<std::function<void(bool)>>([&] { return app->verificationRequests[0]; })(true);
  AgentClient third(socketPathFor(item));
  third.sendMessage(signRequest(blobOf(ed), "three", 0));
  ASSERT_TRUE(runMainUntil([&] { return prompts() == 2; }));
  app->read<std::function<void(bool)>>([&] { return app->verificationRequests[1]; })(true);
  EXPECT_EQ(signatureAlgorithm(third.receiveMessage()), "ssh-ed25519");
}

TEST_F(AgentProtocolTest, SecurityLevelAsksForVerificationFirst) {
  VTSensitiveSettings::sharedSettings()->setSecurityPolicy(
      VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText, .securityLevel = 1});

  for (bool verified : {false, true}) {
    AgentClient client(socketPathFor(item));
    client.sendMessage(signRequest(blobOf(ed), "data", 0));
    ASSERT_TRUE(runMainUntil([&] { return app->read<bool>([&] { return !app->verificationRequests.empty(); }); }));
    auto completion = app->read<std::function<void(bool)>>([&] {
      auto c = app->verificationRequests.front();
      app->verificationRequests.clear();
      return c;
    });
    EXPECT_EQ(app->read<VTVerificationMethod>([&] { return app->verificationMethods.back(); }),
              VTVerificationMethod::masterPassword);
    EXPECT_TRUE(app->read<bool>([&] { return app->notices.empty(); }));
    completion(verified);
    orv::Bytes answer = client.receiveMessage();
    if (verified) {
      EXPECT_EQ(signatureAlgorithm(answer), "ssh-ed25519");
      EXPECT_EQ(app->read<size_t>([&] { return app->notices.size(); }), 1u);
    } else {
      EXPECT_EQ(answer, kFailure);
      EXPECT_TRUE(client.closesWithoutData());
    }
  }
}

TEST_F(AgentProtocolTest, WithoutTheSecuritySettingsEveryKeyAsksForVerification) {
  // The keyring is locked: the policies cannot be read, so even a "Convenient" key asks first.
  keychain_->setFailure(orv::KeychainStatus::Locked);
  VTSensitiveSettings::resetSharedSettingsForTesting();
  ASSERT_FALSE(VTSensitiveSettings::sharedSettings()->isLoaded());
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  for (std::int32_t level : {1, 0, -1}) {
    SCOPED_TRACE(level);
    auto item = serve({.alias = "k" + std::to_string(level + 1), .hostname = "h", .key = ed.privateText,
                       .securityLevel = level});
    AgentClient client(socketPathFor(item));
    client.sendMessage(signRequest(blobOf(ed), "data", 0));
    ASSERT_TRUE(runMainUntil([&] { return app->read<bool>([&] { return !app->verificationRequests.empty(); }); }));
    EXPECT_EQ(app->read<VTVerificationMethod>([&] { return app->verificationMethods.back(); }),
              VTVerificationMethod::masterPassword);
    auto completion = app->read<std::function<void(bool)>>([&] {
      auto c = app->verificationRequests.front();
      app->verificationRequests.clear();
      return c;
    });
    completion(false);
    EXPECT_EQ(client.receiveMessage(), kFailure);
  }
  keychain_->setFailure(std::nullopt);
}

TEST_F(AgentProtocolTest, TheLogHoldsTypesAndSizesNeverRequestBodies) {
  orv::test::TempDir logs;
  const std::string logPath = (logs.path() / "agent.log").string();
  QNLoggerSetLogFilePath(logPath);
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText});
  const std::string secret = "data-to-sign-7f3a9c1e5b";
  {
    AgentClient client(socketPathFor(item));
    client.sendMessage(identitiesRequest());
    client.receiveMessage();
    client.sendMessage(signRequest(blobOf(ed), secret, 0));
    EXPECT_EQ(signatureAlgorithm(client.receiveMessage()), "ssh-ed25519");
  }
  agent->dispatchQueue()->sync([] {});
  QNLoggerFlush();
  QNLoggerSetLogFilePath("");
  const std::string log = fileText(logPath);
  EXPECT_NE(log.find("messageType: 13"), std::string::npos) << log;
  EXPECT_NE(log.find("didReadData: "), std::string::npos) << log;
  std::string lower = hexadecimalString(orv::Bytes(secret.begin(), secret.end()));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& body : {secret, lower, upper, hexadecimalString(blobOf(ed))}) {
    EXPECT_EQ(log.find(body), std::string::npos) << body << " in\n" << log;
  }
}

// Locking changes nothing on disk; a request made while locked waits for the unlock the agent asks for.
TEST_F(AgentProtocolTest, RequestsWhileLockedWaitForTheUnlock) {
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto item = serve({.alias = "k", .hostname = "h", .key = ed.privateText});
  std::string config = fileText(VTMSSHManager::sshConfigAbsolutePath());
  // The trunk is saved a moment after a change; an unlock reads only the trunk (the vault manager merges
  // the metadata blocks later), so save it before locking.
  store->syncDispatch([&] { store->saveTrunkIfNecessary(); });
  store->lock();
  rebuild();
  EXPECT_EQ(fileText(VTMSSHManager::sshConfigAbsolutePath()), config);
  EXPECT_EQ(agent->listeningSocketPaths(), std::vector<std::string>{socketPathFor(item)});

  for (bool unlocked : {false, true}) {
    AgentClient client(socketPathFor(item));
    client.sendMessage(identitiesRequest());
    ASSERT_TRUE(runMainUntil([&] { return app->read<bool>([&] { return !app->unlockRequests.empty(); }); }));
    EXPECT_TRUE(client.receive(1, 100).empty());  // nothing is answered before the unlock
    auto completion = app->read<std::function<void(bool)>>([&] {
      auto c = app->unlockRequests.front();
      app->unlockRequests.clear();
      return c;
    });
    if (unlocked) {
      EXPECT_TRUE(vault_test::unlockWithKey(store, key.key).ok());
    }
    completion(unlocked);
    orv::Bytes answer = client.receiveMessage();
    if (unlocked) {
      EXPECT_EQ(answer.at(4), 12);
    } else {
      EXPECT_EQ(answer, kFailure);
      EXPECT_TRUE(client.closesWithoutData());
    }
  }
}

TEST_F(AgentProtocolTest, PasswordServerOpensTheInputHelperAndAnswersAtOnce) {
  auto item = serve({.alias = "p", .hostname = "h", .password = "hunter2"});
  AgentClient client(socketPathFor(item));
  client.sendMessage(identitiesRequest());
  EXPECT_EQ(client.receiveMessage(), kNoKeyAnswer);
  EXPECT_TRUE(runMainUntil([&] { return app->read<bool>([&] { return !app->inputHelperItems.empty(); }); }));
  EXPECT_EQ(app->read<std::string>([&] { return app->inputHelperItems.front(); }), item->uuid().value_or(""));
}

// A peer running as another user is closed on before it is read.
TEST_F(AgentProtocolTest, PeerOfAnotherUserIsRefused) {
  auto item = serve({.alias = "n", .hostname = "h"});
  std::string path = socketPathFor(item);

  // Through the uid seam: our own uid stops being the allowed one.
  VTMUnixSocket::setAllowedPeerUIDForTesting(::geteuid() + 1);
  {
    AgentClient client(path);
    client.sendMessage(identitiesRequest());
    EXPECT_TRUE(client.closesWithoutData());
  }
  VTMUnixSocket::setAllowedPeerUIDForTesting(std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "a real second user needs root (fork + setuid)";
  // As root: a child that becomes "nobody" connects. The test opens the folder and the socket to it first
  // (the 0700 folder would stop it before the agent's own check).
  std::string folder = VTMSSHManager::identityAgentDirectoryPath();
  std::vector<std::string> opened;
  for (fs::path p = folder; p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    if ((st.st_mode & 0001) == 0) {
      ::chmod(p.c_str(), (st.st_mode & 07777) | 0001);
      opened.push_back(p.string());
    }
  }
  ::chmod(path.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    AgentClient client(path);
    if (!client.connected()) ::_exit(2);
    client.sendMessage(identitiesRequest());
    ::_exit(client.closesWithoutData() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(path.c_str(), 0600);
  for (const auto& p : opened) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    ::chmod(p.c_str(), (st.st_mode & 07777) & ~0001u);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0 refused, 1 answered, 2 could not connect, 3 could not switch user";
}

// A read that does not complete in time closes the connection: a stalled length field, a stalled body, and a
// connection idle after an answer. (The time-out is shortened from its 10 s for the test.)
TEST_F(AgentProtocolTest, StalledReadsCloseTheConnection) {
  auto item = serve({.alias = "n", .hostname = "h"});
  VTMSSHManager::setReadWriteTimeoutForTesting(std::chrono::milliseconds(200));
  struct Case {
    const char* name;
    orv::Bytes bytes;
    size_t answerBytes;
  };
  const std::vector<Case> cases = {
      {"half a length field", {0, 0}, 0},
      {"a body shorter than announced", {0, 0, 0, 9, 13, 0}, 0},
      {"idle after an answer", {0, 0, 0, 1, 11}, 9},
  };
  for (const auto& c : cases) {
    AgentClient client(socketPathFor(item));
    client.send(c.bytes);
    EXPECT_EQ(client.receive(c.answerBytes).size(), c.answerBytes) << c.name;
    EXPECT_TRUE(client.closesWithoutData()) << c.name;
  }
  VTMSSHManager::setReadWriteTimeoutForTesting(std::nullopt);
  EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return agent->subSocketCount() == 0; }, std::chrono::seconds(10)));
}
