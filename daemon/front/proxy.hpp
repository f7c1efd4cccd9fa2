#pragma once
// Forwarding one request to the desktop web engine and relaying both ways.

#include <cstdint>
#include <string>

#include <asio/ip/tcp.hpp>

#include "core/peer_tls/stream.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::front {

// `bytes` holds the request head (ending at `head_end`) and any body bytes
// read with it. Answers 502 when no engine comes up.
// The client's stream may be TLS: both directions then run on the caller's
// strand.
rt::Task<void> forward_to_engine(tls::PeerStream client, asio::ip::tcp::endpoint peer, uint16_t own_port,
                                 std::string bytes, size_t head_end);

}  // namespace qf::front
