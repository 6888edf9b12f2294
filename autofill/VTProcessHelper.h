#pragma once
// Finds the process behind a loopback TCP connection through /proc: the socket with the peer's source port
// in /proc/net/tcp (and tcp6) gives its inode and owning user, and the process holding that inode among
// its open files (/proc/PID/fd) gives the process id and, through /proc/PID/exe, its executable path.
// Processes of other users cannot be looked into; their sockets still show their owner.
//
// Stateless; callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

struct VTMProcessInfo {
  std::int32_t pid = 0;
  std::string path;  // the executable path
};

// A TCP socket of this host as /proc/net lists it.
struct VTTCPSocketInfo {
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

class VTProcessHelper {
 public:
  VTProcessHelper() = delete;

  // The process owning a TCP socket whose local port is the given one (the first found), or nullopt.
  static std::optional<VTMProcessInfo> processWithSourcePort(std::uint16_t port);
  // The same, narrowed to the socket connected to remotePort (the server's end of a loopback connection),
  // so a listening socket that happens to use the same port number does not count.
  static std::optional<VTMProcessInfo> processWithSourcePort(std::uint16_t port, std::uint16_t remotePort);
  // The socket with that local port connected to remotePort, or nullopt.
  static std::optional<VTTCPSocketInfo> socketWithSourcePort(std::uint16_t port,
                                                             std::optional<std::uint16_t> remotePort);
  // The first process (lowest id) whose executable path equals the text; 0 when none.
  static std::int32_t pidForProcessPath(const std::string& path);
  // The process holding the socket inode among its open files, or nullopt.
  static std::optional<VTMProcessInfo> processWithSocketInode(std::uint64_t inode);
};
