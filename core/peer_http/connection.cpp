#include "core/peer_http/connection.hpp"

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "core/base/fs.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/answer_head.hpp"

namespace qf::peer_http_detail {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint64_t kLongestWaitMs = 24ull * 3600 * 1000;

std::string local_node_id() {
  fs::path prefs_path = join(resolve_config_dir(), "config.json");
  auto loaded = load_settings_or_defaults(prefs_path);
  if (!loaded) return {};
  AppPreferences prefs = std::move(loaded).value();
  return ensure_local_peer_id(prefs, prefs_path);
}

}  // namespace

bool has_control_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Millis clamp_ms(uint64_t ms) { return Millis(static_cast<int64_t>(std::min(ms, kLongestWaitMs))); }

rt::Task<Connected> connect_reporting(std::string host, uint16_t port, Millis limit) {
  auto sock = std::make_shared<Socket>(co_await asio::this_coro::executor);
  // Each task is named before it is awaited: GCC 12 may destroy a temporary
  // of a co_await expression twice.
  auto connect = [](Socket& s, std::string h, std::string service) -> rt::Task<std::error_code> {
    tcp::resolver resolver(s.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(h, service, tcp::resolver::numeric_service, kTuple);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(s, results, kTuple);
    co_return cec;
  };
  auto op = connect(*sock, std::string(bare_host(host)), std::to_string(port));
  auto connected = co_await rt::with_timeout(std::move(op), limit);
  Connected out;
  if (!connected) {
    out.error = std::make_error_code(std::errc::timed_out);
  } else if (*connected) {
    out.error = *connected;
  } else {
    set_close_on_exec(sock->native_handle());
    out.socket = std::move(sock);
  }
  co_return out;
}

rt::Task<std::shared_ptr<Socket>> connect_within(std::string host, uint16_t port, Millis limit) {
  auto op = connect_reporting(std::move(host), port, limit);
  Connected c = co_await std::move(op);
  co_return c.socket;
}

rt::Task<std::error_code> write_reporting(std::shared_ptr<Socket> sock, std::string text, Millis limit) {
  auto write = [](std::shared_ptr<Socket> s, const std::string& t) -> rt::Task<std::error_code> {
    auto [ec, written] = co_await asio::async_write(*s, asio::buffer(t), kTuple);
    if (!ec && (written != t.size() || written == 0)) ec = std::make_error_code(std::errc::io_error);
    co_return ec;
  };
  auto op = write(sock, text);
  auto done = co_await rt::with_timeout(std::move(op), limit);
  if (!done) co_return std::make_error_code(std::errc::timed_out);
  co_return *done;
}

rt::Task<bool> write_within(std::shared_ptr<Socket> sock, std::string text, Millis limit) {
  auto op = write_reporting(std::move(sock), std::move(text), limit);
  std::error_code ec = co_await std::move(op);
  co_return !ec;
}

rt::Task<Received> read_until_close(std::shared_ptr<Socket> sock, Millis limit, size_t cap) {
  auto got = std::make_shared<Received>();
  auto read = [](std::shared_ptr<Socket> s, std::shared_ptr<Received> r, size_t cap) -> rt::Task<void> {
    std::string& bytes = r->bytes;
    bool sized = false;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (ec == asio::error::eof) co_return;
      if (ec) {
        r->end = ReadEnd::kFailed;
        co_return;
      }
      if (n > cap - std::min(cap, bytes.size())) {
        r->end = ReadEnd::kOverCap;
        co_return;
      }
      bytes.append(buf, n);
      if (!sized) {
        size_t sep = bytes.find("\r\n\r\n");
        if (sep != std::string::npos) {
          sized = true;
          // One allocation for a large body in place of a doubling series.
          uint64_t declared = largest_declared_length(std::string_view(bytes).substr(0, sep));
          if (declared > 0 && declared <= cap - std::min<size_t>(cap, sep + 4)) bytes.reserve(sep + 4 + declared);
        }
      }
    }
  };
  auto op = read(sock, got, cap);
  bool finished = co_await rt::with_timeout(std::move(op), limit);
  if (!finished) got->end = ReadEnd::kTimedOut;
  Received out = std::move(*got);
  co_return out;
}

rt::Task<Identity> identity_toward(std::string host) {
  std::string bare(bare_host(host));
  auto values = co_await rt::run_blocking([&bare] { return std::pair{detect_local_ip(bare), local_node_id()}; });
  Identity out;
  out.local_ip = std::move(values.first);
  out.node_id = std::move(values.second);
  co_return out;
}

}  // namespace qf::peer_http_detail
