#pragma once
// Which local address this device uses toward a host (or toward the internet
// at large): the address peers are told to call back on.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Never fails: "127.0.0.1" when no probe yields a non-loopback address. The
// probe is a UDP connect, which sends nothing. The result may be IPv6 text.
std::string detect_local_ip(std::optional<std::string_view> host = std::nullopt);

}  // namespace qf
