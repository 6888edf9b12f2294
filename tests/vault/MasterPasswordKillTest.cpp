// A master-password change killed at any moment: the vault opens with exactly one of the two passwords
// (the one the last finished change set, or the one a change in flight was setting), with every record
// and attachment, and the "Index" names the salt of the password that opens it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileUtil.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemFields.h"
#include "vault/VTVaultFormat.h"

using namespace vault_test;

namespace {

constexpr const char* kChildTest = "MasterPasswordKillTest.ChildProcessChangingThePasswordInALoop";
constexpr const char* kVaultVariable = "ORVALO_PASSWORD_KILL_VAULT";
constexpr const char* kKeysVariable = "ORVALO_PASSWORD_KILL_KEYS";
constexpr const char* kReportVariable = "ORVALO_PASSWORD_KILL_FD";
// More runs than the default: ORVALO_PASSWORD_KILL_RUNS=200.
constexpr const char* kRunsVariable = "ORVALO_PASSWORD_KILL_RUNS";
constexpr const char* kPasswords[2] = {"old master password", "a new master password"};
constexpr int kRecords = 40;

enum : std::uint8_t { kReady = 0, kIntent = 1, kDone = 2 };
struct Report {
  std::uint8_t phase = kReady;
  std::uint8_t password = 0;  // which of the two
};

// The two passwords' keys and salts, derived once for the program.
struct PasswordKeys {
  TestKey keys[2];
};
const PasswordKeys& passwordKeys() {
  static const PasswordKeys made = [] {
    PasswordKeys k;
    for (int i = 0; i < 2; ++i) {
      k.keys[i].salt = orv::Bytes(VTVaultFormat::kSaltSize, static_cast<std::uint8_t>(0x30 + i));
      auto derived = VTVaultFormat::derivePasswordKey(kPasswords[i], k.keys[i].salt);
      if (derived) k.keys[i].key.assign(derived->begin(), derived->end());
    }
    return k;
  }();
  return made;
}

void sendReport(int fd, std::uint8_t phase, std::uint8_t password) {
  Report report{phase, password};
  if (write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(3);
}

// Which password opens the vault: 0, 1, or -1 for neither; -2 when both do.
int openingPassword(const std::string& vault, const orv::Bytes& key0, const orv::Bytes& key1) {
  int opens = -1;
  for (int i = 0; i < 2; ++i) {
    auto store = storeAt(vault);
    if (!store->loadDatabaseWithError()) return -1;
    store->setReadonly(true);
    if (unlockWithKey(store, i == 0 ? key0 : key1).ok()) opens = opens == -1 ? i : -2;
  }
  return opens;
}

// The child: opens the vault with whichever key opens it, then changes the password back and forth until
// it is killed, reporting each change before the call and once it returned.
TEST(MasterPasswordKillTest, ChildProcessChangingThePasswordInALoop) {
  const char* vault = getenv(kVaultVariable);
  if (!vault) GTEST_SKIP() << "the child process of MasterPasswordKillTest.KilledAtRandomMomentsOpensWithOnePassword";
  const int fd = std::atoi(getenv(kReportVariable));
  const std::string keysText = getenv(kKeysVariable);
  const std::size_t comma = keysText.find(',');
  const orv::Bytes keys[2] = {dataWithHEXString(keysText.substr(0, comma)),
                              dataWithHEXString(keysText.substr(comma + 1, keysText.find(',', comma + 1) - comma - 1))};
  const std::size_t comma2 = keysText.find(',', comma + 1);
  const std::size_t comma3 = keysText.find(',', comma2 + 1);
  const orv::Bytes salts[2] = {dataWithHEXString(keysText.substr(comma2 + 1, comma3 - comma2 - 1)),
                               dataWithHEXString(keysText.substr(comma3 + 1))};
  const int current = openingPassword(vault, keys[0], keys[1]);
  if (current < 0) _exit(4);
  auto store = storeAt(vault);
  if (!store->loadDatabaseWithError()) _exit(5);
  if (!unlockWithKey(store, keys[current]).ok()) _exit(6);
  sendReport(fd, kReady, static_cast<std::uint8_t>(current));
  for (int next = 1 - current;; next = 1 - next) {
    sendReport(fd, kIntent, static_cast<std::uint8_t>(next));
    if (!store->changeMasterPasswordWithKey(keys[next], salts[next])) _exit(7);
    sendReport(fd, kDone, static_cast<std::uint8_t>(next));
  }
}

pid_t startChild(const std::string& vault, int reportFd) {
  const auto& k = passwordKeys();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kVaultVariable) + "=" + vault);
  env.push_back(std::string(kKeysVariable) + "=" + hexadecimalString(k.keys[0].key) + "," +
                hexadecimalString(k.keys[1].key) + "," + hexadecimalString(k.keys[0].salt) + "," +
                hexadecimalString(k.keys[1].salt));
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

std::optional<std::string> decryptedAttachment(const std::shared_ptr<VTStore>& store, const VTAttachment& attachment) {
  std::promise<std::optional<std::string>> promise;
  store->decryptAttachment(attachment, [&](const std::optional<orv::Error>& error,
                                           const std::optional<std::string>& path) {
    std::optional<std::string> content;
    if (!error && path) {
      std::ifstream in(*path, std::ios::binary);
      content = std::string(std::istreambuf_iterator<char>(in), {});
    }
    promise.set_value(content);
  });
  return promise.get_future().get();
}

int defaultRuns() {
  // Short in CI, where every core runs a test program: two kills per core, at least 12.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(cores * 2u, 12u, 32u));
}

TEST(MasterPasswordKillTest, KilledAtRandomMomentsOpensWithOnePassword) {
  const auto& k = passwordKeys();
  ASSERT_FALSE(k.keys[0].key.empty());
  ASSERT_FALSE(k.keys[1].key.empty());
  const char* runsText = getenv(kRunsVariable);
  const int runs = runsText ? std::atoi(runsText) : defaultRuns();

  // The vault under the first password: records and one attachment.
  orv::test::TempDir dir;
  const std::string vault = (dir / "v.orvalodb").string();
  std::set<std::string> titles;
  VTAttachment attachment;
  const std::string attachmentContent = "the attachment's bytes\n";
  {
    auto store = createVault(vault, k.keys[0]);
    for (int i = 0; i < kRecords; ++i) {
      titles.insert("record-" + std::to_string(i));
      store->addItem(makeLogin("record-" + std::to_string(i)));
    }
    const std::string file = (dir / "note.txt").string();
    std::ofstream(file) << attachmentContent;
    attachment = VTAttachment::attachmentWithPath(file);
    std::promise<std::optional<orv::Error>> sealed;
    store->addAttachment(attachment, [&](const std::optional<orv::Error>& error) { sealed.set_value(error); });
    ASSERT_FALSE(sealed.get_future().get());
    store->saveTrunk();
    store->lock();
  }

  std::mt19937 random(20261217);
  int inForce = 0, changesSeen = 0, killedInFlight = 0, inFlightTookEffect = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
    pid_t child = startChild(vault, fds[1]);
    ASSERT_GT(child, 0);
    close(fds[1]);
    Report report;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0);
    ASSERT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    ASSERT_EQ(report.phase, kReady);
    ASSERT_EQ(report.password, inForce);
    // A random moment: anywhere in the first few changes (each writes and flushes "Index": milliseconds to
    // tens of milliseconds, the more the busier the disk).
    usleep(static_cast<useconds_t>(random() % 60000));  // the point of the test: a kill at a random moment
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    Report last = report;
    while (read(fds[0], &report, sizeof report) == sizeof report) {
      last = report;
      if (report.phase == kDone) ++changesSeen;
    }
    close(fds[0]);

    // Exactly one password opens it: the last finished change's, or the one of a change in flight.
    const int opens = openingPassword(vault, k.keys[0].key, k.keys[1].key);
    ASSERT_GE(opens, 0) << (opens == -2 ? "both passwords open the vault" : "neither password opens the vault");
    if (last.phase == kIntent) {
      ++killedInFlight;
      ASSERT_TRUE(opens == last.password || opens == 1 - last.password);
      if (opens == last.password) ++inFlightTookEffect;
    } else {
      ASSERT_EQ(opens, last.password);
    }
    inForce = opens;
    // "Index" names the salt of that password, so the password itself (not only its key) opens it.
    auto index = orv::readFile(vault + "/" + VTVaultFormat::kIndexFileName);
    ASSERT_TRUE(index);
    EXPECT_EQ(VTVaultFormat::parseIndex(*index).salt, std::optional<orv::Bytes>(k.keys[opens].salt));
    // Every record and the attachment.
    auto store = openVault(vault, k.keys[opens].key);
    std::set<std::string> seen;
    for (const auto& item : store->allItemsIncludedArchived()) seen.insert(item->title().value_or(""));
    EXPECT_EQ(seen, titles);
    EXPECT_EQ(decryptedAttachment(store, attachment), std::optional<std::string>(attachmentContent));
    store->lock();
  }
  // The password, typed, opens the vault after the last kill; the other is refused.
  auto store = storeAt(vault);
  ASSERT_TRUE(store->loadDatabaseWithError());
  EXPECT_FALSE(unlockWithPassword(store, kPasswords[1 - inForce]).outcome.ok());
  EXPECT_TRUE(unlockWithPassword(store, kPasswords[inForce]).outcome.ok());
  std::printf("[ figures  ] %d kills, %d finished changes, %d kills during a change (%d of those took effect)\n",
              runs, changesSeen, killedInFlight, inFlightTookEffect);
}

}  // namespace
