// Secrets in the process's memory and in core files: after the vault locks, no copy of a login's password
// (never shown) nor of a server's private key text is left in the process's writable memory after the list,
// the search and the agent's answers used them; and a crash writes no core file once main()'s first step ran.
//
// The scan must not find the test's own copies: the records are written by a child (this program again,
// running the disabled case below), which hands the parent each secret with every byte raised by one, and the
// scan compares memory against them lowered again, byte by byte, so the parent never holds the plain text.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AgentTestSupport.h"
#include "app/mainAllocator.h"
#include "app/mainProcess.h"
#include "kit/QNData.h"
#include "platform/foundation/Base64.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace agent_test;

namespace {

constexpr const char* kFolderVariable = "ORVALO_MEMORY_SCAN_FOLDER";
constexpr const char* kKeyVariable = "ORVALO_MEMORY_SCAN_KEY";

// The secrets as the child hands them over: each byte plus one, as hexadecimal.
std::string raisedHex(std::string_view text) {
  orv::Bytes raised;
  for (char c : text) raised.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) + 1));
  return hexadecimalString(raised);
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// How many times a secret (given raised by one) lies in the process's writable memory, ignoring case (the
// search texts keep fields lower-cased). Mappings larger than 4 GiB are the sanitizer's reserved shadow.
std::size_t copiesInWritableMemory(const std::vector<std::uint8_t>& raised) {
  std::ifstream maps("/proc/self/maps");
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  const auto same = [](std::uint8_t seen, std::uint8_t raisedByte) {
    const auto wanted = static_cast<unsigned char>(raisedByte - 1);
    return std::tolower(static_cast<unsigned char>(seen)) == std::tolower(wanted);
  };
  // The secret's first byte in both cases, each looked for with memchr.
  const auto lowered = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(raised[0] - 1)));
  const auto raisedCase = static_cast<unsigned char>(std::toupper(lowered));
  std::vector<unsigned char> firsts{lowered};
  if (raisedCase != lowered) firsts.push_back(raisedCase);
  std::size_t copies = 0;
  std::vector<std::uint8_t> chunk(1 << 20);
  const std::size_t overlap = raised.size() - 1;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || end - start > (4ul << 30)) continue;
    // Chunks overlap by the secret's length less one, so that a copy across a chunk's end is found once.
    for (unsigned long at = start; at < end;) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto n = static_cast<std::size_t>(got);
      for (unsigned char first : firsts) {
        const std::uint8_t* last = chunk.data() + n;
        for (const std::uint8_t* p = chunk.data(); p + raised.size() <= last;) {
          const void* hit = std::memchr(p, first, static_cast<std::size_t>(last - p) - raised.size() + 1);
          if (!hit) break;
          p = static_cast<const std::uint8_t*>(hit);
          std::size_t k = 1;
          while (k < raised.size() && same(p[k], raised[k])) ++k;
          if (k == raised.size()) ++copies;
          ++p;
        }
      }
      if (n < want || at + n >= end) break;
      at += n - std::min(overlap, n - 1);
    }
  }
  ::close(mem);
  return copies;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The child's part (run by the case below, never alone): a vault with one login and one server, written to the
// folder, and the secrets raised by one in "secrets" (one hexadecimal line each: the password, its end, the
// key text, a line of it from the private part).
TEST(ProcessMemory, DISABLED_WritesTheVaultTheScanReads) {
  const char* folder = std::getenv(kFolderVariable);
  const char* keyHex = std::getenv(kKeyVariable);
  ASSERT_TRUE(folder && keyHex);
  vault_test::TestKey key;
  const std::vector<std::uint8_t> keyBytes = fromHex(keyHex);
  key.key = orv::Bytes(keyBytes.begin(), keyBytes.end());
  auto store = vault_test::createVault((fs::path(folder) / "vault").string(), key);
  ToolKey tool = makeToolKey(folder, "server-key", "-t ed25519");
  std::string password = hexadecimalString(securityRandomDataWithLength(24));  // lower case: the search's copy counts
  auto login = std::make_shared<VTLoginItem>();
  login->setUuid(orv::newUUIDString());
  login->setTitle("Mail");
  login->setUsername("alice");
  login->setPassword(password);
  login->setDomains(std::vector<std::string>{"mail.example.com"});
  store->addItem(login);
  store->addItem(makeServer({.alias = "memory-scan", .hostname = "scan.example", .key = tool.privateText}));
  store->syncDispatch([&] { store->saveTrunkIfNecessary(); });
  orv::MainRunLoop::drain();
  store->syncDispatch([] {});
  // The fourth line of base64, which holds the private key (the first is the same for every key of the kind, the
  // next two hold the public key).
  const std::string& text = tool.privateText;
  std::size_t fourth = 0;
  for (int line = 0; line < 4; ++line) fourth = text.find('\n', fourth) + 1;
  // Besides the whole texts, parts from within them: the allocator writes its bookkeeping over the start of a
  // freed block, which hides a whole copy but not the rest of it.
  std::ofstream(fs::path(folder) / "secrets") << raisedHex(password) << "\n"
                                             << raisedHex(password.substr(16)) << "\n"
                                             << raisedHex(text) << "\n"
                                             << raisedHex(text.substr(fourth, text.find('\n', fourth) - fourth))
                                             << "\n";
  fs::remove(fs::path(folder) / "server-key");
}

class ProcessMemoryTest : public AgentFixture {};

TEST_F(ProcessMemoryTest, LockLeavesNoCopyOfAPasswordOrAKeyText) {
  if (!ORVALO_WIPING_ALLOCATOR) GTEST_SKIP() << "this build keeps the sanitizer's operator delete, which does not wipe";
  // The child writes the vault and hands over the secrets.
  vault_test::TestKey scanKey;
  const std::string folder = keyDir.path().string();
  const std::string filter = "--gtest_filter=ProcessMemory.DISABLED_WritesTheVaultTheScanReads";
  const std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  ::setenv(kFolderVariable, folder.c_str(), 1);
  ::setenv(kKeyVariable, hexadecimalString(scanKey.key).c_str(), 1);
  char* arguments[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                       const_cast<char*>(alsoDisabled.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's vault";
  std::vector<std::vector<std::uint8_t>> secrets;
  {
    std::istringstream lines(readAll(fs::path(folder) / "secrets"));
    for (std::string line; std::getline(lines, line);) secrets.push_back(fromHex(line));
  }
  ASSERT_EQ(secrets.size(), 4u);
  const char* names[] = {"the login's password", "the password from its 17th character", "the server's key text",
                         "a line of the key's private part"};
  for (std::size_t i = 0; i < secrets.size(); ++i)
    EXPECT_EQ(copiesInWritableMemory(secrets[i]), 0u) << "before the unlock: " << names[i];

  // Unlocked as the application does, and used: the lists, a search through all fields, the agent's list
  // and two signatures (each with the key parsed from the record).
  auto vault = vault_test::storeAt((fs::path(folder) / "vault").string());
  ASSERT_TRUE(vault->loadDatabaseWithError());
  ASSERT_TRUE(vault_test::unlockWithKey(vault, scanKey.key).ok());
  app->setStore(vault);
  rebuild();
  {
    std::string serverUUID;
    for (const auto& item : vault->allItems()) {
      item->matchsSearchKeyword("nothing like it", true);
      if (std::dynamic_pointer_cast<VTServerItem>(item)) serverUUID = item->uuid().value_or("");
    }
    EXPECT_EQ(vault->sortedLoginItems().size(), 1u);
    EXPECT_EQ(vault->loginItemsForDomain("mail.example.com").size(), 1u);
    ASSERT_FALSE(serverUUID.empty());
    AgentClient client(socketPathFor(vault->itemWithUUID(serverUUID)));
    client.sendMessage(identitiesRequest());
    orv::Bytes identities = client.receiveMessage();
    ASSERT_GT(identities.size(), 9u);
    // The one key's blob: after the type, the count and the blob's own length.
    const std::uint32_t blobLength =
        (std::uint32_t{identities[9]} << 24) | (identities[10] << 16) | (identities[11] << 8) | identities[12];
    const orv::Bytes blob(identities.begin() + 13, identities.begin() + 13 + blobLength);
    for (int i = 0; i < 2; ++i) {
      client.sendMessage(signRequest(blob, "session data", 0));
      EXPECT_EQ(client.receiveMessage()[4], 14) << "a signature";
    }
  }
  for (std::size_t i = 0; i < secrets.size(); ++i)
    EXPECT_GT(copiesInWritableMemory(secrets[i]), 0u) << "the scan finds the unlocked " << names[i];

  vault->lock();
  settle();
  for (std::size_t i = 0; i < secrets.size(); ++i) EXPECT_EQ(copiesInWritableMemory(secrets[i]), 0u) << names[i];
}

// A crash after main()'s first step writes no core file, even where the user allowed them (`ulimit -c
// unlimited`); the same crash without it does, where this machine writes core files into the working folder.
// The kernel's own report (WCOREDUMP) and the folder say so; the child also reports what it was left with.
TEST(ProcessMemory, ACrashAfterMainsFirstStepLeavesNoCoreFile) {
  std::string pattern = readAll("/proc/sys/kernel/core_pattern");
  for (bool guarded : {false, true}) {
    orv::test::TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(3);
      struct rlimit core {};
      ::getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;  // the sanitizer turns core files off at start; the user's shell may not
      ::setrlimit(RLIMIT_CORE, &core);
      if (guarded && !VTMKeepProcessMemoryPrivate()) ::_exit(4);
      ::getrlimit(RLIMIT_CORE, &core);
      const char state[2] = {static_cast<char>(core.rlim_cur == 0 ? '0' : 'n'),
                             static_cast<char>('0' + ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0))};
      if (::write(report[1], state, 2) != 2) ::_exit(5);
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
      ::_exit(6);
    }
    ::close(report[1]);
    char state[2] = {};
    ASSERT_EQ(::read(report[0], state, 2), 2);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::uintmax_t coreBytes = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("core", 0) == 0) coreBytes += entry.file_size();
    if (guarded) {
      EXPECT_EQ(state[0], '0') << "RLIMIT_CORE";
      EXPECT_EQ(state[1], '0') << "PR_GET_DUMPABLE";
      EXPECT_FALSE(WCOREDUMP(status));
      EXPECT_EQ(coreBytes, 0u);
    } else if (pattern.rfind("core", 0) == 0) {
      // Shows the check can see a core file at all on this machine.
      EXPECT_TRUE(WCOREDUMP(status));
      EXPECT_GT(coreBytes, 0u);
      std::printf("Without the first step the crash wrote a core file of %ju bytes\n", coreBytes);
    } else {
      std::printf("core_pattern is %s: the unguarded crash's core is not looked for\n", pattern.c_str());
    }
  }
}
