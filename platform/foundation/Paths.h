#pragma once
// The well-known folders, after the XDG base-directory rules (HOME and XDG_* are read at each call so tests
// can point them at a temporary folder).
#include <string>

namespace orv::paths {

inline constexpr const char* kBundleIdentifier = "app.orvalo.Orvalo";
inline constexpr const char* kAppGroupIdentifier = "group.app.orvalo";

std::string home();             // $HOME, else the user database entry
std::string dataHome();         // $XDG_DATA_HOME or ~/.local/share
std::string configHome();       // $XDG_CONFIG_HOME or ~/.config
std::string cacheHome();        // $XDG_CACHE_HOME or ~/.cache
std::string stateHome();        // $XDG_STATE_HOME or ~/.local/state
std::string applicationSupport();  // <data>/Orvalo
std::string appGroupContainer();   // <data>/Orvalo/Group
std::string caches();              // <cache>/Orvalo
std::string logs();                // <state>/Orvalo/Logs
std::string preferences();         // <config>/Orvalo (the user-defaults files)
std::string temporary();           // $TMPDIR or /tmp

}  // namespace orv::paths
