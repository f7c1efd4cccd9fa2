#pragma once
// The HTTP/1.1 front end of the daemon's port: the binaries this node hands
// out, the self-update trigger, peers' pulls, and forwarding of everything
// else to the desktop web engine. One request per connection. Over TLS it
// serves only peers whose certificate a mesh pinned (403 for others); plain,
// what browsers and the web engine need, and the update trigger to this
// node's own user only.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <asio/ip/tcp.hpp>

#include "core/peer_tls/stream.hpp"
#include "core/rpc/service.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::front {

// How long a client has, from its accept, to send a whole request head.
inline constexpr std::chrono::seconds kHeadDeadline{30};

// Serves the one request of `socket` and closes it. `accepted_at` starts the
// head deadline.
rt::Task<void> handle_http_front_request(tls::PeerStream socket, asio::ip::tcp::endpoint peer, uint16_t own_port,
                                         std::chrono::steady_clock::time_point accepted_at);

// Answers a peer's pull (a PullPayload request id, the connection it came
// on, the peer its key proved) with the stream PullPayload would send;
// nothing when that would be a status. The daemon sets it once, before its port takes connections;
// unset, pulls over HTTP go to the web engine like any other request.
using PullAnswerer =
    std::function<rt::Task<std::optional<rpc::PayloadStream>>(std::string request_id, rpc::ConnectionInfo conn,
                                                              tls::VerifiedCaller caller)>;
void set_pull_answerer(PullAnswerer answerer);

}  // namespace qf::front
