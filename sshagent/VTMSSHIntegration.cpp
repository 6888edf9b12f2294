/*
 * Puts the agent's ssh_config into effect by an Include line in the user's own file. The check and
 * the write share userConfigPath and includeLine, so they look at the same file and the same text.
 * Nothing is cached: each call reads the disk again.
 */
#include "sshagent/VTMSSHIntegration.h"

#include <sys/stat.h>

#include <filesystem>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "sshagent/VTMSSHManager.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kModule = "VTMSSHIntegration";
}  // namespace

namespace VTMSSHIntegration {

std::string includeLine() { return "Include \"" + VTMSSHManager::sshConfigSymlinkPath() + "\""; }

std::string userConfigPath() {
  fs::path path = fs::path(VTMSSHManager::realHomePath()) / ".ssh" / "config";
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.string();
  // weakly_canonical leaves a dangling final link unresolved: follow it by hand, once per level.
  for (int depth = 0; depth < 40 && fs::is_symlink(fs::symlink_status(resolved, ec)); ++depth) {
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec) break;
    // A relative link target counts from the folder that holds the link, not from the working
    // directory.
    resolved = target.is_absolute() ? target : resolved.parent_path() / target;
    resolved = fs::weakly_canonical(resolved, ec);
    if (ec) break;
  }
  return resolved.string();
}

bool isSSHIntegrationCompleted() {
  auto data = orv::readFile(userConfigPath());
  if (!data) return false;
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  return text.find(includeLine()) != std::string_view::npos;
}

bool performSSHIntegration() {
  std::string folder = VTMSSHManager::realHomePath() + "/.ssh/";
  ::mkdir(folder.c_str(), 0700);  // fails harmlessly when it exists

  std::string path = userConfigPath();
  unsigned mode = 0600;
  struct stat st {};
  // Read before the write, because the atomic write is given the mode to use and the former one
  // has to be known by then.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto former = orv::readFile(path);

  // The line goes first because ssh applies an Include that stands below a Host line only to that
  // host.
  std::string head = includeLine() + "\n\n";
  orv::Bytes text(head.begin(), head.end());
  if (former) text.insert(text.end(), former->begin(), former->end());
  if (auto written = orv::writeFileAtomically(path, text, mode); !written) {
    QN_logWithLevel(kModule, QNLogLevelError, "ERROR (%s:%d): %s", kModule, __LINE__,
                    written.error().localizedDescription.c_str());
    return false;
  }
  return true;
}

}  // namespace VTMSSHIntegration
