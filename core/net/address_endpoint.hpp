#pragma once
// Where to connect for a host and port.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qf {

// The endpoint of a host written as an IPv4 or IPv6 address (with a scope,
// "fe80::1%eth0"), or nothing for a name.
std::optional<asio::ip::tcp::endpoint> address_endpoint(std::string_view host, uint16_t port);

struct ConnectTargets {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code error;  // the lookup's, when it found nothing
};

// The endpoints to try, in order: an address as it is, a name through
// `resolver` (which the caller may cancel). Peers are kept by address: their
// connections then skip the resolver, whose thread and the C library's name
// service set-up cost milliseconds before the first byte goes out.
asio::awaitable<ConnectTargets> connect_targets(asio::ip::tcp::resolver& resolver, std::string host, uint16_t port);

}  // namespace qf
