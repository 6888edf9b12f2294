#pragma once
// The application-wide objects the windows work on: the app group's defaults, the secret settings, the
// notification centre, the recently-used list, the vault manager, the unlock service, the keyboard helper
// that types into other applications and the monitor of the keys the input helper grabs. The composition
// root makes one context (makeRealShellContext, shell/ShellRealServices.h), builds the delegate's vault
// services on it (makeRealShellServices) and hands it to the windows' services, which hand it to every window;
// no window reaches these objects on its own. Each entry is taken
// when it is used: the manager makes its syncers when it is made, after the delegate's start-up, and tests
// drop and remake the settings between cases. Tests make their context the same way and may replace any
// entry.
#include <functional>
#include <memory>

namespace orv {
class NotificationCenter;
}
class VTDataManager;
class VTMGlobalKeyMonitor;
class VTMKeyboardHelper;
class VTRecentlyUsedManager;
class VTSensitiveSettings;
class VTUnlocker;
class VTUserDefaults;

struct ShellContext {
  std::function<std::shared_ptr<VTUserDefaults>()> defaults;
  std::function<std::shared_ptr<VTSensitiveSettings>()> sensitiveSettings;
  std::function<orv::NotificationCenter&()> notifications;
  std::function<std::shared_ptr<VTRecentlyUsedManager>()> recentlyUsed;
  std::function<std::shared_ptr<VTDataManager>()> manager;
  std::function<std::shared_ptr<VTUnlocker>()> unlocker;
  std::function<VTMKeyboardHelper&()> keyboard;
  std::function<VTMGlobalKeyMonitor&()> keyMonitor;
};
