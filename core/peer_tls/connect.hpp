#pragma once
// Reaching a peer: a TCP connection to its address (close-on-exec from the
// start) and, for every call but pairing, TLS that accepts only the
// certificate pinned for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/peer_tls/stream.hpp"

namespace qf::tls {

struct Connected {
  std::optional<PeerStream> stream;  // empty on failure
  std::error_code error;             // kWrongPeerKey, std::errc::timed_out, the socket's …
  std::string message;               // the failure as a line for a person
};

// Connects to `host` (an address, or a name that is resolved) and `port`
// within `limit`, then, with a pin, shakes hands within what is left of it,
// or within `handshake_limit` when one is given: a peer that took the
// connection is there, and its answer is part of the call (a busy peer's
// event loop, just started, may take more than a reachability bound).
// Without a pin the stream is plain (pairing only). The stream's socket
// runs on `executor`. A peer that presents another certificate fails with
// "Peer '<id>' at <host>:<port> presented another key".
asio::awaitable<Connected> connect_to_peer(asio::any_io_executor executor, std::string host, uint16_t port,
                                           std::optional<PeerPin> pin, Alpn alpn,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds handshake_limit = {});

// "host:port", an IPv6 literal in brackets.
std::string host_and_port(std::string_view host, uint16_t port);

// This node's contexts, loaded (or made) on the blocking pool the first
// time: key and certificate files may have to be written.
asio::awaitable<Result<std::shared_ptr<const TlsContexts>>> local_tls_contexts_async();
// local_node_id() read on the blocking pool (config.json may be written).
asio::awaitable<std::string> local_node_id_async();

}  // namespace qf::tls
