#include "daemon/front/proxy.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "daemon/front/engine.hpp"
#include "daemon/front/request.hpp"

namespace qf::front {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kUnavailable = "QuillFern Desktop Web Engine is starting or unavailable.";
constexpr size_t kRelayBuffer = 8192;

// Copies until the source ends or fails, then ends the destination's writing.
rt::Task<void> client_to_engine(std::shared_ptr<tls::PeerStream> from, std::shared_ptr<tcp::socket> to) {
  char buf[kRelayBuffer];
  for (;;) {
    auto [ec, n] = co_await from->read_some(asio::buffer(buf));
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), kTuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> engine_to_client(std::shared_ptr<tcp::socket> from, std::shared_ptr<tls::PeerStream> to) {
  char buf[kRelayBuffer];
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) break;
    if (co_await to->write_all(asio::buffer(buf, n))) break;
  }
}

}  // namespace

rt::Task<void> forward_to_engine(tls::PeerStream client_stream, tcp::endpoint peer, uint16_t own_port,
                                 std::string bytes, size_t head_end) {
  auto client = std::make_shared<tls::PeerStream>(std::move(client_stream));
  auto engine_socket = co_await launch_desktop_dashboard(own_port);
  asio::error_code ec;
  if (!engine_socket) {
    std::string out = fmt::format(
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        kUnavailable.size(), kUnavailable);
    (void)co_await client->write_all(asio::buffer(out));
    client->close();
    co_return;
  }
  auto engine = std::make_shared<tcp::socket>(std::move(*engine_socket));
  engine->set_option(tcp::no_delay(true), ec);

  std::string first = rewrite_head_for_engine(bytes, head_end, peer.address().to_string());
  auto [wec, w] = co_await asio::async_write(*engine, asio::buffer(first), kTuple);
  if (wec) {
    client->close();
    engine->close(ec);
    co_return;
  }
  // Client to engine runs beside; engine to client here. When the engine is
  // done, both connections are shut down, which also ends the other
  // direction's read; each socket closes when the last direction lets go of
  // it. (A shutdown is safe beside the other task's pending read; a close
  // from this thread would not be.)
  asio::co_spawn(co_await asio::this_coro::executor, client_to_engine(client, engine), asio::detached);
  co_await engine_to_client(engine, client);
  // The engine's answer is whole. (No close_notify for a TLS client: the
  // other direction may still be reading, and our peers take a closed
  // connection for the end of an answer whose length they check.)
  client->socket().shutdown(tcp::socket::shutdown_both, ec);
  engine->shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace qf::front
