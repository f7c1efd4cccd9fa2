#pragma once
// Connecting to a host that is written as an address.

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// The endpoint of a host written as an IPv4 or IPv6 address (with a scope,
// "fe80::1%eth0"), or nothing for a name. Peers are kept by address: their
// connections then skip the resolver, whose thread and the C library's name
// service set-up cost milliseconds before the first byte goes out.
inline std::optional<asio::ip::tcp::endpoint> address_endpoint(std::string_view host, uint16_t port) {
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

}  // namespace qf
