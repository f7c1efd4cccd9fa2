#include "daemon/runtime/split.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>

#include "daemon/front/front.hpp"

namespace qf::daemon {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kPeekDeadline = 3s;
constexpr auto kAcceptPause = 50ms;

tcp::endpoint endpoint_of(const sockaddr_storage& ss) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ep;
}

// True when the first four bytes are the HTTP/2 preface's "PRI ". Nothing
// is consumed; fewer bytes, a closed or silent client or an error say no.
rt::Task<bool> starts_with_http2_preface(tcp::socket& socket) {
  auto peek = [](tcp::socket& s) -> rt::Task<bool> {
    for (;;) {
      char buf[4] = {0, 0, 0, 0};
      ssize_t n = ::recv(s.native_handle(), buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) co_return n >= 4 && std::memcmp(buf, "PRI ", 4) == 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
      auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return false;
    }
  };
  auto r = co_await rt::with_timeout(peek(socket), kPeekDeadline);
  co_return r && *r;
}

}  // namespace

rt::Task<void> serve_http_front_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<mesh_service::ConnectionQueue> queue, uint16_t own_port,
                                           std::chrono::steady_clock::time_point accepted_at) {
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (co_await starts_with_http2_preface(socket)) {
    // Waits while the queue is full; a closed queue drops the connection.
    std::optional<tcp::socket> handed(std::move(socket));
    (void)co_await queue->async_send(asio::error_code(), std::move(handed), kTuple);
    co_return;
  }
  co_await front::handle_http_front_request(std::move(socket), peer, own_port, accepted_at);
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
