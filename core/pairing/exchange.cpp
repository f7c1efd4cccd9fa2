// One pairing exchange with one host, and the TCP probe in front of it for
// sweeps. Every wait is bounded: 800 ms to set up the gRPC channel, 3 s per
// call, 3 s for the fallback's connect and 30 s for its write and its reply.
#include <sodium.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/pairing/pairing.hpp"
#include "core/rpc/client.hpp"

namespace qf::pairing {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Tries the resolved addresses in order; each socket is close-on-exec before
// it connects.
rt::Task<bool> connect_tcp(tcp::socket& s, const std::string& host, uint16_t port) {
  tcp::resolver resolver(s.get_executor());
  const std::string service = std::to_string(port);
  auto [rec, results] = co_await resolver.async_resolve(host, service, asio::ip::resolver_base::numeric_service, kTuple);
  if (rec) co_return false;
  for (const auto& entry : results) {
    asio::error_code ignored;
    s.close(ignored);
    asio::error_code ec;
    s.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    set_close_on_exec(s.native_handle());
    auto [cec] = co_await s.async_connect(entry.endpoint(), kTuple);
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

rt::Task<std::optional<PairingOutcome>> grpc_attempt(const PairingRequestInput& in) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await rpc::connect_clipboard_mesh(ex, in.host, in.port, rpc::kPairingChannel);
  if (!client) co_return std::nullopt;
  rpc::PairingRequest request;
  request.candidate_node_id = in.candidate_node_id;
  request.friendly_name = in.friendly_name;
  request.pin_challenge = in.pin;
  request.platform = std::string(kPairingPlatform);
  request.version = std::string(kPairingVersion);
  auto answer = co_await rpc::call_initiate_pairing(*client, request);
  if (!answer.ok() || !answer.message().accepted) co_return std::nullopt;
  rpc::PairingResponse& r = answer.message();

  PairingOutcome out;
  out.host = in.host;
  out.port = in.port;
  out.mesh_key_hex = extract_pairing_key_from_token(r.certificate_der, r.session_token);
  out.mesh = extract_pairing_mesh_from_token(r.certificate_der, r.session_token, r.host_friendly_name);

  rpc::PairingConfirmation confirmation;
  confirmation.session_token = r.session_token;
  confirmation.entered_pin = in.pin;
  auto ack = co_await rpc::call_confirm_pairing(*client, confirmation);
  if (ack.ok()) {
    // The acceptance above stands either way; the ack only fills gaps.
    std::string& assigned = ack.message().assigned_mesh_id;
    if (!out.mesh_key_hex) out.mesh_key_hex = extract_pairing_key_from_token(assigned, {});
    if (!out.mesh) out.mesh = extract_pairing_mesh_from_token(assigned, {}, {});
    wipe(assigned);
  }
  wipe(confirmation.session_token);

  out.host_node_id = is_blank(r.host_node_id) ? "node-" + in.host : r.host_node_id;
  out.platform = is_blank(r.platform) ? normalize_platform(out.host_node_id) : r.platform;
  out.version = r.version;
  wipe(r.certificate_der);
  wipe(r.session_token);
  co_return out;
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

rt::Task<std::optional<PairingOutcome>> http_attempt(const PairingRequestInput& in) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  if (!co_await connect_within(*sock, in.host, in.port, kFallbackConnectLimit)) co_return std::nullopt;
  std::string body = mesh_pair_request_body(in.candidate_node_id, in.friendly_name, in.pin);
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
  // What arrived by the end of the window is used, also after an error.
  auto got = std::make_shared<std::string>();
  auto read_op = read_reply(sock, got);
  (void)co_await rt::with_timeout(std::move(read_op), kReplyWindow);
  auto out = parse_mesh_pair_reply(*got, in.host, in.port);
  wipe(*got);
  co_return out;
}

rt::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

rt::Task<std::optional<PairingOutcome>> run_pairing_client(std::string host, std::string candidate_node_id,
                                                          std::string friendly_name, uint32_t pin, uint16_t port) {
  PairingRequestInput in{std::move(host), std::move(candidate_node_id), std::move(friendly_name), pin, port};
  try {
    auto via_grpc = co_await grpc_attempt(in);
    if (via_grpc) co_return via_grpc;
  } catch (const std::exception&) {
    // A failed gRPC path only leads to the fallback.
  }
  if (co_await cancelled()) co_return std::nullopt;
  try {
    co_return co_await http_attempt(in);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

rt::Task<std::optional<PairingOutcome>> pair_with_candidate(std::string host, std::string candidate_node_id,
                                                           std::string friendly_name, uint32_t pin, uint16_t port) {
  {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket probe(ex);
    if (!co_await connect_within(probe, host, port, kCandidateProbeLimit)) co_return std::nullopt;
  }
  co_return co_await run_pairing_client(std::move(host), std::move(candidate_node_id), std::move(friendly_name), pin,
                                        port);
}

}  // namespace qf::pairing
