// A process killed while it saves leaves a vault that opens with every change it had written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits.h>
#include <map>
#include <random>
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
  if (!store->createNewDatabaseWithPasswordKey(key.key, key.salt, "crash-test")) _exit(2);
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

// Starts this test program again, running only the child test, with the vault and key (and any further
// variables) in its environment.
pid_t startChild(const char* childTest, const std::string& vault, const TestKey& key, int reportFd,
                 const std::vector<std::string>& more = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kVaultVariable) + "=" + vault);
  env.push_back(std::string(kKeyVariable) + "=" + hexadecimalString(key.key));
  env.push_back(std::string(kSaltVariable) + "=" + hexadecimalString(key.salt));
  env.push_back(std::string(kReportVariable) + "=" + std::to_string(reportFd));
  env.insert(env.end(), more.begin(), more.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + childTest;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

pid_t startSavingChild(const std::string& vault, const TestKey& key, int reportFd) {
  return startChild(kChildTest, vault, key, reportFd);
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
  ASSERT_TRUE(store->loadDatabaseWithError());
  ASSERT_TRUE(unlockWithKey(store, key.key).ok());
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


// ---- Killed at random moments during bursts of changes

constexpr const char* kBurstChildTest = "StoreCrashTest.ChildProcessChangingInBursts";
constexpr const char* kSeedVariable = "ORVALO_CRASH_TEST_SEED";
constexpr const char* kRunsVariable = "ORVALO_KILL_LOOP_RUNS";
// Runs of the loop by default: sized to finish within about a minute under the sanitizers. The variable
// above asks for more (the loop has been run with several hundred).
constexpr int kDefaultKillRuns = 40;

enum : std::uint8_t { kReady = 0, kIntent = 1, kDone = 2 };
enum : std::uint8_t { kAdd = 1, kUpdate = 2, kDelete = 3 };

// One line of the child's report; small enough for one atomic pipe write.
struct ChangeReport {
  std::uint8_t phase = kReady;
  std::uint8_t op = 0;
  std::uint16_t unused = 0;
  std::uint32_t content = 0;
  char uuid[40] = {};
};
static_assert(sizeof(ChangeReport) <= PIPE_BUF);

std::string contentText(std::uint32_t content) { return "content-" + std::to_string(content); }

void sendReport(int fd, std::uint8_t phase, std::uint8_t op, const std::string& uuid, std::uint32_t content) {
  ChangeReport report;
  report.phase = phase;
  report.op = op;
  report.content = content;
  std::snprintf(report.uuid, sizeof report.uuid, "%s", uuid.c_str());
  if (write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(3);
}

// The child: opens the vault (the merge after the previous kill happens here half of the time) and changes
// records in bursts of adds, updates and deletes until it is killed. It reports each change before the
// call ("intent") and once the call returned ("done"): only a done change is acknowledged. Between bursts
// it mostly goes on at once, and now and then waits long enough for the trunk save to come due.
TEST(StoreCrashTest, ChildProcessChangingInBursts) {
  const char* vault = getenv(kVaultVariable);
  if (!vault) GTEST_SKIP() << "the child process of StoreCrashTest.KilledDuringBurstsOfChangesLosesNothing";
  const int fd = std::atoi(getenv(kReportVariable));
  auto store = storeAt(vault);
  if (!store->loadDatabaseWithError()) _exit(4);
  if (!unlockWithKey(store, dataWithHEXString(getenv(kKeyVariable))).ok()) _exit(5);
  std::vector<std::shared_ptr<VTItem>> records = store->allItemsIncludedArchived();
  sendReport(fd, kReady, 0, "", 0);

  std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(getenv(kSeedVariable), nullptr, 10)));
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (;;) {
    for (std::uint32_t burst = 1 + below(8); burst > 0; --burst) {
      const std::uint32_t content = random();
      const std::uint32_t choice = below(100);
      if (records.empty() || choice < 45) {
        auto login = makeLogin("kill-loop");
        login->setPassword(contentText(content));
        sendReport(fd, kIntent, kAdd, *login->uuid(), content);
        store->addItem(login);
        sendReport(fd, kDone, kAdd, *login->uuid(), content);
        records.push_back(login);
      } else if (choice < 80) {
        auto& record = records[below(static_cast<std::uint32_t>(records.size()))];
        sendReport(fd, kIntent, kUpdate, *record->uuid(), content);
        store->updateItem(record, [&](VTItem& item) {
          if (auto* login = dynamic_cast<VTLoginItem*>(&item)) login->setPassword(contentText(content));
        });
        sendReport(fd, kDone, kUpdate, *record->uuid(), content);
      } else {
        std::size_t at = below(static_cast<std::uint32_t>(records.size()));
        auto record = records[at];
        sendReport(fd, kIntent, kDelete, *record->uuid(), 0);
        store->deleteItem(record);
        sendReport(fd, kDone, kDelete, *record->uuid(), 0);
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    // A real pause, as a user's: the kill comes at any moment of it, and the long one lets the trunk save's
    // real-time delay (half a second) pass in the child, which the parent cannot advance.
    usleep(below(10) == 0 ? 520000 + below(100000) : below(4000));
  }
}

std::size_t temporaryFilesIn(const std::string& vault) {
  std::size_t count = 0;
  for (const char* folder : {"", "/Metadata", "/Attachments", "/Icons"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(vault + folder, ec), end; !ec && it != end; it.increment(ec))
      if (orv::isTemporaryFileName(it->path().filename().string())) ++count;
  }
  return count;
}

// The records of the vault as a store opens them: uuid -> password.
std::map<std::string, std::string> openedRecords(const std::string& vault, const TestKey& key, bool readonly) {
  auto store = storeAt(vault);
  EXPECT_TRUE(store->loadDatabaseWithError());
  store->setReadonly(readonly);
  EXPECT_TRUE(unlockWithKey(store, key.key).ok());
  std::map<std::string, std::string> out;
  for (const auto& item : store->allItemsIncludedArchived()) {
    auto* login = dynamic_cast<VTLoginItem*>(item.get());
    out[item->uuid().value_or("")] = login ? login->password().value_or("") : "";
  }
  return out;
}

TEST(StoreCrashTest, KilledDuringBurstsOfChangesLosesNothing) {
  const char* runsText = getenv(kRunsVariable);
  const int runs = runsText ? std::atoi(runsText) : kDefaultKillRuns;
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  createVault(vault, key);

  std::mt19937 random(20261217);
  std::map<std::string, std::string> expected;  // what every acknowledged change left: uuid -> password
  std::size_t acknowledged = 0, lost = 0, temporaryBeforeOpen = 0, temporaryAfterOpen = 0, inFlight = 0;
  int done = 0;
  for (int run = 0; run < runs; ++run, ++done) {
    SCOPED_TRACE("run " + std::to_string(run));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
    pid_t child = startChild(kBurstChildTest, vault, key, fds[1],
                             {std::string(kSeedVariable) + "=" + std::to_string(random())});
    ASSERT_GT(child, 0);
    close(fds[1]);

    std::vector<ChangeReport> reports;
    auto readReport = [&](int timeoutMs) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      ChangeReport report;
      if (read(fds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) return false;
      reports.push_back(report);
      return true;
    };
    // The kill comes at a random moment once the child has opened the vault.
    ASSERT_TRUE(readReport(60000)) << "the child did not start";
    ASSERT_EQ(reports.back().phase, kReady);
    // Mostly early, in the middle of a burst; now and then late enough for a trunk save to be under way.
    const auto killAfter = random() % 10 < 7 ? random() % 250000 : 250000 + random() % 950000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(killAfter);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      readReport(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    while (readReport(0)) {
    }
    close(fds[0]);

    // Apply the acknowledged changes; the one under way at the kill may have happened or not.
    std::optional<ChangeReport> underWay;
    for (const auto& report : reports) {
      if (report.phase == kIntent) underWay = report;
      if (report.phase != kDone) continue;
      underWay.reset();
      ++acknowledged;
      if (report.op == kDelete)
        expected.erase(report.uuid);
      else
        expected[report.uuid] = contentText(report.content);
    }
    if (underWay) ++inFlight;

    // Half of the runs open the vault read-only, leaving the merge after the kill to the next child.
    const bool readonly = run % 2 == 1;
    temporaryBeforeOpen += temporaryFilesIn(vault);
    auto found = openedRecords(vault, key, readonly);
    if (!readonly) {
      std::size_t left = temporaryFilesIn(vault);
      temporaryAfterOpen += left;
      EXPECT_EQ(left, 0u);
    }
    for (auto& [uuid, password] : expected) {
      auto it = found.find(uuid);
      bool mayDiffer = underWay && uuid == underWay->uuid;
      bool ok = it != found.end() && it->second == password;
      if (mayDiffer && !ok)
        ok = underWay->op == kDelete ? it == found.end() : it != found.end() && it->second == contentText(underWay->content);
      if (!ok) ++lost;
      EXPECT_TRUE(ok) << uuid << (it == found.end() ? " missing" : " holds " + it->second) << ", expected "
                      << password;
    }
    for (auto& [uuid, password] : found) {
      if (expected.count(uuid)) continue;
      bool ok = underWay && underWay->op == kAdd && uuid == underWay->uuid;
      if (!ok) ++lost;  // a deleted record came back
      EXPECT_TRUE(ok) << uuid << " should not be there";
    }
    expected = found;  // the change under way is settled now, one way or the other
    if (HasFatalFailure() || lost > 0) {
      ++done;
      break;
    }
  }
  // A last writable open clears what the read-only runs left.
  openedRecords(vault, key, false);
  temporaryAfterOpen += temporaryFilesIn(vault);
  EXPECT_EQ(temporaryFilesIn(vault), 0u);
  EXPECT_EQ(lost, 0u);
  std::printf("kill loop: %d runs, %zu acknowledged changes checked, %zu under way at the kill, %zu lost, "
              "%zu temporary files found before an open, %zu left after one, %zu records at the end\n",
              done, acknowledged, inFlight, lost, temporaryBeforeOpen, temporaryAfterOpen, expected.size());
}

// ---- An orderly exit

constexpr const char* kExitChildTest = "StoreCrashTest.ChildProcessExitingWithAPendingSave";

// The child: adds a record, reports it, and leaves through exit() while the trunk save still waits for its
// timer.
TEST(StoreCrashTest, ChildProcessExitingWithAPendingSave) {
  const char* vault = getenv(kVaultVariable);
  if (!vault) GTEST_SKIP() << "the child process of StoreCrashTest.OrderlyExitWritesThePendingSave";
  auto store = storeAt(vault);
  if (!store->loadDatabaseWithError()) _exit(4);
  if (!unlockWithKey(store, dataWithHEXString(getenv(kKeyVariable))).ok()) _exit(5);
  auto login = makeLogin("written at exit");
  store->addItem(login);
  sendReport(std::atoi(getenv(kReportVariable)), kDone, kAdd, *login->uuid(), 0);
  std::exit(0);
}

TEST(StoreCrashTest, OrderlyExitWritesThePendingSave) {
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  TestKey key;
  const orv::Bytes masterKey = masterKeyOf(createVault(vault, key));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  pid_t child = startChild(kExitChildTest, vault, key, fds[1]);
  ASSERT_GT(child, 0);
  close(fds[1]);
  ChangeReport report;
  ASSERT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // "Trunk" itself holds the record: no merge needed.
  auto trunk = readTrunk(vault, masterKey);
  ASSERT_TRUE(trunk);
  ASSERT_EQ((*trunk)["items"].array().size(), 1u);
  EXPECT_EQ((*trunk)["items"].array()[0]["uuid"].string(), report.uuid);
}

}  // namespace
