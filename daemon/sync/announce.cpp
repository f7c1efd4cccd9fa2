/*
 * Pushes one clip to one peer, trying up to three addresses until one takes it. push_clip_to_peer
 * picks the addresses and owns the request, which the attempts share by reference. Each attempt
 * probes the port, then tries gRPC, then an HTTP post. Failures come back as flags in the results,
 * and a timed-out probe changes which address is tried next.
 */
#include "daemon/sync/announce.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/net/local_ip.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/rpc/client.hpp"
#include "core/vault/markers.hpp"
#include "core/vault/sealed_markers.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/seams.hpp"

namespace qf::sync {

namespace {

using namespace std::chrono_literals;

// Whether AnnounceClip at host:port took the clip.
rt::Task<bool> announce_over_grpc(const PeerPushRequest& request, const std::string& host, uint16_t port) {
  // Looked up for each target host, on the blocking pool so that the executor is not held up.
  std::string endpoint = co_await rt::run_blocking([&] { return detect_local_ip(host); });
  endpoint.append(":").append(std::to_string(request.own_port));
  rpc::Metadata md;
  // A value with a control byte is left out and the call goes ahead without it.
  if (!has_control_byte(endpoint)) md.emplace_back("x-quillfern-endpoint", endpoint);
  if (!request.own_node_id.empty() && !has_control_byte(request.own_node_id))
    md.emplace_back("x-quillfern-node-id", request.own_node_id);
  auto ex = co_await asio::this_coro::executor;
  const std::optional<tls::PeerPin> pin = request.pin;
  auto client = co_await rpc::connect_clipboard_mesh(ex, host, port, pin, rpc::kDiscoveredPeerAnnounceChannel);
  if (!client) co_return false;
  rpc::ClipAnnouncement message = request.announcement;
  // Filled in on a copy, and only when both fields are empty, so a payload the plan already put in
  // is kept.
  if (message.preview_ciphertext.empty() && message.auth_tag.empty()) {
    message.preview_ciphertext = request.ciphertext;
    message.auth_tag = request.tag;
  }
  auto answer = co_await rpc::call_announce_clip(*client, std::move(message), std::move(md));
  // An answer that is ok but not accepted counts as not taken, which sends the caller on to HTTP.
  co_return answer.ok() && answer.message().accepted;
}

}  // namespace

std::string announce_fallback_body(const PeerPushRequest& request) {
  const auto& e = request.entry;
  // The list the gRPC call carries (content and names sealed by the plan);
  // a request built without one never sends them in clear.
  const bool planned = request.announcement.metadata.has_value();
  // Without a plan the entry's own types are used less those that travel sealed, so the list may
  // be shorter than the entry's, or empty.
  const auto& listed = planned ? request.announcement.metadata->mime_types : e.mime_types;
  json::Json mimes = json::Json::array();
  for (const auto& m : listed)
    if (planned || !vault::travels_sealed(m)) mimes.push_back(m);
  json::Json body = json::Json::object();
  body["auth_tag_base64"] = vault::base64_encode(request.tag);
  body["ciphertext_base64"] = vault::base64_encode(request.ciphertext);
  body["clip_id"] = e.clip_id;
  body["is_pinned"] = e.is_pinned;
  body["mesh"] = request.mesh;
  body["mime_types"] = std::move(mimes);
  body["nonce_base64"] = vault::base64_encode(e.nonce);
  body["origin_node_id"] = e.origin_node_id;
  body["payload_size_bytes"] = e.payload_size_bytes;
  body["timestamp_ms"] = e.timestamp_ms;
  body["ttl_seconds"] = e.ttl_seconds;
  return json::compact(body);
}

// The request is held by reference across every wait, so it must outlive the task; the host is the
// task's own copy.
rt::Task<AttemptResult> announce_clip_to_peer(const PeerPushRequest& request, std::string host, uint16_t port) {
  Reach reach = co_await probe_tcp(host, port, 1000ms);
  // Kept apart from other failures because push_clip_to_peer skips the second port on it. A silent
  // host costs one second here instead of the waits of two calls.
  if (reach == Reach::kTimedOut) co_return AttemptResult{false, true};
  if (reach == Reach::kFailed) co_return AttemptResult{false, false};
  bool accepted = co_await announce_over_grpc(request, host, port);
  if (accepted) co_return AttemptResult{true, false};
  // Not taken over gRPC (no channel, a status, or a rejection): the HTTP
  // interface of the node may still take it.
  std::string body = announce_fallback_body(request);
  auto posted = co_await peer_http_post_json(host, port, request.pin, "/api/mesh/announce", std::move(body));
  co_return AttemptResult{posted.has_value(), false};
}

rt::Task<PeerPushOutcome> push_clip_to_peer(PeerPushRequest request) {
  PeerPushOutcome out;
  out.peer_id = request.peer_id;
  AttemptResult first = co_await announce_clip_to_peer(request, request.host, request.port);
  if (first.delivered) {
    out.delivered = true;
    co_return out;
  }
  // An unreachable host gets no port retry: the probe below looks for it.
  if (!first.timed_out) {
    // Reached after a refused connection, but also when the peer was reached and did not take the
    // clip.
    uint16_t other = other_port(request.port);
    AttemptResult second = co_await announce_clip_to_peer(request, request.host, other);
    if (second.delivered) {
      out.delivered = true;
      out.new_endpoint = PeerEndpoint{request.host, other};
      co_return out;
    }
  }
  // Copied out so that the callable stays alive while the coroutine waits on it.
  auto discover = sync_seams().discover_peer;
  std::optional<FoundPeer> found = co_await discover(request.peer_id, 5288);
  if (!found) co_return out;
  // The stored address has already failed, so finding it again ends the push. Host case is
  // ignored: "PC.local" and "pc.local" on the same port are one address.
  if (eq_ignore_ascii_case(found->host, request.host) && found->port == request.port) co_return out;
  AttemptResult third = co_await announce_clip_to_peer(request, found->host, found->port);
  if (third.delivered) {
    out.delivered = true;
    out.new_endpoint = PeerEndpoint{found->host, found->port};
  }
  co_return out;
}

}  // namespace qf::sync
