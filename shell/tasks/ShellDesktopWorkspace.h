#pragma once
// The desktop's side of the workspace: web pages open with the user's default handler, browsers are found
// by their desktop entries and started with an address. Safari has no counterpart here (never found),
// and bringing another program to the front is left to the window manager.
//
// Main thread only.
#include "shell/ShellServices.h"

class ShellDesktopWorkspace : public ShellWorkspace {
 public:
  using ShellWorkspace::ShellWorkspace;
  void openURL(const std::string& url) override;
  // The desktop entry's path of the browser.
  std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) override;
  void openURLWithApplication(const std::string& url, const std::string& application) override;
  void activateApplication(const ShellRunningApplication& app) override;
};
