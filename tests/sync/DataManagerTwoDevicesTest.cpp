// Two or three devices, each a process of its own with its own home folder, local storage and vault manager,
// the manager's syncer factory building the real syncer of the channel: the iCloud Drive syncer over one
// container folder, the Dropbox syncer over one mock account, or the CloudKit syncer over a container of
// its own on one account folder. Device A (this process) creates the vault;
// the others (this test program started again, running only the child test) adopt it with the password.
// One suite of sync scenarios (SyncScenarioTest) runs over all three channels: a record added, changed and
// deleted through either device's open store reaches the other's, changes the devices make to one block
// between their syncs, syncs while the store writes, the cloud away while a change is made and the device
// killed, an empty cloud, and random rounds of all of these with the cloud kept busy at times (its lock
// held, listings or copies held back); the concurrent changes and the random rounds run with three
// devices too (ThreeDeviceSyncScenarioTest). At the end every device holds exactly the changes the
// application acknowledged.
//
// Every process runs the manual dispatch clock and moves it on while it waits (bounded in real time): the
// file watcher and the HTTP exchanges are real, every delay of the syncers and the manager is not. A
// container's pushes reach only containers in its own process, so a CloudKit device learns of the other's
// changes by its syncer's periodic soft sync (every 300 s): on that channel the clock moves on in larger
// steps, so that the wait passes that period well within its bound in real time.
// The parent drives each child over two pipes, one command and one reply a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"
#include "manager/VTDataManager.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dropbox/DropboxClient.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "sync/DropboxTestSupport.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"
#include "sync/RecordingApplication.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTModalDatabaseDescriptor.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildTest = "DataManagerTwoDevicesChild.DeviceB";
constexpr const char* kChannelVariable = "ORVALO_TWO_DEVICES_CHANNEL";
constexpr const char* kCommandFdVariable = "ORVALO_TWO_DEVICES_COMMAND_FD";
constexpr const char* kReplyFdVariable = "ORVALO_TWO_DEVICES_REPLY_FD";
constexpr const char* kCloudVariable = "ORVALO_TWO_DEVICES_CLOUD";  // the container folder or the mock's URL
constexpr const char* kPasswordVariable = "ORVALO_TWO_DEVICES_PASSWORD";
constexpr const char* kRelaunchVariable = "ORVALO_TWO_DEVICES_RELAUNCH";  // set: open the vault left on disk
// The child's home folder, kept across a kill so that its next launch finds what it left (tests/common).
constexpr const char* kKeptHomeVariable = "ORVALO_TEST_KEEP_HOME";
constexpr const char* kPassword = "two devices, one vault";

// Bounds on waiting (key derivation and HTTP under the sanitizers, eight test programs at once), not speed
// requirements.
constexpr auto kStepBound = std::chrono::seconds(120);
constexpr auto kReplyBound = std::chrono::seconds(150);

// How far the manual clock moves on per wait step: 100 ms, or 2 s on the CloudKit channel, where a change
// of the other device arrives only with the next periodic soft sync.
orv::Clock::duration gClockStep = 100ms;
// While set, waiting runs the main loop but leaves the clock where it is: this device's syncer then takes
// no timed step (no resync, no soft sync, no delayed upload) until the test lets time pass again.
bool gClockHeld = false;

// Runs the main loop and moves the manual clock on a step at a time until the condition holds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration bound = kStepBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (orv::MainRunLoop::runUntil(done, 20ms)) return true;
    if (!gClockHeld) orv::DispatchClock::advance(gClockStep);
  }
  orv::MainRunLoop::drain();
  return done();
}

using manager_test::RecordingApplication;
using manager_test::resetSettings;

orv::dropbox::Settings mockSettings(const std::string& base) {
  orv::dropbox::Settings s;
  s.appKey = "orvalo-test-key";
  s.apiBase = s.contentBase = s.notifyBase = s.authorizeBase = base;
  return s;
}

// Everything process-wide one device needs: fresh settings, a keychain, the manual clock, the application
// with its local storage, and the syncer factory of the channel. The manager is made on first use.
class Device {
 public:
  // relaunch: the device starts again over what an earlier run of it left on disk.
  Device(VTSyncChannel channel, const std::string& storage, const std::string& cloud, bool relaunch = false)
      : channel_(channel) {
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    resetSettings();
    std::error_code ec;
    if (!relaunch) {
      fs::remove_all(orv::paths::appGroupContainer(), ec);
      fs::remove(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->filePath(), ec);
      fs::remove_all(orv::paths::applicationSupport() + "/Backups", ec);
    }
    resetSettings();
    orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->registerDefaults(VTUserDefaults::registeredDefaults());
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    orv::DispatchClock::useManualClock(true);
    // ORVALO_SYNC_SCENARIO_LOG set: both devices' logs on standard error, for a failing seed.
    if (std::getenv("ORVALO_SYNC_SCENARIO_LOG")) QNLoggerSetOutputMethod(QNLogOutputStderr);
    gClockStep = channel == VTSyncChannel::cloudKit ? orv::Clock::duration(2s) : orv::Clock::duration(100ms);
    app_ = std::make_shared<RecordingApplication>(storage);
    VTDataManager::setApplication(app_);
    merges_ = orv::NotificationCenter::defaultCenter().addObserver(
        kVTStoreDidCompleteMergingMetadataNotification, {}, [this](const orv::Notification&) { ++merges; });

    if (channel == VTSyncChannel::iCloudDrive) {
      auto ubiquity = orv::UbiquityFolder::create(cloud);
      VTDataManager::setSyncerFactory([ubiquity](const VTDataManagerSyncerSetup& setup) {
        if (setup.channel != VTSyncChannel::iCloudDrive) return std::shared_ptr<QNCloudSyncerBase>();
        return std::shared_ptr<QNCloudSyncerBase>(QNCloudSyncerICloud::create(ubiquity));
      });
    } else if (channel == VTSyncChannel::cloudKit) {
      // A container of this device's own over the shared account folder.
      auto container = orv::CKContainer::create(cloud, kQNCloudKitContainerIdentifier);
      auto defaults = orv::UserDefaults::withFile(fs::path(storage).parent_path().string() + "/cloudkit-defaults.plist");
      VTDataManager::setSyncerFactory([container, defaults](const VTDataManagerSyncerSetup& setup) {
        if (setup.channel != VTSyncChannel::cloudKit) return std::shared_ptr<QNCloudSyncerBase>();
        auto syncer = QNCloudSyncerCloudKit::create([container](const std::string&) { return container; }, defaults);
        syncer->setZoneName(setup.recordZoneName);
        return std::shared_ptr<QNCloudSyncerBase>(syncer);
      });
    } else {
      // Signed in to the mock account as the browser would.
      auto authorizer = orv::dropbox::Authorizer::create(mockSettings(cloud), std::make_shared<orv::InMemoryKeychain>());
      std::string body, location;
      EXPECT_EQ(dropbox_test::httpCall(authorizer->beginSignIn(), nullptr, body, &location), 302);
      EXPECT_TRUE(authorizer->handleRedirectURL(location).ok());
      const std::string own = fs::path(storage).parent_path().string();
      VTDataManager::setSyncerFactory([authorizer, own](const VTDataManagerSyncerSetup& setup) {
        if (setup.channel != VTSyncChannel::dropbox) return std::shared_ptr<QNCloudSyncerBase>();
        QNCloudSyncerDropbox::Options options;
        options.clientProvider = [authorizer] { return orv::dropbox::Client::authorizedClient(authorizer); };
        options.defaults = orv::UserDefaults::withFile(own + "/dropbox-defaults.plist");
        options.cacheDirectory = own + "/Caches";
        auto syncer = QNCloudSyncerDropbox::create(options);
        syncer->setPathRepair(setup.pathRepair);
        syncer->setAuthErrorAction(setup.authErrorAction);
        return std::shared_ptr<QNCloudSyncerBase>(syncer);
      });
    }
  }

  ~Device() {
    manager_test::endManager(channel_);
    orv::DispatchClock::useManualClock(false);
    gClockStep = 100ms;
    resetSettings();
  }

  std::shared_ptr<VTDataManager> manager() { return VTDataManager::sharedInstance(); }
  std::shared_ptr<VTStore> store() { return manager()->currentStore(); }
  std::shared_ptr<QNCloudSyncerBase> syncer() { return manager()->syncerForChannel(channel_); }

  // The titles of the open store's records.
  std::set<std::string> titles() {
    std::set<std::string> all;
    if (auto s = store())
      for (const auto& item : s->allItems()) all.insert(item->title().value_or(""));
    return all;
  }
  std::shared_ptr<VTItem> itemTitled(const std::string& title) {
    for (const auto& item : store()->allItems())
      if (item->title() == title) return item;
    return nullptr;
  }

  // As the application starts: the manager opens the vault of the configured channel and the password
  // unlocks it. Empty on success, else what went wrong.
  std::string launch() {
    manager()->setup();
    if (!store()) return "no vault opened at launch";
    auto done = std::make_shared<std::atomic<int>>(0);
    VTUnlocker::sharedInstance()->unlockMainStoreWithPassword(
        orv::SecretString(std::string(kPassword)),
        [done](bool success, const std::optional<orv::Error>&) { *done = success ? 1 : 2; });
    if (!pumpUntil([done] { return done->load() != 0; }) || *done != 1) return "the password did not unlock";
    orv::MainRunLoop::drain();
    return {};
  }

  // Adds a record, in the given metadata block when one is asked for.
  void add(const std::string& title, int block = -1) {
    auto login = vault_test::makeLogin(
        title, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    while (block >= 0 && login->blockNumber() != block) login->setUuid(orv::newUUIDString());
    store()->addItem(login);
  }

  // Waits until the syncer sent everything written so far (the Dropbox syncer debounces its batches).
  bool settleUploads() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    manager()->_waitSyncerUploading(syncer(), [done](const std::optional<orv::Error>&) { *done = true; });
    return pumpUntil([done] { return done->load(); });
  }
  // A sync run asked for and finished.
  bool forceSync() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    manager()->_forceSyncWithSyncer(syncer(), [done](const std::optional<orv::Error>&) { *done = true; });
    return pumpUntil([done] { return done->load(); });
  }

  std::string alerts() { return app_->alerts(); }
  int terminated() const { return app_->terminated; }
  std::atomic<int> merges{0};

 private:
  VTSyncChannel channel_;
  std::shared_ptr<RecordingApplication> app_;
  std::shared_ptr<orv::NotificationCenter::Token> merges_;
};

std::string joined(const std::set<std::string>& titles) {
  std::string text;
  for (const auto& t : titles) text += (text.empty() ? "" : "|") + t;
  return text;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  return parts;
}

// Reads one line from the descriptor while pumping this process's loop and clock; nullopt at the end of
// the stream or when the bound passed.
std::optional<std::string> readLine(int fd, std::string& buffer, std::chrono::steady_clock::duration bound) {
  bool closed = false;
  auto lineReady = [&] {
    if (buffer.find('\n') != std::string::npos) return true;
    struct pollfd p {fd, POLLIN, 0};
    while (!closed && ::poll(&p, 1, 0) == 1) {
      char chunk[256];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        closed = true;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      if (buffer.find('\n') != std::string::npos) return true;
    }
    return closed;
  };
  if (!pumpUntil(lineReady, bound)) return std::nullopt;
  const auto end = buffer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return line;
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// ---- Device B: the child process

// For failure messages: how many metadata blocks lie below the folder, and the sizes of its Index and Trunk.
std::string listing(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  int blocks = 0;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().parent_path().filename() == "Metadata") ++blocks;
  text += "blocks=" + std::to_string(blocks) + " ";
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "Index" || it->path().filename() == "Trunk")
      text += fs::relative(it->path(), folder).string() + "=" + std::to_string(fs::file_size(it->path(), ec)) + " ";
  return text;
}

// Runs one command of the parent on device B; the reply starts with "ok" or "fail".
std::string runCommand(Device& device, VTSyncChannel channel, const std::vector<std::string>& command) {
  const std::string& verb = command.at(0);
  if (verb == "adopt") {
    // The vault device A made arrives whole, its identity is read with the password, and it is opened.
    const auto path = *device.manager()->dbPathForChannel(channel);
    device.forceSync();
    if (!pumpUntil([&] { return VTStore::verifyStoreIntegrityInPath(path); }))
      return "fail\tno whole vault arrived at " + path + ": " + listing(fs::path(path).parent_path()) +
             " cloud: " + listing(std::getenv(kCloudVariable));
    using Extracted = std::pair<std::optional<std::string>, std::optional<orv::SecretBytes>>;
    auto promise = std::make_shared<std::promise<Extracted>>();
    auto extracted = promise->get_future();
    device.manager()->extractDBUUIDForChannel(
        channel, orv::SecretString(std::string(std::getenv(kPasswordVariable))),
        [promise](const std::optional<std::string>& uuid, const std::optional<orv::SecretBytes>& key,
                  const std::optional<orv::Error>&) { promise->set_value(Extracted(uuid, key)); });
    if (!pumpUntil([&] { return extracted.wait_for(0s) == std::future_status::ready; }))
      return "fail\tno identity read";
    auto [uuid, key] = extracted.get();
    if (!uuid || !key) return "fail\tthe password did not open the vault";
    device.manager()->useExistingStoreOnChannel(channel, *key);
    orv::MainRunLoop::drain();
    auto store = device.store();
    if (!store || store->state() != VTStoreStateUnlocked) return "fail\tthe adopted vault is not open";
    return "ok\t" + *uuid + "\t" + store->databasePath() + "\t" + joined(device.titles()) + "\t" +
           std::to_string(device.merges);
  }
  if (verb == "expect") {
    // Waits until the open store holds exactly these records; answers how many merges ran so far.
    const std::string want = command.size() > 1 ? command[1] : "";
    const auto bound = command.size() > 2 ? std::chrono::seconds(std::stoi(command[2])) : kStepBound;
    if (!pumpUntil([&] { return joined(device.titles()) == want; }, bound))
      return "fail\tthe store holds " + joined(device.titles());
    // The merge's notification follows on the main queue.
    orv::MainRunLoop::drain();
    return "ok\t" + std::to_string(device.merges);
  }
  if (verb == "titles") return "ok\t" + joined(device.titles());
  // Holds this device's clock (its syncer takes no timed step) or lets it run again.
  if (verb == "hold" || verb == "free") {
    gClockHeld = verb == "hold";
    return "ok";
  }
  if (verb == "sync") return device.forceSync() ? "ok" : "fail\tthe sync did not end";
  // A change verb ending in "now" is acknowledged once the store has it; the syncer is not waited for.
  const bool now = verb.size() > 3 && verb.compare(verb.size() - 3, 3, "now") == 0;
  const std::string change = now ? verb.substr(0, verb.size() - 3) : verb;
  if (change == "add") {
    device.add(command.at(1), command.size() > 2 ? std::stoi(command[2]) : -1);
    if (now) return "ok";
  } else if (change == "rename") {
    auto item = device.itemTitled(command.at(1));
    if (!item) return "fail\tno record " + command[1];
    const std::string title = command.at(2);
    device.store()->updateItem(item, [title](VTItem& record) { record.setTitle(title); });
    if (now) return "ok";
  } else if (change == "delete") {
    auto item = device.itemTitled(command.at(1));
    if (!item) return "fail\tno record " + command[1];
    device.store()->deleteItem(item);
    if (now) return "ok";
  } else if (verb == "status") {
    return "ok\t" + std::to_string(device.terminated()) + "\t" + device.alerts();
  } else {
    return "fail\tunknown command " + verb;
  }
  if (!device.settleUploads()) return "fail\tthe change was not sent";
  return "ok";
}

// Runs only as the child process started by the tests below.
TEST(DataManagerTwoDevicesChild, DeviceB) {
  const char* channelText = std::getenv(kChannelVariable);
  if (!channelText) GTEST_SKIP() << "device B of DataManagerTwoDevicesTest, started by it";
  const std::optional<VTSyncChannel> channel = VTSyncChannelFromStored(std::atoll(channelText));
  ASSERT_TRUE(channel) << channelText;
  const int commands = std::atoi(std::getenv(kCommandFdVariable));
  const int replies = std::atoi(std::getenv(kReplyFdVariable));
  orv::test::TempDir home;
  {
    const bool relaunch = std::getenv(kRelaunchVariable) != nullptr;
    Device device(*channel, (home / "storage").string(), std::getenv(kCloudVariable), relaunch);
    device.manager();
    if (relaunch) {
      const std::string failure = device.launch();
      writeLine(replies, failure.empty() ? "ok\t" + joined(device.titles()) : "fail\t" + failure);
    }
    std::string buffer;
    while (auto line = readLine(commands, buffer, std::chrono::minutes(10))) {
      if (*line == "quit") break;
      writeLine(replies, runCommand(device, *channel, fields(*line)));
    }
  }
  ::close(replies);
}

// ---- Device A: the test

struct ChannelCase {
  VTSyncChannel channel;
  const char* name;
  int devices = 2;  // device A (this process) and the others, each a process of its own
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name << ", " << c.devices << " devices"; }

class DataManagerTwoDevicesTest : public ::testing::TestWithParam<ChannelCase> {
 protected:
  // One of the other devices (B, C, ...): its process and the two pipes to it.
  struct Child {
    pid_t pid = -1;
    int commands = -1;
    int replies = -1;
    std::string buffer;
  };

  // The home folder of the other device i (0 is B), kept across its kills.
  std::string homeOf(std::size_t i) const { return (*dir_ / ("home" + std::string(1, static_cast<char>('B' + i)))).string(); }

  // Starts the other device i with the pipes' ends and the cloud in its environment.
  void startDevice(std::size_t i, bool relaunch = false) {
    if (children_.size() <= i) children_.resize(i + 1);
    Child& child = children_[i];
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    ASSERT_EQ(::fcntl(toChild[1], F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fromChild[0], F_SETFD, FD_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChannelVariable) + "=" + std::to_string(static_cast<std::int64_t>(GetParam().channel)));
    env.push_back(std::string(kCommandFdVariable) + "=" + std::to_string(toChild[0]));
    env.push_back(std::string(kReplyFdVariable) + "=" + std::to_string(fromChild[1]));
    env.push_back(std::string(kCloudVariable) + "=" + cloud_);
    env.push_back(std::string(kPasswordVariable) + "=" + kPassword);
    env.push_back(std::string(kKeptHomeVariable) + "=" + homeOf(i));
    if (relaunch) env.push_back(std::string(kRelaunchVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + kChildTest;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    const int spawned = posix_spawn(&child.pid, self, nullptr, nullptr, argv, envp.data());
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.commands = toChild[1];
    child.replies = fromChild[0];
    child.buffer.clear();
    ASSERT_EQ(spawned, 0);
  }

  // Kills the other device i at once, as a crash or a forced quit would.
  void killDevice(std::size_t i) {
    Child& child = children_.at(i);
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
    child.pid = -1;
    if (child.commands >= 0) ::close(child.commands);
    if (child.replies >= 0) ::close(child.replies);
    child.commands = child.replies = -1;
  }

  // Launches the other device i again over what it left on disk; empty on success, else its answer.
  std::string relaunchDevice(std::size_t i) {
    startDevice(i, /*relaunch=*/true);
    auto launched = readLine(children_[i].replies, children_[i].buffer, kReplyBound);
    if (!launched) return "no answer from the relaunched device";
    return fields(*launched).at(0) == "ok" ? std::string() : *launched;
  }

  // Sends a command to the other device i (B by default) and returns its reply's fields (empty when it gave
  // none in time).
  std::vector<std::string> ask(std::size_t i, const std::string& command) {
    Child& child = children_.at(i);
    writeLine(child.commands, command);
    auto line = readLine(child.replies, child.buffer, kReplyBound);
    if (!line) return {};
    return fields(*line);
  }
  std::vector<std::string> ask(const std::string& command) { return ask(0, command); }

  // Ends the other device i: it shuts its manager down and must exit cleanly.
  int stopDevice(std::size_t i) {
    Child& child = children_.at(i);
    if (child.pid <= 0) return -1;
    writeLine(child.commands, "quit");
    int status = -1;
    const bool exited = pumpUntil([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, kReplyBound);
    if (!exited) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
    return status;
  }

  void TearDown() override {
    gClockHeld = false;
    for (auto& child : children_) {
      if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
      }
      if (child.commands >= 0) ::close(child.commands);
      if (child.replies >= 0) ::close(child.replies);
    }
  }

  // Device A (this process) creates the vault on the channel with one record and sends it all; each other
  // device adopts it with the password. adopted_ holds B's answer: ok, the vault's identity, its path, its
  // records, its merges so far.
  void setUpVault() {
    const VTSyncChannel channel = GetParam().channel;
    dir_ = std::make_unique<orv::test::TempDir>();
    if (channel == VTSyncChannel::iCloudDrive) {
      cloud_ = (*dir_ / "container").string();
      fs::create_directories(cloud_);
    } else if (channel == VTSyncChannel::cloudKit) {
      cloud_ = (*dir_ / "account").string();
    } else {
      mock_.emplace();
      cloud_ = mock_->base();
    }

    a_ = std::make_unique<Device>(channel, (*dir_ / "deviceA" / "storage").string(), cloud_);
    Device& a = *a_;
    if (channel == VTSyncChannel::cloudKit) {
      ASSERT_NO_FATAL_FAILURE(makeZone());
    }

    auto promise = std::make_shared<std::promise<std::optional<orv::Error>>>();
    auto created = promise->get_future();
    a.manager()->createMainStoreWithPassword(
        orv::SecretString(std::string(kPassword)), channel,
        [promise](const std::optional<orv::Error>& error, const std::optional<orv::SecretBytes>&) {
          promise->set_value(error);
        });
    ASSERT_TRUE(pumpUntil([&] { return created.wait_for(0s) == std::future_status::ready; }));
    const auto createError = created.get();
    ASSERT_FALSE(createError) << createError->localizedDescription;
    auto storeA = a.store();
    ASSERT_TRUE(storeA && storeA->state() == VTStoreStateUnlocked);
    storeA->addItem(vault_test::makeLogin("made on A"));
    ASSERT_TRUE(a.settleUploads());

    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(GetParam().devices); ++i) {
      ASSERT_NO_FATAL_FAILURE(startDevice(i));
      auto adopted = ask(i, "adopt");
      ASSERT_GE(adopted.size(), 2u);
      ASSERT_EQ(adopted[0], "ok") << adopted[1];
      ASSERT_EQ(adopted.size(), 5u);
      if (i == 0) adopted_ = adopted;
    }
  }

  // The account's record zone, made by the first device set up (again after the account was emptied).
  void makeZone() {
    auto syncer = std::dynamic_pointer_cast<QNCloudSyncerCloudKit>(a_->syncer());
    ASSERT_TRUE(syncer);
    auto zone = std::make_shared<std::promise<std::optional<orv::Error>>>();
    auto made = zone->get_future();
    syncer->createZoneWithCompletion([zone](std::optional<orv::Error> error) { zone->set_value(error); });
    ASSERT_TRUE(pumpUntil([&] { return made.wait_for(0s) == std::future_status::ready; }));
    const auto zoneError = made.get();
    ASSERT_FALSE(zoneError) << zoneError->localizedDescription;
  }

  std::unique_ptr<orv::test::TempDir> dir_;
  std::optional<dropbox_test::MockDropbox> mock_;
  std::string cloud_;
  std::unique_ptr<Device> a_;
  std::vector<std::string> adopted_;

  std::vector<Child> children_;  // devices B, C, ...
};

// ---- Sync scenarios, the same over every channel. At the end every device holds exactly the changes the
// application acknowledged.

class SyncScenarioTest : public DataManagerTwoDevicesTest {
 protected:
  // Every device syncs until each holds exactly the expected records; none took the vault for deleted.
  void expectAll(const std::string& expected) {
    for (int round = 0; round < 3; ++round) {
      a_->forceSync();
      for (std::size_t i = 0; i < children_.size(); ++i) ask(i, "sync");
      if (pumpUntil([&] { return joined(a_->titles()) == expected; }, 10s)) break;
    }
    EXPECT_EQ(joined(a_->titles()), expected) << "on A";
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const std::string name(1, static_cast<char>('B' + i));
      auto reply = ask(i, "expect\t" + expected + "\t30");
      ASSERT_GE(reply.size(), 2u) << "on " << name;
      EXPECT_EQ(reply[0], "ok") << "on " << name << ": " << reply[1];
      auto status = ask(i, "status");
      ASSERT_GE(status.size(), 2u);
      EXPECT_EQ(status[1], "0") << name << " ended: " << (status.size() > 2 ? status[2] : "");
    }
    EXPECT_EQ(a_->terminated(), 0) << "A ended: " << a_->alerts();
  }

  // The name of the other device i (0 is B).
  static std::string nameOf(std::size_t i) { return std::string(1, static_cast<char>('B' + i)); }

  // The cloud kept busy for a while, as another program or device would: the container folder's lock held
  // (the folder channel coordinates through it), the account's lock held (the CloudKit stand-in serialises
  // its operations through it); on Dropbox, listings held back, or copies held back (each new version
  // reaches only the device that sent it while the others still see the one before). The wait is the
  // delay being tested, in real time, ended by a thread of its own; joined by releaseCloud().
  void holdCloudFor(std::chrono::milliseconds delay, bool copies) {
    if (mock_) {
      const std::string hold = copies ? "hold_versions" : "hold_list";
      mock_->control(hold, {{"on", true}});
      holder_ = std::thread([this, delay, hold] {
        std::this_thread::sleep_for(delay);
        mock_->control(hold, {{"on", false}});
      });
      return;
    }
    const bool folder = GetParam().channel == VTSyncChannel::iCloudDrive;
    const std::string path = folder ? cloud_ : cloud_ + "/.lock";
    const int fd = folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    holder_ = std::thread([fd, delay] {
      std::this_thread::sleep_for(delay);
      ::flock(fd, LOCK_UN);
      ::close(fd);
    });
  }
  void releaseCloud() {
    if (holder_.joinable()) holder_.join();
  }
  void TearDown() override {
    releaseCloud();
    DataManagerTwoDevicesTest::TearDown();
  }

  // Case 1 (ConcurrentChangesToOneBlock): every device changes the same block between syncs. B (and C...)
  // add a record to block k and send it; A adds R to block k before any sync of its own brought theirs.
  // Then, again between syncs, A renames S while B deletes R (and C renames its own record). With more
  // than two devices the others hold their clocks too, so no device's change rests on another's.
  void concurrentChangesToOneBlock() {
    ASSERT_NO_FATAL_FAILURE(setUpVault());
    constexpr int kBlock = 17;
    const std::size_t others = children_.size();
    const bool holdOthers = others > 1;
    std::set<std::string> expected{"made on A", "R on A"};
    gClockHeld = true;  // A's syncer takes no step of its own until A has made its change
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "hold").at(0), "ok");
    for (std::size_t i = 0; i < others; ++i) {
      const std::string title = std::string(1, static_cast<char>('S' + i)) + " on " + nameOf(i);
      auto reply = ask(i, std::string(holdOthers ? "addnow" : "add") + "\t" + title + "\t" + std::to_string(kBlock));
      ASSERT_FALSE(reply.empty());
      ASSERT_EQ(reply[0], "ok");
      expected.insert(title);
    }
    a_->add("R on A", kBlock);
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "free").at(0), "ok");
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    ASSERT_NO_FATAL_FAILURE(expectAll(joined(expected)));

    gClockHeld = true;
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "hold").at(0), "ok");
    auto reply = ask(0, std::string(holdOthers ? "deletenow" : "delete") + "\tR on A");
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply[0], "ok");
    expected.erase("R on A");
    for (std::size_t i = 1; i < others; ++i) {
      const std::string title = std::string(1, static_cast<char>('S' + i)) + " on " + nameOf(i);
      reply = ask(i, "renamenow\t" + title + "\t" + title + " renamed");
      ASSERT_FALSE(reply.empty());
      ASSERT_EQ(reply[0], "ok");
      expected.erase(title);
      expected.insert(title + " renamed");
    }
    auto s = a_->itemTitled("S on B");
    ASSERT_TRUE(s);
    a_->store()->updateItem(s, [](VTItem& record) { record.setTitle("S renamed on A"); });
    expected.erase("S on B");
    expected.insert("S renamed on A");
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "free").at(0), "ok");
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    ASSERT_NO_FATAL_FAILURE(expectAll(joined(expected)));
  }

  void randomRounds();

  std::thread holder_;

  // The channel's cloud moved away (an unmounted drive, a folder a sync tool took away; Dropbox out of
  // reach) or back.
  std::string awayPath() const { return cloud_ + ".away"; }
  void takeCloudAway() {
    if (mock_)
      mock_->control("away", {{"on", true}});
    else
      fs::rename(cloud_, awayPath());
  }
  void bringCloudBack() {
    if (mock_) {
      mock_->control("away", {{"on", false}});
      return;
    }
    std::error_code ec;
    fs::remove_all(cloud_, ec);
    fs::rename(awayPath(), cloud_);
  }
  // An empty cloud in the old one's place (a new folder chosen, an unmounted drive's mount point, an
  // emptied application folder).
  void emptyCloud() {
    if (mock_) {
      mock_->control("clear");
      return;
    }
    takeCloudAway();
    fs::create_directories(cloud_);
    if (GetParam().channel == VTSyncChannel::cloudKit) {
      ASSERT_NO_FATAL_FAILURE(makeZone());
    }
  }
};

// The plain case: each change on one device reaches the other's open store through its syncer and its
// manager's merge.
TEST_P(SyncScenarioTest, EachDeviceMergesTheOthersChanges) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  Device& a = *a_;
  auto storeA = a.store();
  const auto uuid = storeA->descriptor()->databaseUUID();
  ASSERT_TRUE(uuid);
  const auto& adopted = adopted_;
  EXPECT_EQ(adopted[1], *uuid);
  EXPECT_NE(adopted[2], storeA->databasePath());
  EXPECT_EQ(fs::path(adopted[2]).filename(), kVTDataManagerVaultFolderName);
  EXPECT_EQ(adopted[3], "made on A");
  int mergesOnB = std::stoi(adopted[4]);

  // Each change on A reaches B's open store through B's syncer and B's merge, and the other way round.
  struct Step {
    bool onA;                      // where the change is made; the other device waits for it
    std::vector<std::string> change;
    std::string expected;          // every title afterwards, sorted, "|" between
  };
  const std::vector<Step> steps = {
      {true, {"add", "added on A"}, "added on A|made on A"},
      {true, {"rename", "added on A", "changed on A"}, "changed on A|made on A"},
      {true, {"delete", "changed on A"}, "made on A"},
      {false, {"add", "added on B"}, "added on B|made on A"},
      {false, {"rename", "added on B", "changed on B"}, "changed on B|made on A"},
      {false, {"delete", "changed on B"}, "made on A"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change[0] + " on " + (step.onA ? "A" : "B"));
    if (step.onA) {
      const auto& verb = step.change[0];
      if (verb == "add") {
        storeA->addItem(vault_test::makeLogin(step.change[1]));
      } else {
        auto item = a.itemTitled(step.change[1]);
        ASSERT_TRUE(item);
        if (verb == "rename") {
          const std::string title = step.change[2];
          storeA->updateItem(item, [title](VTItem& record) { record.setTitle(title); });
        } else {
          storeA->deleteItem(item);
        }
      }
      ASSERT_TRUE(a.settleUploads());
      auto reply = ask("expect\t" + step.expected);
      ASSERT_GE(reply.size(), 2u);
      ASSERT_EQ(reply[0], "ok") << reply[1];
      EXPECT_GT(std::stoi(reply[1]), mergesOnB) << "no merge brought the change";
      mergesOnB = std::stoi(reply[1]);
    } else {
      std::string command;
      for (const auto& f : step.change) command += (command.empty() ? "" : "\t") + f;
      const int before = a.merges;
      auto reply = ask(command);
      ASSERT_FALSE(reply.empty());
      ASSERT_EQ(reply[0], "ok") << (reply.size() > 1 ? reply[1] : "");
      ASSERT_TRUE(pumpUntil([&] { return joined(a.titles()) == step.expected; })) << joined(a.titles());
      orv::MainRunLoop::drain();
      EXPECT_GT(a.merges, before) << "no merge brought the change";
    }
  }

  // Neither manager took the vault for deleted or replaced.
  auto status = ask("status");
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[1], "0") << (status.size() > 2 ? status[2] : "");
  EXPECT_EQ(a.terminated(), 0) << a.alerts();
  const int exit = stopDevice(0);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "device B ended with status " << exit;
}

// Case 1: every device changes the same block between syncs (see concurrentChangesToOneBlock).
TEST_P(SyncScenarioTest, ConcurrentChangesToOneBlock) { concurrentChangesToOneBlock(); }

// Case 2: syncs asked for while the store writes: a sync must never put the cloud's older copy of a block
// over the one the store has just written (its own echo).
TEST_P(SyncScenarioTest, SyncWhileTheStoreWrites) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  std::string expected = "made on A";
  std::set<std::string> titles{"made on A"};
  for (int round = 0; round < 10; ++round) {
    a_->manager()->_forceSyncWithSyncer(a_->syncer(), [](const std::optional<orv::Error>&) {});
    const std::string title = "written during sync " + std::to_string(round);
    a_->add(title, 5);
    titles.insert(title);
    orv::MainRunLoop::drain();
  }
  ASSERT_TRUE(a_->settleUploads());
  ASSERT_NO_FATAL_FAILURE(expectAll(joined(titles)));
}

// Case 3: B makes a change while the cloud is away and is killed; the cloud comes back and B is launched
// again: its first sync must send the change, not take the cloud's older block over it.
TEST_P(SyncScenarioTest, ChangeWhileCloudAwayThenKillAndRelaunch) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  takeCloudAway();
  auto reply = ask("addnow\tX on B while away\t9");
  ASSERT_FALSE(reply.empty());
  killDevice(0);
  bringCloudBack();
  ASSERT_EQ(relaunchDevice(0), "");
  ASSERT_NO_FATAL_FAILURE(expectAll("X on B while away|made on A"));
}

// Case 4: an empty folder in the container's place (a new folder chosen, an unmounted drive's mount point):
// no device reads it as the vault deleted everywhere; the vault is sent into it again.
TEST_P(SyncScenarioTest, EmptyCloudIsFilledNotSwept) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  ASSERT_NO_FATAL_FAILURE(emptyCloud());
  ASSERT_NO_FATAL_FAILURE(expectAll("made on A"));
  a_->add("after the empty cloud");
  ASSERT_TRUE(a_->settleUploads());
  ASSERT_NO_FATAL_FAILURE(expectAll("after the empty cloud|made on A"));
}

// Random rounds of the above: adds, renames and deletes on every device aimed at two blocks, A's syncer held
// back meanwhile, the cloud taken away and brought back or kept busy for a while (its lock held, listings
// held back), one other device killed right after a change and launched again. After every round all
// devices hold every acknowledged change. Rounds per run: ORVALO_SYNC_SCENARIO_ROUNDS for a long run (a
// short one by default); ORVALO_SYNC_SCENARIO_SEED repeats a run.
void SyncScenarioTest::randomRounds() {
  const char* roundsText = std::getenv("ORVALO_SYNC_SCENARIO_ROUNDS");
  // The short run of CI: a quarter of a round per core with two devices, an eighth with three (each round
  // is that many processes and their syncs; the sync tests run one at a time).
  const int devices = GetParam().devices;
  const int rounds = roundsText ? std::atoi(roundsText)
                                : std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / (4 * (devices - 1)));
  const char* seedText = std::getenv("ORVALO_SYNC_SCENARIO_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const int blocks[] = {3, 17};

  ASSERT_NO_FATAL_FAILURE(setUpVault());
  const std::size_t others = children_.size();
  std::set<std::string> expected{"made on A"};
  int made = 0;
  auto pick = [&](const std::set<std::string>& avoid) -> std::optional<std::string> {
    std::vector<std::string> candidates;
    for (const auto& t : expected)
      if (t != "made on A" && !avoid.count(t)) candidates.push_back(t);
    if (candidates.empty()) return std::nullopt;
    return candidates[random() % candidates.size()];
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // One other device's change first, while A's syncer is held back (or not).
    gClockHeld = chance(70);
    const bool away = chance(15);
    const bool kill = chance(20);
    const std::size_t first = others > 1 ? random() % others : 0;
    const int busyMs = !away && chance(20) ? 200 + static_cast<int>(random() % 1300) : 0;
    // Copies held back: only the Dropbox mock can show each device its own view.
    const bool copiesHeld = busyMs && mock_ && chance(50);
    const std::string device = nameOf(first);
    SCOPED_TRACE(std::string(gClockHeld ? "A held" : "A free") + ", " + device + " first" +
                 (away ? ", cloud away" : "") +
                 (busyMs ? std::string(copiesHeld ? ", copies held " : ", cloud busy ") + std::to_string(busyMs) + " ms" : "") +
                 (kill ? ", " + device + " killed" : ""));
    if (away) takeCloudAway();
    if (busyMs) {
      ASSERT_NO_FATAL_FAILURE(holdCloudFor(std::chrono::milliseconds(busyMs), copiesHeld));
    }
    std::set<std::string> touched;
    std::optional<std::string> deletedFirst;
    const int kind = static_cast<int>(random() % 3);
    auto target = pick({});
    // Acknowledged once the store has it when the device is killed next or the cloud is away (its upload
    // cannot end before the cloud is back).
    const std::string now = kill || away ? "now" : "";
    std::vector<std::string> reply;
    if (kill || kind == 0 || !target) {
      const std::string title = "r" + std::to_string(++made) + " on " + device;
      reply = ask(first, "add" + now + "\t" + title + "\t" + std::to_string(blocks[random() % 2]));
      expected.insert(title);
      touched.insert(title);
    } else if (kind == 1) {
      const std::string title = *target + "'";
      reply = ask(first, "rename" + now + "\t" + *target + "\t" + title);
      expected.erase(*target);
      expected.insert(title);
      touched.insert(title);
    } else {
      reply = ask(first, "delete" + now + "\t" + *target);
      expected.erase(*target);
      deletedFirst = *target;
    }
    ASSERT_FALSE(reply.empty());
    ASSERT_EQ(reply[0], "ok") << device << ": " << (reply.size() > 1 ? reply[1] : "");
    if (kill) {
      killDevice(first);
      if (away) bringCloudBack();
      ASSERT_EQ(relaunchDevice(first), "");
    } else if (away) {
      bringCloudBack();
    }
    // Each further device changes too (at times): an add, or a rename or delete of a record no other
    // change of the round touches, before its syncer brought the first device's change or not.
    for (std::size_t other = 0; other < others; ++other) {
      if (other == first || !chance(60)) continue;
      std::set<std::string> avoid = touched;
      if (deletedFirst) avoid.insert(*deletedFirst);
      auto mine = pick(avoid);
      const int what = static_cast<int>(random() % 3);
      if (what == 0 || !mine) {
        const std::string title = "r" + std::to_string(++made) + " on " + nameOf(other);
        reply = ask(other, "add\t" + title + "\t" + std::to_string(blocks[random() % 2]));
        expected.insert(title);
        touched.insert(title);
      } else if (what == 1) {
        const std::string title = *mine + "~";
        reply = ask(other, "rename\t" + *mine + "\t" + title);
        expected.erase(*mine);
        expected.insert(title);
        touched.insert(title);
        touched.insert(*mine);
      } else {
        reply = ask(other, "delete\t" + *mine);
        expected.erase(*mine);
        touched.insert(*mine);
      }
      ASSERT_FALSE(reply.empty());
      ASSERT_EQ(reply[0], "ok") << nameOf(other) << ": " << (reply.size() > 1 ? reply[1] : "");
    }
    // A's change, made before its syncer brought the others'; at times it renames the record the first
    // device deleted (the update outlives the delete).
    if (deletedFirst && chance(30) && !touched.count(*deletedFirst)) {
      auto item = a_->itemTitled(*deletedFirst);
      if (item) {
        const std::string title = *deletedFirst + " kept on A";
        a_->store()->updateItem(item, [title](VTItem& record) { record.setTitle(title); });
        expected.insert(title);
      }
    } else if (auto other = pick(touched); other && chance(50)) {
      if (auto item = a_->itemTitled(*other)) {
        if (chance(50)) {
          const std::string title = *other + "^";
          a_->store()->updateItem(item, [title](VTItem& record) { record.setTitle(title); });
          expected.erase(*other);
          expected.insert(title);
        } else {
          a_->store()->deleteItem(item);
          expected.erase(*other);
        }
      }
    } else {
      const std::string title = "r" + std::to_string(++made) + " on A";
      a_->add(title, blocks[random() % 2]);
      expected.insert(title);
    }
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    releaseCloud();
    ASSERT_NO_FATAL_FAILURE(expectAll(joined(expected)));
    if (HasFailure()) return;
  }
}

TEST_P(SyncScenarioTest, RandomRounds) { randomRounds(); }

// The same over three devices: the concurrent changes to one block and the random rounds.
class ThreeDeviceSyncScenarioTest : public SyncScenarioTest {};
TEST_P(ThreeDeviceSyncScenarioTest, ConcurrentChangesToOneBlock) { concurrentChangesToOneBlock(); }
TEST_P(ThreeDeviceSyncScenarioTest, RandomRounds) { randomRounds(); }

INSTANTIATE_TEST_SUITE_P(Channels, SyncScenarioTest,
                         ::testing::Values(ChannelCase{VTSyncChannel::iCloudDrive, "ICloudDrive"},
                                           ChannelCase{VTSyncChannel::cloudKit, "CloudKit"},
                                           ChannelCase{VTSyncChannel::dropbox, "Dropbox"}),
                         [](const ::testing::TestParamInfo<ChannelCase>& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Channels, ThreeDeviceSyncScenarioTest,
                         ::testing::Values(ChannelCase{VTSyncChannel::iCloudDrive, "ICloudDrive", 3},
                                           ChannelCase{VTSyncChannel::cloudKit, "CloudKit", 3},
                                           ChannelCase{VTSyncChannel::dropbox, "Dropbox", 3}),
                         [](const ::testing::TestParamInfo<ChannelCase>& row) { return row.param.name; });

}  // namespace
