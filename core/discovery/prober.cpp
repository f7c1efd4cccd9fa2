// The probe itself and the one-peer lookup. Both the daemon (a peer that does
// not answer at its stored address) and the command line (a file clip's
// origin) look for one node id; they differ only in how long they listen.
#include "core/discovery/prober.hpp"

#include <array>

#include <asio/redirect_error.hpp>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/discovery/discovery.hpp"
#include "core/net/local_ip.hpp"

namespace qf::discovery {

using asio::ip::udp;

namespace {

// Cut to this: a longer reply does not parse and is skipped.
constexpr size_t kLookupReceiveBytes = 512;

void send_to(udp::socket& sock, const std::string& address) {
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return;
  sock.send_to(asio::buffer(kProbeDatagram.data(), kProbeDatagram.size()), udp::endpoint(addr, kDiscoveryPort), 0, ec);
}

rt::Task<std::optional<size_t>> receive_one(udp::socket& sock, std::span<char> buf, udp::endpoint& sender) {
  std::error_code ec;
  const size_t n = co_await sock.async_receive_from(asio::buffer(buf.data(), buf.size()), sender,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return n;
}

}  // namespace

std::optional<udp::socket> open_prober(const asio::any_io_executor& ex) {
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  set_close_on_exec(sock.native_handle());
  sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  return sock;
}

void send_probes(udp::socket& sock, const std::vector<udp::endpoint>& direct) {
  send_to(sock, "255.255.255.255");
  send_to(sock, std::string(kProbeGroup));
  for (const std::string& own : list_local_addresses()) {
    // The first three parts as they are, without a numeric check: anything
    // that is not a usable address fails to parse and is passed over.
    std::vector<std::string_view> parts;
    std::string_view rest = own;
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
      parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    if (parts.size() != 4) continue;
    send_to(sock, std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + ".255");
  }
  std::error_code ec;
  for (const udp::endpoint& to : direct)
    sock.send_to(asio::buffer(kProbeDatagram.data(), kProbeDatagram.size()), to, 0, ec);
}

rt::Task<std::optional<size_t>> receive_before(udp::socket& sock, std::span<char> buf, udp::endpoint& sender,
                                               std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  auto got = co_await rt::with_timeout(receive_one(sock, buf, sender), left);
  if (!got) co_return std::nullopt;
  co_return *got;
}

rt::Task<std::optional<FoundPeer>> broadcast_discovery_probe(std::string peer_id, uint16_t default_port,
                                                             std::chrono::milliseconds window) {
  if (is_blank(peer_id)) co_return std::nullopt;
  auto opened = open_prober(co_await asio::this_coro::executor);
  if (!opened) co_return std::nullopt;
  udp::socket& sock = *opened;
  send_probes(sock);
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::array<char, kLookupReceiveBytes> buf{};
  for (;;) {
    udp::endpoint sender;
    auto n = co_await receive_before(sock, buf, sender, deadline);
    if (!n) co_return std::nullopt;
    auto reply = parse_discovery_reply(std::string_view(buf.data(), *n));
    if (!reply || !reply->node_id || !eq_ignore_ascii_case(*reply->node_id, peer_id)) continue;
    co_return FoundPeer{sender.address().to_string(), reply->port.value_or(default_port)};
  }
}

rt::Task<std::optional<FoundPeer>> discover_lan_nodes(std::string node_id, uint16_t default_port) {
  return broadcast_discovery_probe(std::move(node_id), default_port, kNodeLookupWindow);
}

}  // namespace qf::discovery
