// What a round sends its peer unasked: revocations and deletions of clips
// deleted here, and announcements of the clips the peer lacks, newest
// first. Every outcome only moves the count of announcements that arrived.
#include <algorithm>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/debug_log.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/placeholder.hpp"
#include "core/vault/seal.hpp"
#include "core/vault/sealed_markers.hpp"
#include "daemon/server/known_prefixes.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/sync/task_set.hpp"

namespace qf::sync {

namespace {

// The blob as it goes out: whole, or the sealed placeholder of a large
// non-text payload. Nothing when it cannot be read or sealed.
std::optional<std::string> outgoing_blob(const Round& r, const vault::StoredClipEntry& c, uint64_t blob_size,
                                         uint64_t inline_limit, const std::optional<vault::Key32>& key) {
  const std::string first_mime = c.mime_types.empty() ? "text/plain" : c.mime_types.front();
  const bool whole = first_mime.starts_with("text/") || blob_size <= inline_limit ||
                     c.nonce.size() != vault::kNonceBytes || !key;
  if (!whole) {
    auto sealed = vault::seal_remote_placeholder(*key, c.nonce);
    if (!sealed) return std::nullopt;
    return std::move(sealed).value();
  }
  auto blob = vault::read_clip_blob_file(r.vault.blobs_dir, c.clip_id);
  if (!blob || !*blob) return std::nullopt;
  return std::move(**blob);
}

rpc::ClipAnnouncement grpc_announcement(const Round& r, const vault::StoredClipEntry& c, std::string_view ct,
                                        std::string_view tag) {
  rpc::ClipMetadata m;
  m.clip_id = c.clip_id;
  m.origin_node_id = r.mesh == "default" ? c.origin_node_id : fmt::format("{}@{}", c.origin_node_id, r.mesh);
  m.timestamp_ms = c.timestamp_ms;
  m.mime_types = c.mime_types;
  m.payload_size_bytes = static_cast<int64_t>(c.payload_size_bytes);
  m.nonce = c.nonce;
  m.is_pinned = c.is_pinned;
  m.ttl_seconds = c.ttl_seconds;
  rpc::ClipAnnouncement a;
  a.metadata = std::move(m);
  a.preview_ciphertext = std::string(ct);
  a.auth_tag = std::string(tag);
  return a;
}

// One announcement: true when the peer took it.
rt::Task<bool> send_announcement(PeerLink& link, bool grpc, rpc::ClipAnnouncement a, rpc::Metadata md,
                                 std::string body) {
  if (grpc) co_return co_await link.announce_clip(std::move(a), std::move(md));
  auto answer = co_await link.http_post_json("/api/mesh/announce", std::move(body));
  co_return answer.has_value();
}

// Up to this many announcements are in flight at once, newest first: the
// peer takes them side by side and saves them together (its group commit),
// where one at a time cost it an index save each.
constexpr size_t kAnnounceWindow = 8;

rt::Task<uint64_t> announce_in_window(Round& r, PeerLink& link, bool grpc,
                                      std::vector<const vault::StoredClipEntry*> candidates, uint64_t inline_limit,
                                      std::optional<vault::Key32> key, rpc::Metadata md, uint64_t cap) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> tasks(ex);
  size_t in_flight = 0;
  uint64_t announced = 0;
  for (const vault::StoredClipEntry* c : candidates) {
    // Never more in flight than could still count toward the cap.
    while (in_flight > 0 && (in_flight >= kAnnounceWindow || announced + in_flight >= cap)) {
      auto ok = co_await tasks.next();
      --in_flight;
      if (ok && *ok) ++announced;
    }
    if (announced >= cap) break;
    std::optional<std::string> blob;
    co_await rt::run_blocking([&] {
      const uint64_t size = vault::clip_blob_size(r.vault.blobs_dir, c->clip_id);
      // A placeholder here means the payload is elsewhere; no blob, nothing to send.
      if ((c->payload_size_bytes >= 9 && size == 24) || size == 0) return;
      blob = outgoing_blob(r, *c, size, inline_limit, key);
    });
    if (!blob) continue;
    // The clip as the peer sees it: content and names sealed.
    auto wire = vault::seal_wire_markers(c->mime_types, c->clip_id, key);
    if (!wire) continue;
    vault::StoredClipEntry sent = *c;
    sent.mime_types = std::move(*wire);
    const size_t cut = blob->size() < vault::kTagBytes ? blob->size() : blob->size() - vault::kTagBytes;
    std::string_view ct = std::string_view(*blob).substr(0, cut);
    std::string_view tag = std::string_view(*blob).substr(cut);
    rpc::ClipAnnouncement a;
    std::string body;
    if (grpc)
      a = grpc_announcement(r, sent, ct, tag);
    else
      body = announce_item_json(r, sent, *blob);
    tasks.spawn(send_announcement(link, grpc, std::move(a), md, std::move(body)));
    ++in_flight;
  }
  while (in_flight > 0) {
    auto ok = co_await tasks.next();
    --in_flight;
    if (ok && *ok) ++announced;
  }
  co_return announced;
}

}  // namespace

rt::Task<void> revoke_on_peer(Round& r, PeerLink& link, const std::string& clip_id) {
  rpc::ClipRevocation revocation;
  revocation.clip_id = clip_id;
  revocation.origin_node_id = r.node_id;
  revocation.revoked_at_ms = std::max<int64_t>(now_ms(), 0);
  rpc::Metadata md{{"x-quillfern-node-id", r.node_id}};
  co_await link.revoke_clip(std::move(revocation), std::move(md));
}

rt::Task<void> delete_on_peer(Round& r, PeerLink& link, const std::string& clip_id) {
  if (r.short_round) co_return;
  (void)co_await link.http_delete("/api/clips/" + qf::encode_path_part(clip_id));
}

rt::Task<uint64_t> announce_missing_clips(Round& r, PeerLink& link, RoundPath path, uint64_t cap) {
  const bool grpc = path == RoundPath::kGrpc;
  const uint64_t inline_limit = grpc && r.mobile_peer ? kPhoneInlineBlob : kDesktopInlineBlob;
  std::optional<vault::Key32> key;
  co_await rt::run_blocking([&] {
    if (auto k = vault::load_or_create_vault_key(r.vault)) key.emplace(std::move(k).value());
  });
  const rpc::Metadata md{{"x-quillfern-endpoint", endpoint_value(r)}, {"x-quillfern-node-id", r.node_id}};

  std::vector<const vault::StoredClipEntry*> candidates;
  candidates.reserve(r.snapshot->clips.size());
  for (const auto& [id, c] : r.snapshot->clips) {
    if (r.snapshot->tombstones.count(id) || r.held_by_peer.count(id) || vault::is_reserved_clip_id(id)) continue;
    if (grpc && r.peer_prefixes.count(server::clip_prefix(id))) continue;
    candidates.push_back(&c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return a->timestamp_ms > b->timestamp_ms; });
  if (!candidates.empty())
    debug_log("sync", "round {}: {} clips the peer may lack, up to {} to announce", r.debug_id, candidates.size(), cap);

  co_return co_await on_own_strand(announce_in_window(r, link, grpc, std::move(candidates), inline_limit,
                                                     std::move(key), md, cap));
}

}  // namespace qf::sync
