#pragma once
// The daemon's one TCP port: every accepted connection is peeked at; the
// HTTP/2 preface goes to the gRPC server's queue, anything else to the
// HTTP/1.1 front end.

#include <cstdint>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "core/runtime/runtime.hpp"
#include "daemon/mesh_service/service.hpp"

namespace qf::daemon {

// Accepts for ever (close-on-exec, non-blocking sockets), one task per
// connection. An accept error other than would-block pauses 50 ms.
rt::Task<void> accept_http_front_connections(asio::ip::tcp::acceptor& listener,
                                             std::shared_ptr<mesh_service::ConnectionQueue> queue, uint16_t own_port);

rt::Task<void> serve_http_front_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<mesh_service::ConnectionQueue> queue, uint16_t own_port,
                                           std::chrono::steady_clock::time_point accepted_at);

}  // namespace qf::daemon
