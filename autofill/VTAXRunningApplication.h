#pragma once
// An application as the accessibility autofill tells them apart: its process, its identifier (the desktop
// entry's id, else the executable's name; the "bundle identifier"), the path the exclusion list names (the
// desktop entry file, else the executable) and a name to show.
#include <string>

struct VTAXRunningApplication {
  int pid = 0;
  std::string bundleIdentifier;
  std::string bundlePath;
  std::string executablePath;
  std::string localizedName;
  bool isThisProcess = false;
};

// The application of a process: the desktop entry it was started from (GIO_LAUNCHED_DESKTOP_FILE or
// BAMF_DESKTOP_FILE_HINT in its environment, readable for the user's own processes), else its executable.
VTAXRunningApplication VTAXRunningApplicationForProcess(int pid);
