// The generated "ssh_config" and the socket folder: what a rebuild writes for the vault's server records,
// read back by ssh itself (ssh -G prints the configuration it resolved for a host).
#include <sys/stat.h>

#include "AgentTestSupport.h"

namespace fs = std::filesystem;
using namespace agent_test;
using orv::test::modeOf;
using orv::test::runCommand;
using orv::test::shellQuote;

namespace {

// ssh's resolved value of an option for the host alias ("" when absent).
std::string resolved(const std::string& config, const std::string& alias, const std::string& option) {
  std::string out = runCommand("ssh -G -F " + shellQuote(config) + " " + shellQuote(alias) + " 2>&1");
  std::string prefix = option + " ";
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    if (out.compare(pos, prefix.size(), prefix) == 0) return out.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return "";
}

class AgentConfigTest : public AgentFixture {};

}  // namespace

TEST_F(AgentConfigTest, OneBlockAndOneSocketPerServerWithAliasAndHostName) {
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto web = makeServer({.alias = "web", .hostname = "example", .user = "root", .port = "2222", .key = ed.privateText});
  auto noAlias = makeServer({.hostname = "example.org", .key = ed.privateText});
  auto noHost = makeServer({.alias = "nohost"});
  add({web, noAlias, noHost});

  std::string socket = socketPathFor(web);
  EXPECT_EQ(fileText(VTMSSHManager::sshConfigAbsolutePath()),
            "Host web\nHostName example\nUser root\nPort 2222\nIdentityAgent \"" + socket + "\"\n\n");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(VTMSSHManager::identityAgentDirectoryPath())) {
    entries.push_back(e.path().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{socket});
  EXPECT_EQ(fs::path(socket).filename().string().size(), 32u);
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(modeOf(socket), 0600u);
  EXPECT_EQ(modeOf(VTMSSHManager::identityAgentDirectoryPath()), 0700u);
  EXPECT_EQ(modeOf(VTMSSHManager::sshConfigAbsolutePath()), 0600u);
  EXPECT_EQ(agent->listeningSocketPaths(), std::vector<std::string>{socket});

  std::string config = VTMSSHManager::sshConfigAbsolutePath();
  EXPECT_EQ(resolved(config, "web", "hostname"), "example");
  EXPECT_EQ(resolved(config, "web", "user"), "root");
  EXPECT_EQ(resolved(config, "web", "port"), "2222");
  EXPECT_EQ(resolved(config, "web", "identityagent"), socket);
}

TEST_F(AgentConfigTest, ExtraLinesDsaLineAndRecordsWithoutKey) {
  ToolKey dsa = makeToolKey(keyDir.path(), "dsa", "-t dsa");
  auto dss = makeServer({.alias = "old", .hostname = "old.example", .port = "22", .key = dsa.privateText});
  auto extra = makeServer({.alias = "jump", .hostname = "jump.example", .extra = "ForwardAgent no\nServerAliveInterval 30"});
  add({dss, extra});

  EXPECT_EQ(fileText(VTMSSHManager::sshConfigAbsolutePath()),
            "Host old\nHostName old.example\nPort 22\nPubkeyAcceptedKeyTypes +ssh-dss\nIdentityAgent \"" +
                socketPathFor(dss) + "\"\n\n" + "Host jump\nHostName jump.example\nIdentityAgent \"" +
                socketPathFor(extra) + "\"\nForwardAgent no\nServerAliveInterval 30\n\n");
  EXPECT_EQ(agent->listeningSocketPaths(), (std::vector<std::string>{socketPathFor(dss), socketPathFor(extra)}));
  EXPECT_EQ(resolved(VTMSSHManager::sshConfigAbsolutePath(), "jump", "serveraliveinterval"), "30");
}

// Values that would add lines of their own, or break ssh's reading of the whole file, never reach it.
TEST_F(AgentConfigTest, FieldsCannotAddLinesOrBreakTheFile) {
  struct Case {
    const char* name;
    ServerFields fields;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"line feed in host name", {.alias = "a1", .hostname = "h\nHost *\nProxyCommand evil"}, false},
      {"carriage return in user", {.alias = "a2", .hostname = "h", .user = "u\rx"}, false},
      {"double quote in port", {.alias = "a3", .hostname = "h", .port = "\"22\""}, false},
      {"port without a number", {.alias = "a8", .hostname = "h", .port = "ssh"}, false},
      {"port out of range", {.alias = "a9", .hostname = "h", .port = "65536"}, false},
      {"text after the port", {.alias = "a10", .hostname = "h", .port = "2222abc"}, true},
      {"empty alias", {.alias = "", .hostname = "h"}, false},
      {"escape in alias", {.alias = "a5\x1b", .hostname = "h"}, false},
      {"blank in user", {.alias = "a6", .hostname = "h", .user = "first last"}, true},
  };
  std::vector<std::shared_ptr<VTServerItem>> items;
  for (const auto& c : cases) items.push_back(makeServer(c.fields));
  auto tricky = makeServer({.alias = "a7", .hostname = "h7", .extra = "Compression yes\nBad\x1bLine\r\nPort 2200\r"});
  items.push_back(tricky);
  add(items);

  std::string config = VTMSSHManager::sshConfigAbsolutePath();
  std::string text = fileText(config);
  std::vector<std::string> expectedSockets;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool present = text.find("\nIdentityAgent \"" + socketPathFor(items[i]) + "\"\n") != std::string::npos;
    EXPECT_EQ(present, cases[i].kept) << cases[i].name;
    if (cases[i].kept) expectedSockets.push_back(socketPathFor(items[i]));
  }
  expectedSockets.push_back(socketPathFor(tricky));
  EXPECT_EQ(agent->listeningSocketPaths(), expectedSockets);
  EXPECT_EQ(text.find("ProxyCommand"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("Bad"), std::string::npos);
  EXPECT_NE(text.find("User \"first last\"\n"), std::string::npos);

  // ssh reads the whole file without complaint and sees the quoted user and the kept extra lines.
  int status = 0;
  runCommand("ssh -G -F " + shellQuote(config) + " a6 >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(resolved(config, "a6", "user"), "first last");
  EXPECT_EQ(resolved(config, "a7", "port"), "2200");
  EXPECT_EQ(resolved(config, "a10", "port"), "2222");
  EXPECT_EQ(resolved(config, "a7", "compression"), "yes");
}

TEST(AgentConfigurationText, PercentInTheFolderIsEscapedAndUnsafeFoldersWriteNothing) {
  auto item = makeServer({.alias = "p", .hostname = "h"});
  std::string hex;
  for (char c : item->uuid().value_or("")) {
    if (c != '-') hex += c;
  }
  auto c = VTMSSHConfigurationForServers({item}, "/tmp/50%off");
  EXPECT_EQ(c.text, "Host p\nHostName h\nIdentityAgent \"/tmp/50%%off/" + hex + "\"\n\n");
  ASSERT_EQ(c.sockets.size(), 1u);
  EXPECT_EQ(c.sockets[0].path, "/tmp/50%off/" + hex);

  EXPECT_TRUE(VTMSSHConfigurationForServers({item}, "/tmp/a\"b").text.empty());
  EXPECT_TRUE(VTMSSHConfigurationForServers({item}, "/tmp/a\nb").sockets.empty());

  auto badUUID = makeServer({.alias = "p", .hostname = "h"});
  badUUID->setUuid("../../etc");
  EXPECT_TRUE(VTMSSHConfigurationForServers({badUUID}, "/tmp/x").sockets.empty());
}

namespace {

// Sets an environment variable for the scope of a case and puts the old value back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// A socket's path holds at most 107 bytes. Below a data folder too deep for that, the sockets go to the
// session's runtime folder, ssh_config names them there and a client reaches the agent; where no folder
// is short enough, the user is told once (and the failure logged) instead of the sockets silently missing.
// (ssh itself cannot read a configuration file from so deep a folder, so its text is read here.)
TEST_F(AgentConfigTest, SocketsOfADeepDataFolderGoToTheRuntimeFolderOrTheUserIsTold) {
  char shortFolder[] = "/tmp/orv-rt-XXXXXX";
  ASSERT_TRUE(::mkdtemp(shortFolder));
  const std::string runtime = shortFolder;
  const std::string deep = (vaultDir.path() / std::string(90, 'd')).string();
  ToolKey ed = makeToolKey(keyDir.path(), "ed", "-t ed25519");
  auto web = makeServer({.alias = "web", .hostname = "example", .key = ed.privateText});
  {
    ScopedVariable data("XDG_DATA_HOME", deep);
    ScopedVariable session("XDG_RUNTIME_DIR", runtime);
    add({web});
    const std::string socket = socketPathFor(web);
    EXPECT_EQ(socket.rfind(runtime + "/Orvalo-IdentityAgent/", 0), 0u) << socket;
    EXPECT_EQ(agent->listeningSocketPaths(), std::vector<std::string>{socket});
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(modeOf(VTMSSHManager::identityAgentDirectoryPath()), 0700u);
    EXPECT_NE(fileText(VTMSSHManager::sshConfigAbsolutePath()).find("IdentityAgent \"" + socket + "\"\n"),
              std::string::npos);
    EXPECT_TRUE(AgentClient(socket).connected());
    EXPECT_TRUE(app->read<bool>([&] { return app->notices.empty(); }));
  }
  {
    ScopedVariable data("XDG_DATA_HOME", deep);
    ScopedVariable session("XDG_RUNTIME_DIR", deep);
    rebuild();
    rebuild();
    auto notices = app->read<std::vector<FakeApplication::Notice>>([&] { return app->notices; });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].identifier, kVTMSSHSocketPathTooLongNotificationIdentifier);
    EXPECT_EQ(notices[0].title, "SSH Agent Unavailable");
    EXPECT_NE(notices[0].body.find(deep), std::string::npos) << notices[0].body;
  }
  fs::remove_all(runtime);
}
