/*
 * Checks whether a peer's address accepts a TCP connection, and reads the port and id this node
 * gives its peers. A probe screens the host text, then runs one connect attempt under a time
 * limit. The config readers keep nothing between calls and fall back to a default.
 */
#include "daemon/sync/peer_reach.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>

#include "core/base/fs.hpp"
#include "core/config/device_name.hpp"
#include "core/config/node_record.hpp"
#include "core/config/preferences.hpp"
#include "core/net/address_endpoint.hpp"

namespace qf::sync {

namespace {

using asio::ip::tcp;

rt::Task<bool> connect_once(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  // IPv6 literals arrive bare or bracketed.
  std::string_view h = host;
  // "[::1]" becomes "::1"; the size check leaves a bare "[]" as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  tcp::resolver resolver(ex);
  auto targets = co_await connect_targets(resolver, std::string(h), port);
  if (targets.error) co_return false;
  tcp::socket socket(ex);
  // A refused connection lands in ec instead of throwing, so it ends as false.
  co_await asio::async_connect(socket, targets.endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

}  // namespace

bool has_control_byte(std::string_view s) {
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and so below
  // 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

rt::Task<Reach> probe_tcp(std::string host, uint16_t port, std::chrono::milliseconds limit) {
  if (host.empty() || has_control_byte(host)) co_return Reach::kFailed;
  auto got = co_await rt::with_timeout(connect_once(std::move(host), port), limit);
  // Empty means the limit ran out; a held false means resolving or connecting failed within it.
  if (!got) co_return Reach::kTimedOut;
  co_return *got ? Reach::kConnected : Reach::kFailed;
}

uint16_t own_service_port(const std::filesystem::path& config_dir) {
  if (auto node = load_node_config(join(config_dir, "node.json"))) return node->listen_port;
  // The dashboard's own port never names this node's service port.
  return 5288;
}

std::string local_peer_id_or(const std::filesystem::path& config_dir, std::string_view fallback) {
  auto path = join(config_dir, "config.json");
  auto prefs = load_settings_or_defaults(path);
  if (!prefs) return std::string(fallback);
  std::string id = ensure_local_peer_id(*prefs, path);
  return id.empty() ? std::string(fallback) : id;
}

}  // namespace qf::sync
