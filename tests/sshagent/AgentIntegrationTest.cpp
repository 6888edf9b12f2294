// The include line in the user's ssh configuration: the check, and the write made on consent, which keeps
// the user's content and permissions and follows a symbolic link.
#include <pwd.h>
#include <sys/stat.h>

#include "AgentTestSupport.h"
#include "sshagent/VTMSSHIntegration.h"

namespace fs = std::filesystem;
using namespace agent_test;
using orv::test::modeOf;

namespace {

// Puts a temporary folder in place of the user's real home, so the configuration written here is
// not the one of whoever runs the tests. The replacement is kept by the manager and not by the
// fixture, so it has to be cleared after each case or later tests would see it.
class AgentIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { VTMSSHManager::setRealHomePathForTesting(home.str()); }
  void TearDown() override { VTMSSHManager::setRealHomePathForTesting(std::nullopt); }

  std::string include() { return VTMSSHIntegration::includeLine(); }
  fs::path config() { return home.path() / ".ssh" / "config"; }

  orv::test::TempDir home;
};

}  // namespace

TEST(AgentIntegrationPaths, RealHomeComesFromTheUserDatabaseAndTheIncludeUsesTilde) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(VTMSSHManager::realHomePath(), pw->pw_dir);  // HOME points at the test's folder, not there

  std::string container = orv::paths::appGroupContainer();
  VTMSSHManager::setRealHomePathForTesting(orv::paths::home());
  // Searching backwards from position 0 is a prefix test. The line below cuts off the home path by
  // its length and needs it to be there: home /h and container /h/x give ~/x/ssh_config.
  ASSERT_EQ(container.rfind(orv::paths::home() + "/", 0), 0u);
  std::string tilde = "~" + container.substr(orv::paths::home().size()) + "/ssh_config";
  EXPECT_EQ(VTMSSHManager::sshConfigSymlinkPath(), tilde);
  EXPECT_EQ(VTMSSHIntegration::includeLine(), "Include \"" + tilde + "\"");
  // With the container outside the real home, a tilde would lead to the wrong place, so the full
  // path is expected.
  VTMSSHManager::setRealHomePathForTesting("/nonexistent-home");
  EXPECT_EQ(VTMSSHIntegration::includeLine(), "Include \"" + container + "/ssh_config\"");
  // No fixture clears the replacement for this case.
  VTMSSHManager::setRealHomePathForTesting(std::nullopt);
}

TEST_F(AgentIntegrationTest, WithoutSshFolderTheFileHoldsOnlyTheIncludeAndAnEmptyLine) {
  // A missing .ssh folder counts as not integrated, not as an error.
  EXPECT_FALSE(VTMSSHIntegration::isSSHIntegrationCompleted());
  ASSERT_TRUE(VTMSSHIntegration::performSSHIntegration());
  EXPECT_EQ(modeOf(home.path() / ".ssh"), 0700u);
  EXPECT_EQ(fileText(config().string()), include() + "\n\n");
  EXPECT_EQ(modeOf(config()), 0600u);
  EXPECT_TRUE(VTMSSHIntegration::isSSHIntegrationCompleted());

  // The callers offer it only when the check answers no; a second write adds a second line.
  ASSERT_TRUE(VTMSSHIntegration::performSSHIntegration());
  EXPECT_EQ(fileText(config().string()), include() + "\n\n" + include() + "\n\n");
}

TEST_F(AgentIntegrationTest, KeepsTheUsersContentAndPermissions) {
  fs::create_directories(home.path() / ".ssh");
  // Not UTF-8 (a Latin-1 byte in a comment): kept byte for byte all the same.
  const std::string former = "# r\xe9seau\nHost *\n  ServerAliveInterval 60\n";
  // 0644 differs from the 0600 a new file gets, so the mode check below can tell a kept mode from
  // the default.
  ASSERT_TRUE(orv::writeFileAtomically(config().string(), former.data(), former.size(), 0644));
  EXPECT_FALSE(VTMSSHIntegration::isSSHIntegrationCompleted());

  ASSERT_TRUE(VTMSSHIntegration::performSSHIntegration());
  EXPECT_EQ(fileText(config().string()), include() + "\n\n" + former);
  EXPECT_EQ(modeOf(config()), 0644u);
  EXPECT_TRUE(VTMSSHIntegration::isSSHIntegrationCompleted());
}

TEST_F(AgentIntegrationTest, TheIncludeAnywhereCountsAsComplete) {
  fs::create_directories(home.path() / ".ssh");
  const std::string text = "Host a\n  User me\n" + include() + "\n";
  ASSERT_TRUE(orv::writeFileAtomically(config().string(), text.data(), text.size(), 0600));
  EXPECT_TRUE(VTMSSHIntegration::isSSHIntegrationCompleted());
  // Same file name in another folder: an include of some other ssh_config must not count.
  const std::string other = "Include \"~/elsewhere/ssh_config\"\n";
  ASSERT_TRUE(orv::writeFileAtomically(config().string(), other.data(), other.size(), 0600));
  EXPECT_FALSE(VTMSSHIntegration::isSSHIntegrationCompleted());
}

TEST_F(AgentIntegrationTest, ALinkedConfigurationIsChangedAtItsTarget) {
  fs::create_directories(home.path() / ".ssh");
  fs::create_directories(home.path() / "dotfiles");
  const std::string former = "Host b\n";
  fs::path target = home.path() / "dotfiles" / "ssh_config";
  ASSERT_TRUE(orv::writeFileAtomically(target.string(), former.data(), former.size(), 0600));
  // A relative link is resolved from the folder that holds it, .ssh, so this leads to dotfiles
  // beside it.
  fs::create_symlink("../dotfiles/ssh_config", config());

  EXPECT_EQ(VTMSSHIntegration::userConfigPath(), target.string());
  ASSERT_TRUE(VTMSSHIntegration::performSSHIntegration());
  // Renaming a new file onto the link's own path would have replaced the link with a plain file.
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(fileText(target.string()), include() + "\n\n" + former);
  EXPECT_TRUE(VTMSSHIntegration::isSSHIntegrationCompleted());
}
