/*
 * Builds the application's folder paths as plain strings from the environment, with fallbacks
 * below the home folder. The base folders come from xdg() and home(), and the application's own
 * folders are appended to them. Nothing is cached, created or checked for existence.
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace orv::paths {

namespace {

constexpr const char* kFolderName = "Orvalo";

// An XDG variable counts only when set to an absolute path; empty or relative values are ignored, as the
// base-directory rules say.
std::string xdg(const char* variable, const char* fallbackBelowHome) {
  const char* v = ::getenv(variable);
  if (v && v[0] == '/') return v;
  std::string h = home();
  // Adds the slash only where it is missing, so a home of "/" gives "/.cache" and not "//.cache".
  if (h.empty() || h.back() != '/') h += '/';
  return h + fallbackBelowHome;
}

}  // namespace

std::string home() {
  if (const char* h = ::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // pw_dir points into buf, so it must be copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "/";
}

std::string dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::string configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::string cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::string stateHome() { return xdg("XDG_STATE_HOME", ".local/state"); }

std::string applicationSupport() { return dataHome() + "/" + kFolderName; }
std::string appGroupContainer() { return applicationSupport() + "/Group"; }
std::string caches() { return cacheHome() + "/" + kFolderName; }
std::string logs() { return stateHome() + "/" + kFolderName + "/Logs"; }
std::string preferences() { return configHome() + "/" + kFolderName; }

std::string temporary() {
  if (const char* t = ::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace orv::paths
