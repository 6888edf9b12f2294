// The container folder behind iCloud Drive on Linux: the container and its identity changes, the query
// over the documents (inotify, subfolders too), download statuses, and coordination by advisory lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "sync/ICloudTestSupport.h"

using namespace icloud_test;

namespace {

// Counts the identity changes posted with the given sender (from any thread).
struct IdentityChanges {
  explicit IdentityChanges(std::shared_ptr<void> sender)
      : token(orv::NotificationCenter::defaultCenter().addObserver(orv::kNSUbiquityIdentityDidChangeNotification,
                                                                   std::move(sender),
                                                                   [this](const orv::Notification&) { ++count; })) {}
  std::atomic<int> count{0};
  std::shared_ptr<orv::NotificationCenter::Token> token;
};

TEST(UbiquityFolderTest, ContainerAndIdentityChanges) {
  orv::test::TempDir dir;
  auto none = orv::UbiquityFolder::create(std::nullopt);
  EXPECT_FALSE(none->containerPath());

  auto ubiquity = orv::UbiquityFolder::create((dir / "first").string());
  IdentityChanges changes(ubiquity);
  EXPECT_FALSE(ubiquity->containerPath());  // chosen, but not there
  fs::create_directories(dir / "first");
  // The chosen folder appearing in its place is an identity change, seen as it comes.
  EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return changes.count == 1; }, 20s));
  fs::create_directories(dir / "second");
  EXPECT_EQ(ubiquity->containerPath(), (dir / "first").string());

  // Choosing the same folder changes nothing; another folder is an identity change.
  ubiquity->setContainerFolder((dir / "first").string());
  EXPECT_EQ(changes.count, 1);
  ubiquity->setContainerFolder((dir / "second").string());
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(ubiquity->containerPath(), (dir / "second").string());

  // The chosen folder goes away: deleted, or moved elsewhere.
  fs::remove_all(dir / "second");
  EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return changes.count == 3; }, 20s));
  EXPECT_FALSE(ubiquity->containerPath());
  ubiquity->setContainerFolder((dir / "first").string());
  EXPECT_EQ(changes.count, 4);
  fs::rename(dir / "first", dir / "moved");
  EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return changes.count == 5; }, 20s));
  ubiquity->setContainerFolder(std::nullopt);
  EXPECT_EQ(changes.count, 6);
  EXPECT_FALSE(ubiquity->containerPath());
}

TEST(UbiquityFolderTest, QueryGathersAndReportsUpdates) {
  orv::test::TempDir dir;
  const fs::path documents = dir / "container" / "Documents";
  writeText(documents / "Main.orvalodb" / "Index", "index");
  writeText(documents / "Main.orvalodb" / "Metadata" / "3", "block");
  writeText(documents / "notes.txt", "notes");
  auto ubiquity = orv::UbiquityFolder::create((dir / "container").string());
  auto queue = orv::DispatchQueue::serial("UbiquityFolderTest");

  std::atomic<int> finished{0}, updates{0};
  orv::UbiquityMetadataQuery::Observers observers;
  observers.didFinishGathering = [&] {
    EXPECT_TRUE(queue->isCurrent());
    ++finished;
  };
  observers.didUpdate = [&] {
    EXPECT_TRUE(queue->isCurrent());
    ++updates;
  };
  auto query = ubiquity->makeMetadataQuery([](const std::string& name) { return name != "notes.txt"; }, queue,
                                           observers);
  ASSERT_TRUE(query->startQuery());
  query->enableUpdates();
  queue->sync([] {});
  EXPECT_EQ(finished, 1);

  auto results = query->results();
  std::vector<std::string> paths;
  for (const auto& item : results) {
    paths.push_back(item.path);
    EXPECT_EQ(item.downloadingStatus, orv::UbiquitousItemDownloadingStatus::Current);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(documents / "Main.orvalodb/Index").string(),
                                             (documents / "Main.orvalodb/Metadata/3").string()}));

  // Changes at every depth, in folders that existed and in ones made after the start.
  auto expectUpdate = [&](const std::function<void()>& change) {
    const int before = updates;
    change();
    EXPECT_TRUE(orv::MainRunLoop::runUntil([&] { return updates > before; }, 20s));
  };
  expectUpdate([&] { writeText(documents / "Main.orvalodb" / "Metadata" / "3", "block, changed"); });
  expectUpdate([&] { fs::create_directories(documents / "New" / "Deeper"); });
  expectUpdate([&] { writeText(documents / "New" / "Deeper" / "file", "deep"); });
  expectUpdate([&] { fs::remove(documents / "Main.orvalodb" / "Index"); });

  // A stopped query reports nothing more.
  query->stopQuery();
  queue->sync([] {});
  const int stoppedAt = updates;
  writeText(documents / "after", "after");
  queue->sync([] {});
  EXPECT_EQ(updates, stoppedAt);

  // Without a documents folder the query does not start.
  auto empty = orv::UbiquityFolder::create((dir / "nothing").string());
  EXPECT_FALSE(empty->makeMetadataQuery(nullptr, queue, {})->startQuery());
}

// Reading shares the container's lock, writing holds it alone; paths outside the container are not
// coordinated; a container that is not there is a coordination error and the accessor does not run.
TEST(UbiquityFolderTest, CoordinationIsAnAdvisoryLockOnTheContainer) {
  orv::test::TempDir dir;
  fs::create_directories(dir / "container" / "Documents");
  auto ubiquity = orv::UbiquityFolder::create((dir / "container").string());
  auto tryLock = [&](int operation) {
    int fd = ::open((dir / "container").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool got = ::flock(fd, operation | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  const std::string inside = (dir / "container" / "Documents" / "file").string();

  bool ran = false;
  EXPECT_TRUE(ubiquity->coordinateReading(inside, [&](const std::string& path) {
    ran = true;
    EXPECT_EQ(path, inside);
    EXPECT_TRUE(tryLock(LOCK_SH));
    EXPECT_FALSE(tryLock(LOCK_EX));
  }));
  EXPECT_TRUE(ran);
  for (auto options : {orv::Ubiquity::WritingOptions::None, orv::Ubiquity::WritingOptions::ForDeleting}) {
    ran = false;
    EXPECT_TRUE(ubiquity->coordinateWriting(inside, options, [&](const std::string&) {
      ran = true;
      EXPECT_FALSE(tryLock(LOCK_SH));
    }));
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(tryLock(LOCK_EX));  // released

  ran = false;
  EXPECT_TRUE(ubiquity->coordinateWriting((dir / "elsewhere").string(), orv::Ubiquity::WritingOptions::None,
                                          [&](const std::string&) {
                                            ran = true;
                                            EXPECT_TRUE(tryLock(LOCK_EX));
                                          }));
  EXPECT_TRUE(ran);

  auto gone = orv::UbiquityFolder::create((dir / "gone").string());
  ran = false;
  auto coordinated =
      gone->coordinateReading((dir / "gone" / "Documents").string(), [&](const std::string&) { ran = true; });
  ASSERT_FALSE(coordinated);
  EXPECT_EQ(coordinated.error().domain, orv::kUbiquityErrorDomain);
  EXPECT_FALSE(ran);

  // Every file there counts as downloaded; a missing one has no status.
  writeText(dir / "container" / "Documents" / "file", "x");
  EXPECT_EQ(*ubiquity->downloadingStatus(inside), orv::UbiquitousItemDownloadingStatus::Current);
  EXPECT_TRUE(ubiquity->startDownloadingUbiquitousItem(inside));
  EXPECT_FALSE(ubiquity->downloadingStatus(inside + "-missing"));
  EXPECT_FALSE(ubiquity->startDownloadingUbiquitousItem(inside + "-missing"));
}

}  // namespace
