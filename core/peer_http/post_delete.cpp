// POST and DELETE: fixed 3-second limits for connecting, writing and
// reading; an answer still open after its reading time is judged on what
// arrived.
#include "core/peer_http/connection.hpp"
#include "core/peer_http/peer_http.hpp"

namespace qf {

namespace {

using namespace peer_http_detail;

constexpr Millis kConnectLimit{3000};
constexpr Millis kWriteLimit{3000};
constexpr Millis kReadLimit{3000};
// Only the status line of a DELETE answer matters.
constexpr size_t kDeleteAnswerKept = 64u << 10;
constexpr size_t kHeadRoom = 64u << 10;

}  // namespace

rt::Task<std::optional<std::string>> peer_http_post_json(std::string host, uint16_t port,
                                                         std::optional<tls::PeerPin> pin, std::string path,
                                                         std::string body) {
  if (has_control_bytes(host) || has_control_bytes(path)) co_return std::nullopt;
  const size_t cap = peer_answer_cap_for_path(path);

  auto sock = co_await connect_within(host, port, std::move(pin), kConnectLimit);
  if (!sock) co_return std::nullopt;
  auto identity = co_await identity_toward(host);
  if (has_control_bytes(identity.local_ip) || has_control_bytes(identity.node_id)) co_return std::nullopt;

  std::string request = peer_post_request_text(host, port, path, identity.local_ip, identity.node_id, body);
  bool written = co_await write_within(sock, std::move(request), kWriteLimit);
  if (!written) co_return std::nullopt;
  auto got = co_await read_until_close(sock, kReadLimit, cap + kHeadRoom);
  if (got.end == ReadEnd::kOverCap) co_return std::nullopt;
  co_return parse_peer_post_answer(got.bytes);
}

rt::Task<bool> peer_http_delete(std::string host, uint16_t port, std::optional<tls::PeerPin> pin, std::string path,
                                DeleteTarget target) {
  if (has_control_bytes(host) || has_control_bytes(path)) co_return false;
  auto sock = co_await connect_within(host, port, std::move(pin), kConnectLimit);
  if (!sock) co_return false;
  std::string request = peer_delete_request_text(host, port, path);
  bool written = co_await write_within(sock, std::move(request), kWriteLimit);
  if (!written) co_return false;
  // A read error, the time limit or a long answer ends the reading; the
  // status line decides.
  auto got = co_await read_until_close(sock, kReadLimit, kDeleteAnswerKept);
  co_return peer_delete_acknowledged(got.bytes, target);
}

}  // namespace qf
