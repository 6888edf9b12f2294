/*
 * Finds which socket on this host is the other end of a TCP connection, and which process has a
 * given socket open. Both ends are read from the descriptor once, then given to a netlink query
 * and, when that yields nothing, to a scan of the proc table. The two lookups search from the
 * peer's side, so our peer end is their local end and our local end their remote one. The inode
 * they return is what the process search compares with the descriptor links under /proc. Failures
 * come back as nullopt or 0; the only state kept between calls is the netlink sequence counter.
 */
#include "autofill/VTProcessHelper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "kit/QNLogger.h"

namespace {

constexpr const char* kModule = "VTProcessHelper";

// readlink neither terminates the text nor reports that it was cut. A result that fills all 4096
// bytes may be incomplete, so it counts as a failure.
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
  // Without a readable /proc the list is empty, and the searches built on it find nothing.
  if (!dir) return ids;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // Leaves out entries such as "self" and "net", which are not process ids.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    long pid = std::strtol(entry->d_name, nullptr, 10);
    // The range check comes before the cast, so the narrowing to 32 bits loses nothing.
    if (pid >= 1 && pid <= INT32_MAX) ids.push_back(static_cast<std::int32_t>(pid));
  }
  ::closedir(dir);
  // readdir promises no order; sorting is what makes the lowest process id win in both searches
  // below.
  std::sort(ids.begin(), ids.end());
  return ids;
}

constexpr int kTCPListen = 10;  // the kernel's TCP_LISTEN state

// Any family other than AF_INET counts as 16 bytes long.
std::size_t addressLength(int family) { return family == AF_INET ? 4 : 16; }

// One address column of /proc/net/tcp{,6} ("0100007F:1AD8"): the address words as the kernel prints them
// (each 32-bit word of the address in network order, printed as a native integer) and the port.
bool addressColumnMatches(const std::string& column, int family, const std::array<std::uint8_t, 16>& address,
                          std::uint16_t port) {
  // One word for IPv4, four for IPv6. With the colon and four port digits a column has 8 + 5 = 13
  // characters, or 32 + 5 = 37.
  const std::size_t words = addressLength(family) / 4;
  if (column.size() != words * 8 + 5 || column[words * 8] != ':') return false;
  for (std::size_t i = 0; i < words; ++i) {
    const std::string word = column.substr(i * 8, 8);
    char* end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0') return false;
    const auto native = static_cast<std::uint32_t>(value);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &native, sizeof bytes);
    if (std::memcmp(bytes, address.data() + i * 4, 4) != 0) return false;
  }
  char* end = nullptr;
  // The port is printed as an ordinary hexadecimal number, so 1AD8 is 6872 and compares directly
  // with a port in host order.
  const unsigned long parsed = std::strtoul(column.c_str() + words * 8 + 1, &end, 16);
  return *end == '\0' && parsed == port;
}

// A descriptor closed when it goes.
struct OwnedDescriptor {
  // Negative when opening failed. The object must not be copied, or the same descriptor would be
  // closed twice.
  int fd;
  ~OwnedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<VTTCPConnectionEnds> VTTCPConnectionEnds::ofSocket(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peerLength = sizeof peer;
  socklen_t localLength = sizeof local;
  // Fails when the socket is not connected, so a listening descriptor gives nullopt.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return std::nullopt;
  if (peer.ss_family != local.ss_family) return std::nullopt;
  VTTCPConnectionEnds ends;
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    ends.family = AF_INET;
    std::memcpy(ends.peerAddress.data(), &p.sin_addr, 4);
    std::memcpy(ends.localAddress.data(), &l.sin_addr, 4);
    ends.peerPort = ntohs(p.sin_port);
    ends.localPort = ntohs(l.sin_port);
    return ends;
  }
  if (peer.ss_family != AF_INET6) return std::nullopt;
  const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
  ends.peerPort = ntohs(p.sin6_port);
  ends.localPort = ntohs(l.sin6_port);
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&l.sin6_addr);
  ends.family = mapped ? AF_INET : AF_INET6;
  const std::size_t offset = mapped ? 12 : 0;
  std::memcpy(ends.peerAddress.data(), p.sin6_addr.s6_addr + offset, 16 - offset);
  std::memcpy(ends.localAddress.data(), l.sin6_addr.s6_addr + offset, 16 - offset);
  return ends;
}

std::optional<VTTCPSocketInfo> VTProcessHelper::peerSocketOfConnection(int fd) {
  auto ends = VTTCPConnectionEnds::ofSocket(fd);
  if (!ends) return std::nullopt;
  // The table is also read when the kernel answered but the answer was rejected.
  if (auto found = peerSocketByDiagnostics(*ends)) return found;
  return peerSocketInProcTable(*ends);
}

std::optional<VTTCPSocketInfo> VTProcessHelper::peerSocketByDiagnostics(const VTTCPConnectionEnds& ends) {
  OwnedDescriptor netlink{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return std::nullopt;
  const timeval wait{1, 0};  // the kernel answers at once; never hold the caller longer
  ::setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // An exact lookup (no dump): the socket whose own end ("source") is the peer's.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // Gives each query its own number, also across threads, so that a reply can be matched to its
  // request.
  static std::atomic<std::uint32_t> sequence{1};
  const std::uint32_t seq = sequence.fetch_add(1);
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = seq;
  query.request.sdiag_family = static_cast<std::uint8_t>(ends.family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // With every state bit set the request itself excludes no state; a listening socket is turned
  // away when the answer is checked.
  query.request.idiag_states = ~0u;
  // For a client on port 50000 connected to our port 6872, the source is 50000 and the destination
  // 6872.
  query.request.id.idiag_sport = htons(ends.peerPort);
  query.request.id.idiag_dport = htons(ends.localPort);
  const std::size_t length = addressLength(ends.family);
  std::memcpy(query.request.id.idiag_src, ends.peerAddress.data(), length);
  std::memcpy(query.request.id.idiag_dst, ends.localAddress.data(), length);
  // A cookie would name a socket already known from an earlier answer; here only the addresses and
  // ports are known.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }

  // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
  alignas(nlmsghdr) char buffer[8192];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  ssize_t received = ::recvfrom(netlink.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received <= 0 || fromLength != sizeof from || from.nl_pid != 0) return std::nullopt;  // the kernel only
  std::optional<VTTCPSocketInfo> found;
  int answers = 0;
  std::size_t left = static_cast<std::size_t>(received);
  for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    // An error reply, as for a socket that does not exist, has another message type and ends the
    // lookup here.
    if (message->nlmsg_seq != seq || message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    ++answers;
    // The answer must be the very socket asked for: connected, with this 4-tuple.
    if (socket->idiag_family != ends.family || socket->idiag_state == kTCPListen || socket->idiag_inode == 0 ||
        socket->id.idiag_sport != htons(ends.peerPort) || socket->id.idiag_dport != htons(ends.localPort) ||
        std::memcmp(socket->id.idiag_src, ends.peerAddress.data(), length) != 0 ||
        std::memcmp(socket->id.idiag_dst, ends.localAddress.data(), length) != 0) {
      // Inode 0 is refused too, since no open file could be matched to it.
      return std::nullopt;
    }
    found = VTTCPSocketInfo{socket->idiag_inode, static_cast<uid_t>(socket->idiag_uid)};
  }
  // NLMSG_NEXT takes each message off the remaining length, so zero means that the whole reply was
  // understood.
  if (answers != 1 || left != 0) return std::nullopt;
  return found;
}

std::optional<VTTCPSocketInfo> VTProcessHelper::peerSocketInProcTable(const VTTCPConnectionEnds& ends) {
  // If the table cannot be opened, no line is read and the result is nullopt.
  std::ifstream in(ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(in, line);  // the header
  std::optional<VTTCPSocketInfo> found;
  int matches = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Paired values such as the two queue lengths are joined by a colon and count as one field,
    // which makes the inode the tenth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (!addressColumnMatches(local, ends.family, ends.peerAddress, ends.peerPort) ||
        !addressColumnMatches(remote, ends.family, ends.localAddress, ends.localPort)) {
      continue;
    }
    // Counted before the other fields are checked, so a second row with the same ends spoils the
    // result even if that row is unusable itself.
    ++matches;
    char* end = nullptr;
    const unsigned long long node = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0' || node == 0) continue;
    const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (*end != '\0') continue;
    // The state is hexadecimal, unlike the inode and the user: "0A" is 10, a listening socket.
    const unsigned long socketState = std::strtoul(state.c_str(), &end, 16);
    if (*end != '\0' || socketState == kTCPListen) continue;
    found = VTTCPSocketInfo{node, static_cast<uid_t>(owner)};
  }
  if (matches != 1) return std::nullopt;
  return found;
}

std::optional<VTMProcessInfo> VTProcessHelper::processWithSocketInode(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  // The text that /proc shows as the target of a socket's descriptor link, such as
  // "socket:[12345]".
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
    // Several processes may share a socket, for example after a fork; the lowest id is taken. If
    // its path cannot be read, the search ends without trying another holder.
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

std::int32_t VTProcessHelper::pidForProcessPath(const std::string& path) {
  for (std::int32_t pid : processIDs()) {
    // Processes whose link cannot be read are passed over. The link of a deleted executable ends
    // in " (deleted)" and so does not equal the plain path.
    auto exe = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (exe && *exe == path) return pid;
  }
  return 0;
}
