// Phase 8 of a round: each clip the peer announced is revoked back (deleted
// here), brought up to date (held here), or stored, pulling its payload
// when it did not come inline.
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/sweep.hpp"
#include "core/vault/sealed_markers.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

vault::ClipMetadata vault_metadata(const rpc::ClipMetadata& m) {
  vault::ClipMetadata v;
  v.clip_id = m.clip_id;
  v.origin_node_id = m.origin_node_id;
  v.timestamp_ms = m.timestamp_ms;
  v.mime_types = m.mime_types;
  v.payload_size_bytes = static_cast<uint64_t>(m.payload_size_bytes);
  v.nonce = m.nonce;
  v.is_pinned = m.is_pinned;
  v.ttl_seconds = m.ttl_seconds;
  return v;
}

bool is_placeholder_here(const Round& r, const vault::StoredClipEntry& local) {
  return local.payload_size_bytes >= 9 && vault::clip_blob_size(r.vault.blobs_dir, local.clip_id) == 24;
}

}  // namespace

namespace {

// A batch is committed once it holds this many clips or bytes: one index
// save per batch, and a bounded amount of payload held in memory.
constexpr size_t kBatchClips = 256;
constexpr size_t kBatchBytes = 16u << 20;

}  // namespace

rt::Task<void> flush_received_clips(Round& r) {
  if (r.incoming.empty()) co_return;
  std::vector<Round::Incoming> batch;
  batch.swap(r.incoming);
  r.incoming_bytes = 0;
  std::vector<vault::CommitOutcome> outcomes;
  co_await rt::run_blocking([&] {
    std::vector<vault::IncomingClip> clips;
    clips.reserve(batch.size());
    for (auto& in : batch) {
      // Entries sealed for the trip go back in place; a sealed entry that
      // does not open keeps the clip out, as a payload that does not open does.
      if (!vault::open_peer_markers(r.vault, in.meta.clip_id, in.meta.mime_types)) continue;
      clips.push_back(vault::IncomingClip{in.meta, in.blob});
    }
    // The vault takes only bytes that open under the mesh's current key.
    outcomes = vault::commit_clips_to_vault(r.vault, clips);
  });
  for (auto& o : outcomes) {
    if (!o.status.ok() || !o.entry) continue;
    ++r.counts.received;
    r.received.push_back(std::move(*o.entry));
  }
}

rt::Task<void> queue_received_clip(Round& r, vault::ClipMetadata meta, std::string blob) {
  r.incoming_bytes += blob.size();
  r.incoming.push_back(Round::Incoming{std::move(meta), std::move(blob)});
  if (r.incoming.size() >= kBatchClips || r.incoming_bytes >= kBatchBytes) co_await flush_received_clips(r);
}

rt::Task<void> merge_announced_clips(Round& r, PeerLink& link, const std::vector<rpc::ClipAnnouncement>& clips) {
  for (const rpc::ClipAnnouncement& a : clips) {
    if (!a.metadata || a.metadata->clip_id.empty()) continue;
    const rpc::ClipMetadata& m = *a.metadata;
    const std::string& id = m.clip_id;
    // Ids that read as control requests, pull targets or "<id>@<mesh>" are
    // never clips: not stored, not pulled, never revoked back.
    if (!vault::validate_clip_id(id) || vault::is_reserved_clip_id(id)) continue;
    const auto size = static_cast<uint64_t>(m.payload_size_bytes);
    const bool short_preview = a.preview_ciphertext.size() <= 8 && size >= 9;
    if (!(short_preview && size <= kInlinePayloadLimit)) r.held_by_peer.insert(id);

    if (r.snapshot.tombstones.count(id)) {
      // Deleted here: never stored again; the peer is told (not in a short round).
      if (!r.short_round) co_await revoke_on_peer(r, link, id);
      continue;
    }
    if (auto local = r.snapshot.clips.find(id); local != r.snapshot.clips.end()) {
      bool replace_placeholder = !short_preview && is_placeholder_here(r, local->second);
      if (!replace_placeholder) {
        r.held_by_peer.insert(id);
        if (local->second.timestamp_ms >= m.timestamp_ms && local->second.is_pinned == m.is_pinned) continue;
        co_await rt::run_blocking([&] { (void)vault::apply_peer_clip_state(r.vault, id, m.timestamp_ms, m.is_pinned); });
        continue;
      }
    }

    // An id another mesh's blob goes by is refused before anything is pulled.
    bool taken = false;
    co_await rt::run_blocking([&] { taken = vault::clip_id_held_by_other_mesh(r.vault, id); });
    if (taken) continue;
    std::string blob = a.preview_ciphertext + a.auth_tag;
    vault::ClipMetadata meta = vault_metadata(m);
    const bool pull = blob.size() < 16 || blob.starts_with(vault::kRemotePlaceholderMagic) ||
                      (short_preview && size <= kInlinePayloadLimit);
    if (!pull) {
      co_await queue_received_clip(r, std::move(meta), std::move(blob));
      continue;
    }
    // Pulls stop once a round has stored enough; the clip comes again later.
    if (stored_or_queued(r) >= kMaxStoredBeforePullsStop) continue;
    auto pulled = co_await pull_payload(r, link, id);
    if (!pulled) continue;
    unwrap_pulled_payload(meta, *pulled);
    co_await queue_received_clip(r, std::move(meta), std::move(*pulled));
  }
  co_await flush_received_clips(r);
}

}  // namespace qf::sync
