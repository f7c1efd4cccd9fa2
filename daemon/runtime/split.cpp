#include "daemon/runtime/split.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>

#include "core/peer_tls/connect.hpp"
#include "daemon/front/front.hpp"

namespace qf::daemon {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kPeekDeadline = 3s;
// A client that sent the start of its first bytes is given this long for
// the rest before the next look (the socket stays readable meanwhile).
constexpr auto kPeekPiecePause = 2ms;
constexpr auto kAcceptPause = 50ms;

tcp::endpoint endpoint_of(const sockaddr_storage& ss) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ep;
}

enum class Opening { kTls, kHttp2, kOther };

// What the client's first bytes say: a TLS record (0x16, a handshake), the
// HTTP/2 preface's "PRI ", or anything else (HTTP/1.1, or a client that sent
// nothing in time). Nothing is consumed.
rt::Task<Opening> peek_opening(tcp::socket& socket) {
  auto peek = [](tcp::socket& s) -> rt::Task<Opening> {
    for (;;) {
      char buf[4] = {0, 0, 0, 0};
      ssize_t n = ::recv(s.native_handle(), buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
      if (n >= 1 && buf[0] == 0x16) co_return Opening::kTls;
      if (n >= 4) co_return std::memcmp(buf, "PRI ", 4) == 0 ? Opening::kHttp2 : Opening::kOther;
      if (n == 0) co_return Opening::kOther;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return Opening::kOther;
      // Fewer than four bytes so far ("PRI " may come in pieces): wait for more.
      auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return Opening::kOther;
      if (n > 0) co_await rt::sleep_for(kPeekPiecePause);
    }
  };
  auto op = peek(socket);
  auto r = co_await rt::with_timeout(std::move(op), kPeekDeadline);
  co_return r ? *r : Opening::kOther;
}

}  // namespace

rt::Task<void> serve_http_front_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<mesh_service::ConnectionQueue> queue, uint16_t own_port,
                                           std::chrono::steady_clock::time_point accepted_at) {
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const Opening opening = co_await peek_opening(socket);
  std::optional<tls::PeerStream> stream;
  if (opening == Opening::kTls) {
    // Peers: TLS, each side proving its key. A stranger's certificate gets
    // through the handshake; what it may ask is decided per call.
    auto contexts = co_await tls::local_tls_contexts_async();
    if (!contexts) co_return;
    auto made = tls::PeerStream::server(std::move(socket), **contexts);
    if (!made) co_return;
    stream.emplace(std::move(made).value());
    if (co_await stream->handshake(tls::kHandshakeLimit)) co_return;
  } else {
    stream.emplace(std::move(socket));
  }
  if (opening == Opening::kHttp2 || (opening == Opening::kTls && stream->alpn() == tls::Alpn::kHttp2)) {
    // Waits while the queue is full; a closed queue drops the connection.
    (void)co_await queue->async_send(asio::error_code(), std::move(stream), kTuple);
    co_return;
  }
  // The front end reads and writes at once (relaying to the web engine): a
  // TLS stream must see both from one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto front = front::handle_http_front_request(std::move(*stream), peer, own_port, accepted_at);
  co_await asio::co_spawn(strand, std::move(front), asio::use_awaitable);
}

rt::Task<void> accept_http_front_connections(tcp::acceptor& listener,
                                             std::shared_ptr<mesh_service::ConnectionQueue> queue, uint16_t own_port) {
  auto io_ex = listener.get_executor();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (errno == EINTR) continue;
      // Out of descriptors or memory, or a connection that died in the
      // backlog: a short pause rather than a spin.
      co_await rt::sleep_for(kAcceptPause);
      continue;
    }
    auto accepted_at = std::chrono::steady_clock::now();
    tcp::endpoint peer = endpoint_of(ss);
    asio::error_code ec;
    tcp::socket socket(io_ex);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(io_ex, serve_http_front_connection(std::move(socket), peer, queue, own_port, accepted_at),
                   asio::detached);
  }
}

}  // namespace qf::daemon
