/*
 * Opens real TCP connections over loopback and checks that the uid reported for a connection is
 * this process's effective uid. connect_loopback makes the sockets, fill turns kernel addresses
 * into a TcpEndpointPair, and the tests pass that pair to the lookups while the sockets are still
 * open. The last test needs no sockets and parses a fixed table.
 */
#include "core/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"

namespace qf {
namespace {

// -1 marks a descriptor not opened yet, so the destructor also cleans up after a setup that
// stopped halfway. Pass it by reference: a copy would close the same descriptors again.
struct Loopback {
  int listener = -1, client = -1, server = -1;
  TcpEndpointPair client_side;
  ~Loopback() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

// Addresses stay in network byte order, but ports become host order: the bytes 14 A8 turn into
// 5288.
void fill(TcpEndpointPair& p, const sockaddr_in& local, const sockaddr_in& remote) {
  std::memcpy(p.local_addr.data(), &local.sin_addr, 4);
  p.local_port = ntohs(local.sin_port);
  std::memcpy(p.remote_addr.data(), &remote.sin_addr, 4);
  p.remote_port = ntohs(remote.sin_port);
}

// A listener on 127.0.0.1 and a client connected to it from a socket of
// `family` (AF_INET6: the v4-mapped form, as a dual-stack client calls).
void connect_loopback(Loopback& l, int family = AF_INET) {
  l.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one; getsockname below writes it into a for
  // the connect.
  ASSERT_EQ(::bind(l.listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(l.listener, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(l.listener, reinterpret_cast<sockaddr*>(&a), &len);
  l.client = ::socket(family, SOCK_STREAM, 0);
  if (family == AF_INET) {
    ASSERT_EQ(::connect(l.client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  } else {
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    // Already in network order, so no htons.
    m.sin6_port = a.sin_port;
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr), 1);
    ASSERT_EQ(::connect(l.client, reinterpret_cast<sockaddr*>(&m), sizeof(m)), 0);
  }
  // The kernel completes the handshake from the listen backlog, so a single thread can connect
  // first and accept afterwards.
  l.server = ::accept(l.listener, nullptr, nullptr);
  ASSERT_GE(l.server, 0);
  // An IPv6 socket reports sockaddr_in6, which fill cannot take, so client_side stays unset for
  // that family.
  if (family != AF_INET) return;
  sockaddr_in local{}, remote{};
  len = sizeof(local);
  ::getsockname(l.client, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof(remote);
  ::getpeername(l.client, reinterpret_cast<sockaddr*>(&remote), &len);
  fill(l.client_side, local, remote);
}

TEST(SocketOwner, BothSourcesFindOurOwnSocket) {
  Loopback l;
  connect_loopback(l);
  EXPECT_EQ(tcp_socket_owner_from_netlink(l.client_side), ::geteuid());
  auto text = read_file_capped("/proc/net/tcp", 64u << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(tcp_socket_owner_from_proc_text(*text, l.client_side), ::geteuid());
  EXPECT_EQ(tcp_socket_owner_uid(l.client_side), ::geteuid());
  // A tuple nobody holds.
  TcpEndpointPair gone = l.client_side;
  gone.local_port = static_cast<uint16_t>(gone.local_port + 1);
  EXPECT_EQ(tcp_socket_owner_uid(gone), std::nullopt);
}

// The accepting side's view: an IPv4 listener sees an IPv4 caller even when
// the caller's socket is IPv6 (dual-stack, the v4-mapped form).
TEST(SocketOwner, AcceptedCallerFoundFromEitherFamily) {
  for (int family : {AF_INET, AF_INET6}) {
    Loopback l;
    connect_loopback(l, family);
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof(local);
    ::getsockname(l.server, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof(remote);
    ::getpeername(l.server, reinterpret_cast<sockaddr*>(&remote), &len);
    // Seen from the accepted socket: local is the listener's end and remote the caller's, the
    // reverse of client_side.
    TcpEndpointPair ours;
    fill(ours, local, remote);
    EXPECT_EQ(accepted_caller_owner_uid(ours), ::geteuid()) << (family == AF_INET ? "IPv4" : "IPv6");
  }
}

TEST(SocketOwner, ProcTextParsing) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:14A8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:C350 0100007F:14A8 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n";
  TcpEndpointPair p;
  // In memory this is 7F 00 00 01, which a little-endian machine reads as 0x0100007F, the form in
  // the table.
  uint32_t lo = htonl(INADDR_LOOPBACK);
  std::memcpy(p.local_addr.data(), &lo, 4);
  std::memcpy(p.remote_addr.data(), &lo, 4);
  // Port 50000, calling 5288: the second row, with uid 1001, and not the listener's row.
  p.local_port = 0xC350;
  p.remote_port = 0x14A8;
  if (lo == 0x0100007F) {  // the table above is in a little-endian machine's words
    EXPECT_EQ(tcp_socket_owner_from_proc_text(text, p), 1001u);
  }
  p.remote_port = 1;
  EXPECT_EQ(tcp_socket_owner_from_proc_text(text, p), std::nullopt);
  // Text without a usable row gives the same answer as a table without a match.
  EXPECT_EQ(tcp_socket_owner_from_proc_text("garbage\nmore garbage", p), std::nullopt);
}

}  // namespace
}  // namespace qf
