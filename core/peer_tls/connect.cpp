/*
 * Opens a TCP connection to a peer and, when a pin is given, runs the TLS handshake over it before
 * handing out the stream. This node's contexts are loaded first, so bad local credentials fail
 * before any socket is opened. Then the addresses of the host are tried one after another under a
 * single time limit. Failures come back as an error code and a message in the result, whose stream
 * is filled only after a plain connect or a completed handshake.
 */
#include "core/peer_tls/connect.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/base/fs.hpp"
#include "core/net/address_endpoint.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::tls {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes an awaited Asio operation return its error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "[::1]" becomes "::1", the form used for connecting; a host with only one of the brackets stays
// as it is.
std::string bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Tries each address in turn; each socket is close-on-exec before it
// connects (Asio's own open would leave it inheritable).
asio::awaitable<std::error_code> connect_any(tcp::socket& socket, std::string host, uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto targets = co_await connect_targets(resolver, std::move(host), port);
  if (targets.error) co_return targets.error;
  // This value stands if the resolver gives no endpoint; otherwise the error of the last address
  // tried is returned.
  std::error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : targets.endpoints) {
    std::error_code ignored;
    // After a failed attempt the socket is still open, and opening it again would fail with
    // already_open.
    if (socket.is_open()) socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    set_close_on_exec(socket.native_handle());
    std::tie(ec) = co_await socket.async_connect(endpoint, kTuple);
    if (!ec) break;
  }
  co_return ec;
}

}  // namespace

// Brackets are removed before they are added, so "::1" and "[::1]" both give "[::1]:8080" for port
// 8080.
std::string host_and_port(std::string_view host, uint16_t port) {
  std::string h = bare(host);
  if (h.find(':') != std::string::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

asio::awaitable<Result<std::shared_ptr<const TlsContexts>>> local_tls_contexts_async() {
  co_return co_await rt::run_blocking([] { return local_tls_contexts(); });
}

asio::awaitable<std::string> local_node_id_async() {
  co_return co_await rt::run_blocking([] { return local_node_id(); });
}

asio::awaitable<Connected> connect_to_peer(asio::any_io_executor executor, std::string host, uint16_t port,
                                           std::optional<PeerPin> pin, Alpn alpn, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds handshake_limit) {
  Connected out;
  const std::string where = host_and_port(host, port);
  // The clock starts before the contexts load, so without a handshake limit of its own the
  // handshake also pays for that time.
  const auto started = Clock::now();
  std::shared_ptr<const TlsContexts> contexts;
  if (pin) {
    auto loaded = co_await local_tls_contexts_async();
    if (!loaded) {
      out.error = std::make_error_code(std::errc::permission_denied);
      out.message = fmt::format("Cannot call {}: {}", where, loaded.error().message);
      co_return out;
    }
    contexts = std::move(loaded).value();
  }
  tcp::socket socket(executor);
  // connect_any holds a reference to `socket`, which must stay in this frame until the await is
  // over. The host is passed as a string of its own because the coroutine outlives the temporary
  // that bare returns.
  auto connect = connect_any(socket, bare(host), port);
  auto connected = co_await rt::with_timeout(std::move(connect), limit);
  // An empty result means the time ran out. A result with a nonzero error code is a failed
  // connect; a zero code counts as false and passes.
  if (!connected || *connected) {
    std::error_code ignored;
    socket.close(ignored);
    out.error = connected ? *connected : std::make_error_code(std::errc::timed_out);
    out.message = connected ? fmt::format("Failed to connect to {}: {}", where, out.error.message())
                            : fmt::format("Connection to {} timed out after {} ms", where, limit.count());
    co_return out;
  }
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!pin) {
    out.stream.emplace(std::move(socket));
    co_return out;
  }
  auto made = PeerStream::client(std::move(socket), *contexts, *pin, alpn);
  if (!made) {
    out.error = std::make_error_code(std::errc::not_enough_memory);
    out.message = fmt::format("Cannot call {}: {}", where, made.error().message);
    co_return out;
  }
  PeerStream stream = std::move(made).value();
  // With a limit of 1000 ms and 700 ms already used, 300 ms are left. The subtraction can reach
  // zero or below, so the handshake call raises it to at least 1 ms.
  const auto left = handshake_limit.count() > 0
                        ? handshake_limit
                        : std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - started));
  const std::error_code shaken = co_await stream.handshake(std::max(left, std::chrono::milliseconds(1)));
  if (shaken) {
    stream.close();
    out.error = shaken;
    // A wrong key gets its own message with the pinned peer's id, since the peer was reached but
    // did not present the pinned certificate. The timeout message names the limit the caller set,
    // not the share that was left.
    if (shaken == kWrongPeerKey)
      out.message = fmt::format("Peer '{}' at {} presented another key", pin->peer_id, where);
    else if (shaken == std::errc::timed_out)
      out.message = fmt::format("TLS with {} timed out after {} ms", where,
                                (handshake_limit.count() > 0 ? handshake_limit : limit).count());
    else
      out.message = fmt::format("TLS with {} failed: {}", where, shaken.message());
    co_return out;
  }
  // From here on the stream belongs to the result; on a pinned call this is the one place that
  // fills it.
  out.stream.emplace(std::move(stream));
  co_return out;
}

}  // namespace qf::tls
