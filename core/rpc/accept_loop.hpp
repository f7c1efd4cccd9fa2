#pragma once
// The one accept loop for TCP listeners (the mesh RPC listener of tests and
// tools, and the daemon's front-end port).

#include <asio.hpp>
#include <chrono>
#include <functional>

namespace qf::rpc {

// How long the loop rests when the process is out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{50};

// Accepts connections until the acceptor is closed and hands each socket,
// close-on-exec from the start, to `on_connection` (on the acceptor's
// executor; it should start a task and return). When accept fails for want of
// descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) the loop pauses
// kAcceptPause before it tries again: the listener stays readable, so trying
// at once would only spin. Other failures (a connection reset before it was
// taken) are skipped.
asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor,
                                         std::function<void(asio::ip::tcp::socket)> on_connection);

}  // namespace qf::rpc
