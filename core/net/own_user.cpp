/*
 * Tells whether the far end of an accepted TCP connection belongs to this process's effective
 * user. Both addresses become a 4-tuple seen from our side, and the socket owner lookup returns
 * the uid behind the caller's end; an unknown owner counts as false.
 */
#include "core/net/own_user.hpp"

#include <unistd.h>

#include <cstring>

#include "core/net/socket_owner.hpp"

namespace qf {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void copy_address(const asio::ip::address& a, bool as_v6, std::array<uint8_t, 16>& out) {
  out.fill(0);
  if (as_v6) {
    auto b = (a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6()).to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  } else {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  }
}

}  // namespace

bool is_own_user_on_loopback(const asio::ip::tcp::endpoint& remote, const asio::ip::tcp::endpoint& local) {
  if (!unmapped(remote.address()).is_loopback()) return false;
  TcpEndpointPair ours;
  ours.ipv6 = remote.address().is_v6();
  copy_address(local.address(), ours.ipv6, ours.local_addr);
  ours.local_port = local.port();
  copy_address(remote.address(), ours.ipv6, ours.remote_addr);
  ours.remote_port = remote.port();
  auto uid = accepted_caller_owner_uid(ours);
  return uid && *uid == ::geteuid();
}

}  // namespace qf
