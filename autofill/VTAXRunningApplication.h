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

// The value of a variable in a process's environment block ("NAME=value" entries, each ended by a NUL, as
// /proc/PID/environ holds them); empty when it is missing.
std::string VTAXEnvironmentValue(const std::string& environment, const std::string& name);
// The application of a process from its environment block and executable path.
VTAXRunningApplication VTAXRunningApplicationFromEnvironment(int pid, const std::string& environment,
                                                             const std::string& executablePath);
