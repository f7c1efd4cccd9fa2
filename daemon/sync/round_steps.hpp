#pragma once
// The inside of one sync round: its state and its steps, shared by the
// gRPC path and the HTTP fallback. Separate from round.hpp so tests can run
// a step against an in-memory peer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/rpc/messages.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/secure_buffer.hpp"
#include "core/vault/store.hpp"
#include "daemon/sync/peer_link.hpp"
#include "daemon/sync/round.hpp"

namespace qf::sync {

// A peer puts payloads up to this size inline in its SyncClips answer.
inline constexpr uint64_t kInlinePayloadLimit = 65536;
// Clips stored in a short round before its pulls stop; a round that stored
// this many may have left clips behind (the loop's next cycle follows at once).
inline constexpr uint64_t kMaxStoredBeforePullsStop = 24;
inline constexpr size_t kMaxHavePrefixes = 750;
// Successful announcements of a short round (or after a bare clip listing).
inline constexpr uint64_t kShortAnnounceCap = 15;
// Largest blob announced whole: to a desktop, to a phone.
inline constexpr uint64_t kDesktopInlineBlob = 65552;
inline constexpr uint64_t kPhoneInlineBlob = 33554448;
// Whole payloads held in memory (a pull, a blob download).
inline constexpr size_t kMaxPulledPayload = 256u << 20;
// A round's received clips are committed once this many clips or bytes are
// queued: one index save per batch, and a bounded amount of payload held in
// memory. Each save writes the whole index, so the count is high: at 256 a
// catch-up of 1,000 small clips into a vault of 10,000 wrote the index four
// times, and one of 5,000 into an empty vault twenty times (1.6 s of saves
// where two take 0.2 s). Large payloads reach the byte bound first.
inline constexpr size_t kBatchClips = 4096;
inline constexpr size_t kBatchBytes = 16u << 20;

// What a round takes from its surroundings; make_round fills the real ones.
struct RoundEnv {
  std::filesystem::path config_dir;
  // This node's address toward the peer, and all of its own addresses.
  std::string local_ip;
  std::vector<std::string> own_addresses;
  // The port named in x-quillfern-endpoint: the service port (node.json's
  // listen_port, 5288 when it cannot be read).
  uint16_t advertised_port = 5288;
};

enum class RoundPath { kGrpc, kHttpFallback };
enum class ListSource { kMeshSync, kClipList };

struct Round {
  // Inputs.
  vault::VaultPaths vault;
  std::string host;
  uint16_t port = 0;
  std::string mesh;
  std::string node_id;
  uint64_t budget_ms = 0;
  RoundEnv env;
  // Names the round in debug lines.
  uint64_t debug_id = 0;

  // Derived (phase 1).
  bool short_round = false;
  std::chrono::milliseconds request_timeout{0};

  // Working state.
  // The vault's index as the round began: the process's cached copy, shared
  // and read-only (a copy of a large index per round cost as much as its use).
  std::shared_ptr<const vault::VaultIndex> snapshot = std::make_shared<const vault::VaultIndex>();
  std::set<std::string> held_by_peer;
  std::set<std::string> peer_prefixes;  // lower-cased, gRPC path only
  std::optional<std::string> peer_platform;
  std::optional<std::string> peer_version;
  bool mobile_peer = false;
  std::vector<vault::StoredClipEntry> received;
  RoundCounts counts;
  // Received clips waiting for their batch commit (queue_received_clip).
  struct Incoming {
    vault::ClipMetadata meta;
    std::string blob;
  };
  std::vector<Incoming> incoming;
  size_t incoming_bytes = 0;
  // Payload buffers of committed batches, for the next pulls to fill: a
  // buffer this large is a fresh mapping when allocated, faulted in page by
  // page, and a catch-up of many clips spent much of its time on that.
  std::vector<std::string> spare_blobs;
  // Payload bytes pulled in this round (a full round stops pulling at
  // kMaxPulledPayload).
  uint64_t pulled_bytes = 0;
  // The ids other meshes' indexes name, read once in the round when a clip
  // first needs them (other_mesh_holds).
  std::optional<std::unordered_set<std::string>> other_mesh_ids;
};

// Whether another mesh's index names `id`, as the round found them.
rt::Task<bool> other_mesh_holds(Round& r, const std::string& id);

// Phase 1's derived values for a budget.
bool is_short_round(uint64_t budget_ms);
std::chrono::milliseconds round_request_timeout(uint64_t budget_ms);

// The real surroundings (config dir, addresses) for a round with `host`.
RoundEnv real_round_env(const std::string& host);

// Phase 3: the x-quillfern-have-prefixes value and the request metadata.
std::string have_prefixes_value(const vault::VaultPaths& vault, const vault::VaultIndex& index);
std::string endpoint_value(const Round& r);
rpc::Metadata sync_request_metadata(const Round& r, const std::string& have_prefixes);
// Phase 5.
void read_response_metadata(Round& r, const rpc::Metadata& md);
// Phase 6 (gRPC answer) and the fallback's peers step, on the peers file
// under its lock. Both count into r.counts.peer_changes.
void merge_sync_peers(Round& r, const std::vector<rpc::PeerSyncEntry>& peers);
void merge_fallback_peers(Round& r, const std::vector<PeerEntry>& peers);
// Phase 7.
void adopt_mesh_id(const Round& r, const std::string& mesh_id);
// Phase 9.
void record_peer_prefixes(const Round& r);
// A round whose received clips opened under the mesh key vouches for the
// address it reached the peer at, where no address is recorded yet.
void record_verified_host(const Round& r);

// Phase 8 (with its pulls and revocations).
rt::Task<void> merge_announced_clips(Round& r, PeerLink& link, const std::vector<rpc::ClipAnnouncement>& clips);
// Storing received clips (phase 8 and the fallback): queued, and committed
// in batches (one index save each) when the queue is full and when the step
// ends with flush_received_clips; counted and listed only once their batch
// is on disk.
rt::Task<void> queue_received_clip(Round& r, vault::ClipMetadata meta, std::string blob);
rt::Task<void> flush_received_clips(Round& r);
// Clips stored or waiting for their batch.
inline uint64_t stored_or_queued(const Round& r) { return r.counts.received + r.incoming.size(); }

// Pulls (payload_pull.cpp). The gathered stream, or nothing when it broke,
// ended short, came empty or grew past `cap`; `over_cap` tells the last apart.
struct PulledPayload {
  std::optional<std::string> blob;
  bool over_cap = false;
};
// `buffer` is filled in place of a new one (its capacity is what counts).
rt::Task<PulledPayload> read_pull_stream(PullNext next, size_t cap = kMaxPulledPayload, std::string buffer = {});
// The stream, then the blob download; both within `cap`.
rt::Task<PulledPayload> pull_payload(Round& r, PeerLink& link, const std::string& clip_id,
                                     size_t cap = kMaxPulledPayload);
rt::Task<std::optional<std::string>> download_blob(PeerLink& link, const std::string& clip_id, uint64_t timeout_ms,
                                                   size_t cap = kMaxPulledPayload);
// A pulled "QFPULL01" answer carries its own nonce: the metadata takes it and
// the sealed part is what the vault gets.
void unwrap_pulled_payload(vault::ClipMetadata& meta, std::string& blob);

// Pushes to the peer (push_to_peer.cpp).
rt::Task<void> revoke_on_peer(Round& r, PeerLink& link, const std::string& clip_id);
rt::Task<void> delete_on_peer(Round& r, PeerLink& link, const std::string& clip_id);
rt::Task<uint64_t> announce_missing_clips(Round& r, PeerLink& link, RoundPath path, uint64_t cap);
// The body of POST "/api/mesh/announce" for a clip and the blob sent.
std::string announce_item_json(const Round& r, const vault::StoredClipEntry& clip, std::string_view blob);

// Delivery (round_delivery.cpp): starts the detached tasks, waits for none.
rt::Task<void> deliver_received(const Round& r, RoundPath path);

// The fallback (http_fallback.cpp): replaces phases 3 to 11.
rt::Task<void> run_http_fallback(Round& r, PeerLink& link);

// Phases 1 to 12 on a prepared round.
rt::Task<RoundCounts> run_round(Round& r, PeerLink& link);

// A query value as sent: encode_path_part's form, with "&", "=" and "+"
// encoded too.
std::string encode_query_value(std::string_view s);

}  // namespace qf::sync
