// Signatures per second through Orvalo's SSH agent against OpenSSH's own ssh-agent holding the same key,
// in one run: for each key type, one client connection sends sign requests one after another (as ssh does)
// to each agent in turn, and the best of a few rounds is printed. The records' security policy asks for no
// verification, so the figures are the agent's own cost: socket hops, the vault lookup and the signature.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "vault/VTSensitiveSettings.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "ssh/VTSSHBuffer.h"
#include "sshagent/VTMSSHAgentApplication.h"
#include "sshagent/VTMSSHManager.h"
#include "vault/VTItemKinds.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"

// Each key case becomes a fresh key file, which is added to the spawned ssh-agent and stored as a
// server record in a temporary vault that the in-process agent serves. One request is built per
// case and sent unchanged to both sockets, so both agents sign the same bytes. The vault, the key
// files and the OpenSSH socket live under a temporary home that is deleted at the end. The
// environment must point there before the vault and the agents are created, and the store must be
// synced to the agent before its socket is used.
extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;

// Hands the agent a fixed store. Unlocking and verification are answered with false at once, so a
// request that needed either would be refused instead of waiting for a user who isn't there.
class BenchApplication : public VTMSSHAgentApplication {
 public:
  explicit BenchApplication(std::shared_ptr<VTStore> store) : store_(std::move(store)) {}
  std::shared_ptr<VTStore> currentStore() override { return store_; }
  void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool)> completion) override { completion(false); }
  void performVerificationActionWithMethod(VTVerificationMethod, std::function<void(bool)> completion) override {
    completion(false);
  }
  void showInputHelperForItem(const std::shared_ptr<VTItem>&) override {}
  void sendNotificationWithTitle(const std::string&, const std::optional<std::string>&, const std::string&,
                                 const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&, double) override {}

 private:
  std::shared_ptr<VTStore> store_;
};

int run(const std::string& command) { return std::system(command.c_str()); }

std::string readText(const std::string& path) {
  auto data = orv::readFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// Returns a connected descriptor that the caller owns, or -1 when the connection fails. snprintf
// cuts the path to what sun_path holds (108 bytes on Linux, terminator included), so socket paths
// have to stay short.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may deliver a reply in pieces, so the loop reads until n bytes are in. End of
// stream and a read error both give false.
bool readAll(int fd, std::uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Sign requests per second on one connection; 0 when the agent failed to answer with a signature.
double signaturesPerSecond(const std::string& socket, const orv::Bytes& request, int count) {
  int fd = connectTo(socket);
  if (fd < 0) return 0;
  // The clock starts after the connection is made, so only the request and reply round trips
  // count.
  auto start = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    // The whole request has to go out in a single write; a short write counts as a failure.
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
    std::uint8_t head[5];
    if (!readAll(fd, head, 5) || head[4] != 14) {
      ::close(fd);
      return 0;
    }
    // The length is big-endian and includes the type byte already read into head[4], hence length
    // - 1 below: 00 00 00 58 means 88 bytes, of which 87 are still to come. They must be drained,
    // or the next reply would be read from the middle of this one.
    std::uint32_t length = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    std::vector<std::uint8_t> rest(length - 1);
    if (!readAll(fd, rest.data(), rest.size())) return 0;
  }
  double ms = bench::msSince(start);
  ::close(fd);
  // For example, 3000 requests in 1500 ms give 2000 per second.
  return count / (ms / 1000.0);
}

pid_t startOpenSSHAgent(const std::string& socket) {
  // -D keeps the agent in the foreground, so the returned pid is the agent itself and main can
  // signal and reap it.
  std::vector<std::string> args = {"/usr/bin/ssh-agent", "-D", "-a", socket};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The socket appears some time after the spawn; the wait polls every 10 ms and gives up after
  // about 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

}  // namespace

int main() {
  std::string home = fs::temp_directory_path().string() + "/orvalo-bench-XXXXXX";
  if (!::mkdtemp(home.data())) return 1;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/d").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/c").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/k").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/s").c_str(), 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  // The application logs only when the user turned logging on; ORVALO_BENCH_LOG=1 measures the agent with
  // logging on, into a log file as the application writes it.
  const bool logging = std::getenv("ORVALO_BENCH_LOG") && std::string(std::getenv("ORVALO_BENCH_LOG")) == "1";
  QNLoggerSetEnabled(logging);
  if (logging) {
    QNLoggerSetOutputMethod(QNLogOutputFile);
    QNLoggerSetLogFilePath(home + "/agent.log");
    std::printf("logging on: %s/agent.log\n", home.c_str());
  }
  VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  VTSensitiveSettings::sharedSettings()->initSecurityPolicyIfNeeded(false).value();

  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(home + "/vault"));
  if (!store->createNewDatabaseWithPasswordKey(securityRandomDataWithLength(32),
                                               securityRandomDataWithLength(16), orv::newUUIDString())) {
    std::fprintf(stderr, "cannot create the vault\n");
    return 1;
  }
  auto agent = VTMSSHManager::create(std::make_shared<BenchApplication>(store));

  struct KeyCase {
    const char* name;
    const char* typeArgs;
    std::uint32_t flags;
    int count;
  };
  // The two RSA cases differ only in the flags, which select the signature hash.
  const std::vector<KeyCase> cases = {{"Ed25519", "-t ed25519", 0, 3000},
                                      {"ECDSA P-256", "-t ecdsa -b 256", 0, 2000},
                                      {"RSA 2048 (rsa-sha2-256)", "-t rsa -b 2048", 2, 500},
                                      {"RSA 2048 (rsa-sha2-512)", "-t rsa -b 2048", 4, 500}};
  std::string opensshSocket = home + "/openssh-agent.sock";
  pid_t opensshAgent = startOpenSSHAgent(opensshSocket);
  if (opensshAgent <= 0) {
    std::fprintf(stderr, "cannot start ssh-agent\n");
    return 1;
  }

  std::printf("%-26s %18s %18s %8s\n", "key", "Orvalo (sig/s)", "ssh-agent (sig/s)", "ratio");
  int index = 0;
  for (const auto& c : cases) {
    std::string keyPath = home + "/key" + std::to_string(index++);
    if (run("ssh-keygen -q -N '' " + std::string(c.typeArgs) + " -f " + keyPath + " >/dev/null 2>&1") != 0) return 1;
    // Earlier cases' keys are removed, so ssh-agent holds just the current one. A failure is
    // ignored here, unlike that of the add below.
    run("SSH_AUTH_SOCK=" + opensshSocket + " ssh-add -D >/dev/null 2>&1");
    if (run("SSH_AUTH_SOCK=" + opensshSocket + " ssh-add " + keyPath + " >/dev/null 2>&1") != 0) return 1;

    auto item = std::make_shared<VTServerItem>();
    item->setUuid(orv::newUUIDString());
    item->setTitle(c.name);
    item->setSshHost("bench" + std::to_string(index));
    item->setServerHostname("127.0.0.1");
    item->setSshKey(readText(keyPath));
    store->addItem(item);
    agent->syncFromStore(store);
    // The empty block waits its turn on the agent's queue, so work the sync has queued there runs
    // before the socket is used.
    agent->dispatchQueue()->sync([] {});
    std::string name;
    // The socket is named after the record's UUID without dashes: "12ab-34cd" becomes "12ab34cd".
    for (char ch : item->uuid().value_or("")) {
      if (ch != '-') name += ch;
    }
    std::string orvaloSocket = VTMSSHManager::identityAgentDirectoryPath() + "/" + name;

    std::string publicLine = readText(keyPath + ".pub");
    auto first = publicLine.find(' ');
    // The key blob is the second field of the public key line. In "ssh-rsa AAAA me" the spaces are
    // at 7 and 12, so substr(8, 4) takes "AAAA".
    auto blob = orv::base64Decode(publicLine.substr(first + 1, publicLine.find(' ', first + 1) - first - 1));
    orv::Bytes body{13};
    appendSSHData(body, blob.value_or(orv::Bytes()));
    appendSSHData(body, securityRandomDataWithLength(200));  // about what ssh signs at a login
    appendSSHUInt32(body, c.flags);
    // The frame is a four-byte length followed by the body. With Ed25519 the blob has 51 bytes, so
    // the body is 1 + 4 + 51 + 4 + 200 + 4 = 264 and the request 268.
    orv::Bytes request;
    appendSSHUInt32(request, static_cast<std::uint32_t>(body.size()));
    request.insert(request.end(), body.begin(), body.end());

    double orvalo = 0, openssh = 0;
    // The agents alternate within each round, so a change in machine load tends to touch both.
    // Taking the maximum drops slowed rounds, and a failed round's 0 never beats a successful one.
    for (int round = 0; round < kRounds; ++round) {
      orvalo = std::max(orvalo, signaturesPerSecond(orvaloSocket, request, c.count));
      openssh = std::max(openssh, signaturesPerSecond(opensshSocket, request, c.count));
    }
    std::printf("%-26s %18.0f %18.0f %8.2f\n", c.name, orvalo, openssh, openssh > 0 ? orvalo / openssh : 0.0);
  }

  ::kill(opensshAgent, SIGTERM);
  int status = 0;
  ::waitpid(opensshAgent, &status, 0);
  // The agent is released before the folder holding its vault is deleted.
  agent.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
