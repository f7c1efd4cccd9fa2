// The receiver's own GET: one connection per request, read until the peer
// closes it, then picked apart by the peer answer rules of core/peer_http.
#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/peer_http.hpp"

namespace qf::file_receiver {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kConnectTimeout{2};
constexpr std::chrono::seconds kReadTimeout{60};
// Room for the answer's head on top of the body's cap.
constexpr size_t kHeadAllowance = 65536;

bool has_control_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string host_for_header(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return fmt::format("[{}]", host);
  return std::string(host);
}

bool is_pchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*,;:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Connects and reads the whole answer; what was read when the time ran out
// or the read failed is the answer.
rt::Task<std::optional<std::string>> exchange(std::string host, uint16_t port, std::string path, size_t cap) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  // Arguments by reference and named before co_await (GCC 12, docs/README.md).
  auto connect = [](tcp::socket& s, const std::string& h, const std::string& service) -> rt::Task<bool> {
    tcp::resolver resolver(s.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(h, service, kTuple);
    if (rec) co_return false;
    auto [cec, ep] = co_await asio::async_connect(s, results, kTuple);
    co_return !cec;
  };
  const std::string service = std::to_string(port);
  auto connect_op = connect(*sock, host, service);
  auto connected = co_await rt::with_timeout(std::move(connect_op), kConnectTimeout);
  if (!connected || !*connected) co_return std::nullopt;
  set_close_on_exec(sock->native_handle());

  // Captured by reference: GCC 12 destroys a closure built in a co_await twice.
  std::string local_ip = co_await rt::run_blocking([&host] { return detect_local_ip(std::string_view(host)); });
  if (has_control_bytes(local_ip)) co_return std::nullopt;
  std::string request = http_pull_request_text(host, port, path, local_ip);
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(request), kTuple);
  if (wec || written != request.size()) co_return std::nullopt;

  auto got = std::make_shared<std::string>();
  auto read_all = [](std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> out,
                     size_t limit) -> rt::Task<bool> {
    std::string buf(65536, '\0');
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        if (out->size() + n > limit) co_return false;
        out->append(buf.data(), n);
      }
      if (ec) co_return true;
    }
  };
  auto read_op = read_all(sock, got, cap + kHeadAllowance);
  auto within_cap = co_await rt::with_timeout(std::move(read_op), kReadTimeout);
  if (within_cap && !*within_cap) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

std::string encode_path_part(std::string_view part) {
  std::string out;
  for (unsigned char c : part) {
    if (is_pchar(c) && c != '&' && c != '=' && c != '+') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string http_pull_request_text(std::string_view host, uint16_t port, std::string_view path,
                                   std::string_view local_ip) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nx-quillfern-endpoint: {}:{}\r\nConnection: close\r\n\r\n",
                     path, host_for_header(host), port, host_for_header(local_ip), port);
}

rt::Task<std::optional<std::string>> read_http_response_with_timeouts(std::string host, uint16_t port,
                                                                      std::string path, size_t cap) {
  if (host.empty() || has_control_bytes(host) || has_control_bytes(path)) co_return std::nullopt;
  auto answer = co_await exchange(std::move(host), port, std::move(path), cap);
  if (!answer) co_return std::nullopt;
  auto body = parse_peer_get_answer(*answer);
  if (!body || body->size() > cap) co_return std::nullopt;
  co_return body;
}

std::string to_forward_slashes(std::string_view path) {
  std::string s = utf8_lossy(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace qf::file_receiver
