#include "daemon/sync/fan_out.hpp"

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/peer_http/peer_http.hpp"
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

// One port: probe, RevokeClip, the update trigger's POST, then DELETE.
rt::Task<bool> revoke_at_port(const std::string& host, uint16_t port, const rpc::ClipRevocation& revocation,
                              bool update_trigger, const std::string& delete_path, DeleteTarget target) {
  if (co_await probe_tcp(host, port, 350ms) != Reach::kConnected) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await rpc::connect_clipboard_mesh(ex, host, port, rpc::kChangePropagationChannel);
  if (client) {
    rpc::ClipRevocation message = revocation;
    auto answer = co_await rpc::call_revoke_clip(*client, std::move(message));
    if (answer.ok() && answer.message().purged) co_return true;
  }
  if (update_trigger) {
    auto posted = co_await peer_http_post_json(host, port, "/api/mesh/update", "{}");
    if (posted) co_return true;
  }
  co_return co_await peer_http_delete(host, port, delete_path, target);
}

int64_t wall_clock_ms() { return std::max<int64_t>(now_ms(), 0); }

struct FanOutTarget {
  std::string host;
  uint16_t port = 0;
};

bool is_control_id(std::string_view id) { return id.size() >= 12 && id.starts_with(kControlPrefix); }

// Who is told: a control id (it may carry the mesh key) goes only to the
// address and port a peer was verified at; a removal follows `host`, like
// the pushes.
std::vector<FanOutTarget> fan_out_targets(const PeerRegistry& reg, bool control, uint16_t own_port,
                                          const std::optional<std::string>& exclude_peer_id,
                                          const std::optional<std::string>& exclude_host) {
  std::vector<FanOutTarget> out;
  for (const auto& [key, peer] : reg.peers) {
    if (!peer.is_trusted) continue;
    if (exclude_peer_id && eq_ignore_ascii_case(*exclude_peer_id, key)) continue;
    if (exclude_host && eq_ignore_ascii_case(*exclude_host, peer.host)) continue;
    FanOutTarget t{peer.host, peer.port};
    if (control) {
      auto verified = control_target(peer);
      if (!verified) continue;
      t = FanOutTarget{verified->host, verified->port};
    }
    if (t.host.empty()) continue;
    bool loopback = t.host == "::1" || t.host == "127.0.0.1" || eq_ignore_ascii_case(t.host, "localhost");
    if (loopback && t.port == own_port) continue;
    out.push_back(std::move(t));
  }
  return out;
}

rt::Task<size_t> fan_out_body(std::string id, std::string mesh, std::optional<std::string> exclude_peer_id,
                              std::optional<std::string> exclude_host) {
  std::optional<std::vector<FanOutTarget>> targets;
  std::string rid = revocation_id(id, mesh);
  const bool control = is_control_id(rid);
  rpc::ClipRevocation revocation;
  co_await rt::run_blocking([&] {
    auto dir = resolve_config_dir();
    auto reg = load_peer_registry_for_mesh(dir, mesh);
    if (!reg || reg->peers.empty()) return;
    revocation.clip_id = rid;
    revocation.origin_node_id = local_peer_id_or(dir, "node-local");
    revocation.revoked_at_ms = wall_clock_ms();
    targets = fan_out_targets(*reg, control, own_service_port(dir), exclude_peer_id, exclude_host);
  });
  if (!targets) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  size_t acknowledged = 0;
  TaskSet<bool> tasks(ex);
  for (const auto& t : *targets) tasks.spawn(notify_peers_of_update(rid, t.host, revocation, mesh, t.port));
  while (auto ok = co_await tasks.next())
    if (*ok) ++acknowledged;
  co_return acknowledged;
}

}  // namespace

std::string revocation_id(const std::string& id, const std::string& mesh) {
  if ((id.size() >= 12 && id.starts_with(kControlPrefix)) || id.find('@') != std::string::npos ||
      (mesh.size() == 7 && eq_ignore_ascii_case(mesh, "default")))
    return id;
  return id + "@" + mesh;
}

rt::Task<bool> notify_peers_of_update(std::string revocation_id, std::string host, rpc::ClipRevocation revocation,
                                      std::string mesh, uint16_t port) {
  bool update_trigger = revocation_id.size() >= 18 && revocation_id.starts_with(kUpdateTrigger);
  std::string path = "/api/clips/" + encode_path_part(revocation_id) + "?mesh=" + encode_path_part(mesh);
  // A peer that does not hold a plain clip is as good as told; a control id
  // it does not know was not acted upon.
  const bool control = revocation_id.starts_with(kControlPrefix);
  DeleteTarget target = control ? DeleteTarget::kOther : DeleteTarget::kPlainClipId;
  // A control id goes to the verified port alone: the other port of a
  // verified address may be another user's.
  const uint16_t ports[2] = {port, other_port(port)};
  for (size_t i = 0; i < (control ? 1 : 2); ++i) {
    bool ok = co_await revoke_at_port(host, ports[i], revocation, update_trigger, path, target);
    if (ok) co_return true;
  }
  co_return false;
}

rt::Task<bool> send_update_trigger(std::string host, uint16_t port, std::string origin_node_id) {
  rpc::ClipRevocation revocation;
  revocation.clip_id = std::string(kUpdateTrigger);
  revocation.origin_node_id = std::move(origin_node_id);
  revocation.revoked_at_ms = wall_clock_ms();
  std::string path = "/api/clips/" + std::string(kUpdateTrigger);
  co_return co_await revoke_at_port(host, port, revocation, true, path, DeleteTarget::kOther);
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
    co_return 0;
  }
}

}  // namespace qf::sync
