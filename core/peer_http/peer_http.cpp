#include "core/peer_http/peer_http.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/paths.hpp"
#include "core/config/preferences.hpp"
#include "core/net/local_ip.hpp"

namespace qf {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr uint64_t kReadFloorMs = 2000;

bool has_control_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// LF-separated lines, one CR before each LF removed.
std::vector<std::string_view> header_lines(std::string_view block) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= block.size()) {
    size_t lf = block.find('\n', start);
    std::string_view line = block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::optional<uint64_t> parse_number(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

std::string local_node_id() {
  fs::path prefs_path = join(resolve_config_dir(), "config.json");
  auto loaded = load_settings_or_defaults(prefs_path);
  if (!loaded) return {};
  AppPreferences prefs = std::move(loaded).value();
  return ensure_local_peer_id(prefs, prefs_path);
}

}  // namespace

bool has_chunked_transfer_encoding(std::string_view header_block) {
  for (auto line : header_lines(header_block)) {
    if (line.empty()) continue;
    if (lower_ascii(line).find("transfer-encoding: chunked") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  if (body.empty()) return out;
  size_t k = 0;
  for (;;) {
    if (body.size() - k < 2) return std::nullopt;
    size_t crlf = body.find("\r\n", k);
    if (crlf == std::string_view::npos) return std::nullopt;
    std::string_view size_line = body.substr(k, crlf - k);
    if (!is_valid_utf8(size_line)) return std::nullopt;
    size_line = trim_ws(size_line);
    size_line = size_line.substr(0, size_line.find(';'));
    auto size = parse_number(size_line, 16);
    if (!size) return std::nullopt;
    if (*size == 0) return out;
    size_t data = crlf + 2;
    if (*size > body.size() - data) return out;
    out.append(body.substr(data, static_cast<size_t>(*size)));
    k = data + static_cast<size_t>(*size) + 2;
    if (k >= body.size()) return out;
  }
}

std::optional<std::string> parse_peer_get_answer(std::string_view answer) {
  if (answer.size() < 4) return std::nullopt;
  size_t sep = answer.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string head = utf8_lossy(answer.substr(0, sep));
  std::string_view body = answer.substr(sep + 4);
  if (head.size() < 12 || (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0))
    return std::nullopt;
  for (auto line : header_lines(head)) {
    std::string l = lower_ascii(line);
    if (l.size() >= 15 && l.compare(0, 15, "content-length:") == 0) {
      auto n = parse_number(trim_ws(std::string_view(l).substr(15)), 10);
      if (n && *n > body.size()) return std::nullopt;
    }
  }
  if (has_chunked_transfer_encoding(head)) return decode_chunked_body(body);
  return std::string(body);
}

std::string peer_get_request_text(std::string_view host, uint16_t port, std::string_view path,
                                  std::string_view local_ip, std::string_view node_id) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nx-quillfern-endpoint: {}:{}\r\nx-quillfern-node-id: {}\r\n"
      "x-quillfern-platform: {}\r\nx-quillfern-version: {}\r\nConnection: close\r\n\r\n",
      path, host, port, local_ip, kAdvertisedPeerPort, node_id, kPeerPlatform, kPeerVersion);
}

rt::Task<std::optional<std::string>> peer_http_request(std::string host, uint16_t port, std::string path,
                                                       uint64_t timeout_ms) {
  if (has_control_bytes(host) || has_control_bytes(path)) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  // Arguments by reference and named before co_await: GCC 12 may destroy a
  // temporary of a co_await expression twice.
  auto connect = [](tcp::socket& s, const std::string& h, const std::string& service) -> rt::Task<bool> {
    tcp::resolver resolver(s.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(h, service, kTuple);
    if (rec) co_return false;
    auto [cec, ep] = co_await asio::async_connect(s, results, kTuple);
    co_return !cec;
  };
  const std::string service = std::to_string(port);
  auto connect_op = connect(*sock, host, service);
  auto connected = co_await rt::with_timeout(std::move(connect_op), std::chrono::milliseconds(timeout_ms));
  if (!connected || !*connected) co_return std::nullopt;
  set_close_on_exec(sock->native_handle());

  auto identity = co_await rt::run_blocking([&host] { return std::pair{detect_local_ip(host), local_node_id()}; });
  if (has_control_bytes(identity.first) || has_control_bytes(identity.second)) co_return std::nullopt;
  std::string request = peer_get_request_text(host, port, path, identity.first, identity.second);
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(request), kTuple);
  if (wec || written == 0) co_return std::nullopt;

  auto read_all = [](std::shared_ptr<tcp::socket> s) -> rt::Task<std::optional<std::string>> {
    std::string got;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
      if (ec == asio::error::eof) co_return got;
      if (ec) co_return std::nullopt;
      if (got.size() + n > kPeerAnswerCap) co_return std::nullopt;
      got.append(buf, n);
    }
  };
  auto read_op = read_all(sock);
  auto answer = co_await rt::with_timeout(std::move(read_op), std::chrono::milliseconds(std::max(timeout_ms, kReadFloorMs)));
  if (!answer || !*answer) co_return std::nullopt;
  co_return parse_peer_get_answer(**answer);
}

}  // namespace qf
