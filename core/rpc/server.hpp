#pragma once
// The server side of quillfern.v1.ClipboardMesh: HTTP/2 on connections
// handed over by the daemon's accept loop, TLS between peers (the handshake
// already done) or plain for pairing. Each request is routed
// by its path to one of the six handlers; every failure becomes a gRPC status
// in an HTTP 200 answer, and none ends the connection.

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/peer_tls/stream.hpp"
#include "core/rpc/body_budget.hpp"
#include "core/rpc/grpc_frame.hpp"
#include "core/rpc/service.hpp"

namespace qf::rpc {

struct ClipboardMeshServer {
  std::shared_ptr<const ClipboardMeshHandlers> handlers;
  std::optional<size_t> max_decoding_message_size = kMaxMessageSize256;
  std::optional<size_t> max_encoding_message_size = kMaxMessageSize256;
  // After this much silence the server PINGs, and closes the connection when
  // no answer comes within keepalive_timeout.
  std::chrono::milliseconds keepalive_interval{15000};
  std::chrono::milliseconds keepalive_timeout{5000};
  // A request whose body makes no progress for this long is answered 1
  // "Timeout expired", so a stalled client holds its stream for seconds.
  std::chrono::milliseconds request_body_timeout{10000};
  // Room for request messages, shared by every connection served with a
  // copy of this record.
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>();
  // How long a call waits for room for its request message before it is
  // answered 1 "Timeout expired".
  std::chrono::milliseconds body_budget_wait{120000};
};

// Serves one accepted connection until it ends. The connection speaks HTTP/2
// from its first byte; `already_read` holds bytes a caller took off the
// socket before handing it over (a peek leaves none). Runs the connection on
// a strand of the socket's executor.
asio::awaitable<void> serve_http2_connection(tls::PeerStream stream, ClipboardMeshServer server,
                                             std::string already_read = {});
asio::awaitable<void> serve_http2_connection(asio::ip::tcp::socket socket,
                                             ClipboardMeshServer server,
                                             std::string already_read = {});

// Accepts connections until the acceptor is closed and serves each one as
// above, each on its own: TLS with `tls` when given (a handshake that fails
// ends the connection), else plain. For tests and tools; the daemon's own
// accept loop splits TLS, HTTP/2 and HTTP/1.1 first.
asio::awaitable<void> serve_clipboard_mesh_listener(asio::ip::tcp::acceptor& acceptor,
                                                    ClipboardMeshServer server,
                                                    std::shared_ptr<const tls::TlsContexts> tls = nullptr);

}  // namespace qf::rpc
