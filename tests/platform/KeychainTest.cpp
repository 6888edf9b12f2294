// The keychain: the Secret Service backend against a private gnome-keyring, and the in-memory double.
//
// The "no session bus" case comes first: libsecret shares one bus connection per process, and a test
// that already talked to a bus could keep that connection alive. ctest runs every case in its own
// process, so there the order does not matter.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "platform/KeyringTestSupport.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/SecretServiceKeychain.h"

using namespace orv;

namespace {

// The backends treat these two differently: the in-memory double stores and filters by them, while
// the Secret Service backend reports each item as kAfterFirstUnlock whatever was written.
const KeychainAccessibility kAfterFirstUnlock = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
const KeychainAccessibility kWhenUnlocked = KeychainAccessibility::WhenUnlockedThisDeviceOnly;

// Puts the identifier into both middle fields, so itemQuery("A") is {"Orvalo", "A", "A", nullopt}.
// With no accessibility set, the query matches an item of either class.
KeychainQuery itemQuery(const std::string& identifier, const std::string& service = "Orvalo") {
  return KeychainQuery{service, identifier, identifier, std::nullopt};
}

// With only the service set, the query matches each item of that service, so passing it to
// remove() empties the whole service.
KeychainQuery serviceQuery(const std::string& service = "Orvalo") {
  return KeychainQuery{service, std::nullopt, std::nullopt, std::nullopt};
}

Bytes allByteValues() {
  Bytes b;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// Each keychain operation, as one status-returning call, so failure paths can be checked for all of them.
struct Operation {
  // Printed when an expectation fails, since the loops over the operations share one EXPECT line.
  const char* name;
  std::function<KeychainStatus(Keychain&)> run;
};

// The value "v" differs from what the locked and simulated-failure cases store beforehand, so a
// write that slipped through would show in their later checks, as would the remove of the same
// item "A".
std::vector<Operation> everyOperation() {
  return {
      {"read", [](Keychain& k) { return k.read(itemQuery("A")).status; }},
      {"count", [](Keychain& k) { return k.count(serviceQuery()).status; }},
      {"write", [](Keychain& k) { return k.write(itemQuery("A"), kAfterFirstUnlock, bytesFromString("v")).status; }},
      {"remove", [](Keychain& k) { return k.remove(itemQuery("A")).status; }},
      {"updateAccessibility",
       [](Keychain& k) { return k.updateAccessibility(serviceQuery(), kAfterFirstUnlock).status; }},
  };
}

// ---- Secret Service: no keyring reachable ----

TEST(SecretServiceKeychainUnreachable, NoSessionBusIsUnavailableNotNotFound) {
  test::TempDir dir;
  // Nothing creates this socket path, so connecting fails. The address is set before the keychain
  // is made and stays set through the calls, so it applies whether the backend connects at
  // creation or at first use.
  test::ScopedBusAddress noBus("unix:path=" + (dir.path() / "no-bus-here").string());
  auto keychain = makeSecretServiceKeychain();
  for (const auto& op : everyOperation()) {
    EXPECT_EQ(op.run(*keychain), KeychainStatus::Unavailable) << op.name;
  }
  // Operation::run passes on only the status, so one reply is fetched whole to check its message
  // and error().
  KeychainReadReply reply = keychain->read(itemQuery("A"));
  EXPECT_FALSE(reply.message.empty());
  EXPECT_EQ(reply.error().domain, kKeychainErrorDomain);
  EXPECT_EQ(reply.error().code, static_cast<long>(KeychainStatus::Unavailable));
}

TEST(SecretServiceKeychainUnreachable, BusWithoutSecretServiceIsUnavailable) {
  std::string whyNot;
  // shared() also points DBUS_SESSION_BUS_ADDRESS at the private bus, so it has to run before the
  // keychain is used. No PrivateKeyring is started here: the bus answers, but
  // org.freedesktop.secrets has no owner.
  if (!test::PrivateSessionBus::shared(&whyNot)) GTEST_SKIP() << "no session bus: " << whyNot;
  auto keychain = makeSecretServiceKeychain();
  for (const auto& op : everyOperation()) {
    EXPECT_EQ(op.run(*keychain), KeychainStatus::Unavailable) << op.name;
  }
}

// ---- Secret Service: a private gnome-keyring ----

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running. keychain_ is already
  // constructed at this point, possibly before the private bus address is set, so the fixture
  // relies on the backend looking for the bus at its first call and not at creation.
  void SetUp() override {
    std::string whyNot;
    if (!test::PrivateSessionBus::shared(&whyNot)) GTEST_SKIP() << "no session bus: " << whyNot;
    keyring_.emplace(dataHome_.path());
    std::string error;
    // The first start creates the login keyring with the empty password, which is why
    // restartKeyring("") unlocks it again later.
    ASSERT_TRUE(keyring_->start("", &error)) << error;
  }

  // start() first stops the running daemon and waits for its name to leave the bus; the new one
  // uses the same dataHome_ and so finds the same keyring file. A failed ASSERT returns only from
  // this helper, and the calling test goes on.
  void restartKeyring(const std::string& password) {
    std::string error;
    ASSERT_TRUE(keyring_->start(password, &error)) << error;
  }

  // Declared before keyring_ so that it is destroyed after it: the daemon has ended before its
  // data folder goes.
  test::TempDir dataHome_;
  std::optional<test::PrivateKeyring> keyring_;
  // The same object is used across restarts, so the tests also need it to reach a daemon started
  // after its first call.
  std::shared_ptr<Keychain> keychain_ = makeSecretServiceKeychain();
};

TEST_F(SecretServiceKeychainTest, WriteReadReplaceAndDelete) {
  EXPECT_EQ(keychain_->read(itemQuery("A")).status, KeychainStatus::NotFound);
  // Counting no matches gives NotFound, not success with a count of 0.
  EXPECT_EQ(keychain_->count(serviceQuery()).status, KeychainStatus::NotFound);

  ASSERT_TRUE(keychain_->write(itemQuery("A"), kAfterFirstUnlock, bytesFromString("first")).ok());
  KeychainReadReply read = keychain_->read(itemQuery("A"));
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.value, bytesFromString("first"));

  // Writing the same identifier again replaces the value of the one item.
  ASSERT_TRUE(keychain_->write(itemQuery("A"), kAfterFirstUnlock, bytesFromString("second")).ok());
  EXPECT_EQ(keychain_->read(itemQuery("A")).value, bytesFromString("second"));
  KeychainCountReply count = keychain_->count(itemQuery("A"));
  ASSERT_TRUE(count.ok()) << count.message;
  EXPECT_EQ(count.count, 1u);

  // Another identifier is another item; the service alone finds both; another service finds neither.
  ASSERT_TRUE(keychain_->write(itemQuery("B"), kAfterFirstUnlock, bytesFromString("other")).ok());
  EXPECT_EQ(keychain_->count(serviceQuery()).count, 2u);
  EXPECT_EQ(keychain_->read(itemQuery("A")).value, bytesFromString("second"));
  EXPECT_EQ(keychain_->count(serviceQuery("Elsewhere")).status, KeychainStatus::NotFound);
  // Items "A" and "B" both exist, but neither holds "A" in one field and "B" in the other. All
  // given fields must match on the same item.
  EXPECT_EQ(keychain_->read(KeychainQuery{"Orvalo", "A", "B", std::nullopt}).status, KeychainStatus::NotFound);

  EXPECT_TRUE(keychain_->remove(itemQuery("A")).ok());
  EXPECT_EQ(keychain_->read(itemQuery("A")).status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain_->remove(itemQuery("A")).status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain_->read(itemQuery("B")).value, bytesFromString("other"));

  // Deleting by service alone removes every item of the service.
  ASSERT_TRUE(keychain_->write(itemQuery("C"), kAfterFirstUnlock, bytesFromString("third")).ok());
  EXPECT_TRUE(keychain_->remove(serviceQuery()).ok());
  EXPECT_EQ(keychain_->count(serviceQuery()).status, KeychainStatus::NotFound);
}

TEST_F(SecretServiceKeychainTest, BinaryValuesSurviveTheKeyringFile) {
  // Zero bytes would cut a value handled as a C string, and invalid UTF-8 would break one handled
  // as text. The empty value must read back as a found item with no bytes, not as NotFound. Each
  // value has its own name, so all are stored together for the second loop.
  const std::vector<std::pair<std::string, Bytes>> values = {
      {"zeros", Bytes(32, 0)},
      {"zero-in-the-middle", Bytes{0x41, 0x00, 0x42, 0x00, 0x00, 0xff}},
      {"every-byte", allByteValues()},
      {"invalid-utf8", Bytes{0xc3, 0x28, 0xa0, 0xa1, 0xe2, 0x28, 0xa1}},
      {"one-byte", Bytes{0x00}},
      {"empty", Bytes{}},
  };
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(keychain_->write(itemQuery(name), kAfterFirstUnlock, value).ok()) << name;
    KeychainReadReply read = keychain_->read(itemQuery(name));
    ASSERT_TRUE(read.ok()) << name << ": " << read.message;
    EXPECT_EQ(read.value, value) << name;
  }
  // A new daemon reads the items back from the keyring file.
  restartKeyring("");
  // Nothing is written again before this loop, so the values can come only from what the previous
  // daemon saved under dataHome_.
  for (const auto& [name, value] : values) {
    KeychainReadReply read = keychain_->read(itemQuery(name));
    ASSERT_TRUE(read.ok()) << name << ": " << read.message;
    EXPECT_EQ(read.value, value) << name;
  }
}

TEST_F(SecretServiceKeychainTest, LockedKeyringIsLockedNotNotFound) {
  ASSERT_TRUE(keychain_->write(itemQuery("A"), kAfterFirstUnlock, bytesFromString("kept")).ok());
  // The wrong password leaves the login keyring locked; no prompt can be shown here, so it stays locked.
  restartKeyring("wrong password");
  // The restart counts as successful despite the wrong password, because start() only waits for
  // the service to name its default keyring, not for that keyring to be unlocked.
  for (const auto& op : everyOperation()) {
    EXPECT_EQ(op.run(*keychain_), KeychainStatus::Locked) << op.name;
  }
  // Even an item that never existed gives Locked, as absence cannot be claimed while the keyring
  // is closed.
  EXPECT_EQ(keychain_->read(itemQuery("never written")).status, KeychainStatus::Locked);

  // Nothing was lost or changed while it was locked.
  restartKeyring("");
  KeychainReadReply read = keychain_->read(itemQuery("A"));
  ASSERT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(read.value, bytesFromString("kept"));
  EXPECT_EQ(keychain_->count(serviceQuery()).count, 1u);
}

TEST_F(SecretServiceKeychainTest, AccessibilityIsAcceptedButHasNoMeaningHere) {
  ASSERT_TRUE(keychain_->write(itemQuery("A"), kWhenUnlocked, bytesFromString("v")).ok());
  // Every item reads as after-first-unlock; changing the class is a successful no-op.
  KeychainQuery afterFirstUnlock = itemQuery("A");
  afterFirstUnlock.accessibility = kAfterFirstUnlock;
  KeychainQuery whenUnlocked = itemQuery("A");
  whenUnlocked.accessibility = kWhenUnlocked;
  EXPECT_EQ(keychain_->count(afterFirstUnlock).count, 1u);
  // The item was written with kWhenUnlocked, yet a query for that class misses it.
  EXPECT_EQ(keychain_->count(whenUnlocked).status, KeychainStatus::NotFound);
  EXPECT_TRUE(keychain_->updateAccessibility(afterFirstUnlock, kWhenUnlocked).ok());
  EXPECT_EQ(keychain_->count(afterFirstUnlock).count, 1u);
  // The query is matched before the no-op succeeds, so one that finds no item still gives
  // NotFound.
  EXPECT_EQ(keychain_->updateAccessibility(whenUnlocked, kAfterFirstUnlock).status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain_->updateAccessibility(itemQuery("missing"), kWhenUnlocked).status, KeychainStatus::NotFound);
}

// ---- the in-memory double ----

TEST(InMemoryKeychain, BehavesLikeAKeychain) {
  InMemoryKeychain keychain;
  EXPECT_EQ(keychain.read(itemQuery("A")).status, KeychainStatus::NotFound);
  ASSERT_TRUE(keychain.write(itemQuery("A"), kWhenUnlocked, Bytes{0, 1, 0}).ok());
  ASSERT_TRUE(keychain.write(itemQuery("A"), kAfterFirstUnlock, Bytes{2}).ok());
  // An ASSERT, because the next check indexes items()[0].
  ASSERT_EQ(keychain.items().size(), 1u);
  // A replaced value keeps the item's accessibility.
  EXPECT_EQ(keychain.items()[0], (InMemoryKeychain::Item{"Orvalo", "A", "A", kWhenUnlocked, SecretBytes{2}}));
  EXPECT_EQ(keychain.read(itemQuery("A")).value, Bytes{2});

  ASSERT_TRUE(keychain.write(itemQuery("B"), kAfterFirstUnlock, Bytes{3}).ok());
  KeychainQuery whenUnlocked = serviceQuery();
  whenUnlocked.accessibility = kWhenUnlocked;
  // "A" kept kWhenUnlocked from its first write and "B" has kAfterFirstUnlock, so the service
  // alone counts 2 and the filtered query 1. Updating through that filter moves "A" out of it,
  // which is why the same query then finds nothing.
  EXPECT_EQ(keychain.count(serviceQuery()).count, 2u);
  EXPECT_EQ(keychain.count(whenUnlocked).count, 1u);
  EXPECT_TRUE(keychain.updateAccessibility(whenUnlocked, kAfterFirstUnlock).ok());
  EXPECT_EQ(keychain.count(whenUnlocked).status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.updateAccessibility(whenUnlocked, kAfterFirstUnlock).status, KeychainStatus::NotFound);

  EXPECT_TRUE(keychain.remove(itemQuery("A")).ok());
  EXPECT_EQ(keychain.remove(itemQuery("A")).status, KeychainStatus::NotFound);
  EXPECT_EQ(keychain.items().size(), 1u);
}

TEST(InMemoryKeychain, SimulatedFailuresChangeNothing) {
  for (KeychainStatus failure : {KeychainStatus::Unavailable, KeychainStatus::Locked, KeychainStatus::Failed}) {
    // A new keychain for each status, so the call count below starts from zero.
    InMemoryKeychain keychain;
    ASSERT_TRUE(keychain.write(itemQuery("A"), kAfterFirstUnlock, Bytes{1}).ok());
    keychain.setFailure(failure, "bus gone");
    for (const auto& op : everyOperation()) {
      EXPECT_EQ(op.run(keychain), failure) << op.name;
    }
    EXPECT_EQ(keychain.read(itemQuery("A")).message, "bus gone");
    // Looks at the stored items directly, since read() still fails at this point.
    EXPECT_EQ(keychain.items(), (std::vector<InMemoryKeychain::Item>{{"Orvalo", "A", "A", kAfterFirstUnlock, SecretBytes{1}}}));
    keychain.setFailure(std::nullopt);
    EXPECT_EQ(keychain.read(itemQuery("A")).value, Bytes{1});
    // The 2 are the first write and the read that checked the message, then come the five
    // operations and the read after recovery: 8 in all. Failed calls count too; items() and
    // setFailure() do not.
    EXPECT_EQ(keychain.callCount(), 2u + everyOperation().size() + 1u);
  }
}

TEST(KeychainReply, ErrorCarriesStatusAndMessage) {
  KeychainReply reply{KeychainStatus::Locked, "Cannot create an item in a locked collection"};
  Error e = reply.error();
  EXPECT_EQ(e.domain, kKeychainErrorDomain);
  // Written as a literal, like the -25300 below, so that renumbering the enum fails here;
  // comparing with the enumerator would not notice.
  EXPECT_EQ(e.code, -25308);
  EXPECT_EQ(e.localizedDescription, "the keychain is locked: Cannot create an item in a locked collection");
  EXPECT_EQ(static_cast<int>(KeychainStatus::NotFound), -25300);
  EXPECT_STREQ(keychainAccessibilityName(kWhenUnlocked), "WhenUnlockedThisDeviceOnly");
}

}  // namespace
