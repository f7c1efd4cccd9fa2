// SyncClips: every clip of a mesh, newest first, whole, as a sealed
// placeholder, or as metadata only, by what the caller holds and can take.
#include "core/base/clock.hpp"
#include "core/base/debug_log.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_away.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_ids.hpp"
#include "core/vault/index_order.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/sealed_markers.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/store.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/known_prefixes.hpp"
#include "daemon/server/request_context.hpp"

namespace qf::server {

namespace {

// Compared with the size of the stored blob: for a desktop caller a blob of 65552 bytes still goes
// whole, and one byte more makes a clip that is not text large.
constexpr uint64_t kDesktopInlineCap = 65536 + 16;
constexpr uint64_t kPhoneInlineCap = 32 * 1024 * 1024 + 16;
// Tested before a clip is added, not after, so the answer can pass the budget by one payload: at
// 8388607 bytes the next clip still goes in whole.
constexpr uint64_t kAnswerBudget = 8 * 1024 * 1024;
// Clips are walked newest first, so the answer's header names the newest 750 held here with their
// real payload.
constexpr size_t kOwnPrefixCap = 750;

// Only the first type decides. An entry with no types counts as text, which keeps it from being
// swapped for a placeholder on account of its size.
bool is_text_clip(const vault::StoredClipEntry& e) {
  if (e.mime_types.empty()) return true;
  const auto& m = e.mime_types.front();
  return m.size() >= 5 && m.starts_with("text/");
}

// Items are trimmed, lowercased and deduplicated: "AB, none,,ab" gives just "ab".
std::set<std::string> have_set_of(const std::optional<std::string>& header) {
  std::set<std::string> out;
  if (!header) return out;
  std::string_view rest = *header;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    std::string lower = ascii_lower(item);
    if (!lower.empty() && lower != "none") out.insert(std::move(lower));
    // The test comes after the insert so that the last item is kept. Without it, npos + 1 wraps to
    // 0, nothing is removed and the loop never ends.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Fills in the metadata only. The types are still in clear here, so the caller must put the sealed
// list in their place before the announcement leaves.
rpc::ClipAnnouncement announcement_of(const vault::StoredClipEntry& e, const std::string& mesh) {
  rpc::ClipAnnouncement a;
  rpc::ClipMetadata m;
  m.clip_id = e.clip_id;
  // Origin "n1" goes out as "n1" from the default mesh and as "n1@work" from mesh "work".
  m.origin_node_id = mesh == "default" ? e.origin_node_id : e.origin_node_id + "@" + mesh;
  m.timestamp_ms = e.timestamp_ms;
  m.mime_types = e.mime_types;
  m.payload_size_bytes = static_cast<int64_t>(e.payload_size_bytes);
  m.is_pinned = e.is_pinned;
  m.ttl_seconds = e.ttl_seconds;
  m.nonce = e.nonce;
  a.metadata = std::move(m);
  return a;
}

// The stored blob ends with its tag, which is copied out before the resize cuts it off. A blob
// shorter than a tag goes entirely into the ciphertext, with the tag left empty.
void split_payload(rpc::ClipAnnouncement& a, std::string bytes) {
  if (bytes.size() >= vault::kTagBytes) {
    a.auth_tag = bytes.substr(bytes.size() - vault::kTagBytes);
    bytes.resize(bytes.size() - vault::kTagBytes);
  }
  a.preview_ciphertext = std::move(bytes);
}

}  // namespace

// Only an untrusted caller or a vault that cannot be prepared fails the call. An index, peer
// registry or mesh list that does not load just leaves its part of the answer unfilled.
rpc::CallResult<rpc::SyncResponse> handle_sync_clips(const MeshServiceState&,
                                                     const rpc::RpcRequest<rpc::SyncRequest>& req) {
  const auto& md = req.metadata;
  StepClock whole, step;
  CallerHeaders h{read_peer_header(md, "x-quillfern-node-id"), read_peer_header(md, "x-quillfern-platform"),
                  read_peer_header(md, "x-quillfern-version")};
  auto endpoint = read_peer_header(md, "x-quillfern-endpoint");
  auto force = read_peer_header(md, "x-quillfern-force-sync");
  bool force_sync = force && (*force == "1" || eq_ignore_ascii_case(*force, "true"));
  // Kept apart from the parsed set, because "none" and a missing header both parse to an empty
  // set: the first says the caller holds nothing, the second means the remembered prefixes apply.
  bool have_header = rpc::find_metadata(md, "x-quillfern-have-prefixes") != nullptr;
  auto have_set = have_set_of(read_peer_header(md, "x-quillfern-have-prefixes"));

  auto caller = resolve_caller_address(endpoint, req.connection);
  std::string_view mesh_view = req.message.mesh;
  while (!mesh_view.empty() && (mesh_view.front() == ' ' || mesh_view.front() == '\t')) mesh_view.remove_prefix(1);
  while (!mesh_view.empty() && (mesh_view.back() == ' ' || mesh_view.back() == '\t')) mesh_view.remove_suffix(1);
  // A blank name means the default mesh. It is settled here so that trust, vault and registry are
  // all looked up under the same name.
  std::string mesh = mesh_view.empty() ? "default" : std::string(mesh_view);

  auto config_dir = resolve_config_dir();
  // Trust is checked for this mesh before the vault paths are prepared, so a refused caller never
  // sets up a vault.
  auto trust = check_caller_trust(config_dir, mesh, req.caller);
  if (!trust.trusted) return rpc::RpcStatus{rpc::StatusCode::PermissionDenied, std::string(kUntrustedPeer), {}};
  // The caller is the entry its certificate matched, whatever id its
  // headers say (this node's own user has no entry).
  if (!trust.peer_id.empty()) h.node_id = trust.peer_id;

  // The vault first: a request that fails writes no peers file.
  auto paths = vault::prepare_vault_paths(mesh);
  if (!paths)
    return rpc::RpcStatus{rpc::StatusCode::Internal, "Vault init error: " + paths.error().message, {}};
  if (!trust.peer_id.empty()) refresh_calling_peer(config_dir, mesh, caller, std::nullopt, h);
  // A peer that syncs with us is back: our pushes reach it again at once
  // rather than when its away mark runs out.
  if (h.node_id) clear_peer_away(config_dir, *h.node_id, now_ms());

  const long long trust_ms = step.lap();
  auto keys = known_prefix_keys(caller, h.node_id);
  // Forgetting comes before remembering, so a new list replaces the old one and prefixes the
  // caller no longer names do not linger.
  if (force_sync || have_header) forget_known_prefixes(keys);
  if (!have_set.empty()) remember_known_prefixes(keys, {have_set.begin(), have_set.end()});
  // A forced sync without a header leaves this empty, so no clip is held back as already known;
  // only the budget still limits payloads.
  std::set<std::string> known = (force_sync || have_header) ? have_set : recall_known_prefixes(keys);

  // A caller that names no platform gets the smaller cap. The platform is matched by its start,
  // ignoring case, so "Android 14" gets the phone cap.
  uint64_t inline_cap = kDesktopInlineCap;
  if (h.platform) {
    std::string p = ascii_lower(*h.platform);
    if (p.starts_with("android") || p.starts_with("ios")) inline_cap = kPhoneInlineCap;
  }

  rpc::SyncResponse out;
  std::vector<std::string> own_prefixes;
  // A missing key does not end the call: placeholders are skipped below, and no large blob is
  // swapped for one.
  auto key = vault::load_or_create_vault_key(*paths);
  std::optional<vault::Key32> marker_key;
  if (key) marker_key = *key;
  size_t listed = 0, whole_clips = 0, metadata_only_clips = 0;
  uint64_t answer_bytes = 0;
  long long list_ms = 0;
  // The cached index itself, walked through pointers: a copy of every entry
  // of a large vault per call cost more than the walk.
  if (auto index = vault::load_vault_index_shared(*paths)) {
    const std::vector<const vault::StoredClipEntry*> clips = vault::newest_first_pointers(**index);
    listed = clips.size();
    list_ms = step.lap();
    for (const vault::StoredClipEntry* entry : clips) {
      const vault::StoredClipEntry& e = *entry;
      uint64_t size = vault::clip_blob_size(paths->blobs_dir, e.clip_id);
      if (size == 0) continue;
      std::string prefix = clip_prefix(e.clip_id);
      bool placeholder = vault::is_placeholder_size(size, e.payload_size_bytes);
      // Recorded before the steps that may still skip the clip, so the header can name a clip that
      // the answer leaves out. Placeholders are not named, as their payload is not held here.
      if (!placeholder && own_prefixes.size() < kOwnPrefixCap) own_prefixes.push_back(prefix);
      // A placeholder is sent even to a caller that names its prefix, but once the budget is spent
      // it too goes as metadata only.
      bool metadata_only = answer_bytes >= kAnswerBudget || (known.count(prefix) && !placeholder);
      auto a = announcement_of(e, mesh);
      // Content and names never travel in clear; without a key to seal
      // them the clip stays out of the answer.
      auto wire = vault::seal_wire_markers(e.mime_types, e.clip_id, marker_key);
      if (!wire) continue;
      a.metadata->mime_types = std::move(*wire);
      if (!metadata_only) {
        std::string payload;
        // A 70000-byte image goes to a desktop as a placeholder and to a phone whole. With a nonce
        // of the wrong length nothing can be sealed under it, so the blob goes whole.
        const bool large = size > inline_cap && !is_text_clip(e) && e.nonce.size() == vault::kNonceBytes && key;
        if (placeholder || large) {
          // A placeholder held here goes out made afresh too, never as
          // stored: earlier builds stored theirs under the mesh key.
          if (!key) continue;
          // Sealed under the clip's own nonce, the one its metadata already carries to the caller.
          auto sealed = vault::seal_remote_placeholder(*key, e.nonce);
          if (!sealed) continue;
          payload = std::move(sealed).value();
        } else {
          auto blob = vault::read_clip_blob_file(paths->blobs_dir, e.clip_id);
          // The blob may have gone since its size was read; an error and an absent blob both leave
          // the clip out.
          if (!blob || !*blob) continue;
          payload = std::move(**blob);
        }
        // Counted before the move empties the string, tag included.
        answer_bytes += payload.size();
        split_payload(a, std::move(payload));
      }
      // Placeholders count as whole clips in the log line.
      ++(metadata_only ? metadata_only_clips : whole_clips);
      out.clips.push_back(std::move(a));
    }
  }

  if (auto reg = read_peer_registry_for_mesh(config_dir, mesh)) {
    // Entries go out unfiltered, untrusted ones included; is_trusted tells them apart.
    for (const auto& [k, e] : reg->peers) {
      rpc::PeerSyncEntry p;
      p.peer_id = e.peer_id;
      p.host = e.host;
      p.port = e.port;
      p.cert_fingerprint = e.cert_fingerprint;
      p.is_trusted = e.is_trusted;
      p.paired_at_ms = e.paired_at_ms;
      p.platform = resolve_peer_platform(e);
      p.version = e.version;
      out.peers.push_back(std::move(p));
    }
  }
  if (auto meshes = load_mesh_registry(mesh_registry_path(config_dir)))
    for (const auto& m : meshes->meshes)
      if (eq_ignore_ascii_case(m.name, mesh)) {
        out.mesh_id = m.mesh_id;
        break;
      }

  // Also takes in the peer and mesh lookups above, and the index load when that failed, since then
  // no lap was taken after it.
  const long long clips_ms = step.lap();
  rpc::Metadata headers{{"x-quillfern-platform", std::string(kServedPlatform)},
                        {"x-quillfern-version", std::string(kServedVersion)}};
  std::string joined;
  for (const auto& p : own_prefixes) joined += (joined.empty() ? "" : ",") + p;
  // A list that cannot be sent is dropped as a whole and the answer goes without it.
  if (!joined.empty() && rpc::is_sendable_header_value(joined))
    headers.emplace_back("x-quillfern-have-prefixes", std::move(joined));
  debug_log("sync",
            "SyncClips served for mesh {}: caller named {} have-prefixes ({} known), {} clips listed in {} ms, {} whole "
            "and {} metadata only ({} payload bytes) in {} ms, trust and peers file {} ms; {} ms in all",
            mesh, have_set.size(), known.size(), listed, list_ms, whole_clips, metadata_only_clips, answer_bytes,
            clips_ms, trust_ms, whole.ms());
  return rpc::RpcResponse<rpc::SyncResponse>{std::move(out), std::move(headers)};
}

}  // namespace qf::server
