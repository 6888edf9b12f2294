// The desktop workspace's answers that need the open vault and the display: whether the vault holds logins
// for a domain, and no front application where the display cannot tell one (here Qt's offscreen platform,
// as on Wayland).
#include "bridge/BridgeWindowsSupport.h"
#include "shell/tasks/ShellDesktopWorkspace.h"

using namespace bridge_windows_test;

namespace {

class WorkspaceTest : public BridgeWindowsFixture {};

TEST_F(WorkspaceTest, LoginsForDomainComeFromTheOpenVault) {
  ShellDesktopWorkspace workspace([this] { return store; });
  EXPECT_TRUE(workspace.hasLoginsForDomain("example.com"));
  EXPECT_FALSE(workspace.hasLoginsForDomain("example.org"));
  EXPECT_FALSE(workspace.hasLoginsForDomain(""));
  ShellDesktopWorkspace noVault([] { return std::shared_ptr<VTStore>(); });
  EXPECT_FALSE(noVault.hasLoginsForDomain("example.com"));
  store->lock();
  EXPECT_FALSE(workspace.hasLoginsForDomain("example.com"));
  // No X11 display: no front application, and a browser's page is not asked for.
  EXPECT_FALSE(workspace.frontmostApplication());
  bool answered = false;
  workspace.requestCurrentURL(ShellRunningApplication{}, [&](std::optional<std::string> url) {
    answered = true;
    EXPECT_FALSE(url);
  });
  EXPECT_TRUE(answered);
}

}  // namespace
