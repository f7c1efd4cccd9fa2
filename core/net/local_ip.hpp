#pragma once
// Which local address this device uses toward a host (or toward the internet
// at large): the address peers are told to call back on, and the node's own
// addresses on every network it can route to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Never fails: "127.0.0.1" when no probe yields a non-loopback address. The
// host is trimmed; "", "127.0.0.1" and "localhost" go straight to the default
// route. The probe is a UDP connect, which sends nothing. The result may be
// IPv6 text.
std::string detect_local_ip(std::optional<std::string_view> host = std::nullopt);

// The node's own addresses, default-route address first, then the source
// address toward 10.8.0.1, 10.0.0.1, 100.64.0.1, 172.16.0.1 and 192.168.1.1
// (port 5288), each once, never "127.0.0.1". Empty when nothing routes. A
// host with one network gives one address; a VPN or a second card adds its
// own. The discovery probe sends a subnet broadcast for each of them.
std::vector<std::string> list_local_addresses();

}  // namespace qf
