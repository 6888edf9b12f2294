// The recently-used list: order, the limit of ten, removal, clearing, the notification after each change,
// and the app group's defaults as the place it is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecentlyUsedManager.h"

namespace {

// Passing std::nullopt gives a record without a UUID, the case that usedItem() has to ignore.
std::shared_ptr<VTItem> recordWithUUID(std::optional<std::string> uuid) {
  auto item = std::make_shared<VTLoginItem>();
  item->setUuid(std::move(uuid));
  return item;
}

using Strings = std::vector<std::string>;

// GoogleTest makes a new fixture for each test, so every test starts with its own defaults file,
// no stored list and a count of zero.
class RecentlyUsedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_ = std::make_shared<orv::UserDefaults>((dir_ / "group.plist").string());
    manager_ = std::make_shared<VTRecentlyUsedManager>(defaults_);
    // The observer is tied to this manager, and the check inside confirms that the notification
    // names it as its object.
    token_ = orv::NotificationCenter::defaultCenter().addObserver(
        kVTRecentlyUsedManagerDidUpdateNotification, manager_, [this](const orv::Notification& n) {
          EXPECT_EQ(n.object.get(), manager_.get());
          ++posts_;
        });
  }

  // Declared first and so destroyed last, after the fixture has let go of the defaults and the
  // manager that use a file in it.
  orv::test::TempDir dir_;
  std::shared_ptr<orv::UserDefaults> defaults_;
  std::shared_ptr<VTRecentlyUsedManager> manager_;
  std::shared_ptr<orv::NotificationCenter::Token> token_;
  int posts_ = 0;
};

TEST_F(RecentlyUsedTest, KeepsTheTenMostRecentNewestFirstWithoutRepeats) {
  EXPECT_EQ(manager_->recentItemUUIDs(), std::nullopt);
  Strings used;
  for (int i = 0; i < 11; ++i) {
    used.push_back("UUID-" + std::to_string(i));
    manager_->usedItem(recordWithUUID(used.back()));
  }
  EXPECT_EQ(posts_, 11);
  // Eleven uses against a limit of ten push out UUID-0, the oldest.
  Strings expected(used.rbegin(), used.rbegin() + 10);  // UUID-10 … UUID-1
  EXPECT_EQ(manager_->recentItemUUIDs(), expected);

  // Using one already listed moves it to the front, once.
  manager_->usedItem(recordWithUUID("UUID-5"));
  auto list = *manager_->recentItemUUIDs();
  // UUID-5 was already listed, so the move must not push another entry out.
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front(), "UUID-5");
  EXPECT_EQ(std::count(list.begin(), list.end(), "UUID-5"), 1);

  // Stored as an array of strings under the key, and read again by a new defaults object on the file.
  auto reread = std::make_shared<orv::UserDefaults>(defaults_->filePath());
  orv::Value stored = reread->objectForKey(kVTRecentlyUsedItemsKey);
  ASSERT_TRUE(stored.isArray());
  EXPECT_EQ(stored.array().size(), 10u);
  EXPECT_EQ(stored.array()[0].string(), "UUID-5");
}

TEST_F(RecentlyUsedTest, RecordsWithoutUUIDChangeNothingAndPostNothing) {
  manager_->usedItem(nullptr);
  manager_->usedItem(recordWithUUID(std::nullopt));
  EXPECT_EQ(posts_, 0);
  // Still no value, which is different from an empty list: nothing was stored.
  EXPECT_EQ(manager_->recentItemUUIDs(), std::nullopt);
}

TEST_F(RecentlyUsedTest, RemovalAndClearingPostEvenWhenNothingChanges) {
  manager_->removeUsedItem("NOT-THERE");  // no list yet: none is made
  EXPECT_EQ(posts_, 1);
  EXPECT_EQ(manager_->recentItemUUIDs(), std::nullopt);

  manager_->usedItem(recordWithUUID("A"));
  manager_->usedItem(recordWithUUID("B"));
  manager_->removeUsedItem("NOT-THERE");
  EXPECT_EQ(manager_->recentItemUUIDs(), (Strings{"B", "A"}));
  manager_->removeUsedItem("A");
  EXPECT_EQ(manager_->recentItemUUIDs(), (Strings{"B"}));
  // One post from the removal before there was a list, two from the uses and two from the later
  // removals, of which one found nothing.
  EXPECT_EQ(posts_, 5);

  manager_->clearAllHistory();
  EXPECT_EQ(posts_, 6);
  EXPECT_EQ(manager_->recentItemUUIDs(), std::nullopt);
  // Clearing takes the key itself away and leaves no empty array behind.
  EXPECT_FALSE(defaults_->dictionaryRepresentation().contains(kVTRecentlyUsedItemsKey));
}

// Four threads add two records each. These eight different UUIDs stay below the limit of ten, so a
// smaller list can only mean that one change overwrote another.
TEST_F(RecentlyUsedTest, ChangesFromSeveralThreadsAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2; ++i) manager_->usedItem(recordWithUUID("T" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  // All threads must be done before the list is counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(manager_->recentItemUUIDs()->size(), 8u);
}

TEST(RecentlyUsedShared, LivesInTheAppGroupDefaults) {
  auto shared = VTRecentlyUsedManager::sharedInstance();
  EXPECT_EQ(shared, VTRecentlyUsedManager::sharedInstance());
  // A fresh UUID can't match an entry left in the group's defaults by an earlier run.
  std::string uuid = orv::newUUIDString();
  shared->usedItem(recordWithUUID(uuid));
  // Reads through the suite and not through the manager, which shows where the list is kept.
  auto group = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  orv::Value stored = group->objectForKey(kVTRecentlyUsedItemsKey);
  ASSERT_TRUE(stored.isArray());
  EXPECT_EQ(stored.array()[0].string(), uuid);
  // Removes the whole list from the shared defaults, not just the entry added here.
  shared->clearAllHistory();
}

}  // namespace
