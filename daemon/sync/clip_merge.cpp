// Phase 8 of a round: each clip the peer announced is revoked back (deleted
// here), brought up to date (held here), or stored, pulling its payload
// when it did not come inline.
#include <algorithm>

#include "core/base/debug_log.hpp"

#include "core/vault/layout.hpp"
#include "core/vault/references.hpp"
#include "core/vault/sweep.hpp"
#include "core/vault/sealed_markers.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/sync/task_set.hpp"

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

// What a batch's save put on disk, and the batch's payload buffers.
struct CommittedBatch {
  std::vector<vault::StoredClipEntry> stored;
  std::vector<std::string> blobs;
};

// Commits one batch. It owns what it works on: a commit beside the pulls
// may finish after a cancelled round has gone.
rt::Task<CommittedBatch> commit_batch(vault::VaultPaths vault, std::vector<Round::Incoming> batch, uint64_t round) {
  std::vector<vault::CommitOutcome> outcomes;
  StepClock queued;
  long long waited = -1;
  co_await rt::run_blocking([&] {
    waited = queued.lap();
    std::vector<vault::IncomingClip> clips;
    clips.reserve(batch.size());
    for (auto& in : batch) {
      // Entries sealed for the trip go back in place; a sealed entry that
      // does not open keeps the clip out, as a payload that does not open does.
      if (!vault::open_peer_markers(vault, in.meta.clip_id, in.meta.mime_types)) continue;
      clips.push_back(vault::IncomingClip{in.meta, in.blob});
    }
    // The vault takes only bytes that open under the mesh's current key.
    outcomes = vault::commit_clips_to_vault(vault, clips);
  });
  CommittedBatch out;
  size_t failed = 0;
  for (auto& o : outcomes) {
    if (o.status.ok() && o.entry) out.stored.push_back(std::move(*o.entry));
    if (!o.status.ok()) ++failed;
  }
  debug_log("sync", "round {}: batch of {} clips committed in {} ms (after {} ms waiting for the pool): {} stored, {} failed",
            round, batch.size(), queued.ms(), waited, out.stored.size(), failed);
  out.blobs.reserve(batch.size());
  for (auto& in : batch) out.blobs.push_back(std::move(in.blob));
  co_return out;
}

// The buffers of a committed batch go back to the round for its next pulls.
void keep_spare_blobs(Round& r, std::vector<std::string> blobs) {
  // Two batches' worth: one filling while the other commits.
  constexpr size_t kMaxSpareBytes = 2 * kBatchBytes;
  size_t held = 0;
  for (const std::string& b : r.spare_blobs) held += b.capacity();
  for (std::string& b : blobs) {
    // Smaller buffers come from the allocator's pools, not fresh mappings.
    if (b.capacity() < kInlinePayloadLimit || b.capacity() > kMaxSpareBytes - held) continue;
    held += b.capacity();
    r.spare_blobs.push_back(std::move(b));
  }
}

// Clips count and are delivered only once their batch is on disk.
void note_stored(Round& r, CommittedBatch done) {
  for (auto& e : done.stored) {
    ++r.counts.received;
    r.received.push_back(std::move(e));
  }
  keep_spare_blobs(r, std::move(done.blobs));
}

std::vector<Round::Incoming> take_queue(Round& r) {
  std::vector<Round::Incoming> batch;
  batch.swap(r.incoming);
  r.incoming_bytes = 0;
  return batch;
}

bool queue_full(const Round& r) { return r.incoming.size() >= kBatchClips || r.incoming_bytes >= kBatchBytes; }

}  // namespace

rt::Task<void> flush_received_clips(Round& r) {
  if (r.incoming.empty()) co_return;
  std::vector<Round::Incoming> batch = take_queue(r);
  vault::VaultPaths vault = r.vault;
  note_stored(r, co_await commit_batch(std::move(vault), std::move(batch), r.debug_id));
}

rt::Task<void> queue_received_clip(Round& r, vault::ClipMetadata meta, std::string blob) {
  r.incoming_bytes += blob.size();
  r.incoming.push_back(Round::Incoming{std::move(meta), std::move(blob)});
  if (queue_full(r)) co_await flush_received_clips(r);
}

namespace {

// Pulls in flight at once, on the round's one channel: one at a time left
// the link idle for a round trip per clip.
constexpr size_t kPullWindow = 8;
// A clip announced larger than this is pulled alone, so that the window
// never holds more than a few payloads of this size.
constexpr uint64_t kWindowedPullBytes = 4u << 20;
// What a pull in the window may bring: the announced size is the peer's
// word, and eight pulls of the whole cap at once would hold 2 GiB. A payload
// past this is pulled again alone. The slack covers the seal and envelope.
constexpr size_t kWindowedPullCap = kWindowedPullBytes + (64u << 10);

struct PulledClip {
  vault::ClipMetadata meta;
  std::optional<std::string> blob;
  bool over_cap = false;
};

rt::Task<PulledClip> pull_one(Round& r, PeerLink& link, vault::ClipMetadata meta, size_t cap) {
  const std::string id = meta.clip_id;
  StepClock took;
  PulledPayload pulled = co_await pull_payload(r, link, id, cap);
  if (!pulled.blob)
    debug_log("sync", "round {}: a pull of {} announced bytes brought nothing after {} ms{}", r.debug_id,
              meta.payload_size_bytes, took.ms(), pulled.over_cap ? " (over its cap)" : "");
  PulledClip out;
  out.meta = std::move(meta);
  out.blob = std::move(pulled.blob);
  out.over_cap = pulled.over_cap;
  co_return out;
}

struct PullWindow {
  explicit PullWindow(asio::any_io_executor ex) : tasks(ex), commits(ex) {}
  TaskSet<PulledClip> tasks;
  size_t in_flight = 0;
  uint64_t announced_bytes = 0;  // of the pulls in flight
  // Pulls in the window that brought more than it may hold, for a pull alone.
  std::vector<vault::ClipMetadata> too_large;
  // A full round commits a batch beside its pulls (the link stays busy
  // while the batch goes to disk); one batch at a time, in order.
  TaskSet<CommittedBatch> commits;
  bool committing = false;
};

rt::Task<void> await_commit(Round& r, PullWindow& w) {
  if (!w.committing) co_return;
  std::optional<CommittedBatch> done = co_await w.commits.next();
  w.committing = false;
  if (done) note_stored(r, std::move(*done));
}

// Queues a clip; a full queue is committed, beside the pulls in a full round.
rt::Task<void> queue_beside_pulls(Round& r, PullWindow& w, vault::ClipMetadata meta, std::string blob) {
  r.incoming_bytes += blob.size();
  r.incoming.push_back(Round::Incoming{std::move(meta), std::move(blob)});
  if (!queue_full(r)) co_return;
  co_await await_commit(r, w);
  if (r.short_round) {
    co_await flush_received_clips(r);
    co_return;
  }
  std::vector<Round::Incoming> batch = take_queue(r);
  vault::VaultPaths vault = r.vault;
  w.commits.spawn(commit_batch(std::move(vault), std::move(batch), r.debug_id));
  w.committing = true;
}

// Takes the next finished pull and queues its clip.
rt::Task<void> take_pulled(Round& r, PullWindow& w) {
  std::optional<PulledClip> got = co_await w.tasks.next();
  --w.in_flight;
  if (!got) {
    // The set ended (the round is being cancelled): nothing more comes.
    w.in_flight = 0;
    w.announced_bytes = 0;
    co_return;
  }
  w.announced_bytes -= std::min(w.announced_bytes, got->meta.payload_size_bytes);
  if (got->over_cap) {
    w.too_large.push_back(std::move(got->meta));
    co_return;
  }
  if (!got->blob) co_return;
  r.pulled_bytes += got->blob->size();
  unwrap_pulled_payload(got->meta, *got->blob);
  vault::ClipMetadata meta = std::move(got->meta);
  std::string blob = std::move(*got->blob);
  co_await queue_beside_pulls(r, w, std::move(meta), std::move(blob));
}

// Whether another pull may start. A short round stops once as many clips as
// it stores before pulls stop are stored, queued or being pulled; a full
// round pulls until it has taken the most one pull may bring: a catch-up
// gets every payload in one round, not 24 per round.
bool may_pull(const Round& r, const PullWindow& w) {
  if (r.short_round) return stored_or_queued(r) + w.in_flight < kMaxStoredBeforePullsStop;
  return r.pulled_bytes < kMaxPulledPayload;
}

rt::Task<void> merge_on_strand(Round& r, PeerLink& link, const std::vector<rpc::ClipAnnouncement>& clips) {
  auto ex = co_await asio::this_coro::executor;
  PullWindow window(ex);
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

    if (r.snapshot->tombstones.count(id)) {
      // Deleted here: never stored again; the peer is told (not in a short round).
      if (!r.short_round) co_await revoke_on_peer(r, link, id);
      continue;
    }
    if (auto local = r.snapshot->clips.find(id); local != r.snapshot->clips.end()) {
      bool replace_placeholder = !short_preview && is_placeholder_here(r, local->second);
      if (!replace_placeholder) {
        r.held_by_peer.insert(id);
        if (local->second.timestamp_ms >= m.timestamp_ms && local->second.is_pinned == m.is_pinned) continue;
        co_await rt::run_blocking([&] { (void)vault::apply_peer_clip_state(r.vault, id, m.timestamp_ms, m.is_pinned); });
        continue;
      }
    }

    // An id another mesh's blob goes by is refused before anything is pulled.
    if (co_await other_mesh_holds(r, id)) continue;
    std::string blob = a.preview_ciphertext + a.auth_tag;
    vault::ClipMetadata meta = vault_metadata(m);
    const bool pull = blob.size() < 16 || blob.starts_with(vault::kRemotePlaceholderMagic) ||
                      (short_preview && size <= kInlinePayloadLimit);
    if (!pull) {
      co_await queue_beside_pulls(r, window, std::move(meta), std::move(blob));
      continue;
    }
    // A large payload is pulled alone; the others side by side.
    const bool alone = meta.payload_size_bytes > kWindowedPullBytes;
    while (window.in_flight > 0 &&
           (window.in_flight >= kPullWindow || alone || window.announced_bytes > kWindowedPullBytes || !may_pull(r, window)))
      co_await take_pulled(r, window);
    // Pulls stop once a round has taken enough; the clip comes again later.
    if (!may_pull(r, window)) continue;
    window.announced_bytes += meta.payload_size_bytes;
    ++window.in_flight;
    window.tasks.spawn(pull_one(r, link, std::move(meta), alone ? kMaxPulledPayload : kWindowedPullCap));
  }
  while (window.in_flight > 0) co_await take_pulled(r, window);
  // Payloads larger than announced, one at a time with the whole cap (one
  // past that too is dropped: it comes again next round).
  std::vector<vault::ClipMetadata> too_large = std::move(window.too_large);
  window.too_large.clear();
  for (vault::ClipMetadata& meta : too_large) {
    if (!may_pull(r, window)) break;
    ++window.in_flight;
    window.tasks.spawn(pull_one(r, link, std::move(meta), kMaxPulledPayload));
    co_await take_pulled(r, window);
  }
  co_await await_commit(r, window);
  co_await flush_received_clips(r);
}

}  // namespace

rt::Task<bool> other_mesh_holds(Round& r, const std::string& id) {
  // One trip to the blocking pool per round, not one per clip (each trip is
  // two thread wake-ups; a thousand clips spent a third of a `sync` on them).
  if (!r.other_mesh_ids) {
    std::optional<std::unordered_set<std::string>>& ids = r.other_mesh_ids;
    const vault::VaultPaths& paths = r.vault;
    co_await rt::run_blocking([&ids, &paths] { ids.emplace(vault::clip_ids_held_by_other_meshes(paths)); });
  }
  co_return r.other_mesh_ids->count(id) > 0;
}

rt::Task<void> merge_announced_clips(Round& r, PeerLink& link, const std::vector<rpc::ClipAnnouncement>& clips) {
  // The pulls and the commits beside them run on one strand with this step.
  co_await on_own_strand(merge_on_strand(r, link, clips));
}

}  // namespace qf::sync
