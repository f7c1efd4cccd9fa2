// The round over the peer's HTTP interface, for a peer that cannot hold the
// SyncClips exchange: its peers, its clips of the mesh (or at least their
// ids), deletions of what was deleted here, and the clips it lacks.
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/peer_http/fallback_records.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

PeerEntry entry_from(const PeerDtoItem& p) {
  PeerEntry e;
  e.peer_id = p.peer_id;
  e.host = p.host;
  e.port = p.port;
  e.cert_fingerprint = p.cert_fingerprint;
  e.is_trusted = p.is_trusted;
  e.paired_at_ms = p.paired_at_ms;
  e.platform = p.platform;
  e.version = p.version;
  return e;
}

// Whether a listed clip's content must be fetched rather than stored as it came.
bool must_fetch(const std::string& blob, uint64_t payload_size) {
  const bool magic = blob.starts_with(vault::kRemotePlaceholderMagic);
  if (blob.size() == 24) return magic || (payload_size >= 9 && payload_size <= kInlinePayloadLimit);
  return blob.size() < 16 || magic;
}

rt::Task<void> take_listed_clip(Round& r, PeerLink& link, const MeshRestAnnounceItem& item) {
  const std::string& id = item.clip_id;
  // Never a clip: not stored, not fetched, never deleted back.
  if (!vault::validate_clip_id(id) || vault::is_reserved_clip_id(id)) co_return;
  r.held_by_peer.insert(id);
  if (r.snapshot->tombstones.count(id)) {
    co_await delete_on_peer(r, link, id);
    co_return;
  }
  if (auto local = r.snapshot->clips.find(id); local != r.snapshot->clips.end()) {
    if (item.timestamp_ms > local->second.timestamp_ms || item.is_pinned != local->second.is_pinned)
      co_await rt::run_blocking(
          [&] { (void)vault::apply_peer_clip_state(r.vault, id, item.timestamp_ms, item.is_pinned); });
    co_return;
  }
  AnnouncedContent content = decode_announced_content(item);
  // A nonce that does not decode could never open the blob.
  if (!content.nonce) co_return;
  if (co_await other_mesh_holds(r, id)) co_return;
  std::string blob = std::move(content.ciphertext) + content.tag;
  if (must_fetch(blob, item.payload_size_bytes)) {
    auto fetched = co_await download_blob(link, id, r.budget_ms);
    if (!fetched) co_return;
    blob = std::move(*fetched);
  }
  vault::ClipMetadata meta;
  meta.clip_id = id;
  meta.origin_node_id = item.origin_node_id;
  meta.timestamp_ms = item.timestamp_ms;
  meta.mime_types = item.mime_types;
  meta.payload_size_bytes = item.payload_size_bytes;
  meta.is_pinned = item.is_pinned;
  meta.ttl_seconds = item.ttl_seconds;
  meta.nonce = std::move(*content.nonce);
  unwrap_pulled_payload(meta, blob);
  co_await queue_received_clip(r, std::move(meta), std::move(blob));
}

}  // namespace

std::string announce_item_json(const Round& r, const vault::StoredClipEntry& clip, std::string_view blob) {
  return write_announce_item(announce_item_for_clip(clip, r.mesh, blob));
}

rt::Task<void> run_http_fallback(Round& r, PeerLink& link) {
  const uint64_t t = r.budget_ms;
  const std::string mesh_query = encode_query_value(r.mesh);

  auto peers = co_await link.http_get(fmt::format("/api/peers?mesh={}&probe=false", mesh_query), t);
  // Any answer counts as the peer's: it is there, whatever it holds.
  if (peers) r.counts.answered = true;
  if (peers) {
    if (auto items = parse_peer_dto_items(*peers)) {
      std::vector<PeerEntry> entries;
      entries.reserve(items->size());
      for (const auto& p : *items) entries.push_back(entry_from(p));
      co_await rt::run_blocking([&] { merge_fallback_peers(r, entries); });
    }
  }

  co_await rt::run_blocking([&] {
    if (auto index = vault::load_vault_index_shared(r.vault)) r.snapshot = std::move(index).value();
  });

  std::optional<ListSource> source;
  auto listed = co_await link.http_get(fmt::format("/api/mesh/sync?mesh={}", mesh_query), t);
  if (listed) r.counts.answered = true;
  if (listed && is_valid_utf8(*listed)) {
    auto items = parse_announce_items(*listed);
    if (items) {
      source = ListSource::kMeshSync;
      for (const MeshRestAnnounceItem& item : *items)
        if (!item.clip_id.empty()) co_await take_listed_clip(r, link, item);
    }
    // A text that is no list of clips: no clip listing, no push.
  } else {
    auto ids = co_await link.http_get(fmt::format("/api/clips?mesh={}", mesh_query), t);
    if (ids) r.counts.answered = true;
    std::optional<std::vector<ClipSummaryFallbackDto>> summaries;
    if (ids) summaries = parse_clip_summaries(*ids);
    if (summaries) {
      source = ListSource::kClipList;
      for (const auto& s : *summaries)
        if (!s.clip_id.empty()) r.held_by_peer.insert(s.clip_id);
    }
  }

  co_await flush_received_clips(r);
  if (source) {
    record_peer_prefixes(r);
    const bool capped = r.short_round || *source == ListSource::kClipList;
    const uint64_t cap = capped ? kShortAnnounceCap : std::numeric_limits<uint64_t>::max();
    (void)co_await announce_missing_clips(r, link, RoundPath::kHttpFallback, cap);
  }
  co_await rt::run_blocking([&] { record_verified_host(r); });
  co_await deliver_received(r, RoundPath::kHttpFallback);
}

}  // namespace qf::sync
