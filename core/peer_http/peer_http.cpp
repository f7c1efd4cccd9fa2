// GET: the caller's time-out, a 2-second floor on writing and reading, only
// a 200 answer whose declared length arrived whole.
#include "core/peer_http/peer_http.hpp"

#include <algorithm>

#include "core/peer_http/connection.hpp"

namespace qf {

namespace {

using namespace peer_http_detail;

constexpr uint64_t kReadFloorMs = 2000;

// Bytes read beyond the body's cap: the head, and chunk framing whose
// decoded body still fits.
size_t read_limit_for(size_t cap) { return cap + cap / 16 + (64u << 10); }

}  // namespace

rt::Task<std::optional<std::string>> peer_http_request(std::string host, uint16_t port, std::optional<tls::PeerPin> pin,
                                                       std::string path, uint64_t timeout_ms, size_t answer_cap) {
  if (has_control_bytes(host) || has_control_bytes(path)) co_return std::nullopt;
  const size_t cap = answer_cap == kAnswerCapByPath ? peer_answer_cap_for_path(path) : answer_cap;
  const Millis io_limit = clamp_ms(std::max(timeout_ms, kReadFloorMs));

  auto sock = co_await connect_within(host, port, std::move(pin), clamp_ms(timeout_ms));
  if (!sock) co_return std::nullopt;
  auto identity = co_await identity_toward(host);
  if (has_control_bytes(identity.local_ip) || has_control_bytes(identity.node_id)) co_return std::nullopt;

  std::string request = peer_get_request_text(host, port, path, identity.local_ip, identity.node_id);
  bool written = co_await write_within(sock, std::move(request), io_limit);
  if (!written) co_return std::nullopt;
  auto got = co_await read_until_close(sock, io_limit, read_limit_for(cap));
  if (got.end != ReadEnd::kClosed) co_return std::nullopt;
  co_return take_peer_get_answer(std::move(got.bytes), cap);
}

}  // namespace qf
