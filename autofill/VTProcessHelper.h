#pragma once
// Finds the process behind a loopback TCP connection. The peer's socket is identified by the connection's
// whole 4-tuple, read from the accepted socket itself: the kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// are asked for that one socket and give its owning user and inode; where they cannot answer, /proc/net/tcp
// (or tcp6) must list exactly one connected socket with that 4-tuple. The process holding that inode among
// its open files (/proc/PID/fd) gives the process id and, through /proc/PID/exe, its executable path.
// Processes of other users cannot be looked into; their sockets still show their owner.
//
// Stateless; callable from any thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

struct VTMProcessInfo {
  std::int32_t pid = 0;
  std::string path;  // the executable path
};

// A TCP socket of this host as the kernel reports it.
struct VTTCPSocketInfo {
  std::uint64_t inode = 0;
  uid_t uid = 0;
};

// Both ends of one TCP connection, as the server's accepted socket names them. An IPv4 address mapped into
// IPv6 is held as IPv4, as the peer's own socket has it.
struct VTTCPConnectionEnds {
  int family = AF_INET;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> peerAddress{};  // network byte order; the first 4 bytes for IPv4
  std::uint16_t peerPort = 0;
  std::array<std::uint8_t, 16> localAddress{};
  std::uint16_t localPort = 0;

  // The ends of a connected socket (getpeername, getsockname), or nullopt.
  static std::optional<VTTCPConnectionEnds> ofSocket(int fd);
};

class VTProcessHelper {
 public:
  VTProcessHelper() = delete;

  // The peer's socket of the connection whose server end is the descriptor: by the kernel's socket
  // diagnostics, else by /proc/net. nullopt when its owner cannot be established.
  static std::optional<VTTCPSocketInfo> peerSocketOfConnection(int fd);
  // The socket whose own local end is the connection's peer end and whose remote end is its local end, as
  // the kernel's socket diagnostics report it; nullopt when they do not, or report another socket.
  static std::optional<VTTCPSocketInfo> peerSocketByDiagnostics(const VTTCPConnectionEnds& ends);
  // The same from /proc/net/tcp or tcp6: exactly one connected socket with that 4-tuple, else nullopt.
  static std::optional<VTTCPSocketInfo> peerSocketInProcTable(const VTTCPConnectionEnds& ends);
  // The first process (lowest id) whose executable path equals the text; 0 when none.
  static std::int32_t pidForProcessPath(const std::string& path);
  // The process holding the socket inode among its open files, or nullopt.
  static std::optional<VTMProcessInfo> processWithSocketInode(std::uint64_t inode);
};
