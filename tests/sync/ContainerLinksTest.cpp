// A sync container filled by someone else (another device, the tool that keeps the folder in step, anyone
// who can write there) takes the syncer nowhere outside it: a link placed in the container is neither read
// through nor written through, nor removed through, and a file over its size limit is never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sync/CloudKitTestSupport.h"
#include "sync/ICloudTestSupport.h"
#include "sync/QNContainerFileLimits.h"

using namespace icloud_test;

namespace {

// The peak resident memory of this process since the last reset, in bytes (0 where the kernel has none).
std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Starts a new peak at the present resident size; false where the kernel does not allow it.
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Container {
  ManualClock clock;
  orv::test::TempDir dir;
  fs::path container = dir / "container";
  fs::path vault = container / "Documents" / "Main.orvalodb";
  fs::path home = dir / "home";  // stands for the user's files outside the container

  Container() {
    writeText(vault / "Trunk", "trunk");
    writeText(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  }
};

// A block that is a link to a file of the user's: its content never reaches the vault, and the link itself
// stays where it is. Each link placed as the attacker would: on the block, on the Metadata folder, on the
// vault folder.
TEST(ContainerLinksTest, LinksInTheContainerAreNotReadThrough) {
  struct Case {
    const char* name;
    std::function<void(Container&)> place;
    const char* taken;  // the shadow path that must not hold the user's file
  };
  const std::vector<Case> cases = {
      {"block", [](Container& c) { fs::create_directories(c.vault / "Metadata");
                                   fs::create_symlink(c.home / ".ssh" / "id_ed25519", c.vault / "Metadata" / "7"); },
       "Main.orvalodb/Metadata/7"},
      {"Metadata folder", [](Container& c) { fs::create_symlink(c.home / ".ssh", c.vault / "Metadata"); },
       "Main.orvalodb/Metadata/id_ed25519"},
      {"vault folder", [](Container& c) { fs::remove_all(c.vault);
                                          fs::create_directories(c.home / "vault");
                                          writeText(c.home / "vault" / "Trunk", "PRIVATE KEY");
                                          fs::create_symlink(c.home / "vault", c.vault); },
       "Main.orvalodb/Trunk"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Container c;
    test.place(c);
    Device device(c.dir / "shadow", c.container);
    device.start(false);
    device.syncer->forceSyncWithCompletion(nullptr);
    device.syncer->waitUntilSyncCompleted();
    EXPECT_NE(textOf(device.shadowFile(test.taken)), "PRIVATE KEY");
    EXPECT_EQ(textOf((c.home / ".ssh" / "id_ed25519").string()), "PRIVATE KEY");
  }
}

// "Metadata" as a link to a folder outside: the blocks the store writes and removes reach nothing there, and
// the sync sweeps none of the shadow's blocks for not finding them in the container.
TEST(ContainerLinksTest, NothingIsWrittenOrRemovedThroughALinkedFolder) {
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "one component at a time");
    orv::detail::setOpenat2UnusedForTesting(!openat2);
    Container c;
    Device device(c.dir / "shadow", c.container);
    device.start(false);
    device.writeAndUpload("Main.orvalodb/Metadata/3", "block three");
    ASSERT_EQ(textOf((c.vault / "Metadata" / "3").string()), "block three");

    fs::remove_all(c.vault / "Metadata");
    fs::create_directories(c.home / "outside");
    writeText(c.home / "outside" / "5", "the user's file");
    fs::create_symlink(c.home / "outside", c.vault / "Metadata");
    for (int block = 0; block < 8; ++block) device.writeAndUpload("Main.orvalodb/Metadata/" + std::to_string(block), "block");
    device.syncer->removeFile(device.shadowFile("Main.orvalodb/Metadata/5"));
    device.syncer->forceSyncWithCompletion(nullptr);
    device.syncer->waitUntilSyncCompleted();

    EXPECT_EQ(entriesOf(c.home / "outside"), std::vector<std::string>{"5"});
    EXPECT_EQ(textOf((c.home / "outside" / "5").string()), "the user's file");
    EXPECT_TRUE(fs::is_symlink(c.vault / "Metadata"));
    EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Metadata/3")), "block");
    orv::detail::setOpenat2UnusedForTesting(false);
  }
}

// A 2 GiB block (sparse, so the test writes nothing much), far over a block's limit, is refused before it is
// read: it reaches neither the shadow folder nor the memory of the process.
TEST(ContainerLinksTest, AnOversizeBlockIsNotRead) {
  Container c;
  fs::create_directories(c.vault / "Metadata");
  {
    const int fd = ::open((c.vault / "Metadata" / "7").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::uint64_t{2} << 30)), 0);
    ::close(fd);
  }
  Device device(c.dir / "shadow", c.container);
  const bool measured = resetPeakResident();
  const std::uint64_t before = peakResidentBytes();
  device.start(false);
  device.syncer->forceSyncWithCompletion(nullptr);
  device.syncer->waitUntilSyncCompleted();
  EXPECT_EQ(textOf(device.shadowFile("Main.orvalodb/Trunk")), "trunk");
  EXPECT_FALSE(fs::exists(device.shadowFile("Main.orvalodb/Metadata/7")));
  if (measured && before > 0) {
    // The kernel sums a threaded process's resident size from per-thread counts it folds in now and then,
    // so a later peak can read a little below the one just after the reset: that is no growth.
    const std::uint64_t after = peakResidentBytes();
    const std::uint64_t grew = after > before ? after - before : 0;
    std::printf("peak resident memory grew by %llu MiB over the pass\n", static_cast<unsigned long long>(grew >> 20));
    EXPECT_LT(grew, kQNMaximumMetadataBlockSize / 4) << "the block was read";
  }
  // The limits: far above what a vault writes, each below the general one.
  EXPECT_EQ(QNMaximumContainerFileSize("Main.orvalodb/Metadata/7"), kQNMaximumMetadataBlockSize);
  EXPECT_EQ(QNMaximumContainerFileSize("Main.orvalodb/Index"), kQNMaximumIndexFileSize);
  EXPECT_EQ(QNMaximumContainerFileSize("Main.orvalodb/Icons/0123456789abcdef0123456789abcdef"), kQNMaximumIconFileSize);
  EXPECT_EQ(QNMaximumContainerFileSize("Main.orvalodb/Trunk"), kQNMaximumContainerFileSize);
  EXPECT_EQ(QNMaximumContainerFileSize("Main.orvalodb/Attachments/6B1F0A2E-0000-4000-8000-000000000000"),
            kQNMaximumContainerFileSize);
}

// The same on the CloudKit account's folder, which anyone may fill as well: an asset that is a link to the
// user's file is not read, an "Assets" folder that is a link takes no asset copy outside, and an asset over
// its file's limit is not read.
TEST(ContainerLinksTest, TheCloudKitAccountFolderIsHeldToTheSameRules) {
  using namespace std::chrono_literals;
  cloudkit_test::TwoDevices d;
  const fs::path home = d.dir / "home";
  writeText(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  const orv::Bytes large = cloudkit_test::patterned(1000001, 4);  // over the inline limit: an asset
  d.a.write("Main.orvalodb/Attachments/A", large);
  d.a.write("Main.orvalodb/Metadata/12", large);
  cloudkit_test::pass(700ms, {&d.a});
  std::map<std::string, std::string> assetFiles;  // path → the asset's file in the account
  for (const auto& [name, record] : cloudkit_test::zoneRecords(d.account, "Asset"))
    assetFiles[*record.string("path")] = record.asset("asset")->fileURL;
  ASSERT_EQ(assetFiles.size(), 2u);
  fs::remove(assetFiles.at("Main.orvalodb/Attachments/A"));
  fs::create_symlink(home / ".ssh" / "id_ed25519", assetFiles.at("Main.orvalodb/Attachments/A"));
  ASSERT_EQ(::truncate(assetFiles.at("Main.orvalodb/Metadata/12").c_str(),
                       static_cast<off_t>(kQNMaximumMetadataBlockSize + 1)), 0);
  cloudkit_test::pass(1s, {&d.a, &d.b});
  EXPECT_NE(textOf(d.b.file("Main.orvalodb/Attachments/A")), "PRIVATE KEY");
  std::error_code ec;
  EXPECT_NE(fs::file_size(d.b.file("Main.orvalodb/Metadata/12"), ec), kQNMaximumMetadataBlockSize + 1);

  // "Assets" a link to a folder outside: the next asset is copied nowhere.
  fs::create_directories(home / "outside");
  fs::rename(d.account / "Assets", d.dir / "assets-moved");
  fs::create_symlink(home / "outside", d.account / "Assets");
  d.a.write("Main.orvalodb/Attachments/B", large);
  cloudkit_test::pass(700ms, {&d.a});
  EXPECT_TRUE(fs::is_empty(home / "outside"));
  EXPECT_EQ(textOf((home / ".ssh" / "id_ed25519").string()), "PRIVATE KEY");
}

}  // namespace
