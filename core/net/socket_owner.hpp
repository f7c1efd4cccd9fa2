#pragma once
// Who owns the other end of a loopback TCP connection: the uid of the local
// process whose socket is the caller's side, found by its 4-tuple.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf {

// One side of a TCP connection, as seen from that side's socket.
struct TcpEndpointPair {
  bool ipv6 = false;
  // Network byte order; an IPv4 address fills the first 4 bytes.
  std::array<uint8_t, 16> local_addr{};
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote_addr{};
  uint16_t remote_port = 0;
};

// The uid owning the socket whose own address is `socket.local_*` and whose
// peer is `socket.remote_*`, in this network namespace. Asks the kernel
// through NETLINK_SOCK_DIAG first, then reads /proc/net/tcp or tcp6. Nothing
// when no such socket exists or neither source can be read.
std::optional<uid_t> tcp_socket_owner_uid(const TcpEndpointPair& socket);

// The uid owning the caller's socket of a connection we accepted, given as our
// side sees it (`local_*` ours, `remote_*` the caller's). A dual-stack caller
// (gRPC's own, for one) calls an IPv4 address from an IPv6 socket, which the
// kernel lists under the v4-mapped form: an IPv4 connection is looked up both
// ways.
std::optional<uid_t> accepted_caller_owner_uid(const TcpEndpointPair& ours);

// The owners of the listening TCP sockets that take connections to
// 127.0.0.1 or ::1 on `port` (bound to a loopback or a wildcard address), in
// this network namespace, from /proc/net/tcp and tcp6. Empty when none
// listens or neither file can be read.
std::vector<uid_t> loopback_listener_owners(uint16_t port);
// The same over given file texts (seam for tests).
std::vector<uid_t> loopback_listener_owners_from_proc_text(const std::string& tcp, const std::string& tcp6,
                                                           uint16_t port);

// The same, parsing the text of /proc/net/tcp or /proc/net/tcp6 (seam for tests).
std::optional<uid_t> tcp_socket_owner_from_proc_text(const std::string& text, const TcpEndpointPair& socket);

// Only the netlink query (tests compare both sources).
std::optional<uid_t> tcp_socket_owner_from_netlink(const TcpEndpointPair& socket);

}  // namespace qf
