// The responder on UDP 5289: discovery probes and sync-now requests get the
// DiscoveryReply, node records are applied and answered with our own.
#include "daemon/lan/advertiser.hpp"

#include <array>

#include <asio/redirect_error.hpp>

#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "daemon/lan/udp_socket.hpp"
#include "daemon/sync/wakeup.hpp"

namespace qf::lan {

namespace {

constexpr std::string_view kProbeGroup = "239.255.82.88";
constexpr std::string_view kWords[] = {"QUILLFERN_DISCOVER", "QUILLFERN_SYNC_NOW"};

bool is_discovery_word(std::string_view datagram) {
  const std::string text = utf8_lossy(datagram);
  const std::string_view t = trim(text);
  for (std::string_view w : kWords)
    if (t.substr(0, w.size()) == w) return true;
  return false;
}

// "QUILLFERN_SYNC_NOW" is a request for a cycle; the discovery word only
// looks for a node.
bool asks_for_sync(std::string_view datagram) {
  const std::string text = utf8_lossy(datagram);
  return trim(text).substr(0, 18) == "QUILLFERN_SYNC_NOW";
}

bool same_node(std::string_view a, std::string_view b) { return a.size() == b.size() && eq_ignore_ascii_case(a, b); }

}  // namespace

asio::awaitable<void> run_lan_advertiser(std::filesystem::path config_dir, std::string node_id, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_udp(ex, kDiscoveryPort, false);
  if (!bound) co_return;
  asio::ip::udp::socket& sock = *bound;
  std::error_code ec;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  join_group(sock, kProbeGroup);

  std::array<uint8_t, kReceiveBytes> buf;
  for (;;) {
    asio::ip::udp::endpoint sender;
    const size_t n =
        co_await sock.async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Ignored, but never in a tight loop.
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const std::span<const uint8_t> datagram(buf.data(), n);
    if (auto rec = mdns::parse_mdns_txt_response(datagram)) {
      // File locks and writes: off the runtime's workers.
      auto reply = co_await rt::run_blocking([&]() -> std::optional<std::vector<uint8_t>> {
        upsert_mdns_peer(config_dir, node_id, *rec);
        if (same_node(rec->node_id, node_id)) return std::nullopt;
        return mdns::build_mdns_txt_announcement(build_own_mdns_record(config_dir, node_id, port));
      });
      // Another responder's answer comes from this same port: answering it
      // again would start two responders answering each other for ever.
      if (reply && sender.port() != kDiscoveryPort)
        co_await sock.async_send_to(asio::buffer(*reply), sender, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), n);
    if (!is_discovery_word(text)) continue;
    const std::string reply = discovery_reply_json(node_id, port);
    co_await sock.async_send_to(asio::buffer(reply), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (asks_for_sync(text))
      sync::request_sync_now();
    else
      sync::request_sync_after_probe();
  }
}

}  // namespace qf::lan
