// The keychain wrapper: against a private gnome-keyring through the default Secret Service keychain, and
// against the in-memory double for the paths a real keyring cannot be made to take.
//
// The "no session bus" case comes first: libsecret shares one bus connection per process, and a test
// that already talked to a bus could keep that connection alive. ctest runs every case in its own
// process, so there the order does not matter.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/TestSupport.h"
#include "kit/QNLogger.h"
#include "platform/KeyringTestSupport.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/VTKeychain.h"

using namespace orv;

namespace {

// The same text serves as label and account in the base query, and the log tests below spell it
// out in their expected lines, so a change here must be made there too.
const std::string kIdentifier = "Orvalo Encryption Key (1A2B3C4D)";

// Builds a 32-byte key with zeros at every index divisible by 3 and seed + i elsewhere: key(1)
// starts 0, 2, 3, 0, 5, 6. The leading and embedded zeros catch code that handles the value as a C
// string, and different seeds give different keys, so a test can tell which write it reads back.
SecretBytes key(std::uint8_t seed) {
  SecretBytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : seed + i);
  return b;
}

// Installs a keychain for one test and goes back to the default one afterwards.
class InstalledKeychain {
 public:
  explicit InstalledKeychain(std::shared_ptr<Keychain> keychain) { VTKeychain::setKeychain(std::move(keychain)); }
  // Passing null brings back the default keychain, not the one installed before. Scopes therefore
  // do not nest: once an inner one ends, the outer one's keychain is no longer installed.
  ~InstalledKeychain() { VTKeychain::setKeychain(nullptr); }
};

// Collects the lines logged under "VTKeychain" while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The action captures this object, so it must stay where it is while it lives. The destructor
    // clears the action before the members are destroyed, so no log line can reach a dead list.
    QN_setLogAction([this](QNLogLevel, const std::string& module, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (module == "VTKeychain") lines_.push_back(message);
    });
  }
  ~LogCapture() { QN_setLogAction(nullptr); }
  // Hands over the lines and leaves the list empty, so each check sees only what was logged since
  // the previous call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A keychain that finds items but refuses to write them.
class RefusingWrites final : public Keychain {
 public:
  // Lookups, counts and removals go to the inner keychain, so callers get past the search and fail
  // only at the change itself. The two refusals carry different statuses, Locked for a write and
  // Failed for an accessibility change, which shows in the logged number which one was hit.
  explicit RefusingWrites(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  KeychainReadReply read(const KeychainQuery& q) override { return inner_->read(q); }
  KeychainCountReply count(const KeychainQuery& q) override { return inner_->count(q); }
  KeychainReply write(const KeychainQuery&, KeychainAccessibility, ByteView) override {
    return KeychainReply{KeychainStatus::Locked, "refused"};
  }
  KeychainReply remove(const KeychainQuery& q) override { return inner_->remove(q); }
  KeychainReply updateAccessibility(const KeychainQuery&, KeychainAccessibility) override {
    return KeychainReply{KeychainStatus::Failed, "refused"};
  }

 private:
  std::shared_ptr<Keychain> inner_;
};

// ---- the default keychain, no keyring reachable ----

TEST(VTKeychainUnreachable, NoSessionBusIsNotAMissingItem) {
  test::TempDir dir;
  // The socket path lies in a fresh, empty directory, so nothing can be listening there.
  test::ScopedBusAddress noBus("unix:path=" + (dir.path() / "no-bus-here").string());
  VTKeychain::setKeychain(nullptr);

  // Starts as Success, the opposite of what is expected, so the first check fails if the call
  // leaves it untouched.
  KeychainStatus status = KeychainStatus::Success;
  EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Unavailable);
  EXPECT_FALSE(VTKeychain::writeData(key(1), kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Unavailable);
  EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Unavailable);
  VTKeychain::updateAllItemsFlag();  // nothing to do, nothing breaks
}

// ---- the default keychain on a private gnome-keyring ----

class VTKeychainSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    // A skip in SetUp also keeps the test body from running, so no test here meets an empty
    // keyring_.
    if (!test::PrivateSessionBus::shared(&whyNot)) GTEST_SKIP() << "no session bus: " << whyNot;
    VTKeychain::setKeychain(nullptr);
    keyring_.emplace(dataHome_.path());
    std::string error;
    ASSERT_TRUE(keyring_->start("", &error)) << error;
  }

  // Starts the keyring again over the same data directory, so stored items outlive the restart.
  // SetUp used the empty password; any other one leaves those items locked.
  void restartKeyring(const std::string& password) {
    std::string error;
    ASSERT_TRUE(keyring_->start(password, &error)) << error;
  }

  // Declared before keyring_ so that it is destroyed after it: the keyring goes away while its
  // directory still exists.
  test::TempDir dataHome_;
  std::optional<test::PrivateKeyring> keyring_;
};

TEST_F(VTKeychainSecretServiceTest, WritesReadsReplacesAndDeletesTheKey) {
  KeychainStatus status = KeychainStatus::Success;
  EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::NotFound);

  ASSERT_TRUE(VTKeychain::writeData(key(1), kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Success);
  EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(1));

  // The same identifier again updates the one item instead of adding a second.
  ASSERT_TRUE(VTKeychain::writeData(key(2), kIdentifier));
  EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(2));
  EXPECT_EQ(VTKeychain::keychain()->count(VTKeychain::baseQueryWithIdentifier(kIdentifier)).count, 1u);

  const std::string other = "Orvalo Encryption Key (FFFF0000)";
  ASSERT_TRUE(VTKeychain::writeData(key(3), other));
  EXPECT_EQ(VTKeychain::dataWithIdentifier(other), key(3));
  EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(2));
  // Without an identifier the query matches every item of the service, hence 2: the replaced key
  // and the other one.
  EXPECT_EQ(VTKeychain::keychain()->count(VTKeychain::baseQueryWithIdentifier(std::nullopt)).count, 2u);

  EXPECT_TRUE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Success);
  EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::NotFound);
  // Deleting an item that is already gone returns false with NotFound, so a caller can tell it
  // from a real failure by the status.
  EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::NotFound);
  EXPECT_EQ(VTKeychain::dataWithIdentifier(other), key(3));

  // Moving the accessibility means nothing on the Secret Service: the key stays readable.
  VTKeychain::updateAllItemsFlag();
  EXPECT_EQ(VTKeychain::dataWithIdentifier(other), key(3));
}

TEST_F(VTKeychainSecretServiceTest, LockedKeyringIsNotAMissingItem) {
  ASSERT_TRUE(VTKeychain::writeData(key(1), kIdentifier));
  restartKeyring("wrong password");

  KeychainStatus status = KeychainStatus::Success;
  EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Locked);
  EXPECT_FALSE(VTKeychain::writeData(key(2), kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Locked);
  // This identifier was never stored, yet the answer is still Locked: a locked keyring must not
  // lead to a new item being added.
  EXPECT_FALSE(VTKeychain::writeData(key(2), "Orvalo Encryption Key (00000000)", &status));
  EXPECT_EQ(status, KeychainStatus::Locked);
  EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier, &status));
  EXPECT_EQ(status, KeychainStatus::Locked);

  // Back to the password from SetUp. Reading key(1) shows that neither the refused write of key(2)
  // nor the refused delete touched the item, and the second identifier was not added.
  restartKeyring("");
  EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(1));
  EXPECT_FALSE(VTKeychain::dataWithIdentifier("Orvalo Encryption Key (00000000)"));
}

// ---- the in-memory double ----

TEST(VTKeychain, BaseQueryNamesServiceLabelAndAccount) {
  EXPECT_EQ(VTKeychain::baseQueryWithIdentifier(kIdentifier),
            (KeychainQuery{"Orvalo", kIdentifier, kIdentifier, std::nullopt}));
  // With no identifier, label and account stay unset, which widens the query to the whole service.
  // Counting and updateAllItemsFlag's search for old items depend on the service name keeping
  // other programs' items out.
  EXPECT_EQ(VTKeychain::baseQueryWithIdentifier(std::nullopt),
            (KeychainQuery{"Orvalo", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(VTKeychain, WritesTheItemAfterFirstUnlockAndReplacesItsValue) {
  auto fake = std::make_shared<InMemoryKeychain>();
  InstalledKeychain installed(fake);
  EXPECT_EQ(VTKeychain::keychain(), fake);

  ASSERT_TRUE(VTKeychain::writeData(key(1), kIdentifier));
  ASSERT_TRUE(VTKeychain::writeData(key(2), kIdentifier));
  // Comparing the whole list proves three things at once: the second write added no item, the
  // value is now key(2), and the accessibility is the one usable after first unlock.
  EXPECT_EQ(fake->items(), (std::vector<InMemoryKeychain::Item>{
                               {"Orvalo", kIdentifier, kIdentifier, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, key(2)}}));
}

TEST(VTKeychain, LogsFailuresButNotMissingItems) {
  auto fake = std::make_shared<InMemoryKeychain>();
  LogCapture log;
  {
    InstalledKeychain installed(fake);
    // A missing item is no error.
    EXPECT_FALSE(VTKeychain::dataWithIdentifier("missing"));
    EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier("missing"));
    ASSERT_TRUE(VTKeychain::writeData(key(1), kIdentifier));
    // Also covers the write just above: success is not logged either.
    EXPECT_EQ(log.take(), std::vector<std::string>{});
  }
  {
    // The item exists but its value cannot be replaced; one that does not exist cannot be added.
    InstalledKeychain installed(std::make_shared<RefusingWrites>(fake));
    KeychainStatus status = KeychainStatus::Success;
    EXPECT_FALSE(VTKeychain::writeData(key(2), kIdentifier, &status));
    EXPECT_EQ(status, KeychainStatus::Locked);
    EXPECT_FALSE(VTKeychain::writeData(key(2), "Orvalo Encryption Key (00000000)"));
    // No identifier matches the item stored in the first block, so this takes the update path, and
    // the missing name is logged as (null).
    EXPECT_FALSE(VTKeychain::writeData(key(2), std::nullopt));
    // The word Update or Add tells which path was taken: the first and third calls found an item,
    // the second did not. Locked is logged as -25308.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Update the keychain item result: Orvalo Encryption Key (1A2B3C4D) -25308",
                              "Add the keychain item result: Orvalo Encryption Key (00000000) -25308",
                              "Update the keychain item result: (null) -25308",
                          }));
    EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(1));
  }
  {
    InstalledKeychain installed(fake);
    fake->setFailure(KeychainStatus::Unavailable);
    EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier));
    EXPECT_FALSE(VTKeychain::writeData(key(2), kIdentifier));
    EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier));
    VTKeychain::updateAllItemsFlag();
    // The item still exists, but the write is logged as Add because the failed search found
    // nothing to update. The last line comes from updateAllItemsFlag, which stops at its own
    // failed search.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Error occurred when read keychain item: -25291",
                              "Add the keychain item result: Orvalo Encryption Key (1A2B3C4D) -25291",
                              "Error occurred when delete keychain item: -25291",
                              "Error occurred when read keychain item: -25291",
                          }));
  }
}

TEST(VTKeychain, KeychainFailuresReachTheCaller) {
  for (KeychainStatus failure : {KeychainStatus::Unavailable, KeychainStatus::Locked, KeychainStatus::Failed}) {
    auto fake = std::make_shared<InMemoryKeychain>();
    InstalledKeychain installed(fake);
    // Must come before setFailure, or there would be no stored key to find intact at the end of
    // the round.
    ASSERT_TRUE(VTKeychain::writeData(key(1), kIdentifier));
    fake->setFailure(failure);

    KeychainStatus status = KeychainStatus::Success;
    EXPECT_FALSE(VTKeychain::dataWithIdentifier(kIdentifier, &status));
    EXPECT_EQ(status, failure);
    std::size_t callsBefore = fake->callCount();
    EXPECT_FALSE(VTKeychain::writeData(key(2), kIdentifier, &status));
    // The write reports the status of its search, since it gets no further.
    EXPECT_EQ(status, failure);
    // A keychain that could not be searched is not asked to write as well.
    EXPECT_EQ(fake->callCount(), callsBefore + 1);
    EXPECT_FALSE(VTKeychain::deleteKeychainItemWithIdentifier(kIdentifier, &status));
    EXPECT_EQ(status, failure);

    // With the failure lifted, the first key is still there: the failed write and delete changed
    // nothing.
    fake->setFailure(std::nullopt);
    EXPECT_EQ(VTKeychain::dataWithIdentifier(kIdentifier), key(1));
  }
}

TEST(VTKeychain, UpdateAllItemsFlagMovesOnlyTheServicesWhenUnlockedItems) {
  auto fake = std::make_shared<InMemoryKeychain>();
  InstalledKeychain installed(fake);
  const auto whenUnlocked = kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
  const auto afterFirstUnlock = kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
  // One item to move, one that already has the target accessibility, and one of another service
  // that must stay as it is.
  fake->addItem({"Orvalo", "old key", "old key", whenUnlocked, key(1)});
  fake->addItem({"Orvalo", kIdentifier, kIdentifier, afterFirstUnlock, key(2)});
  fake->addItem({"Another app", "theirs", "theirs", whenUnlocked, key(3)});

  LogCapture log;
  VTKeychain::updateAllItemsFlag();
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "Update the keychain items flag: WhenUnlockedThisDeviceOnly -> AfterFirstUnlockThisDeviceOnly",
                            "Update the keychain item result: 0",
                        }));
  auto items = fake->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].accessibility, afterFirstUnlock);
  EXPECT_EQ(items[0].value, key(1));
  EXPECT_EQ(items[1].accessibility, afterFirstUnlock);
  EXPECT_EQ(items[2].accessibility, whenUnlocked);

  // Nothing left to move: a second run changes nothing.
  std::size_t callsBefore = fake->callCount();
  VTKeychain::updateAllItemsFlag();
  // The one extra call is the search. It finds no item left to move, so no update follows and
  // nothing is logged.
  EXPECT_EQ(fake->callCount(), callsBefore + 1);
  EXPECT_EQ(fake->items(), items);
  EXPECT_EQ(log.take(), std::vector<std::string>{});

  // A keychain that finds the items but cannot change them reports the status.
  fake->addItem({"Orvalo", "older key", "older key", whenUnlocked, key(4)});
  {
    InstalledKeychain refusing(std::make_shared<RefusingWrites>(fake));
    VTKeychain::updateAllItemsFlag();
  }
  // The move is announced before it is tried, so that line appears on failure too. Here -2070
  // stands for the Failed status from updateAccessibility, where the successful run logged 0.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "Update the keychain items flag: WhenUnlockedThisDeviceOnly -> AfterFirstUnlockThisDeviceOnly",
                            "Update the keychain item result: -2070",
                        }));
}

}  // namespace
