#pragma once
// Internal to discovery: the prober socket, the probes every routine sends,
// and a receive bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "core/runtime/runtime.hpp"

namespace qf::discovery {

// UDP on 0.0.0.0 with a port of the system's choice, broadcast on (a refusal
// is ignored), close-on-exec; nothing when it cannot be bound.
std::optional<asio::ip::udp::socket> open_prober(const asio::any_io_executor& ex);

// The probe to 255.255.255.255, to 239.255.82.88 and to the ".255" of each
// own IPv4 address, all on 5289, then to each of `direct`. Send results are
// ignored: a network that refuses one target still gets the others.
void send_probes(asio::ip::udp::socket& sock, const std::vector<asio::ip::udp::endpoint>& direct = {});

// One datagram received before `deadline` (its length, cut to the buffer),
// or nothing when the deadline passes or the receive fails.
rt::Task<std::optional<size_t>> receive_before(asio::ip::udp::socket& sock, std::span<char> buf,
                                               asio::ip::udp::endpoint& sender,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace qf::discovery
