// One pairing exchange with one host (CPace over gRPC, else over the HTTP
// fallback), and the TCP probe in front of it for sweeps. Every wait is
// bounded: 800 ms to set up the gRPC channel, 3 s per call, 3 s for each
// fallback connect and 30 s for each of its writes and replies.
#include <sodium.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/net/address_endpoint.hpp"
#include "core/pairing/cpace.hpp"
#include "core/pairing/pairing.hpp"
#include "core/rpc/client.hpp"

namespace qf::pairing {

namespace {

namespace cpace = pairing::cpace;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// One attempt's inputs, texts as they go on the wire.
struct PairingRequestInput {
  std::string host;
  std::string candidate_node_id;
  std::string friendly_name;
  std::string fingerprint;
  uint32_t pin = 0;
  uint16_t port = 0;
};

// Tries the resolved addresses in order; each socket is close-on-exec before
// it connects.
rt::Task<bool> connect_tcp(tcp::socket& s, const std::string& host, uint16_t port) {
  tcp::resolver resolver(s.get_executor());
  auto targets = co_await connect_targets(resolver, host, port);
  for (const auto& endpoint : targets.endpoints) {
    asio::error_code ignored;
    s.close(ignored);
    asio::error_code ec;
    s.open(endpoint.protocol(), ec);
    if (ec) continue;
    set_close_on_exec(s.native_handle());
    auto [cec] = co_await s.async_connect(endpoint, kTuple);
    if (!cec) co_return true;
  }
  co_return false;
}

rt::Task<bool> connect_within(tcp::socket& s, const std::string& host, uint16_t port,
                              std::chrono::steady_clock::duration limit) {
  auto op = connect_tcp(s, host, port);
  auto done = co_await rt::with_timeout(std::move(op), limit);
  co_return done && *done;
}

// How far an exchange with one host got over one transport.
enum class Reach {
  kNotAsked,  // no answer to the first step, or a refusal of it: another transport may try
  kDone,      // the host was asked (or is not to be): the result stands
};

struct Attempt {
  Reach reach = Reach::kNotAsked;
  PairingResult result;
};

// The steps both transports share once the host's first answer is in:
// the own-id test, the shared keys, and (after the confirmation) the host's
// tag, the sealed key and the host's sealed fingerprint. `confirm` sends
// this device's tag and sealed fingerprint.
template <class Confirm>
rt::Task<Attempt> complete(const PairingRequestInput& in, const cpace::Party& party, const HostHello& hello,
                           std::string_view default_host_id, Confirm confirm) {
  Attempt a;
  a.reach = Reach::kDone;
  if (same_node_id(hello.host_node_id, in.candidate_node_id)) {
    a.result.own_id_host = in.host;
    co_return a;
  }
  if (!hello.accepted) {
    a.reach = Reach::kNotAsked;
    co_return a;
  }
  cpace::Transcript t{in.candidate_node_id, hello.host_node_id, hello.session_token, party.share,
                      in.friendly_name,     hello.share,        hello.host_friendly_name};
  // A share that is no valid point leaves nothing to confirm; the host
  // learnt nothing of the PIN, and is not asked again.
  auto keys = cpace::finish(party, cpace::Role::kCandidate, t);
  if (!keys) co_return a;
  const std::string sealed_own = cpace::seal_fingerprint(*keys, cpace::Role::kCandidate, in.fingerprint);
  std::optional<HostConfirmation> said =
      co_await confirm(hello.session_token, cpace::as_text(keys->candidate_tag), sealed_own);
  if (!said || !cpace::tag_matches(said->tag, keys->host_tag)) co_return a;
  if (!said->success) {
    // Only a host that knows the PIN makes this tag: its reason is worth
    // telling (a wrong PIN's refusal carries none and stays anonymous).
    a.result.refusal = HostRefusal{in.host, hello.host_node_id, said->error_message};
    co_return a;
  }
  // The mesh name is bound to the sealed key: only the host's own name opens it.
  auto key = cpace::open_mesh_key_hex(*keys, said->sealed_mesh_key, said->mesh);
  wipe(said->sealed_mesh_key);
  if (!key) co_return a;
  auto host_fingerprint = cpace::open_fingerprint(*keys, cpace::Role::kHost, said->sealed_fingerprint);
  if (!host_fingerprint) {
    wipe(*key);
    a.result.refusal = HostRefusal{in.host, hello.host_node_id,
                                   "it sent no certificate fingerprint to pin (a build that pins none: update "
                                   "QuillFern there and pair again)"};
    co_return a;
  }

  PairingOutcome out;
  out.host = in.host;
  out.port = in.port;
  out.host_node_id = is_blank(hello.host_node_id) ? std::string(default_host_id) : hello.host_node_id;
  out.platform = is_blank(hello.platform) ? normalize_platform(out.host_node_id) : std::string(trim(hello.platform));
  out.version = std::string(trim(hello.version));
  out.mesh_key_hex = std::move(*key);
  out.host_fingerprint = std::move(*host_fingerprint);
  if (std::string m = unicode_lower(trim(said->mesh)); !m.empty()) out.mesh = std::move(m);
  a.result.outcome = std::move(out);
  co_return a;
}

rt::Task<Attempt> grpc_attempt(const PairingRequestInput& in, const cpace::Party& party) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await rpc::connect_clipboard_mesh(ex, in.host, in.port, std::nullopt, rpc::kPairingChannel);
  if (!client) co_return Attempt{};
  rpc::PairingRequest request;
  request.candidate_node_id = in.candidate_node_id;
  request.friendly_name = in.friendly_name;
  request.pin_challenge = 0;
  request.platform = std::string(kPairingPlatform);
  request.version = std::string(kPairingVersion);
  request.cpace_share = party.share;
  auto answer = co_await rpc::call_initiate_pairing(*client, request);
  if (!answer.ok()) co_return Attempt{};
  const rpc::PairingResponse& r = answer.message();
  HostHello hello{r.accepted, r.host_node_id, r.host_friendly_name, r.session_token, r.cpace_share,
                  r.platform, r.version};
  auto confirm = [&client](std::string_view token, std::string_view tag,
                           std::string_view sealed_fingerprint) -> rt::Task<std::optional<HostConfirmation>> {
    rpc::PairingConfirmation c;
    c.session_token = std::string(token);
    c.entered_pin = 0;
    c.cpace_tag = std::string(tag);
    c.sealed_fingerprint = std::string(sealed_fingerprint);
    auto ack = co_await rpc::call_confirm_pairing(*client, c);
    if (!ack.ok()) co_return std::nullopt;
    rpc::PairingAck& k = ack.message();
    std::string mesh;
    if (std::string_view field = k.assigned_mesh_id; field.starts_with("mesh:")) mesh = field.substr(5);
    HostConfirmation out{k.success,
                         k.cpace_tag,
                         std::move(k.sealed_mesh_key),
                         std::move(k.sealed_fingerprint),
                         std::move(mesh),
                         k.error_message};
    co_return out;
  };
  const std::string default_id = "node-" + in.host;
  co_return co_await complete(in, party, hello, default_id, confirm);
}

rt::Task<void> read_reply(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> got) {
  char buf[16384];
  while (got->size() < kMaxReplyBytes) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTuple);
    got->append(buf, std::min(n, kMaxReplyBytes - got->size()));
    if (ec) break;
  }
  sodium_memzero(buf, sizeof buf);
}

// One POST of /api/mesh/pair on a connection of its own; the reply bytes
// that arrived within the window (also after an error), or nothing when no
// connection or no write.
rt::Task<std::optional<std::string>> post_pairing(const PairingRequestInput& in, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  if (!co_await connect_within(*sock, in.host, in.port, kFallbackConnectLimit)) co_return std::nullopt;
  std::string request = mesh_pair_request_text(in.host, in.port, body);
  wipe(body);
  auto write = [](std::shared_ptr<tcp::socket> s, const std::string& text) -> rt::Task<bool> {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(text), kTuple);
    co_return !ec && n > 0;
  };
  auto write_op = write(sock, request);
  auto written = co_await rt::with_timeout(std::move(write_op), kReplyWindow);
  wipe(request);
  if (!written || !*written) co_return std::nullopt;
  auto got = std::make_shared<std::string>();
  auto read_op = read_reply(sock, got);
  (void)co_await rt::with_timeout(std::move(read_op), kReplyWindow);
  std::string out = std::move(*got);
  co_return out;
}

rt::Task<Attempt> http_attempt(const PairingRequestInput& in, const cpace::Party& party) {
  auto first = co_await post_pairing(in, mesh_pair_request_body(in.candidate_node_id, in.friendly_name, party.share));
  if (!first) co_return Attempt{};
  auto hello = parse_mesh_pair_reply(*first);
  if (!hello) co_return Attempt{};
  auto confirm = [&in](std::string_view token, std::string_view tag,
                       std::string_view sealed_fingerprint) -> rt::Task<std::optional<HostConfirmation>> {
    auto reply = co_await post_pairing(in, mesh_pair_confirm_body(token, tag, sealed_fingerprint));
    if (!reply) co_return std::nullopt;
    auto out = parse_mesh_pair_confirm_reply(*reply);
    wipe(*reply);
    co_return out;
  };
  co_return co_await complete(in, party, *hello, "node-desktop", confirm);
}

rt::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

rt::Task<PairingResult> run_pairing_client(std::string host, Candidate self, uint32_t pin, uint16_t port) {
  // What goes on the wire as text is what both sides hash: valid UTF-8 on
  // either transport.
  PairingRequestInput in{std::move(host), utf8_lossy(self.node_id), utf8_lossy(self.friendly_name),
                         std::move(self.fingerprint), pin, port};
  std::string password = cpace::pin_password(pin);
  auto party = cpace::start(password);
  wipe(password);
  if (!party) co_return PairingResult{};
  try {
    auto via_grpc = co_await grpc_attempt(in, *party);
    if (via_grpc.reach == Reach::kDone) co_return std::move(via_grpc.result);
  } catch (const std::exception&) {
    // A failed first step only leads to the fallback.
  }
  if (co_await cancelled()) co_return PairingResult{};
  try {
    auto via_http = co_await http_attempt(in, *party);
    co_return std::move(via_http.result);
  } catch (const std::exception&) {
    co_return PairingResult{};
  }
}

rt::Task<PairingResult> pair_with_candidate(std::string host, Candidate self, uint32_t pin, uint16_t port) {
  {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket probe(ex);
    if (!co_await connect_within(probe, host, port, kCandidateProbeLimit)) co_return PairingResult{};
  }
  co_return co_await run_pairing_client(std::move(host), std::move(self), pin, port);
}

}  // namespace qf::pairing
