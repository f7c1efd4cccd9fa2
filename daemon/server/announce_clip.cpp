// AnnounceClip: a peer pushes one clip. Trusted callers' clips that open
// under the mesh's current key are stored; the follow-up (intake, delivery, passing
// the clip on) runs in a task of its own after the answer.
#include <malloc.h>

#include "core/base/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/config/peer_trust.hpp"
#include "core/hooks/intake.hpp"
#include "core/vault/references.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/sealed_markers.hpp"
#include "core/vault/store.hpp"
#include "daemon/server/announce.hpp"
#include "daemon/server/delivery.hpp"
#include "daemon/server/known_prefixes.hpp"
#include "daemon/server/request_context.hpp"
#include "daemon/server/peer_handoff.hpp"
#include "daemon/update/self_update.hpp"

namespace qf::server {

namespace {

constexpr std::string_view kUpdateControlId = "__control__:update";

std::optional<uint16_t> endpoint_port(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  auto colon = endpoint->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view p = trim(std::string_view(*endpoint).substr(colon + 1));
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty() || p.size() > 5 || !is_ascii_digits(p)) return std::nullopt;
  unsigned long v = std::stoul(std::string(p));
  if (v > 65535 || v < 1024) return std::nullopt;
  return static_cast<uint16_t>(v == 5287 ? 5288 : v);
}

rpc::CallResult<rpc::ClipAck> ack(const std::string& id, bool accepted, std::string reason = {}) {
  return rpc::RpcResponse<rpc::ClipAck>{rpc::ClipAck{id, accepted, std::move(reason)}, {}};
}

// What an announcement teaches about its sender is kept only for a clip
// whose bytes opened under the mesh's current key (the caller runs this only
// then): a caller cannot move a trusted entry with bytes it could not have
// sealed. Applied to the peers file as it is under its lock.
void refresh_announcing_peer(const std::filesystem::path& config_dir, const std::string& mesh,
                             const std::optional<std::string>& caller, std::optional<uint16_t> port,
                             const std::string& canonical, const CallerHeaders& h) {
  (void)update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& reg) -> Status {
    std::optional<std::string_view> host;
    if (caller) host = *caller;
    bool changed = remember_calling_peer(reg, host, port, canonical);
    bool taken = false;
    if (caller && !caller->empty())
      for (const auto& [key, e] : reg.peers)
        if (!eq_ignore_ascii_case(key, canonical) && eq_ignore_ascii_case(e.host, *caller)) taken = true;
    auto it = reg.peers.find(canonical);
    if (!taken && it != reg.peers.end() && it->second.is_trusted) {
      PeerEntry& e = it->second;
      if (h.platform) changed |= apply_platform_header(e, canonical, *h.platform);
      if (h.version) changed |= apply_version_header(e, *h.version);
      std::string new_host = caller ? *caller : e.host;
      uint16_t new_port = e.port;
      if (port) new_port = (e.port == 5288 && eq_ignore_ascii_case(new_host, e.host)) ? 5288 : *port;
      bool same = eq_ignore_ascii_case(new_host, e.host) && new_port == e.port;
      if (!(new_host.empty() || new_host == "::1" || new_host == "127.0.0.1" || same))
        changed |= move_peer_address(reg, canonical, new_host, new_port);
    }
    if (!changed) return Error("unchanged");  // nothing to write
    return {};
  });
}

}  // namespace

AnnounceOutcome handle_announce_clip(const MeshServiceState& state, rpc::RpcRequest<rpc::ClipAnnouncement> req) {
  AnnounceOutcome out{rpc::RpcStatus{}, std::nullopt};
  const auto& md = req.metadata;
  auto endpoint = read_peer_header(md, "x-quillfern-endpoint");
  CallerHeaders h{read_peer_header(md, "x-quillfern-node-id"), read_peer_header(md, "x-quillfern-platform"),
                  read_peer_header(md, "x-quillfern-version")};
  auto port = endpoint_port(endpoint);
  auto caller = resolve_caller_address(endpoint, req.connection);
  if (!req.message.metadata) {
    out.answer = rpc::RpcStatus{rpc::StatusCode::InvalidArgument, "Missing clip metadata", {}};
    return out;
  }
  const rpc::ClipMetadata& m = *req.message.metadata;
  const std::string& clip_id = m.clip_id;

  std::string origin = m.origin_node_id, mesh = "default";
  if (auto at = origin.rfind('@'); at != std::string::npos) {
    std::string lowered = unicode_lower(trim(std::string_view(origin).substr(at + 1)));
    if (!lowered.empty()) mesh = std::move(lowered);
    origin.resize(at);
  }
  auto config_dir = resolve_config_dir();
  // The caller is who its certificate proved, whatever the clip's origin
  // (a clip passed on by one peer was made by another).
  auto trust = check_caller_trust(config_dir, mesh, req.caller);
  // This node's own user names no entry: what the call names stands in.
  std::string canonical = trust.peer_id.empty() ? canonicalize_peer_id(origin) : trust.peer_id;
  if (!trust.trusted) {
    out.answer = ack(clip_id, false, "Peer '" + canonical + "' is not trusted on mesh '" + mesh + "'");
    return out;
  }

  if (clip_id == kUpdateControlId) {
    // A control request: a peer that proved its key may make it from any
    // address. The run asks that peer, by its id.
    update::spawn_self_update(trust.peer_id.empty() ? caller : std::optional<std::string>(trust.peer_id), false);
    out.answer = ack(clip_id, true);
    return out;
  }

  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths) {
    out.answer = ack(clip_id, false, "Vault init error: " + paths.error().message);
    return out;
  }
  // Ids with a meaning of their own, and ids another mesh's blob goes by,
  // are never clips here.
  if (auto why = vault::peer_clip_id_refusal(*paths, clip_id)) {
    out.answer = ack(clip_id, false, std::move(*why));
    return out;
  }
  bool known = false;
  if (auto index = vault::load_vault_index_shared(*paths)) known = (*index)->clips.count(clip_id) > 0;
  if (vault::is_clip_tombstoned(*paths, clip_id)) {
    out.answer = ack(clip_id, false, "Clip has been deleted (tombstoned)");
    return out;
  }
  const auto& ct = req.message.preview_ciphertext;
  const auto& tag = req.message.auth_tag;
  if (ct.empty() && (m.payload_size_bytes != 0 || tag.empty())) {
    out.answer = ack(clip_id, true);
    return out;
  }
  // The ciphertext arrives with room for its tag behind it: one buffer.
  std::string blob = std::move(req.message.preview_ciphertext);
  blob.append(tag);
  remember_known_prefixes(known_prefix_keys(caller, canonical), {clip_id});

  vault::ClipMetadata meta;
  meta.clip_id = clip_id;
  meta.origin_node_id = origin;
  meta.timestamp_ms = m.timestamp_ms;
  meta.mime_types = m.mime_types;
  meta.payload_size_bytes = static_cast<uint64_t>(std::max<int64_t>(m.payload_size_bytes, 0));
  meta.sha256_hash = m.sha256_hash;
  meta.nonce = m.nonce;
  meta.is_pinned = m.is_pinned;
  meta.ttl_seconds = m.ttl_seconds;
  // The entries sealed for the trip go back in place before anything is
  // stored; a sealed entry that does not open refuses the clip as a payload
  // that does not open would.
  if (auto opened = vault::open_peer_markers(*paths, clip_id, meta.mime_types); !opened.ok()) {
    out.answer = rpc::RpcStatus{rpc::StatusCode::Internal, "Vault save error: " + opened.error().message, {}};
    return out;
  }

  bool replace_placeholder = false;
  if (known && blob.size() >= 25) {
    auto stored = vault::find_vault_clip(*paths, clip_id);
    replace_placeholder = stored && *stored && (*stored)->payload_size_bytes >= 9 &&
                          vault::clip_blob_size(paths->blobs_dir, clip_id) == 24;
  }
  bool big = blob.capacity() > 65535;
  auto release_blob = [&] {
    std::string().swap(blob);
    if (big) ::malloc_trim(0);
  };
  if (!known || replace_placeholder) {
    if (auto st = vault::commit_clip_to_vault(*paths, meta, blob); !st.ok()) {
      release_blob();
      // What the caller sent is refused with a reason; a failure here is ours.
      if (vault::is_peer_clip_refusal(st.error()))
        out.answer = ack(clip_id, false, st.error().message);
      else
        out.answer = rpc::RpcStatus{rpc::StatusCode::Internal, "Vault save error: " + st.error().message, {}};
      return out;
    }
  } else {
    // A known clip changes its pin and time only on bytes a new one would
    // be stored on: sealed under the mesh's current key (the tag only: a
    // large clip is not opened whole for this), or its placeholder.
    auto opens = vault::peer_sealed_bytes_open(*paths, blob, m.nonce, meta.payload_size_bytes);
    if (!opens || !*opens) {
      release_blob();
      out.answer = ack(clip_id, false, "Clip " + clip_id + " does not open under this mesh's key; not stored");
      return out;
    }
    (void)vault::apply_peer_clip_state(*paths, clip_id, m.timestamp_ms, m.is_pinned);
  }
  release_blob();

  // What the call teaches about its caller's address is routing data for
  // its own entry only (this node's own user has none).
  if (!trust.peer_id.empty()) refresh_announcing_peer(config_dir, mesh, caller, port, canonical, h);

  if (!known) {
    if (auto entry = vault::find_vault_clip(*paths, clip_id); entry && *entry)
      out.ingest = IngestJob{std::move(**entry), mesh, state.node_id, origin, caller};
  }
  out.answer = ack(clip_id, true);
  return out;
}

rt::Task<void> ingest_announced_clip(std::shared_ptr<const MeshServiceState> state, IngestJob job) {
  (void)state;
  // A clip a swallowing rule or watcher took is gone: nothing to show. It is
  // still passed on: the other peers' own rules decide for themselves.
  auto intake = apply_clip_hooks(job.entry, job.mesh, "remote", std::nullopt);
  const HookDisposition d = co_await std::move(intake);
  if (d != HookDisposition::kSwallow)
    co_await rt::run_blocking([&] { deliver_received_clip(job.entry, job.mesh, job.local_node_id); });
  co_await fan_out_clip_to_peers(std::move(job.entry), std::move(job.mesh), std::move(job.origin_id),
                                 std::move(job.caller_address));
}

}  // namespace qf::server
