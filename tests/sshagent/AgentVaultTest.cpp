// The sockets and "ssh_config" follow the vault: records added, changed, archived and removed, the vault
// locked and unlocked, and the application quitting.
#include "AgentTestSupport.h"

namespace fs = std::filesystem;
using namespace agent_test;

namespace {

// Reads back what the vault's changes leave on disk, so the tests compare real files and not only
// the agent's own view.
class AgentVaultTest : public AgentFixture {
 protected:
  std::string config() { return fileText(VTMSSHManager::sshConfigAbsolutePath()); }
  // Passing an error code makes a missing folder read as an empty list instead of throwing. The
  // result is sorted because a directory is listed in no fixed order.
  std::vector<std::string> socketFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(VTMSSHManager::identityAgentDirectoryPath(), ec)) {
      out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Puts expected paths in the same order as socketFiles(), so a comparison doesn't depend on how
  // the socket paths are named.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

}  // namespace

TEST_F(AgentVaultTest, RecordChangesRebuildSocketsAndConfiguration) {
  auto a = makeServer({.alias = "a", .hostname = "a.example"});
  auto b = makeServer({.alias = "b", .hostname = "b.example"});
  add({a});
  EXPECT_EQ(socketFiles(), std::vector<std::string>{socketPathFor(a)});
  add({b});
  EXPECT_EQ(socketFiles(), sorted({socketPathFor(a), socketPathFor(b)}));
  EXPECT_NE(config().find("Host b\nHostName b.example\n"), std::string::npos);

  store->updateItem(a, [](VTItem& r) { static_cast<VTServerItem&>(r).setServerHostname("a2.example"); });
  settle();
  EXPECT_NE(config().find("Host a\nHostName a2.example\n"), std::string::npos);
  // "a.example" is not a part of "a2.example", so finding it here would mean the old host name was
  // left behind.
  EXPECT_EQ(config().find("a.example"), std::string::npos);

  // The record stays in the vault; losing its SSH host alone has to take away its socket and its
  // entry.
  store->updateItem(a, [](VTItem& r) { static_cast<VTServerItem&>(r).setSshHost(std::nullopt); });
  settle();
  EXPECT_EQ(socketFiles(), std::vector<std::string>{socketPathFor(b)});
  EXPECT_EQ(config().find("Host a\n"), std::string::npos);

  store->archiveItem(b);
  settle();
  EXPECT_TRUE(socketFiles().empty());
  EXPECT_EQ(config(), "");
  store->unarchiveItem(b);
  settle();
  EXPECT_EQ(socketFiles(), std::vector<std::string>{socketPathFor(b)});

  store->deleteItem(b);
  settle();
  EXPECT_TRUE(socketFiles().empty());
  EXPECT_TRUE(agent->listeningSocketPaths().empty());
  EXPECT_EQ(config(), "");
}

// A connection accepted before a rebuild keeps being served after it.
TEST_F(AgentVaultTest, AcceptedConnectionsOutliveARebuild) {
  auto a = makeServer({.alias = "a", .hostname = "a.example"});
  add({a});
  AgentClient client(socketPathFor(a));
  client.sendMessage(identitiesRequest());
  // Nine bytes are an empty list: four of length, one of type and four of count. The server was
  // made without a key, so nothing follows.
  EXPECT_EQ(client.receiveMessage().size(), 9u);
  add({makeServer({.alias = "b", .hostname = "b.example"})});
  client.sendMessage(identitiesRequest());
  EXPECT_EQ(client.receiveMessage().size(), 9u);
  AgentClient fresh(socketPathFor(a));
  fresh.sendMessage(identitiesRequest());
  EXPECT_EQ(fresh.receiveMessage().size(), 9u);
}

// While locked nothing is rebuilt; the rebuild the application asks for after the unlock restores it all.
TEST_F(AgentVaultTest, LockKeepsEverythingAndUnlockRebuilds) {
  auto a = makeServer({.alias = "a", .hostname = "a.example"});
  add({a});
  // Saved before the lock, so the comparison after the unlock doesn't depend on unsaved changes
  // outliving it.
  store->syncDispatch([&] { store->saveTrunkIfNecessary(); });
  std::string before = config();
  store->lock();
  // With the file gone, a rebuild that ran in spite of the lock would show by bringing it back.
  fs::remove(VTMSSHManager::sshConfigAbsolutePath());
  rebuild();
  EXPECT_FALSE(fs::exists(VTMSSHManager::sshConfigAbsolutePath()));
  EXPECT_EQ(socketFiles(), std::vector<std::string>{socketPathFor(a)});

  ASSERT_TRUE(vault_test::unlockWithKey(store, key.key).ok());
  rebuild();
  EXPECT_EQ(config(), before);
  AgentClient client(socketPathFor(a));
  client.sendMessage(identitiesRequest());
  EXPECT_EQ(client.receiveMessage().size(), 9u);
}

TEST_F(AgentVaultTest, QuittingRemovesTheSocketsButKeepsTheConfiguration) {
  auto a = makeServer({.alias = "a", .hostname = "a.example"});
  add({a});
  // No settle() follows, so the sockets have to be gone by the time post() returns.
  orv::NotificationCenter::defaultCenter().post(kVTMApplicationWillTerminateNotification);
  EXPECT_FALSE(fs::exists(VTMSSHManager::identityAgentDirectoryPath()));
  EXPECT_TRUE(agent->listeningSocketPaths().empty());
  EXPECT_NE(config().find("Host a\n"), std::string::npos);
  AgentClient client(socketPathFor(a));
  EXPECT_FALSE(client.connected());
}
