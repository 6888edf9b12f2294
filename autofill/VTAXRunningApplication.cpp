#include "autofill/VTAXRunningApplication.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {
std::string environmentValue(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, prefix.size(), prefix) == 0) return all.substr(start + prefix.size(), end - start - prefix.size());
    start = end + 1;
  }
  return {};
}
}  // namespace

VTAXRunningApplication VTAXRunningApplicationForProcess(int pid) {
  VTAXRunningApplication app;
  app.pid = pid;
  app.isThisProcess = pid == static_cast<int>(::getpid());
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (!error) app.executablePath = exe.string();
  std::string desktopFile = environmentValue(pid, "GIO_LAUNCHED_DESKTOP_FILE");
  if (desktopFile.empty()) desktopFile = environmentValue(pid, "BAMF_DESKTOP_FILE_HINT");
  const std::filesystem::path desktop(desktopFile);
  if (!desktopFile.empty() && desktop.extension() == ".desktop") {
    app.bundleIdentifier = desktop.stem().string();
    app.bundlePath = desktopFile;
  } else {
    app.bundleIdentifier = exe.filename().string();
    app.bundlePath = app.executablePath;
  }
  app.localizedName = app.bundleIdentifier;
  return app;
}
