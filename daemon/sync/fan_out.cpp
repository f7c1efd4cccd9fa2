/*
 * Sends a clip removal or a control id from this node to the trusted peers of a mesh and counts
 * those that acknowledged it. fan_out_clip_removal filters the id, and fan_out_to_trusted_peers
 * runs fan_out_body, which reads the registry once on the blocking pool and then spawns one task
 * per peer. Within such a task the peer's addresses are tried in turn, and revoke_at ends at the
 * first step that succeeds. send_update_trigger goes the same way toward a single route its caller
 * already has. A peer that acknowledges at no address is just not counted.
 */
#include "daemon/sync/fan_out.hpp"

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/pin.hpp"
#include "core/rpc/client.hpp"
#include "core/vault/layout.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/task_set.hpp"

namespace qf::sync {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kControlPrefix = "__control__:";
constexpr std::string_view kUpdateTrigger = "__control__:update";

// One address: probe, RevokeClip, the update trigger's POST, then DELETE,
// each over TLS to the pinned peer.
rt::Task<bool> revoke_at(const PeerAddress& at, const tls::PeerPin& pin, const rpc::ClipRevocation& revocation,
                         bool update_trigger, const std::string& delete_path, DeleteTarget target) {
  // The short probe limits what a dead address costs before any TLS work: a route of three silent
  // addresses is given up after about 3 x 350 ms, roughly one second.
  if (co_await probe_tcp(at.host, at.port, 350ms) != Reach::kConnected) co_return false;
  auto ex = co_await asio::this_coro::executor;
  const std::optional<tls::PeerPin> pinned = pin;
  auto client = co_await rpc::connect_clipboard_mesh(ex, at.host, at.port, pinned, rpc::kChangePropagationChannel);
  if (client) {
    // A copy, because the call consumes its message while the caller still needs the revocation
    // for the peer's next address.
    rpc::ClipRevocation message = revocation;
    // The peer serves a call only for the id it names, whose pin must be
    // the certificate this connection showed: unnamed, it is refused (7).
    rpc::Metadata md{{"x-quillfern-node-id", revocation.origin_node_id}};
    auto answer = co_await rpc::call_revoke_clip(*client, std::move(message), std::move(md));
    // An answer without purged is not an acknowledgement; like a failed call or connection, it
    // falls through to the HTTP steps at this same address.
    if (answer.ok() && answer.message().purged) co_return true;
  }
  if (update_trigger) {
    auto posted = co_await peer_http_post_json(at.host, at.port, pinned, "/api/mesh/update", "{}");
    if (posted) co_return true;
  }
  co_return co_await peer_http_delete(at.host, at.port, pinned, delete_path, target);
}

// A clock reading before the epoch is sent as 0, so the timestamp is never negative.
int64_t wall_clock_ms() { return std::max<int64_t>(now_ms(), 0); }

// 12 is the length of the prefix, so the bare prefix already counts as a control id.
bool is_control_id(std::string_view id) { return id.size() >= 12 && id.starts_with(kControlPrefix); }

bool is_own_loopback(const PeerAddress& a, uint16_t own_port) {
  bool loopback = a.host == "::1" || a.host == "127.0.0.1" || eq_ignore_ascii_case(a.host, "localhost");
  return loopback && a.port == own_port;
}

// Who is told: every trusted peer with a pinned certificate, at the
// addresses of its route (this node's own daemon left out).
std::vector<PeerRoute> fan_out_targets(const PeerRegistry& reg, uint16_t own_port,
                                       const std::optional<std::string>& exclude_peer_id,
                                       const std::optional<std::string>& exclude_host) {
  std::vector<PeerRoute> out;
  for (const auto& [key, peer] : reg.peers) {
    if (!peer.is_trusted || reg.revoked.count(key)) continue;
    if (exclude_peer_id && eq_ignore_ascii_case(*exclude_peer_id, key)) continue;
    if (exclude_host && eq_ignore_ascii_case(*exclude_host, peer.host)) continue;
    auto route = route_to_peer(peer);
    if (!route) continue;
    // Only the addresses that lead back here are dropped, not the peer: it is still told at those
    // that remain, and left out when none do.
    std::erase_if(route->addresses, [&](const PeerAddress& a) { return is_own_loopback(a, own_port); });
    if (!route->addresses.empty()) out.push_back(std::move(*route));
  }
  return out;
}

rt::Task<size_t> fan_out_body(std::string id, std::string mesh, std::optional<std::string> exclude_peer_id,
                              std::optional<std::string> exclude_host) {
  // Stays empty when the registry cannot be loaded or lists no peers, which ends the round with 0
  // before any task is spawned.
  std::optional<std::vector<PeerRoute>> targets;
  std::string rid = revocation_id(id, mesh);
  rpc::ClipRevocation revocation;
  // The lambda fills locals of this coroutine by reference; they are read again only after the
  // await, when it has finished.
  co_await rt::run_blocking([&] {
    auto dir = resolve_config_dir();
    auto reg = load_peer_registry_for_mesh(dir, mesh);
    if (!reg || reg->peers.empty()) return;
    revocation.clip_id = rid;
    revocation.origin_node_id = local_peer_id_or(dir, "node-local");
    revocation.revoked_at_ms = wall_clock_ms();
    targets = fan_out_targets(*reg, own_service_port(dir), exclude_peer_id, exclude_host);
  });
  if (!targets) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  size_t acknowledged = 0;
  TaskSet<bool> tasks(ex);
  // Each task takes its own copy of the id, revocation and mesh, and the route is moved in, so the
  // tasks share no data.
  for (auto& t : *targets) tasks.spawn(notify_peers_of_update(rid, std::move(t), revocation, mesh));
  // Results come one by one until next() has none left; only a true one raises the count, so 3
  // peers of which 1 fails give 2.
  while (auto ok = co_await tasks.next())
    if (*ok) ++acknowledged;
  co_return acknowledged;
}

}  // namespace

std::string revocation_id(const std::string& id, const std::string& mesh) {
  // With mesh "work", "abc" becomes "abc@work"; passing that through again changes nothing, since
  // it now holds an '@'.
  if ((id.size() >= 12 && id.starts_with(kControlPrefix)) || id.find('@') != std::string::npos ||
      (mesh.size() == 7 && eq_ignore_ascii_case(mesh, "default")))
    return id;
  return id + "@" + mesh;
}

std::optional<PeerRoute> route_to_peer(const PeerEntry& entry) {
  auto pin = tls::pin_for(entry);
  if (!pin) return std::nullopt;
  PeerRoute route{std::move(*pin), {}};
  auto add = [&](std::string_view host, uint16_t port) {
    PeerAddress a{std::string(trim(host)), port};
    if (a.host.empty() || a.port == 0 || has_control_byte(a.host)) return;
    // The comparison is made after trimming, so a verified address equal to one already listed is
    // not tried twice; a new one goes to the end, which keeps the order of the calls below.
    if (std::find(route.addresses.begin(), route.addresses.end(), a) == route.addresses.end())
      route.addresses.push_back(std::move(a));
  };
  add(entry.host, entry.port);
  add(entry.host, other_port(entry.port));
  if (auto verified = control_target(entry)) add(verified->host, verified->port);
  if (route.addresses.empty()) return std::nullopt;
  return route;
}

rt::Task<bool> notify_peers_of_update(std::string revocation_id, PeerRoute route, rpc::ClipRevocation revocation,
                                      std::string mesh) {
  // 18 is the trigger's full length; a longer id that begins with it turns the POST on as well.
  bool update_trigger = revocation_id.size() >= 18 && revocation_id.starts_with(kUpdateTrigger);
  std::string path = "/api/clips/" + encode_path_part(revocation_id) + "?mesh=" + encode_path_part(mesh);
  // A peer that does not hold a plain clip is as good as told; a control id
  // it does not know was not acted upon.
  DeleteTarget target = is_control_id(revocation_id) ? DeleteTarget::kOther : DeleteTarget::kPlainClipId;
  // Every address gets the same call: whoever answers there without the
  // pinned key gets nothing but a failed handshake.
  for (const auto& at : route.addresses) {
    // The first acknowledgement ends the loop, so later addresses are not contacted; false means
    // that all of them failed.
    bool ok = co_await revoke_at(at, route.pin, revocation, update_trigger, path, target);
    if (ok) co_return true;
  }
  co_return false;
}

rt::Task<bool> send_update_trigger(PeerRoute route, std::string origin_node_id) {
  rpc::ClipRevocation revocation;
  revocation.clip_id = std::string(kUpdateTrigger);
  revocation.origin_node_id = std::move(origin_node_id);
  revocation.revoked_at_ms = wall_clock_ms();
  std::string path = "/api/clips/" + std::string(kUpdateTrigger);
  for (const auto& at : route.addresses) {
    bool ok = co_await revoke_at(at, route.pin, revocation, true, path, DeleteTarget::kOther);
    if (ok) co_return true;
  }
  co_return false;
}

rt::Task<size_t> fan_out_clip_removal(std::string id, std::string mesh, std::optional<std::string> exclude_peer_id,
                                      std::optional<std::string> exclude_host) {
  // Only a real clip id: a stored id that reads as a control request, a pull
  // target or "<id>@<mesh>" would make the peers act on something else.
  if (!vault::validate_clip_id(id) || vault::is_reserved_clip_id(id)) co_return 0;
  co_return co_await fan_out_to_trusted_peers(std::move(id), std::move(mesh), std::move(exclude_peer_id),
                                              std::move(exclude_host));
}

rt::Task<size_t> fan_out_to_trusted_peers(std::string id, std::string mesh, std::optional<std::string> exclude_peer_id,
                                          std::optional<std::string> exclude_host) {
  try {
    co_return co_await on_own_strand(
        fan_out_body(std::move(id), std::move(mesh), std::move(exclude_peer_id), std::move(exclude_host)));
  } catch (const std::system_error&) {
    // Standalone Asio throws its errors as std::system_error. Such a failure reads as 0
    // acknowledgements, so the caller cannot tell it from peers that did not answer; other
    // exceptions pass through.
    co_return 0;
  }
}

}  // namespace qf::sync
