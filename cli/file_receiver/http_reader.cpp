// The receiver's own GET: one TLS connection to the pinned peer per request,
// read until the peer closes it, then picked apart by the peer answer rules
// of core/peer_http.
#include <fmt/format.h>

#include "cli/file_receiver/file_receiver.hpp"
#include "core/base/text.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/connect.hpp"

namespace qf::file_receiver {

namespace {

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

// A status line other than 200: the peer does not serve this path.
bool declines(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) return false;
  std::string_view code = answer.substr(9, 3);
  return code.size() == 3 && is_ascii_digits(code) && code != "200";
}

struct Exchange {
  std::optional<std::string> answer;
  bool declined = false;  // refused, or a status other than 200 too long to hold
};

// Connects and reads the whole answer; what was read when the time ran out
// or the read failed is the answer.
rt::Task<Exchange> exchange(std::string host, uint16_t port, tls::PeerPin pin, std::string path, size_t cap) {
  auto ex = co_await asio::this_coro::executor;
  Exchange out;
  auto connected = co_await tls::connect_to_peer(ex, host, port, std::move(pin), tls::Alpn::kHttp11, kConnectTimeout);
  if (!connected.stream) {
    out.declined = connected.error == asio::error::connection_refused;
    co_return out;
  }
  auto stream = std::make_shared<tls::PeerStream>(std::move(*connected.stream));

  // Captured by reference: GCC 12 destroys a closure built in a co_await twice.
  std::string local_ip = co_await rt::run_blocking([&host] { return detect_local_ip(std::string_view(host)); });
  if (has_control_bytes(local_ip)) co_return out;
  std::string request = http_pull_request_text(host, port, path, local_ip);
  if (co_await stream->write_all(asio::buffer(request))) co_return out;

  auto got = std::make_shared<std::string>();
  auto read_all = [](std::shared_ptr<tls::PeerStream> s, std::shared_ptr<std::string> out,
                     size_t limit) -> rt::Task<bool> {
    std::string buf(65536, '\0');
    for (;;) {
      auto [ec, n] = co_await s->read_some(asio::buffer(buf));
      if (n > 0) {
        if (out->size() + n > limit) co_return false;
        out->append(buf.data(), n);
      }
      if (ec) co_return true;
    }
  };
  auto read_op = read_all(stream, got, cap + kHeadAllowance);
  auto within_cap = co_await rt::with_timeout(std::move(read_op), kReadTimeout);
  stream->close();
  if (within_cap && !*within_cap) {
    // Too long to hold; its status still says whether the path is served.
    out.declined = declines(*got);
    co_return out;
  }
  out.answer = std::move(*got);
  co_return out;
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

rt::Task<HttpAnswer> read_http_response_with_timeouts(std::string host, uint16_t port, tls::PeerPin pin,
                                                      std::string path, size_t cap) {
  HttpAnswer out;
  if (host.empty() || has_control_bytes(host) || has_control_bytes(path)) co_return out;
  auto got = co_await exchange(std::move(host), port, std::move(pin), std::move(path), cap);
  out.declined = got.declined || (got.answer && declines(*got.answer));
  if (!got.answer) co_return out;
  auto body = parse_peer_get_answer(*got.answer);
  if (body && body->size() <= cap) out.body = std::move(body);
  co_return out;
}

std::string to_forward_slashes(std::string_view path) {
  std::string s = utf8_lossy(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace qf::file_receiver
