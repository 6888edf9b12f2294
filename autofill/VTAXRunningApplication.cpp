/*
 * Works out which application a process belongs to from what /proc shows of it. The environment
 * block and the exe link are read first, then handed to a step that opens no files, so the same
 * choice can be made from given strings. A desktop entry named in the environment wins over the
 * executable.
 */
#include "autofill/VTAXRunningApplication.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>


std::string VTAXEnvironmentValue(const std::string& environment, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    // The prefix ends in '=', so PATH does not match PATHEXT=x. In "A=1", NUL, "B=22" a search for
    // B skips to start 4, finds end 8 and returns the two characters from 6, "22".
    if (end - start >= prefix.size() && environment.compare(start, prefix.size(), prefix) == 0)
      return environment.substr(start + prefix.size(), end - start - prefix.size());
    start = end + 1;
  }
  return {};
}

VTAXRunningApplication VTAXRunningApplicationFromEnvironment(int pid, const std::string& environment,
                                                             const std::string& executablePath) {
  VTAXRunningApplication app;
  app.pid = pid;
  app.isThisProcess = pid == static_cast<int>(::getpid());
  app.executablePath = executablePath;
  // A child inherits its launcher's variable: the GIO entry counts only for the process it started.
  std::string desktopFile;
  const std::string launchedPid = VTAXEnvironmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
  // Without the PID variable the entry is taken as it stands. Process 812 that inherited "700"
  // goes on to the BAMF hint.
  if (launchedPid.empty() || launchedPid == std::to_string(pid))
    desktopFile = VTAXEnvironmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE");
  if (desktopFile.empty()) desktopFile = VTAXEnvironmentValue(environment, "BAMF_DESKTOP_FILE_HINT");
  const std::filesystem::path desktop(desktopFile);
  // /a/org.x.Edit.desktop gives org.x.Edit; a file named just ".desktop" has no extension and
  // falls to the executable.
  if (!desktopFile.empty() && desktop.extension() == ".desktop" && !desktop.stem().empty()) {
    app.bundleIdentifier = desktop.stem().string();
    app.bundlePath = desktopFile;
  } else {
    app.bundleIdentifier = std::filesystem::path(executablePath).filename().string();
    app.bundlePath = executablePath;
  }
  app.localizedName = app.bundleIdentifier;
  return app;
}

VTAXRunningApplication VTAXRunningApplicationForProcess(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream in(folder + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With the error code a vanished or unreadable process gives an empty path instead of an
  // exception.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink(folder + "/exe", error);
  return VTAXRunningApplicationFromEnvironment(pid, environment, error ? std::string() : exe.string());
}
