// The mDNS task on UDP 5353: announces the node to 224.0.0.251 at start and
// every 30 s, and applies every node record it hears there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/steady_timer.hpp>

#include "core/runtime/runtime.hpp"
#include "daemon/lan/advertiser.hpp"
#include "daemon/lan/udp_socket.hpp"

namespace qf::lan {

namespace {

constexpr std::string_view kMdnsGroup = "224.0.0.251";
constexpr auto kAnnounceEvery = std::chrono::seconds(30);

struct Inputs {
  std::filesystem::path config_dir;
  std::string node_id;
  uint16_t port;
};

// Sent with a plain sendto on the descriptor: the receive loop owns the
// socket's asynchronous operations, and an announcement is one small datagram
// (dropped, like any failed send, when the buffer is full).
asio::awaitable<void> announce(asio::ip::udp::socket& sock, const Inputs& in) {
  auto packet = co_await rt::run_blocking(
      [&] { return mdns::build_mdns_txt_announcement(build_own_mdns_record(in.config_dir, in.node_id, in.port)); });
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, std::string(kMdnsGroup).c_str(), &group.sin_addr);
  (void)::sendto(sock.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

// The first tick is due at once, so a second announcement follows the one
// made at start.
asio::awaitable<void> announce_loop(asio::ip::udp::socket& sock, const Inputs& in) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await announce(sock, in);
    due += kAnnounceEvery;
  }
}

asio::awaitable<void> receive_loop(asio::ip::udp::socket& sock, const Inputs& in) {
  std::array<uint8_t, kReceiveBytes> buf;
  for (;;) {
    asio::ip::udp::endpoint sender;
    std::error_code ec;
    const size_t n =
        co_await sock.async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (auto rec = mdns::parse_mdns_txt_response(std::span<const uint8_t>(buf.data(), n)))
      co_await rt::run_blocking([&] { upsert_mdns_peer(in.config_dir, in.node_id, *rec); });
  }
}

}  // namespace

asio::awaitable<void> discovery_task(std::filesystem::path config_dir, std::string node_id, uint16_t port) {
  const Inputs in{std::move(config_dir), std::move(node_id), port};
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_udp(ex, kMdnsPort, true);
  if (!bound) bound = bind_udp(ex, kMdnsPort, false);
  if (!bound) co_return;
  asio::ip::udp::socket& sock = *bound;
  join_group(sock, kMdnsGroup);
  std::error_code ec;
  sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  co_await announce(sock, in);
  using namespace asio::experimental::awaitable_operators;
  co_await (announce_loop(sock, in) && receive_loop(sock, in));
}

void spawn_discovery_task(std::filesystem::path config_dir, std::string node_id, uint16_t port) {
  rt::Runtime* runtime = rt::current_runtime();
  if (runtime == nullptr) return;
  asio::co_spawn(runtime->executor(), discovery_task(std::move(config_dir), std::move(node_id), port), asio::detached);
}

}  // namespace qf::lan
