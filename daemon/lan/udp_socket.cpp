/*
 * Opens the IPv4 sockets of both LAN tasks and joins their multicast groups; only a failed open or
 * bind leaves the caller without a socket.
 */
#include "daemon/lan/udp_socket.hpp"

#include <sys/socket.h>

#include <asio/ip/multicast.hpp>

#include "core/base/fs.hpp"

namespace qf::lan {

std::optional<asio::ip::udp::socket> bind_udp(const asio::any_io_executor& ex, uint16_t port, bool reuse) {
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  set_close_on_exec(sock.native_handle());
  // Both options must be set before the bind to have effect on it. Their errors are overwritten by
  // the bind's result, which alone decides.
  if (reuse) {
    sock.set_option(asio::socket_base::reuse_address(true), ec);
    sock.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  }
  sock.bind({asio::ip::address_v4::any(), port}, ec);
  if (ec) return std::nullopt;
  return sock;
}

void join_group(asio::ip::udp::socket& sock, std::string_view group) {
  std::error_code ec;
  auto addr = asio::ip::make_address_v4(group, ec);
  if (ec) return;
  sock.set_option(asio::ip::multicast::join_group(addr), ec);
}

}  // namespace qf::lan
