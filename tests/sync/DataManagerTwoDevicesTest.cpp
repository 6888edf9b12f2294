// Two or three devices, each a process of its own with its own home folder, local storage and vault manager,
// the manager's syncer factory building the real syncer of the channel: the iCloud Drive syncer over one
// container folder, the Dropbox syncer over one mock account, or the CloudKit syncer over a container of
// its own on one account folder. Device A (this process) creates the vault;
// the others (this test program started again, running only the child test) adopt it with the password.
// One suite of sync scenarios (SyncScenarioTest) runs over all three channels: a record added, changed and
// deleted through either device's open store reaches the other's, changes the devices make to one block
// between their syncs, two devices changing different fields of one record, syncs while the store writes,
// the cloud away while a change is made and the device killed, an empty cloud, and random rounds of all of
// these with the cloud kept busy at times (its lock held, listings or copies held back); the concurrent
// changes and the random rounds run with three devices too (ThreeDeviceSyncScenarioTest).
//
// The oracle is the whole vault: the test keeps the records it expects (every field), and after every
// scenario and every random round each device's canonical dump (VaultDumpSupport.h: every record map,
// timestamps aside, and the digests of the attachment and icon files they refer to) must equal every other
// device's and hold exactly the expected records.
//
// Every process runs the manual dispatch clock and moves it on while it waits (bounded in real time): the
// file watcher and the HTTP exchanges are real, every delay of the syncers and the manager is not. A
// container's pushes reach only containers in its own process, so a CloudKit device learns of the other's
// changes by its syncer's periodic soft sync (every 300 s): on that channel the clock moves on in larger
// steps, so that the wait passes that period well within its bound in real time. The real-clock rounds
// (RealClockRandomRounds) run every process on the steady clock instead, so that timers, uploads and writes
// interleave as they do in use, and kill devices at the crash points (platform/foundation/CrashPoint.h:
// a file written and not renamed, just renamed, a sync applying a cloud version, an upload the cloud
// accepted, a merge between its blocks) and at random moments while they sync.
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
#include "platform/foundation/Json.h"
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
#include "sync/VaultDumpSupport.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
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
constexpr const char* kRealClockVariable = "ORVALO_TWO_DEVICES_REAL_CLOCK";  // set: the steady clock, not the manual one
constexpr const char* kCrashPointVariable = "ORVALO_CRASH_POINT";  // read by platform/foundation/CrashPoint.cpp
constexpr const char* kCrashReportVariable = "ORVALO_CRASH_POINT_REPORT";  // where the point that killed is named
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

// One change a test makes on a device: a record put in whole (value: its record map as JSON), one field
// of a record set (title, notes, user name, password), a file attached to a record (field: the
// attachment's uuid, value: the file's text), the record's icon set (value: the image bytes as text), or
// a record deleted. Each is one write of the record. As a command line: verb, uuid, field, value,
// tab-separated.
struct Change {
  std::string verb;  // "put", "edit", "attach", "icon" or "delete"
  std::string uuid;
  std::string field;
  std::string value;

  // What an attached file's record entry holds besides its uuid: the file's time, the same on every device.
  static constexpr std::int64_t kAttachedFileTime = 1700000000;

  static Change put(const VTItem& record) {
    auto json = orv::serializeJSON(orv::Value(record.jsonDictionaryForStore()));
    return {"put", record.uuid().value_or(""), "", json ? *json : std::string()};
  }
  static Change edit(std::string uuid, std::string field, std::string value) {
    return {"edit", std::move(uuid), std::move(field), std::move(value)};
  }
  static Change remove(std::string uuid) { return {"delete", std::move(uuid), "", ""}; }
  static Change attach(std::string uuid, std::string text) {
    return {"attach", std::move(uuid), orv::newUUIDString(), std::move(text)};
  }
  static Change icon(std::string uuid, std::string image) { return {"icon", std::move(uuid), "", std::move(image)}; }

  // The command for a device; "now": answered once the store has the change, before any upload.
  std::string command(bool now = false) const {
    return verb + (now ? "now" : "") + "\t" + uuid + "\t" + field + "\t" + value;
  }
  static std::optional<Change> fromCommand(const std::vector<std::string>& parts) {
    if (parts.size() < 2) return std::nullopt;
    std::string verb = parts[0];
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    if (verb.size() > 3 && verb.compare(verb.size() - 3, 3, "now") == 0) verb.resize(verb.size() - 3);
    if (verb != "put" && verb != "edit" && verb != "attach" && verb != "icon" && verb != "delete") return std::nullopt;
    return Change{verb, parts[1], part(2), part(3)};
  }

  // The attached file's entry in the record, its content to be sealed from sourcePath.
  VTAttachment attachment(const std::optional<std::string>& sourcePath = std::nullopt) const {
    VTAttachment attachment;
    attachment.setUuid(field);
    attachment.setFileName("file " + field.substr(0, 8) + ".txt");
    attachment.setFileSize(static_cast<std::int64_t>(value.size()));
    attachment.setFileModificationDate(kAttachedFileTime);
    attachment.setSourcePath(sourcePath);
    return attachment;
  }
  orv::Bytes bytes() const { return orv::Bytes(value.begin(), value.end()); }

  // Makes the change on the record (an edit, an attachment, an icon).
  void edit(VTItem& record) const {
    if (verb == "attach") {
      auto attachments = record.attachments().value_or(std::vector<VTAttachment>());
      attachments.push_back(attachment());
      record.setAttachments(std::move(attachments));
    } else if (verb == "icon") {
      record.setIconUUID(QN_MD5(bytes()));
    } else if (field == "title") {
      record.setTitle(value);
    } else if (field == "notes") {
      record.setNotes(value);
    } else if (auto* password = dynamic_cast<VTPasswordItem*>(&record); password && field == "password") {
      password->setPassword(value);
    } else if (auto* login = dynamic_cast<VTLoginItem*>(&record); login && field == "username") {
      login->setUsername(value);
    }
  }
};

// Everything process-wide one device needs: fresh settings, a keychain, the manual clock, the application
// with its local storage, and the syncer factory of the channel. The manager is made on first use.
class Device {
 public:
  // relaunch: the device starts again over what an earlier run of it left on disk.
  // realClock: the steady clock runs every delay, as in use.
  Device(VTSyncChannel channel, const std::string& storage, const std::string& cloud, bool relaunch = false,
         bool realClock = false)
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
    orv::DispatchClock::useManualClock(!realClock);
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

  // The open store's whole content (VaultDumpSupport.h) and its records alone.
  nlohmann::json content() { return sync_test::vaultContent(store()); }
  nlohmann::json records() { return content().at("records"); }
  // True once the store holds exactly these records and every file they refer to (a file may arrive after
  // its record).
  bool holds(const nlohmann::json& want) {
    const auto whole = content();
    return whole.at("records") == want && sync_test::filesPresent(whole);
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

  // Makes the change through the open store, as the application would; false when its record is not there.
  bool apply(const Change& change) {
    auto s = store();
    if (!s) return false;
    if (change.verb == "put") {
      auto parsed = orv::parseJSON(change.value);
      if (!parsed || !parsed->isMap()) return false;
      s->addItem(VTItem::deserializeFromDictionary(parsed->map()));
      return true;
    }
    auto item = s->itemWithUUID(change.uuid);
    if (!item) return false;
    if (change.verb == "delete") {
      s->deleteItem(item);
      return true;
    }
    if (change.verb == "icon") return static_cast<bool>(s->setIconForItem(item, change.bytes()));
    if (change.verb == "attach") {
      // The file is sealed into the vault first, as the application attaches one; then the record lists it.
      const std::string source = s->databasePath() + "/../attach-" + change.field;
      if (!orv::writeFileAtomically(source, change.bytes())) return false;
      auto sealed = std::make_shared<std::promise<std::optional<orv::Error>>>();
      auto done = sealed->get_future();
      s->addAttachment(change.attachment(source),
                       [sealed](const std::optional<orv::Error>& error) { sealed->set_value(error); });
      const bool ended = pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; });
      std::error_code ec;
      fs::remove(source, ec);
      if (!ended || done.get()) return false;
    }
    s->updateItem(item, [&change](VTItem& record) { change.edit(record); });
    return true;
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
    return "ok\t" + *uuid + "\t" + store->databasePath() + "\t" + device.records().dump() + "\t" +
           std::to_string(device.merges);
  }
  if (verb == "expect") {
    // Waits until the open store holds exactly these records (as JSON) and their files; answers how many
    // merges ran so far.
    const auto want = nlohmann::json::parse(command.at(1), nullptr, false);
    const auto bound = command.size() > 2 ? std::chrono::seconds(std::stoi(command[2])) : kStepBound;
    if (!pumpUntil([&] { return device.holds(want); }, bound))
      return "fail\tthe store holds " + device.records().dump();
    // The merge's notification follows on the main queue.
    orv::MainRunLoop::drain();
    return "ok\t" + std::to_string(device.merges);
  }
  if (verb == "dump") return "ok\t" + device.content().dump();
  // Holds this device's clock (its syncer takes no timed step) or lets it run again.
  if (verb == "hold" || verb == "free") {
    gClockHeld = verb == "hold";
    return "ok";
  }
  if (verb == "sync") return device.forceSync() ? "ok" : "fail\tthe sync did not end";
  if (verb == "status") return "ok\t" + std::to_string(device.terminated()) + "\t" + device.alerts();
  // A change verb ending in "now" is acknowledged once the store has it; the syncer is not waited for.
  const auto change = Change::fromCommand(command);
  if (!change) return "fail\tunknown command " + verb;
  if (!device.apply(*change)) return "fail\tno record " + change->uuid;
  if (verb.size() > 3 && verb.compare(verb.size() - 3, 3, "now") == 0) return "ok";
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
    Device device(*channel, (home / "storage").string(), std::getenv(kCloudVariable), relaunch,
                  std::getenv(kRealClockVariable) != nullptr);
    device.manager();
    if (relaunch) {
      const std::string failure = device.launch();
      writeLine(replies, failure.empty() ? "ok" : "fail\t" + failure);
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
    bool armed = false;  // started with a crash point
  };

  // The home folder of the other device i (0 is B), kept across its kills.
  std::string homeOf(std::size_t i) const { return (*dir_ / ("home" + std::string(1, static_cast<char>('B' + i)))).string(); }

  // Starts the other device i with the pipes' ends and the cloud in its environment; crashAt ("point:n")
  // arms a crash point in it.
  void startDevice(std::size_t i, bool relaunch = false, const std::string& crashAt = {}) {
    if (children_.size() <= i) children_.resize(i + 1);
    // A device killed at its crash point may be sent a command before the test notices: the write fails
    // instead of ending this process.
    ::signal(SIGPIPE, SIG_IGN);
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
    if (realClock_) env.push_back(std::string(kRealClockVariable) + "=1");
    if (!crashAt.empty()) {
      env.push_back(std::string(kCrashPointVariable) + "=" + crashAt);
      std::error_code ec;
      fs::remove(crashReportOf(i), ec);
      env.push_back(std::string(kCrashReportVariable) + "=" + crashReportOf(i));
    }
    child.armed = !crashAt.empty();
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

  // Launches the other device i again over what it left on disk; empty on success, else its answer. A
  // device armed with a crash point that kills it while it launches is launched again without one.
  std::string relaunchDevice(std::size_t i, const std::string& crashAt = {}) {
    startDevice(i, /*relaunch=*/true, crashAt);
    auto launched = readLine(children_[i].replies, children_[i].buffer, kReplyBound);
    if (!launched && reapCrashed(i)) return relaunchDevice(i);
    if (!launched) return "no answer from the relaunched device";
    return fields(*launched).at(0) == "ok" ? std::string() : *launched;
  }

  // True when the other device i, armed with a crash point, was killed by it (reaped and closed); the
  // caller launches it again.
  bool reapCrashed(std::size_t i) {
    Child& child = children_.at(i);
    if (child.pid <= 0 || !child.armed) return false;
    int status = 0;
    // The pipe closed with the process; give the kernel a moment to report it.
    pid_t reaped = 0;
    for (int attempt = 0; attempt < 200 && (reaped = ::waitpid(child.pid, &status, WNOHANG)) == 0; ++attempt)
      std::this_thread::sleep_for(10ms);
    if (reaped != child.pid) return false;
    child.pid = -1;
    ::close(child.commands);
    ::close(child.replies);
    child.commands = child.replies = -1;
    child.armed = false;
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      ADD_FAILURE() << nameOfChild(i) << " ended with status " << status << " (not killed at its crash point)";
      return false;
    }
    ++crashes_;
    auto report = orv::readFile(crashReportOf(i));
    ++crashSites_[crashSite(report ? std::string(report->begin(), report->end()) : std::string())];
    return true;
  }
  static std::string nameOfChild(std::size_t i) { return std::string(1, static_cast<char>('B' + i)); }
  std::string crashReportOf(std::size_t i) const { return homeOf(i) + ".crash-point"; }

  // Where a device's crash point killed it, from its report ("name<TAB>path"): the point and the file it
  // was at, by the part of the sync path the file belongs to: the cloud itself (the iCloud Drive container,
  // the CloudKit account), the syncer's bases, a Dropbox download, the vault's blocks, Trunk, Index,
  // attachments, icons, or another file (settings).
  std::string crashSite(const std::string& report) const {
    const auto tab = report.find('\t');
    if (tab == std::string::npos) return "unreported";
    const std::string name = report.substr(0, tab);
    std::string where = report.substr(tab + 1);
    while (!where.empty() && where.back() == '\n') where.pop_back();
    if (name == "merge") return name;
    const auto has = [&](const char* part) { return where.find(part) != std::string::npos; };
    const std::string file = fs::path(where).filename().string();
    std::string kind;
    if (!mock_ && !cloud_.empty() && where.compare(0, cloud_.size(), cloud_) == 0)
      kind = "cloud";
    else if (has(".sync-state/"))
      kind = "bases";
    else if (has("/Caches/"))
      kind = "download";
    else if (has("Metadata/"))
      kind = "block";
    else if (file == "Trunk" || file == "Index")
      kind = file;
    else if (has("Attachments/"))
      kind = "attachment";
    else if (has("Icons/"))
      kind = "icon";
    else
      kind = "other";
    return name + "." + kind;
  }

  // ask for a command that changes nothing (a sync, a dump): a device killed at its crash point meanwhile
  // is launched again and asked again.
  std::vector<std::string> askAlive(std::size_t i, const std::string& command) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto reply = ask(i, command);
      if (!reply.empty() || !reapCrashed(i)) return reply;
      const std::string relaunched = relaunchDevice(i);
      if (!relaunched.empty()) return {"fail", nameOfChild(i) + " did not launch again: " + relaunched};
    }
    return {};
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

    a_ = std::make_unique<Device>(channel, (*dir_ / "deviceA" / "storage").string(), cloud_, false, realClock_);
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
    ASSERT_TRUE(applyOnA(Change::put(*newRecord("made on A"))));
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

  // ---- The expected vault: the records every device must hold, with every field.

  // A new login (in the given metadata block when one is asked for), not yet made on any device: put it
  // with Change::put and then expect() it.
  std::shared_ptr<VTItem> newRecord(const std::string& title, int block = -1) {
    auto login = vault_test::makeLogin(
        title, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    while (block >= 0 && login->blockNumber() != block) login->setUuid(orv::newUUIDString());
    return login;
  }
  // Records an acknowledged change in the expected vault.
  void expect(const Change& change) {
    if (change.verb == "put") {
      auto parsed = orv::parseJSON(change.value);
      ASSERT_TRUE(parsed && parsed->isMap());
      expected_[change.uuid] = VTItem::deserializeFromDictionary(parsed->map());
    } else if (change.verb == "delete") {
      expected_.erase(change.uuid);
      deleted_.insert(change.uuid);
    } else {
      auto it = expected_.find(change.uuid);
      ASSERT_NE(it, expected_.end()) << change.uuid;
      change.edit(*it->second);
    }
  }
  // The change made on A and expected.
  bool applyOnA(const Change& change) {
    if (!a_->apply(change)) return false;
    expect(change);
    return !::testing::Test::HasFatalFailure();
  }
  // The change asked of the other device i and expected once it answers ok.
  void applyOn(std::size_t i, const Change& change, bool now = false) {
    auto reply = ask(i, change.command(now));
    ASSERT_FALSE(reply.empty()) << nameOfChild(i) << " gave no answer";
    ASSERT_EQ(reply[0], "ok") << nameOfChild(i) << ": " << (reply.size() > 1 ? reply[1] : "");
    expect(change);
  }
  // The uuid of the expected record with that title.
  std::string uuidTitled(const std::string& title) const {
    for (const auto& [uuid, record] : expected_)
      if (record->title() == title) return uuid;
    ADD_FAILURE() << "no expected record " << title;
    return {};
  }
  nlohmann::json expectedRecords() const {
    nlohmann::json records = nlohmann::json::object();
    for (const auto& [uuid, record] : expected_) records[uuid] = sync_test::recordContent(*record);
    return records;
  }
  nlohmann::json expectedContent() const { return {{"records", expectedRecords()}, {"files", nlohmann::json::object()}}; }

  // The records expected, by uuid; the uuids of records deleted (a record back under one is resurrected).
  std::map<std::string, std::shared_ptr<VTItem>> expected_;
  std::set<std::string> deleted_;
  bool realClock_ = false;
  int crashes_ = 0;  // devices killed at their crash points
  std::map<std::string, int> crashSites_;  // by crashSite()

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

// What the random rounds of one run saw, summed over its rounds (printed for long runs).
struct RoundFigures {
  int rounds = 0;
  int changes = 0;
  int kills = 0;
  int lost = 0;
  int resurrected = 0;
  int unknown = 0;
  int filesMissing = 0;
  int diverged = 0;
};

// ---- Sync scenarios, the same over every channel. At the end every device holds exactly the changes the
// application acknowledged.

class SyncScenarioTest : public DataManagerTwoDevicesTest {
 protected:
  // Every device syncs until each holds exactly the expected records; then every device's whole vault
  // (records and the digests of their files) must equal A's and hold exactly the expected records, and no
  // device took the vault for deleted. figures, when given, counts what differed.
  void expectAll(RoundFigures* figures = nullptr) {
    const nlohmann::json want = expectedRecords();
    const std::string wantText = want.dump();
    for (int round = 0; round < (realClock_ ? 6 : 3); ++round) {
      a_->forceSync();
      for (std::size_t i = 0; i < children_.size(); ++i) askAlive(i, "sync");
      if (!pumpUntil([&] { return a_->holds(want); }, 10s)) continue;
      bool all = true;
      for (std::size_t i = 0; all && i < children_.size(); ++i) {
        auto reply = askAlive(i, "expect\t" + wantText + "\t10");
        all = !reply.empty() && reply[0] == "ok";
      }
      if (all) break;
    }
    const nlohmann::json expected = expectedContent();
    const nlohmann::json onA = a_->content();
    int diverged = 0;
    auto check = [&](const std::string& name, const nlohmann::json& content) {
      const auto difference = sync_test::compareVaults(expected, content, deleted_);
      EXPECT_TRUE(difference.empty()) << "on " << name << ":" << difference.detail;
      if (figures) {
        figures->lost += difference.lost;
        figures->resurrected += difference.resurrected;
        figures->unknown += difference.unknown;
        figures->filesMissing += difference.filesMissing;
      }
    };
    check("A", onA);
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const std::string name = nameOf(i);
      auto reply = askAlive(i, "dump");
      ASSERT_GE(reply.size(), 2u) << "no dump from " << name;
      ASSERT_EQ(reply[0], "ok") << name << ": " << reply[1];
      const auto content = nlohmann::json::parse(reply[1], nullptr, false);
      check(name, content);
      EXPECT_EQ(content, onA) << name << " and A hold different vaults";
      if (content != onA) ++diverged;
      auto status = askAlive(i, "status");
      ASSERT_GE(status.size(), 2u);
      EXPECT_EQ(status[1], "0") << name << " ended: " << (status.size() > 2 ? status[2] : "");
    }
    if (figures) figures->diverged += diverged;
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
    printFigures();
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
    gClockHeld = true;  // A's syncer takes no step of its own until A has made its change
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "hold").at(0), "ok");
    std::vector<std::string> own;  // the record each other device made
    for (std::size_t i = 0; i < others; ++i) {
      const std::string title = std::string(1, static_cast<char>('S' + i)) + " on " + nameOf(i);
      auto record = newRecord(title, kBlock);
      own.push_back(*record->uuid());
      ASSERT_NO_FATAL_FAILURE(applyOn(i, Change::put(*record), holdOthers));
    }
    auto r = newRecord("R on A", kBlock);
    ASSERT_TRUE(applyOnA(Change::put(*r)));
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "free").at(0), "ok");
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    ASSERT_NO_FATAL_FAILURE(expectAll());

    gClockHeld = true;
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "hold").at(0), "ok");
    ASSERT_NO_FATAL_FAILURE(applyOn(0, Change::remove(*r->uuid()), holdOthers));
    for (std::size_t i = 1; i < others; ++i) {
      const std::string title = std::string(1, static_cast<char>('S' + i)) + " on " + nameOf(i);
      ASSERT_NO_FATAL_FAILURE(applyOn(i, Change::edit(own[i], "title", title + " renamed"), true));
    }
    ASSERT_TRUE(applyOnA(Change::edit(own[0], "title", "S renamed on A")));
    for (std::size_t i = 0; holdOthers && i < others; ++i) ASSERT_EQ(ask(i, "free").at(0), "ok");
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    ASSERT_NO_FATAL_FAILURE(expectAll());
  }

  // The change asked of the other device i, armed with a crash point, acknowledged once its store has it.
  // When the point kills it before it answers, the change was never acknowledged: launched again, the
  // device may hold it or not, but whole; the expected vault follows what it kept.
  void applyOnArmed(std::size_t i, const Change& change) {
    auto reply = ask(i, change.command(/*now=*/true));
    if (!reply.empty() || !reapCrashed(i)) {
      ASSERT_FALSE(reply.empty()) << nameOf(i) << " gave no answer";
      ASSERT_EQ(reply[0], "ok") << nameOf(i) << ": " << (reply.size() > 1 ? reply[1] : "");
      ASSERT_NO_FATAL_FAILURE(expect(change));
      return;
    }
    ASSERT_EQ(relaunchDevice(i), "");
    auto dump = askAlive(i, "dump");
    ASSERT_GE(dump.size(), 2u);
    const auto records = nlohmann::json::parse(dump[1], nullptr, false).at("records");
    auto before = expectedRecords();
    std::shared_ptr<VTItem> old;
    if (auto it = expected_.find(change.uuid); it != expected_.end())
      old = VTItem::deserializeFromDictionary(it->second->jsonDictionaryForStore());
    ASSERT_NO_FATAL_FAILURE(expect(change));
    auto after = expectedRecords();
    const auto has = [&](const nlohmann::json& set) {
      return set.contains(change.uuid) ? std::optional<nlohmann::json>(set.at(change.uuid)) : std::nullopt;
    };
    const auto kept = has(records);
    if (kept == has(after)) return;
    ASSERT_EQ(kept, has(before)) << "a change killed half way is neither there nor gone: " << change.command();
    deleted_.erase(change.uuid);
    if (old)
      expected_[change.uuid] = old;
    else
      expected_.erase(change.uuid);
  }

  void randomRounds();
  void realClockRounds();
  // The crash points the real-clock rounds arm (platform/foundation/CrashPoint.h): every point, and the
  // writes and renames of each kind of file the sync path replaces atomically on this channel.
  std::vector<std::string> crashPoints() const {
    std::vector<std::string> points = {"write", "rename", "sync", "upload", "merge", "*",
                                       "write@/Metadata/", "rename@/Metadata/", "rename@/Trunk", "rename@/Index",
                                       "write@.sync-state/", "rename@.sync-state/", "sync@Metadata/",
                                       "sync@Trunk", "upload@Metadata/", "upload@Trunk"};
    if (mock_) {
      // The Dropbox syncer's downloads, renamed into its cache.
      points.insert(points.end(), {"write@/Caches/", "rename@/Caches/"});
    } else {
      // The files of the iCloud Drive container or of the CloudKit account's folder.
      points.insert(points.end(), {"write@" + cloud_ + "/", "rename@" + cloud_ + "/"});
    }
    // ORVALO_SYNC_SCENARIO_POINTS (points apart by commas) aims a long run at those points alone.
    if (const char* only = std::getenv("ORVALO_SYNC_SCENARIO_POINTS"); only && *only) {
      points.clear();
      std::stringstream list(only);
      for (std::string point; std::getline(list, point, ',');)
        if (!point.empty()) points.push_back(point);
    }
    return points;
  }
  int roundsPerRun(int share);
  static unsigned runSeed();
  unsigned startRounds(const char* kind);
  void printFigures();
  const char* figuresKind_ = nullptr;  // set by the random rounds: their figures are printed at the end
  unsigned figuresSeed_ = 0;
  RoundFigures figures_;
  std::optional<Change> randomEdit(std::mt19937& random, const std::string& uuid, const std::string& mark);
  std::optional<std::string> pickRecord(std::mt19937& random, const std::set<std::string>& avoid);
  std::string firstRecord_;  // the record A made first (never changed by the rounds)
  int made = 0;              // records the rounds made so far (their titles count them)
  static constexpr int kBlocks[] = {3, 17};  // the blocks the rounds aim at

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
  EXPECT_EQ(nlohmann::json::parse(adopted[3], nullptr, false), expectedRecords());
  int mergesOnB = std::stoi(adopted[4]);

  // Each change on A reaches B's open store through B's syncer and B's merge, and the other way round.
  auto onA = newRecord("added on A");
  auto onB = newRecord("added on B");
  const std::vector<std::pair<bool, Change>> steps = {
      {true, Change::put(*onA)},
      {true, Change::edit(*onA->uuid(), "title", "changed on A")},
      {true, Change::edit(*onA->uuid(), "password", "password changed on A")},
      {true, Change::remove(*onA->uuid())},
      {false, Change::put(*onB)},
      {false, Change::edit(*onB->uuid(), "title", "changed on B")},
      {false, Change::edit(*onB->uuid(), "notes", "notes written on B")},
      {false, Change::remove(*onB->uuid())},
  };
  for (const auto& [onDeviceA, change] : steps) {
    SCOPED_TRACE(change.verb + " " + change.field + " on " + (onDeviceA ? "A" : "B"));
    if (onDeviceA) {
      ASSERT_TRUE(applyOnA(change));
      ASSERT_TRUE(a.settleUploads());
      auto reply = ask("expect\t" + expectedRecords().dump());
      ASSERT_GE(reply.size(), 2u);
      ASSERT_EQ(reply[0], "ok") << reply[1];
      EXPECT_GT(std::stoi(reply[1]), mergesOnB) << "no merge brought the change";
      mergesOnB = std::stoi(reply[1]);
    } else {
      const int before = a.merges;
      ASSERT_NO_FATAL_FAILURE(applyOn(0, change));
      const auto want = expectedRecords();
      ASSERT_TRUE(pumpUntil([&] { return a.records() == want; })) << a.records().dump();
      orv::MainRunLoop::drain();
      EXPECT_GT(a.merges, before) << "no merge brought the change";
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectAll());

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
  for (int round = 0; round < 10; ++round) {
    a_->manager()->_forceSyncWithSyncer(a_->syncer(), [](const std::optional<orv::Error>&) {});
    ASSERT_TRUE(applyOnA(Change::put(*newRecord("written during sync " + std::to_string(round), 5))));
    orv::MainRunLoop::drain();
  }
  ASSERT_TRUE(a_->settleUploads());
  ASSERT_NO_FATAL_FAILURE(expectAll());
}

// Case 3: B makes a change while the cloud is away and is killed; the cloud comes back and B is launched
// again: its first sync must send the change, not take the cloud's older block over it.
TEST_P(SyncScenarioTest, ChangeWhileCloudAwayThenKillAndRelaunch) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  takeCloudAway();
  ASSERT_NO_FATAL_FAILURE(applyOn(0, Change::put(*newRecord("X on B while away", 9)), /*now=*/true));
  killDevice(0);
  bringCloudBack();
  ASSERT_EQ(relaunchDevice(0), "");
  ASSERT_NO_FATAL_FAILURE(expectAll());
}

// Case 4: an empty folder in the container's place (a new folder chosen, an unmounted drive's mount point):
// no device reads it as the vault deleted everywhere; the vault is sent into it again.
TEST_P(SyncScenarioTest, EmptyCloudIsFilledNotSwept) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  ASSERT_NO_FATAL_FAILURE(emptyCloud());
  ASSERT_NO_FATAL_FAILURE(expectAll());
  ASSERT_TRUE(applyOnA(Change::put(*newRecord("after the empty cloud"))));
  ASSERT_TRUE(a_->settleUploads());
  ASSERT_NO_FATAL_FAILURE(expectAll());
}

// Random rounds of the above: adds, changes (fields, attached files, icons) and deletes on every device
// aimed at two blocks, A's syncer held back meanwhile, the cloud taken away and brought back or kept busy
// for a while (its lock held, listings held back), one other device killed right after a change (an add,
// a change or a delete) and launched again. After every round every device holds the whole expected vault.
// Rounds per run: ORVALO_SYNC_SCENARIO_ROUNDS for a long run (a short one by default);
// ORVALO_SYNC_SCENARIO_SEED repeats a run. A long run prints its figures.
int SyncScenarioTest::roundsPerRun(int share) {
  const char* roundsText = std::getenv("ORVALO_SYNC_SCENARIO_ROUNDS");
  // The short run of CI: a quarter of a round per core with two devices, an eighth with three (each round
  // is that many processes and their syncs; the sync tests run one at a time).
  const int devices = GetParam().devices;
  return roundsText ? std::atoi(roundsText)
                    : std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / (share * (devices - 1)));
}

unsigned SyncScenarioTest::runSeed() {
  const char* seedText = std::getenv("ORVALO_SYNC_SCENARIO_SEED");
  return seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device()();
}

// The start of a run of random rounds: the kind its figures name, its seed (returned), the vault set up on
// every device.
unsigned SyncScenarioTest::startRounds(const char* kind) {
  figuresKind_ = kind;
  figuresSeed_ = runSeed();
  setUpVault();
  if (!expected_.empty()) firstRecord_ = expected_.begin()->first;
  return figuresSeed_;
}

// Printed at the end of the test, also of one a fatal failure ended; "kills_at" counts the devices killed
// at crash points by where (crashSite()).
void SyncScenarioTest::printFigures() {
  if (!figuresKind_ || !std::getenv("ORVALO_SYNC_SCENARIO_ROUNDS")) return;
  const RoundFigures& f = figures_;
  std::string sites;
  for (const auto& [site, count] : crashSites_) sites += (sites.empty() ? "" : ",") + site + ":" + std::to_string(count);
  std::printf("sync-scenario-figures kind=%s channel=%s devices=%d seed=%u rounds=%d changes=%d kills=%d lost=%d "
              "resurrected=%d unknown=%d files_missing=%d diverged=%d failed=%d kills_at=%s\n",
              figuresKind_, GetParam().name, GetParam().devices, figuresSeed_, f.rounds, f.changes, f.kills + crashes_,
              f.lost, f.resurrected, f.unknown, f.filesMissing, f.diverged, HasFailure() ? 1 : 0,
              sites.empty() ? "-" : sites.c_str());
  std::fflush(stdout);
}

// A random change of an expected record: one field, a file attached or its icon set; or none.
std::optional<Change> SyncScenarioTest::randomEdit(std::mt19937& random, const std::string& uuid,
                                                   const std::string& mark) {
  auto it = expected_.find(uuid);
  if (it == expected_.end()) return std::nullopt;
  static const char* const kFields[] = {"title", "password", "notes", "username", "attachment", "icon"};
  const std::string field = kFields[random() % 6];
  const std::string text = field + " " + mark + std::to_string(random() % 1000);
  if (field == "attachment") return Change::attach(uuid, text + " of " + uuid);
  if (field == "icon") return Change::icon(uuid, text + " of " + uuid);
  return Change::edit(uuid, field, field == "title" ? it->second->title().value_or("") + mark : text);
}

// A random expected record other than the first one and those to avoid.
std::optional<std::string> SyncScenarioTest::pickRecord(std::mt19937& random, const std::set<std::string>& avoid) {
  std::vector<std::string> candidates;
  for (const auto& [uuid, record] : expected_)
    if (uuid != firstRecord_ && !avoid.count(uuid)) candidates.push_back(uuid);
  if (candidates.empty()) return std::nullopt;
  return candidates[random() % candidates.size()];
}

void SyncScenarioTest::randomRounds() {
  const int rounds = roundsPerRun(4);
  const unsigned seed = startRounds("manual-clock");
  SCOPED_TRACE("seed " + std::to_string(seed));
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  RoundFigures& figures = figures_;
  const std::size_t others = children_.size();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ++figures.rounds;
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
    std::shared_ptr<VTItem> deletedRecord;
    const int kind = static_cast<int>(random() % 3);
    auto target = pickRecord(random, {});
    // Acknowledged once the store has it when the device is killed next or the cloud is away (its upload
    // cannot end before the cloud is back).
    const bool now = kill || away;
    if (kind == 0 || !target) {
      auto record = newRecord("r" + std::to_string(++made) + " on " + device, kBlocks[random() % 2]);
      touched.insert(*record->uuid());
      ASSERT_NO_FATAL_FAILURE(applyOn(first, Change::put(*record), now));
    } else if (kind == 1) {
      touched.insert(*target);
      ASSERT_NO_FATAL_FAILURE(applyOn(first, *randomEdit(random, *target, "'"), now));
    } else {
      deletedFirst = *target;
      deletedRecord = expected_.at(*target);
      ASSERT_NO_FATAL_FAILURE(applyOn(first, Change::remove(*target), now));
    }
    ++figures.changes;
    if (kill) {
      killDevice(first);
      ++figures.kills;
      if (away) bringCloudBack();
      ASSERT_EQ(relaunchDevice(first), "");
    } else if (away) {
      bringCloudBack();
    }
    // Each further device changes too (at times): an add, or a change or delete of a record no other
    // change of the round touches, before its syncer brought the first device's change or not.
    for (std::size_t other = 0; other < others; ++other) {
      if (other == first || !chance(60)) continue;
      std::set<std::string> avoid = touched;
      if (deletedFirst) avoid.insert(*deletedFirst);
      auto mine = pickRecord(random, avoid);
      const int what = static_cast<int>(random() % 3);
      if (what == 0 || !mine) {
        auto record = newRecord("r" + std::to_string(++made) + " on " + nameOf(other), kBlocks[random() % 2]);
        touched.insert(*record->uuid());
        ASSERT_NO_FATAL_FAILURE(applyOn(other, Change::put(*record)));
      } else if (what == 1) {
        touched.insert(*mine);
        ASSERT_NO_FATAL_FAILURE(applyOn(other, *randomEdit(random, *mine, "~")));
      } else {
        touched.insert(*mine);
        ASSERT_NO_FATAL_FAILURE(applyOn(other, Change::remove(*mine)));
      }
      ++figures.changes;
    }
    // A's change, made before its syncer brought the others'; at times it changes the record the first
    // device deleted (the update outlives the delete: the record comes back with A's change and its files).
    std::string onA = "A adds";
    if (deletedFirst && chance(30) && !touched.count(*deletedFirst) && a_->store()->itemWithUUID(*deletedFirst)) {
      onA = "A changes the record " + device + " deleted";
      expected_[*deletedFirst] = deletedRecord;
      deleted_.erase(*deletedFirst);
      ASSERT_TRUE(applyOnA(*randomEdit(random, *deletedFirst, " kept on A")));
    } else if (auto other = pickRecord(random, touched); other && chance(50) && a_->store()->itemWithUUID(*other)) {
      onA = "A changes or deletes another record";
      ASSERT_TRUE(applyOnA(chance(50) ? *randomEdit(random, *other, "^") : Change::remove(*other)));
    } else {
      ASSERT_TRUE(applyOnA(Change::put(*newRecord("r" + std::to_string(++made) + " on A", kBlocks[random() % 2]))));
    }
    ++figures.changes;
    SCOPED_TRACE(onA);
    gClockHeld = false;
    ASSERT_TRUE(a_->settleUploads());
    releaseCloud();
    ASSERT_NO_FATAL_FAILURE(expectAll(&figures));
    if (HasFailure()) break;
  }
}

TEST_P(SyncScenarioTest, RandomRounds) { randomRounds(); }

// The random rounds on the real clock: every device's timers, uploads, merges and writes run as in use and
// interleave with the changes, which the devices make without waiting for their syncers (A too, between
// short pauses of real time). In a round one other device is launched again with a crash point armed (a
// random one of crashPoints(), at its n-th passing: a file written and not yet renamed or just renamed,
// any file or one of the sync path's (a block, Trunk, Index, a base, the cloud's copy, a download), a sync
// applying a cloud version, an upload the cloud accepted, a merge marking its blocks, or any point), or
// killed at a random moment while it syncs, or left alone. A change a device was killed before answering was never
// acknowledged: the vault may hold it or not, but whole, and every device the same. After every round every
// device holds the whole expected vault.
void SyncScenarioTest::realClockRounds() {
  realClock_ = true;
  const int rounds = roundsPerRun(4);
  const unsigned seed = startRounds("real-clock");
  SCOPED_TRACE("seed " + std::to_string(seed));
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 random(seed);
  const std::vector<std::string> points = crashPoints();
  RoundFigures& figures = figures_;
  const std::size_t others = children_.size();
  for (int round = 0; round < rounds; ++round) {
    ++figures.rounds;
    const std::size_t victim = random() % others;
    const int mode = static_cast<int>(random() % 10);  // 0-5: a crash point, 6-8: killed while syncing, 9: none
    std::string crashAt;
    if (mode <= 5) {
      const std::string& point = points[random() % points.size()];
      // A point of one kind of file is passed less often than one of every file.
      const unsigned passings = point.find('@') == std::string::npos ? 12 : 6;
      crashAt = point + ":" + std::to_string(1 + random() % passings);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + nameOf(victim) +
                 (mode <= 5 ? " armed " + crashAt : mode <= 8 ? " killed while syncing" : " left alone"));
    if (!crashAt.empty()) {
      killDevice(victim);
      ASSERT_EQ(relaunchDevice(victim, crashAt), "");
    }
    // Changes on random devices, each to a record no other change of the round touches.
    std::set<std::string> touched;
    const int changes = 2 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t on = random() % (others + 1);  // others: A
      auto target = pickRecord(random, touched);
      const int what = static_cast<int>(random() % 3);
      std::optional<Change> change;
      if (what == 0 || !target) {
        auto record = newRecord("t" + std::to_string(++made) + " on " + (on == others ? "A" : nameOf(on)),
                                kBlocks[random() % 2]);
        change = Change::put(*record);
      } else if (what == 1) {
        change = randomEdit(random, *target, "'");
      } else {
        change = Change::remove(*target);
      }
      touched.insert(change->uuid);
      ++figures.changes;
      if (on == others) {
        ASSERT_TRUE(applyOnA(*change));
      } else {
        ASSERT_NO_FATAL_FAILURE(applyOnArmed(on, *change));
      }
      // Real time passes: timers fire, uploads and merges run on every device meanwhile.
      pumpUntil([] { return false; }, std::chrono::milliseconds(random() % 400));
    }
    if (mode >= 6 && mode <= 8) {
      // Killed at a random moment while its syncer sends and fetches the round's changes.
      ask(victim, "sync");
      pumpUntil([] { return false; }, std::chrono::milliseconds(random() % 600));
      killDevice(victim);
      ++figures.kills;
      ASSERT_EQ(relaunchDevice(victim), "");
    }
    ASSERT_NO_FATAL_FAILURE(expectAll(&figures));
    if (HasFailure()) break;
  }
}

TEST_P(SyncScenarioTest, RealClockRandomRounds) { realClockRounds(); }

// The case a set of titles cannot see: the password changed on one device while another writes the same
// record's notes, before either synced. Every device must end with both.
TEST_P(SyncScenarioTest, DifferentFieldsOfOneRecordOnTwoDevices) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  const std::string uuid = uuidTitled("made on A");
  gClockHeld = true;  // A's syncer takes no step until both changes are made
  ASSERT_NO_FATAL_FAILURE(applyOn(0, Change::edit(uuid, "password", "changed on B"), /*now=*/true));
  ASSERT_TRUE(applyOnA(Change::edit(uuid, "notes", "written on A")));
  gClockHeld = false;
  ASSERT_TRUE(a_->settleUploads());
  ASSERT_NO_FATAL_FAILURE(expectAll());
}

// A kill at each atomic replacement of the sync path, each point armed at its first passing: a block, Trunk
// and a base renamed into place, the cloud's copy renamed into the container or the account (a Dropbox
// download into the cache), a sync applying a block, an upload of a block accepted, a merge marking its
// blocks. B, launched again with the point armed, and A each add a record and B syncs, until the point
// killed B; a point the sync path did not pass fails the case. Launched again, every device ends with the
// whole vault.
TEST_P(SyncScenarioTest, KillAtEachAtomicRenameOfTheSyncPath) {
  ASSERT_NO_FATAL_FAILURE(setUpVault());
  std::vector<std::string> points = {"rename@/Metadata/", "rename@/Trunk", "rename@.sync-state/",
                                     "sync@Metadata/",    "upload@Metadata/", "merge"};
  points.push_back(mock_ ? "rename@/Caches/" : "rename@" + cloud_ + "/");
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    const int before = crashes_;
    killDevice(0);
    ASSERT_EQ(relaunchDevice(0, point + ":1"), "");
    for (int attempt = 0; crashes_ == before && attempt < 4; ++attempt) {
      const std::string mark = point + " " + std::to_string(attempt);
      ASSERT_NO_FATAL_FAILURE(applyOnArmed(0, Change::put(*newRecord("on B, " + mark, 3))));
      ASSERT_TRUE(applyOnA(Change::put(*newRecord("on A, " + mark, 3))));
      ASSERT_TRUE(a_->settleUploads());
      // B syncs until it holds A's record too: on the folder and Dropbox channels the cloud's copy reaches
      // B a while after the sync that saw it, and the point may be on that path.
      askAlive(0, "sync");
      askAlive(0, "expect\t" + expectedRecords().dump() + "\t10");
    }
    EXPECT_GT(crashes_, before) << "B never passed " << point;
    ASSERT_NO_FATAL_FAILURE(expectAll());
  }
}

// The same over three devices: the concurrent changes to one block and the random rounds.
class ThreeDeviceSyncScenarioTest : public SyncScenarioTest {};
TEST_P(ThreeDeviceSyncScenarioTest, ConcurrentChangesToOneBlock) { concurrentChangesToOneBlock(); }
TEST_P(ThreeDeviceSyncScenarioTest, RandomRounds) { randomRounds(); }
TEST_P(ThreeDeviceSyncScenarioTest, RealClockRandomRounds) { realClockRounds(); }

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
