// RevokeClip: a peer's delete, and the control ids that update this node,
// revoke a peer or hand over a new mesh key. Every branch changes what the
// mesh trusts or holds, so each passes only for a caller the mesh serves as
// its certificate proved it (from whatever address), or for this node's own
// user on loopback.
#include "core/base/text.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/vault/references.hpp"
#include "core/vault/rotation.hpp"
#include "core/vault/seal.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/request_context.hpp"
#include "daemon/update/self_update.hpp"

namespace qf::server {

namespace {

constexpr std::string_view kUpdate = "__control__:update";
constexpr std::string_view kUnpair = "__control__:unpair:";
constexpr std::string_view kRekey = "__control__:rekey:";

rpc::CallResult<rpc::RevocationAck> ack(const std::string& id, bool purged) {
  return rpc::RpcResponse<rpc::RevocationAck>{rpc::RevocationAck{id, purged}, {}};
}

// PEER or KEY, and the mesh after the first "@".
std::pair<std::string, std::string> split_control(std::string_view rest) {
  auto at = rest.find('@');
  if (at == std::string_view::npos) return {std::string(trim(rest)), "default"};
  return {std::string(trim(rest.substr(0, at))), unicode_lower(trim(rest.substr(at + 1)))};
}

bool serves_caller(const std::filesystem::path& dir, std::string_view mesh,
                   const std::optional<tls::VerifiedCaller>& caller) {
  return check_caller_trust(dir, mesh, caller).trusted;
}

std::optional<vault::Key32> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  vault::Key32 k;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (char c : hex.substr(i * 2, 2)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    k.bytes[i] = static_cast<uint8_t>(v);
  }
  return k;
}

}  // namespace

RevokeOutcome handle_revoke_clip(const MeshServiceState& state, const rpc::RpcRequest<rpc::ClipRevocation>& req) {
  const std::string& id = req.message.clip_id;
  auto addr = connection_address(req.connection);
  // Who asked, as its key proved: the other peers are told of a removal,
  // the requester left out.
  const std::string requester =
      req.caller && !req.caller->own_user ? req.caller->peer_id : req.message.origin_node_id;
  auto dir = resolve_config_dir();
  RevokeOutcome out{ack(id, false), std::nullopt};

  if (id == kUpdate) {
    std::vector<std::string> meshes{"default"};
    if (auto reg = load_mesh_registry(mesh_registry_path(dir))) {
      meshes.clear();
      for (const auto& m : reg->meshes) meshes.push_back(m.name);
    }
    for (const auto& m : meshes)
      if (serves_caller(dir, m, req.caller)) {
        // The run asks the peer that asked, by its id.
        update::spawn_self_update(req.caller->own_user ? addr : std::optional<std::string>(req.caller->peer_id),
                                  true);
        out.answer = ack(id, true);
        break;
      }
    return out;
  }
  if (id.size() > 17 && std::string_view(id).starts_with(kUnpair)) {
    auto [peer, mesh] = split_control(std::string_view(id).substr(kUnpair.size()));
    if (!serves_caller(dir, mesh, req.caller)) return out;
    auto loaded = load_peer_registry_for_mesh(dir, mesh);
    if (!loaded) return out;
    PeerRegistry reg = std::move(loaded).value();
    // The exact canonical id only: never an index or a part of an id.
    std::string canonical = canonicalize_peer_id(peer);
    if (canonical.empty() || !reg.peers.count(canonical)) return out;
    reg.peers.erase(canonical);
    reg.revoked.insert(canonical);
    if (!save_peer_registry_for_mesh(reg, dir, mesh).ok()) return out;
    if (mesh == "default" && state.ipc) {
      std::lock_guard lock(state.ipc->peers_mu);
      state.ipc->peers.peers.erase(canonical);
      state.ipc->peers.revoked.insert(canonical);
    }
    out.answer = ack(id, true);
    return out;
  }
  if (id.size() > 17 && std::string_view(id).starts_with(kRekey)) {
    auto [hex, mesh] = split_control(std::string_view(id).substr(kRekey.size()));
    if (!serves_caller(dir, mesh, req.caller)) return out;
    auto key = key_from_hex(hex);
    std::fill(hex.begin(), hex.end(), '\0');
    if (!key) return out;
    auto paths = vault::prepare_vault_paths(mesh);
    if (!paths) return out;
    out.answer = ack(id, vault::rotate_vault_key(*paths, *key).ok());
    return out;
  }

  std::string ref = id, mesh = "default";
  if (auto at = id.find('@'); at != std::string::npos) {
    ref = std::string(trim(std::string_view(id).substr(0, at)));
    std::string m = unicode_lower(trim(std::string_view(id).substr(at + 1)));
    mesh = m;
  }
  if (!serves_caller(dir, mesh, req.caller)) return out;
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) {
    out.answer = rpc::RpcStatus{rpc::StatusCode::Internal, "Vault init failed: " + paths.error().message, {}};
    return out;
  }
  auto removed = vault::delete_vault_clip_by_id(*paths, ref);
  if (!removed) {
    out.answer = rpc::RpcStatus{rpc::StatusCode::Internal, "Vault deletion failed: " + removed.error().message, {}};
    return out;
  }
  if (*removed) {
    out.answer = ack(id, true);
    out.followup = RevokeFollowup{ref, mesh, requester, addr};
  }
  return out;
}

}  // namespace qf::server
