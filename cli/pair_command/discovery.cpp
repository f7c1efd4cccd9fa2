// Finding a pairing host on the LAN: one discovery datagram to every
// broadcast target, then every answer for 250 ms. Unlike the daemon's probe
// it records nothing and any datagram makes its sender a candidate (a host
// that answers with something other than JSON is still tried on --port).
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>

#include "cli/pair_command/pair_command.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qf {

namespace {

using asio::ip::udp;
constexpr std::string_view kDatagram = "QUILLFERN_DISCOVER";
constexpr uint16_t kDiscoveryPort = 5289;
// One limit for the whole listening phase, not for each answer: a steady stream of replies does
// not extend it.
constexpr auto kListen = std::chrono::milliseconds(250);

std::vector<std::string> targets(const std::vector<std::string>& local_addresses) {
  std::vector<std::string> out{"255.255.255.255", "239.255.82.88"};
  for (const auto& a : local_addresses) {
    size_t dots = 0;
    for (char c : a) dots += c == '.';
    if (dots == 3) out.push_back(a.substr(0, a.rfind('.') + 1) + "255");
  }
  return out;
}

}  // namespace

std::optional<PairCandidate> pairing_candidate_from_reply(std::string_view sender, std::string_view datagram,
                                                          std::string_view local_peer_id,
                                                          const std::vector<std::string>& local_addresses,
                                                          uint16_t default_port,
                                                          const std::vector<PairCandidate>& known) {
  PairCandidate c{std::string(sender), default_port};
  auto parsed = json::parse_strict(utf8_lossy(datagram));
  if (parsed && parsed->is_object()) {
    if (auto p = parsed->find("port"); p != parsed->end() && p->is_number_unsigned()) {
      // Read at 64 bits so the range check sees the real number: 70000 is refused here and the
      // default port stays, where an early cast to 16 bits would have turned it into 4464.
      uint64_t port = p->get<uint64_t>();
      if (port >= 1024 && port <= 65535) c.port = static_cast<uint16_t>(port);
    }
    if (auto id = parsed->find("node_id"); id != parsed->end() && id->is_string()) {
      const auto& text = id->get_ref<const std::string&>();
      // An empty node_id says nothing about the sender, so it is not compared; the address check
      // below still applies.
      if (!text.empty() && eq_ignore_ascii_case(text, local_peer_id)) return std::nullopt;
    }
  }
  if (sender == "127.0.0.1" || std::find(local_addresses.begin(), local_addresses.end(), sender) != local_addresses.end())
    return std::nullopt;
  // Equality covers address and port, so one host answering with two ports gives two candidates;
  // find_host then asks only the first for each address.
  if (std::find(known.begin(), known.end(), c) != known.end()) return std::nullopt;
  return c;
}

rt::Task<std::vector<PairCandidate>> discover_pairing_candidates(std::string local_peer_id,
                                                                 std::vector<std::string> local_addresses,
                                                                 uint16_t default_port) {
  std::vector<PairCandidate> found;
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<udp::socket>(ex);
  asio::error_code ec;
  // A socket that cannot be opened or bound yields an empty list, not an error, and find_host goes
  // on to its sweep.
  sock->open(udp::v4(), ec);
  if (ec) co_return found;
  set_close_on_exec(sock->native_handle());
  sock->bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return found;
  // Without this option the system refuses sends to broadcast addresses.
  sock->set_option(asio::socket_base::broadcast(true), ec);
  for (const auto& t : targets(local_addresses)) {
    auto address = asio::ip::make_address_v4(t, ec);
    if (ec) continue;
    // A failed send leaves its error in ec, which the next pass overwrites: one unreachable target
    // does not keep the others from being asked.
    sock->send_to(asio::buffer(kDatagram.data(), kDatagram.size()), udp::endpoint(address, kDiscoveryPort), 0, ec);
  }

  // The lambda captures nothing and takes all it needs as parameters, since a coroutine keeps its
  // parameters but not the closure's captures. The references point into the awaiting coroutine's
  // frame; the socket is shared.
  auto receive = [](std::shared_ptr<udp::socket> s, std::vector<PairCandidate>& out, const std::string& local_id,
                    const std::vector<std::string>& own, uint16_t port) -> rt::Task<void> {
    char buf[512];
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      // The list being filled is also the list of known candidates, so a host reached through
      // several targets is added once.
      auto c = pairing_candidate_from_reply(from.address().to_string(), std::string_view(buf, n), local_id, own, port,
                                            out);
      if (c) out.push_back(std::move(*c));
    }
  };
  // The loop ends by itself only on a socket error, so running out of time is the normal end and
  // the result is ignored; the answers are already in found.
  auto op = receive(sock, found, local_peer_id, local_addresses, default_port);
  (void)co_await rt::with_timeout(std::move(op), kListen);
  co_return found;
}

}  // namespace qf
