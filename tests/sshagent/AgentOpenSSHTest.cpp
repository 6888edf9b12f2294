// Debian's OpenSSH as the agent's peer: ssh-add lists each record's key, ssh-keygen signs through the agent
// and verifies the result, and ssh logs in to a private sshd with the generated "ssh_config" and no key on
// disk.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "AgentTestSupport.h"

namespace fs = std::filesystem;
using namespace agent_test;
using orv::test::runCommand;
using orv::test::shellQuote;

// POSIX leaves this declaration to the program. It is passed on when sshd is spawned, which gives
// it the test's environment.
extern char** environ;

namespace {

// Returns the path so that a call can be used directly where a command needs the file. A failed
// write is recorded but does not stop the test.
std::string writeText(const fs::path& path, const std::string& text) {
  EXPECT_TRUE(orv::writeFileAtomically(path.string(), text.data(), text.size(), 0600));
  return path.string();
}

// The assignment holds for this one command only, so commands in the same test can talk to
// different sockets. The command is inserted as it stands, so callers quote its arguments
// themselves.
std::string withAgent(const std::string& socket, const std::string& command) {
  return "SSH_AUTH_SOCK=" + shellQuote(socket) + " " + command;
}

// The key stored in a record and then removed from disk: only its public half stays.
struct RecordKey {
  ToolKey key;
  std::shared_ptr<VTServerItem> item;
};

class AgentOpenSSHTest : public AgentFixture {
 protected:
  // Generates a key pair, deletes the private file and adds a record holding the private text,
  // which was kept in the returned key. The alias also names the key file and replaces any alias
  // in the fields; a missing host name becomes, for "ed", "ed.example".
  RecordKey serveKey(const std::string& alias, const std::string& typeArgs, ServerFields fields = {}) {
    RecordKey out;
    out.key = makeToolKey(keyDir.path(), alias, typeArgs, alias + "@orvalo");
    fs::remove(keyDir.path() / alias);  // the private key lives in the vault only
    fields.alias = alias;
    if (!fields.hostname) fields.hostname = alias + ".example";
    fields.key = out.key.privateText;
    out.item = makeServer(fields);
    add({out.item});
    return out;
  }
};

}  // namespace

TEST_F(AgentOpenSSHTest, SshAddListsEachRecordsKeyOnItsSocket) {
  RecordKey ed = serveKey("ed", "-t ed25519");
  RecordKey ec = serveKey("ec", "-t ecdsa -b 384");
  for (const RecordKey* r : {&ed, &ec}) {
    int status = 0;
    std::string listed = runCommand(withAgent(socketPathFor(r->item), "ssh-add -l -E sha256 2>&1"), &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find(r->key.fingerprint), std::string::npos) << listed;
    // One line means one key: with two records served at once, each socket must offer its own key
    // and not the other's.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
    std::string lines = runCommand(withAgent(socketPathFor(r->item), "ssh-add -L 2>&1"));
    // Compares the entire output, so an extra line or a changed comment fails too.
    EXPECT_EQ(lines, r->key.publicLine) << lines;
  }
}

TEST_F(AgentOpenSSHTest, SshKeygenSignaturesThroughTheAgentVerify) {
  struct Case {
    const char* alias;
    const char* typeArgs;
  };
  const std::vector<Case> cases = {
      {"ed25519", "-t ed25519"}, {"rsa", "-t rsa -b 2048"}, {"ecdsa256", "-t ecdsa -b 256"},
      {"ecdsa521", "-t ecdsa -b 521"}};
  std::string message = writeText(keyDir.path() / "message", "a message to sign\n");
  for (const auto& c : cases) {
    RecordKey r = serveKey(c.alias, c.typeArgs);
    std::string signature = message + ".sig";
    // The cases share one message file and so one signature path. Without this, a signature left
    // by the former case could stand in for a new one.
    fs::remove(signature);
    int status = 0;
    // The file given to -f is the public half and the private one is gone, so the signature has to
    // come from the agent.
    std::string out = runCommand(
        withAgent(socketPathFor(r.item), "ssh-keygen -Y sign -f " + shellQuote(r.key.publicPath) + " -n file " +
                                             shellQuote(message) + " 2>&1"),
        &status);
    ASSERT_EQ(status, 0) << c.alias << ": " << out;
    // An allowed signers line is a name followed by the public key. The name must match -I below,
    // and the namespace "file" must be the same for signing and verifying.
    std::string allowed = writeText(keyDir.path() / "allowed", std::string("signer@orvalo ") + r.key.publicLine);
    out = runCommand("ssh-keygen -Y verify -f " + shellQuote(allowed) + " -I signer@orvalo -n file -s " +
                         shellQuote(signature) + " < " + shellQuote(message) + " 2>&1",
                     &status);
    EXPECT_EQ(status, 0) << c.alias << ": " << out;
    // A changed message does not verify with the same signature.
    std::string changed = writeText(keyDir.path() / "changed", "a message to sign!\n");
    runCommand("ssh-keygen -Y verify -f " + shellQuote(allowed) + " -I signer@orvalo -n file -s " +
                   shellQuote(signature) + " < " + shellQuote(changed) + " >/dev/null 2>&1",
               &status);
    EXPECT_NE(status, 0) << c.alias;
  }
}

namespace {

// An sshd of its own on 127.0.0.1 with its host key, configuration and authorized keys in a temporary
// folder; stopped when the object goes.
class PrivateSshd {
 public:
  // Does all the work up to a listening server, so callers only have to check running()
  // afterwards. The host key and the authorized keys are written once; the port and the
  // configuration are renewed for each attempt.
  PrivateSshd(const fs::path& folder, const std::string& authorizedKeys, const std::string& algorithms)
      : folder_(folder) {
    int status = 0;
    runCommand("ssh-keygen -q -N '' -t ed25519 -f " + shellQuote((folder / "host").string()) + " 2>&1", &status);
    writeText(folder / "authorized_keys", authorizedKeys);
    if (::geteuid() == 0) {
      // sshd's privilege separation needs this folder when it starts as root (the package's service makes it).
      fs::create_directories("/run/sshd");
    }
    // Another process can take the port between the moment it is found free and the moment sshd
    // binds it, so a failed start is tried again with a new port, three times at most.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      // Passwords and keyboard-interactive logins are off, which leaves the public key as the way
      // in. StrictModes is off so that sshd does not judge the owner and mode of files in the
      // temporary folder.
      writeText(folder / "sshd_config",
                "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (folder / "host").string() +
                    "\nPidFile none\nAuthorizedKeysFile " + (folder / "authorized_keys").string() +
                    "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\nPubkeyAcceptedAlgorithms " + algorithms +
                    "\nPermitRootLogin prohibit-password\nLogLevel VERBOSE\n");
      start();
      // On failure sshd has either ended, which makes stop() do nothing, or is still running
      // without listening and must be ended before the next attempt.
      if (!waitUntilListening()) stop();
    }
  }
  ~PrivateSshd() { stop(); }

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const { return fileText((folder_ / "sshd.log").string()); }

 private:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. The
  // socket is closed before returning, since sshd has to bind the same port.
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  void start() {
    std::string config = (folder_ / "sshd_config").string();
    std::string log = (folder_ / "sshd.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the messages of earlier attempts, so log() can show why each one failed.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // -D keeps sshd in the foreground, so the spawned process is the server itself and can be
    // signalled and waited for; -e sends its log to standard error, which goes to the file above.
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number, with 0 for success. After a failure pid_ stays at or
    // below zero, and the wait that follows ends at once.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  bool waitUntilListening() {
    bool listening = false;
    orv::test::waitFor(
        [&] {
          int status = 0;
          // With WNOHANG the call returns 0 while sshd runs and its pid once it has ended. The
          // test of pid_ must come first, because waitpid(-1) would collect any child of the test
          // process.
          if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;  // ended: it never will
          }
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(port_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // A connection that succeeds is the sign that sshd is ready. If it ended instead,
          // listening is still false, so the caller can tell the two apart although both stop the
          // wait.
          listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return listening;
        },
        std::chrono::seconds(10));
    return listening;
  }
  void stop() {
    // The guard is essential: kill with -1 would signal every process this user may signal.
    // Waiting afterwards collects the child and makes sure it has gone before its folder is
    // deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  fs::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The name is copied into a string because the record returned by getpwuid may be overwritten by
// the next call. An unknown user gives an empty name.
std::string currentUserName() {
  passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}
std::string currentUserShell() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_shell ? pw->pw_shell : "";
}

}  // namespace

TEST_F(AgentOpenSSHTest, SshLogsInToSshdWithTheGeneratedConfiguration) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "sshd is not installed (openssh-server)";
  std::string shell = currentUserShell();
  // Catches shells such as /usr/sbin/nologin and /bin/false, with which the remote command could
  // not run.
  if (shell.find("nologin") != std::string::npos || shell.find("false") != std::string::npos) {
    GTEST_SKIP() << "the current user (" << currentUserName() << ") has no login shell, so sshd cannot log it in";
  }
  struct Case {
    const char* alias;
    const char* typeArgs;
    // The only signature algorithm the server and the client accept, so a login proves the agent signed with
    // it (for RSA: the sha2-256 or sha2-512 flag of the sign request was honoured).
    const char* algorithm;
  };
  const std::vector<Case> cases = {
      {"ed", "-t ed25519", "ssh-ed25519"},
      {"rsa256", "-t rsa -b 2048", "rsa-sha2-256"},
      {"rsa512", "-t rsa -b 2048", "rsa-sha2-512"},
      {"ecdsa", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
  };
  for (const auto& c : cases) {
    // Declared before the server, so it is destroyed after it and the folder outlives the running
    // sshd.
    orv::test::TempDir serverDir;
    ToolKey toolKey = makeToolKey(keyDir.path(), c.alias, c.typeArgs, c.alias);
    fs::remove(keyDir.path() / c.alias);
    PrivateSshd sshd(serverDir.path(), toolKey.publicLine, c.algorithm);
    ASSERT_TRUE(sshd.running()) << "sshd did not start: " << sshd.log();
    // The record needs the port that sshd ended up with, so it can be made only once the server is
    // listening.
    auto item = makeServer({.alias = std::string("target-") + c.alias, .hostname = "127.0.0.1",
                            .user = currentUserName(), .port = std::to_string(sshd.port()), .key = toolKey.privateText});
    add({item});

    int status = 0;
    // Removing SSH_AUTH_SOCK leaves the IdentityAgent line of the generated file as the way to an
    // agent. BatchMode turns a prompt into a failure instead of a hang. Each round has a new host
    // key on the same address, so no known hosts are kept or checked.
    std::string out = runCommand(
        "env -u SSH_AUTH_SOCK ssh -F " + shellQuote(VTMSSHManager::sshConfigAbsolutePath()) +
            " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
            " -o PubkeyAcceptedAlgorithms=" + c.algorithm + " " + shellQuote(std::string("target-") + c.alias) +
            " echo orvalo-login-ok 2>&1",
        &status);
    EXPECT_EQ(status, 0) << c.alias << ": " << out << "\nsshd log:\n" << sshd.log();
    EXPECT_NE(out.find("orvalo-login-ok"), std::string::npos) << c.alias << ": " << out;
    // The client's output shows only that the command ran; the server's log confirms that a public
    // key opened the session.
    EXPECT_NE(sshd.log().find(std::string("Accepted publickey for ") + currentUserName()), std::string::npos)
        << sshd.log();
  }
}
