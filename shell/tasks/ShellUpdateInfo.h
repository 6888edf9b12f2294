#pragma once
// One entry of an update feed (see ShellUpdateFeed.h for the feed). Free of Qt.
#include <string>

struct ShellUpdateInfo {
  std::string version;         // "1.4.2": digits and dots
  std::string displayVersion;  // "1.4"
  std::string releaseNotes;
};
