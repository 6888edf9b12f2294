// A process killed while it saves leaves a vault that opens with every change it had written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "vault/StoreTestSupport.h"

using namespace vault_test;

namespace {

constexpr const char* kChildTest = "StoreCrashTest.ChildProcessSavingInALoop";
constexpr const char* kVaultVariable = "ORVALO_CRASH_TEST_VAULT";
constexpr const char* kKeyVariable = "ORVALO_CRASH_TEST_KEY";
constexpr const char* kSaltVariable = "ORVALO_CRASH_TEST_SALT";
constexpr const char* kReportVariable = "ORVALO_CRASH_TEST_FD";

// The child: makes the vault, then adds one record at a time, saving "Trunk" and the record's block after
// each and reporting the number of the record once both are written. It never returns.
[[noreturn]] void saveForever(const std::string& vault, const TestKey& key, int reportFd) {
  auto store = storeAt(vault);
  std::optional<orv::Error> error;
  if (!store->createNewDatabaseWithPasswordKey(error, key.key, key.salt, "crash-test")) _exit(2);
  for (std::int32_t i = 0;; ++i) {
    auto login = makeLogin("crash-" + std::to_string(i));
    insertIntoTrunk(store, login);
    store->saveTrunk();
    store->writeItemMetadatasForBlock(login->blockNumber());
    if (write(reportFd, &i, sizeof i) != sizeof i) _exit(3);
  }
}

// Runs only as the child process of the test below (started with the variables set).
TEST(StoreCrashTest, ChildProcessSavingInALoop) {
  const char* vault = getenv(kVaultVariable);
  if (!vault) GTEST_SKIP() << "the child process of StoreCrashTest.KilledWhileSavingLeavesAnOpenableVault";
  TestKey key;
  key.key = dataWithHEXString(getenv(kKeyVariable));
  key.salt = dataWithHEXString(getenv(kSaltVariable));
  saveForever(vault, key, std::atoi(getenv(kReportVariable)));
}

// Starts this test program again, running only the child test, with the vault and key in its environment.
pid_t startSavingChild(const std::string& vault, const TestKey& key, int reportFd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kVaultVariable) + "=" + vault);
  env.push_back(std::string(kKeyVariable) + "=" + hexadecimalString(key.key));
  env.push_back(std::string(kSaltVariable) + "=" + hexadecimalString(key.salt));
  env.push_back(std::string(kReportVariable) + "=" + std::to_string(reportFd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + kChildTest;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

TEST(StoreCrashTest, KilledWhileSavingLeavesAnOpenableVault) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  pid_t child = startSavingChild(vault, key, fds[1]);
  ASSERT_GT(child, 0);
  close(fds[1]);

  std::int32_t last = -1, n = 0;
  while (last < 60 && read(fds[0], &n, sizeof n) == sizeof n) last = n;
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  while (read(fds[0], &n, sizeof n) == sizeof n) last = n;
  close(fds[0]);
  ASSERT_GE(last, 60);
  auto store = storeAt(vault);
  std::optional<orv::Error> error;
  ASSERT_TRUE(store->loadDatabaseWithError(error));
  ASSERT_TRUE(unlockWithKey(store, key.key).success);
  std::set<std::string> titles;
  store->syncDispatch([&] {
    for (const auto& [uuid, item] : store->trunk()->itemMap) titles.insert(item->title().value_or(""));
  });
  // Every reported record is there; at most the one being saved when the kill came is there besides.
  for (int i = 0; i <= last; ++i) EXPECT_TRUE(titles.count("crash-" + std::to_string(i))) << i;
  EXPECT_LE(titles.size(), static_cast<std::size_t>(last) + 2);

  // Every block opens, and together they hold the reported records.
  const orv::Bytes masterKey = masterKeyOf(store);
  std::set<std::string> inBlocks;
  for (int b = 0; b < 64; ++b) {
    auto block = readBlock(vault, masterKey, b);
    ASSERT_TRUE(block) << b;
    for (const auto& entry : block->array()) inBlocks.insert(entry["title"].string());
  }
  for (int i = 0; i <= last; ++i) EXPECT_TRUE(inBlocks.count("crash-" + std::to_string(i))) << i;
}

}  // namespace
