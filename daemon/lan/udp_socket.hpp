#pragma once
// Internal to the LAN tasks: the UDP socket set-up they share.

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

namespace qf::lan {

// A close-on-exec IPv4 socket bound to 0.0.0.0:port, or nothing.
std::optional<asio::ip::udp::socket> bind_udp(const asio::any_io_executor& ex, uint16_t port, bool reuse);

// Joins `group` on the default interface; failures are ignored (a host
// without a multicast route still answers unicast).
void join_group(asio::ip::udp::socket& sock, std::string_view group);

// Received datagrams are cut to this size.
inline constexpr size_t kReceiveBytes = 1024;

}  // namespace qf::lan
