#pragma once
// The desktop's side of the workspace: web pages open with the user's default handler, browsers are found
// by their desktop entries and started with an address. Safari has no counterpart here (never found). The
// application in front is the X11 active window's (ShellFrontmostApplication; none on Wayland), followed
// through the window manager's _NET_ACTIVE_WINDOW; another program comes to the front by a request to the
// window manager for its window; a process's end is told by a pidfd. A connected browser is asked for its
// page through the bridge, and the open vault answers whether it holds logins for a domain.
//
// Main thread only.
#include <memory>

#include "shell/ShellFrontmostApplication.h"
#include "shell/ShellServices.h"

class VTStore;
class VTBrowserHelper;

class ShellDesktopWorkspace : public ShellWorkspace {
 public:
  // currentStore: the open vault (nothing while there is none).
  explicit ShellDesktopWorkspace(std::function<std::shared_ptr<VTStore>()> currentStore);
  std::optional<ShellRunningApplication> frontmostApplication() override;
  void requestCurrentURL(const ShellRunningApplication& app,
                         std::function<void(std::optional<std::string> url)> completion) override;
  bool hasLoginsForDomain(const std::string& domain) override;
  // The running bridge, which tells connected browsers apart and asks them for their page (unset: none).
  void setBridge(std::function<std::shared_ptr<VTBrowserHelper>()> bridge) { bridge_ = std::move(bridge); }
  void openURL(const std::string& url) override;
  // The desktop entry's path of the browser.
  std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) override;
  void openURLWithApplication(const std::string& url, const std::string& application) override;
  // Safari does not run here.
  std::optional<std::string> safariVersion() override { return std::nullopt; }
  void activateApplication(const ShellRunningApplication& app) override;
  void observeApplications(std::function<void()> didActivate, std::function<void(long pid)> didTerminate) override;
  void watchTermination(long pid) override;

 private:
  std::function<std::shared_ptr<VTStore>()> currentStore_;
  std::function<std::shared_ptr<VTBrowserHelper>()> bridge_;
  bool reportedNoX11_ = false;
  std::unique_ptr<ShellActiveWindowWatcher> activeWindow_;
  std::unique_ptr<ShellProcessEndWatcher> processEnd_;
};
