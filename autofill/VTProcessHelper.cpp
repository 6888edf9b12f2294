#include "autofill/VTProcessHelper.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "kit/QNLogger.h"

namespace {

constexpr const char* kModule = "VTProcessHelper";

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The numeric entries of /proc in ascending order.
std::vector<std::int32_t> processIDs() {
  std::vector<std::int32_t> ids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return ids;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid >= 1 && pid <= INT32_MAX) ids.push_back(static_cast<std::int32_t>(pid));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The port of an address column of /proc/net/tcp ("0100007F:1AD8").
std::optional<std::uint16_t> portOfAddress(const std::string& column) {
  auto colon = column.rfind(':');
  if (colon == std::string::npos || colon + 1 >= column.size()) return std::nullopt;
  char* end = nullptr;
  unsigned long port = std::strtoul(column.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<VTTCPSocketInfo> findSocket(const char* table, std::uint16_t port,
                                          std::optional<std::uint16_t> remotePort) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (portOfAddress(local) != port) continue;
    if (remotePort && portOfAddress(remote) != *remotePort) continue;
    char* end = nullptr;
    unsigned long long node = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0') continue;
    unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (*end != '\0') continue;
    return VTTCPSocketInfo{node, static_cast<uid_t>(owner)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<VTTCPSocketInfo> VTProcessHelper::socketWithSourcePort(std::uint16_t port,
                                                                     std::optional<std::uint16_t> remotePort) {
  if (auto found = findSocket("/proc/net/tcp", port, remotePort)) return found;
  return findSocket("/proc/net/tcp6", port, remotePort);
}

std::optional<VTMProcessInfo> VTProcessHelper::processWithSocketInode(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (std::int32_t pid : processIDs()) {
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdFolder.c_str());
    if (!dir) continue;  // another user's process, or gone meanwhile
    bool found = false;
    while (auto* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      auto target = readLink(fdFolder + "/" + entry->d_name);
      if (target && *target == wanted) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    if (!found) continue;
    auto path = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (!path) {
      QNLog(kModule, "Failed to read the executable path: PID %d", pid);
      return std::nullopt;
    }
    return VTMProcessInfo{pid, *path};
  }
  return std::nullopt;
}

std::optional<VTMProcessInfo> VTProcessHelper::processWithSourcePort(std::uint16_t port) {
  auto socket = socketWithSourcePort(port, std::nullopt);
  return socket ? processWithSocketInode(socket->inode) : std::nullopt;
}

std::optional<VTMProcessInfo> VTProcessHelper::processWithSourcePort(std::uint16_t port, std::uint16_t remotePort) {
  auto socket = socketWithSourcePort(port, remotePort);
  return socket ? processWithSocketInode(socket->inode) : std::nullopt;
}

std::int32_t VTProcessHelper::pidForProcessPath(const std::string& path) {
  for (std::int32_t pid : processIDs()) {
    auto exe = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (exe && *exe == path) return pid;
  }
  return 0;
}
