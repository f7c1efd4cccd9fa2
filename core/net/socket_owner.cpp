/*
 * Finds the uid behind a TCP socket from its 4-tuple, and the uids that listen on a loopback port.
 * tcp_socket_owner_uid asks the kernel over netlink and turns to the /proc table when that gives
 * nothing. accepted_caller_owner_uid first swaps the two ends, because the caller's socket sees
 * the connection the other way round. The listener lookup reads /proc alone and collects every
 * matching row instead of stopping at one.
 */
#include "core/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "core/base/fs.hpp"

namespace qf {

namespace {

// Upper bound on the wait for the kernel's answer; when it runs out, tcp_socket_owner_uid goes on
// to /proc.
constexpr int kNetlinkWaitMs = 500;
// /proc/net/tcp grows with the number of sockets; a busy host stays far below.
constexpr uint64_t kProcTcpCap = 64u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<uid_t> tcp_socket_owner_from_netlink(const TcpEndpointPair& s) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket with this tuple instead of listing its
  // table.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = s.ipv6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // Ports are converted here, while the addresses in TcpEndpointPair are in network order already
  // and are copied as they are.
  msg.req.id.idiag_sport = htons(s.local_port);
  msg.req.id.idiag_dport = htons(s.remote_port);
  std::memcpy(msg.req.id.idiag_src, s.local_addr.data(), s.ipv6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, s.remote_addr.data(), s.ipv6 ? 16 : 4);
  msg.req.id.idiag_if = 0;
  // No cookie is known beforehand, so the lookup goes by the tuple alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  pollfd p{sock.fd, POLLIN, 0};
  if (::poll(&p, 1, kNetlinkWaitMs) <= 0) return std::nullopt;
  // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(sock.fd, buf, sizeof(buf), 0);
  if (n <= 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    // A tuple without a socket is also answered with NLMSG_ERROR, so the result does not tell "no
    // such socket" from a refused query.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // The length is checked before the body is read, so a short message cannot lead to reading
    // fields it does not carry.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matches the exact tuple; check it all the same, so that a
    // kernel that ignores a field cannot hand back another socket.
    if (ntohs(d->id.idiag_sport) != s.local_port || ntohs(d->id.idiag_dport) != s.remote_port) return std::nullopt;
    if (std::memcmp(d->id.idiag_src, s.local_addr.data(), s.ipv6 ? 16 : 4) != 0 ||
        std::memcmp(d->id.idiag_dst, s.remote_addr.data(), s.ipv6 ? 16 : 4) != 0)
      return std::nullopt;
    return static_cast<uid_t>(d->idiag_uid);
  }
  return std::nullopt;
}

namespace {

// "0100007F:1F90": each group of 8 hex digits is one 32-bit word as the
// kernel holds it, so it is copied back in this machine's byte order.
bool parse_proc_address(const std::string& field, bool ipv6, std::array<uint8_t, 16>& addr, uint16_t& port) {
  size_t colon = field.find(':');
  size_t words = ipv6 ? 4 : 1;
  // The colon sits at 8 in an IPv4 field of 13 characters and at 32 in an IPv6 field of 37. A
  // missing colon fails the same test, and an address of the other family is refused by its
  // length.
  if (colon != words * 8 || field.size() != colon + 5) return false;
  addr.fill(0);
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    for (size_t j = 0; j < 8; ++j) {
      char c = field[i * 8 + j];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      w = (w << 4) | static_cast<uint32_t>(v);
    }
    std::memcpy(addr.data() + i * 4, &w, 4);
  }
  uint32_t p = 0;
  for (size_t j = colon + 1; j < field.size(); ++j) {
    char c = field[j];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    p = (p << 4) | static_cast<uint32_t>(v);
  }
  // The port is printed as a plain number, without the byte swap of the address: 1F90 is 8080.
  // Four digits cannot exceed 16 bits.
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner_from_proc_text(const std::string& text, const TcpEndpointPair& s) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    // The queue pair and the timer pair are each joined by a colon and read as one word, which
    // makes the uid the eighth word.
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    std::array<uint8_t, 16> la{}, ra{};
    uint16_t lp = 0, rp = 0;
    if (!parse_proc_address(local, s.ipv6, la, lp) || !parse_proc_address(remote, s.ipv6, ra, rp)) continue;
    // All 16 bytes are compared, also for IPv4, so the caller must leave bytes 4 to 15 zero as
    // parse_proc_address does.
    if (la != s.local_addr || lp != s.local_port || ra != s.remote_addr || rp != s.remote_port) continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(uid.c_str(), &end, 10);
    // The tuple has matched here, so an unreadable uid ends the search; collect_listeners skips
    // such a row and reads on.
    if (end == uid.c_str() || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(v);
  }
  return std::nullopt;
}

namespace {

constexpr int kListenState = 0x0A;

// 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, or a wildcard address.
bool takes_loopback(const std::array<uint8_t, 16>& a, bool ipv6) {
  if (!ipv6) return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  bool zero = true;
  for (size_t i = 0; i < 16; ++i) zero = zero && a[i] == 0;
  if (zero) return true;
  bool one = a[15] == 1;
  for (size_t i = 0; i < 15; ++i) one = one && a[i] == 0;
  if (one) return true;
  // Bytes 10 and 11 set to ff after ten zero bytes mark a v4-mapped address, and byte 12 is then
  // the first IPv4 byte.
  bool mapped = a[10] == 0xff && a[11] == 0xff && a[12] == 127;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  return mapped;
}

void collect_listeners(const std::string& text, bool ipv6, uint16_t port, std::vector<uid_t>& out) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    std::array<uint8_t, 16> la{};
    uint16_t lp = 0;
    if (!parse_proc_address(local, ipv6, la, lp) || lp != port) continue;
    // /proc prints the state in hexadecimal, so "0A" must be read in base 16 to equal
    // kListenState.
    if (std::strtol(st.c_str(), nullptr, 16) != kListenState || !takes_loopback(la, ipv6)) continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0') continue;
    out.push_back(static_cast<uid_t>(v));
  }
}

}  // namespace

std::vector<uid_t> loopback_listener_owners_from_proc_text(const std::string& tcp, const std::string& tcp6,
                                                           uint16_t port) {
  std::vector<uid_t> out;
  collect_listeners(tcp, false, port, out);
  collect_listeners(tcp6, true, port, out);
  return out;
}

std::vector<uid_t> loopback_listener_owners(uint16_t port) {
  auto tcp = read_file_capped("/proc/net/tcp", kProcTcpCap);
  auto tcp6 = read_file_capped("/proc/net/tcp6", kProcTcpCap);
  // A table that cannot be read counts as empty, so a host without IPv6 still reports its IPv4
  // listeners.
  return loopback_listener_owners_from_proc_text(tcp ? *tcp : std::string(), tcp6 ? *tcp6 : std::string(), port);
}

std::optional<uid_t> tcp_socket_owner_uid(const TcpEndpointPair& s) {
  if (auto uid = tcp_socket_owner_from_netlink(s)) return uid;
  auto text = read_file_capped(s.ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", kProcTcpCap);
  if (!text) return std::nullopt;
  return tcp_socket_owner_from_proc_text(*text, s);
}

std::optional<uid_t> accepted_caller_owner_uid(const TcpEndpointPair& ours) {
  TcpEndpointPair caller;
  caller.ipv6 = ours.ipv6;
  caller.local_addr = ours.remote_addr;
  caller.local_port = ours.remote_port;
  caller.remote_addr = ours.local_addr;
  caller.remote_port = ours.local_port;
  if (auto uid = tcp_socket_owner_uid(caller)) return uid;
  if (ours.ipv6) return std::nullopt;
  auto mapped = [](const std::array<uint8_t, 16>& v4) {
    std::array<uint8_t, 16> v6{};
    v6[10] = v6[11] = 0xff;
    std::memcpy(v6.data() + 12, v4.data(), 4);
    return v6;
  };
  caller.ipv6 = true;
  caller.local_addr = mapped(ours.remote_addr);
  caller.remote_addr = mapped(ours.local_addr);
  return tcp_socket_owner_uid(caller);
}

}  // namespace qf
