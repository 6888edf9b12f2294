#pragma once
// Starting Orvalo at login: the XDG autostart entry "$XDG_CONFIG_HOME/autostart/app.orvalo.Orvalo.desktop",
// which the desktop session starts when the user logs in. The hidden variant starts with "--hidden" (no
// window, only the status item). Only an entry this program wrote counts as its login item: one whose
// "X-Orvalo-LoginItem" key is set, not disabled by "Hidden=true".
//
// Any thread; every call reads or writes the file anew.
#include <optional>
#include <string>

namespace VTMLoginItem {

inline constexpr const char* kHiddenArgument = "--hidden";

// The entry's path.
std::string autostartEntryPath();
// Whether Orvalo starts at login; `hidden` gets whether it starts hidden.
bool isLaunchAtStartup(bool* hidden);
// Writes the entry (not hidden) or removes it; false when the file could not be written or removed.
bool setLaunchAtStartup(bool launch);
// Rewrites the entry with or without "--hidden"; nothing without an entry.
bool setLaunchHidden(bool hidden);
// The program the entry starts (this executable; tests replace it).
void setExecutableForTesting(std::optional<std::string> path);

}  // namespace VTMLoginItem
