// One sync round with one peer, phase by phase: the SyncClips exchange and
// what follows it, or the HTTP fallback when the exchange cannot be held.
#include "daemon/sync/round.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/debug_log.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_away.hpp"
#include "core/config/peer_registry.hpp"
#include "core/vault/index.hpp"
#include "daemon/sync/index_ahead.hpp"
#include "daemon/sync/round_steps.hpp"

namespace qf::sync {

namespace {

bool ends_without_fallback(rpc::StatusCode code) {
  // A slow peer (the call outlived its time-out) or one that refuses this
  // node is not asked again over HTTP.
  return code == rpc::StatusCode::Cancelled || code == rpc::StatusCode::DeadlineExceeded ||
         code == rpc::StatusCode::PermissionDenied;
}

}  // namespace

rt::Task<RoundCounts> run_round(Round& r, PeerLink& link) {
  r.short_round = is_short_round(r.budget_ms);
  r.request_timeout = round_request_timeout(r.budget_ms);
  StepClock whole, step;
  debug_log("sync", "round {} with {}:{} mesh {}: start, budget {} ms, request time-out {} ms", r.debug_id, r.host, r.port,
            r.mesh, r.budget_ms, r.request_timeout.count());

  // The index is read (and on a daemon's first round parsed) while the
  // channel opens; an index that cannot be read counts as empty.
  std::shared_future<SharedIndex> read = read_index_ahead(r.vault);

  const bool opened = co_await link.open();
  if (!opened) {
    // Another key at the peer's address: nothing goes there, over HTTP
    // either (its handshake would fail the same way).
    std::string why = link.open_failure();
    debug_log("sync", "round {}: channel not opened after {} ms ({})", r.debug_id, step.lap(),
              why.empty() ? std::string("no reason given") : why);
    if (names_another_key(why)) {
      r.counts.wrong_key = std::move(why);
      co_return r.counts;
    }
    co_await run_http_fallback(r, link);
    debug_log("sync", "round {}: HTTP fallback took {} ms, {} stored, answered {}; round {} ms", r.debug_id, step.lap(),
              r.counts.received, r.counts.answered, whole.ms());
    co_return r.counts;
  }
  debug_log("sync", "round {}: channel open in {} ms", r.debug_id, step.lap());

  std::string have;
  co_await rt::run_blocking([&] {
    if (auto index = read.get()) r.snapshot = std::move(index);
    have = have_prefixes_value(r.vault, *r.snapshot);
  });
  debug_log("sync", "round {}: index of {} clips and {} tombstones read, have-prefixes of {} bytes, {} ms after the channel",
            r.debug_id, r.snapshot->clips.size(), r.snapshot->tombstones.size(), have.size(), step.lap());
  rpc::SyncRequest request;
  request.mesh = r.mesh;
  rpc::Metadata md = sync_request_metadata(r, have);
  auto answer = co_await link.sync_clips(std::move(request), std::move(md));
  if (!answer.ok()) {
    debug_log("sync", "round {}: SyncClips failed after {} ms: status {} ({})", r.debug_id, step.lap(),
              static_cast<int>(answer.status().code), answer.status().message);
    if (ends_without_fallback(answer.status().code)) co_return RoundCounts{};
    co_await run_http_fallback(r, link);
    debug_log("sync", "round {}: HTTP fallback took {} ms, {} stored, answered {}; round {} ms", r.debug_id, step.lap(),
              r.counts.received, r.counts.answered, whole.ms());
    co_return r.counts;
  }
  debug_log("sync", "round {}: SyncClips answered in {} ms: {} clips, {} peers", r.debug_id, step.lap(),
            answer.response().message.clips.size(), answer.response().message.peers.size());

  r.counts.answered = true;
  // Reached: pushes go to the peer again at once (before it receives
  // anything of this round), whatever a copy found while it was away.
  co_await rt::run_blocking([&] {
    const int64_t now = now_ms();
    const auto away = peers_away(r.env.config_dir, now);
    if (away.empty()) return;
    auto reg = load_peer_registry_for_mesh(r.env.config_dir, r.mesh);
    if (!reg) return;
    for (const auto& [id, e] : reg->peers)
      if (away.contains(e.peer_id) && e.port == r.port && eq_ignore_ascii_case(e.host, r.host))
        clear_peer_away(r.env.config_dir, e.peer_id, now);
  });
  const rpc::SyncResponse& response = answer.response().message;
  read_response_metadata(r, answer.response().metadata);
  co_await rt::run_blocking([&] {
    merge_sync_peers(r, response.peers);
    adopt_mesh_id(r, response.mesh_id);
  });
  debug_log("sync", "round {}: away marks, peers and mesh id in {} ms ({} peer changes)", r.debug_id, step.lap(),
            r.counts.peer_changes);
  co_await merge_announced_clips(r, link, response.clips);
  debug_log("sync", "round {}: merge of {} announced clips in {} ms: {} stored, {} payload bytes pulled, {} held by peer",
            r.debug_id, response.clips.size(), step.lap(), r.counts.received, r.pulled_bytes, r.held_by_peer.size());
  record_peer_prefixes(r);
  const uint64_t cap = r.short_round ? kShortAnnounceCap : std::numeric_limits<uint64_t>::max();
  const uint64_t announced = co_await announce_missing_clips(r, link, RoundPath::kGrpc, cap);
  debug_log("sync", "round {}: {} clips announced to the peer in {} ms", r.debug_id, announced, step.lap());
  co_await rt::run_blocking([&] { record_verified_host(r); });
  co_await deliver_received(r, RoundPath::kGrpc);
  debug_log("sync", "round {}: done in {} ms ({} stored)", r.debug_id, whole.ms(), r.counts.received);
  // The answer's inline payloads and the spare pull buffers are hundreds of
  // mappings of their own; unmapping them held up the end of a catch-up by
  // 30-45 ms. A thread of the pool lets them go.
  auto held = std::make_shared<std::pair<decltype(answer), std::vector<std::string>>>(std::move(answer),
                                                                                      std::move(r.spare_blobs));
  rt::submit_blocking([held = std::move(held)]() mutable { held.reset(); });
  co_return r.counts;
}

rt::Task<RoundCounts> sync_with_peers(vault::VaultPaths vault, std::string host, uint16_t port, tls::PeerPin pin,
                                      std::string mesh, std::string node_id, uint64_t budget_ms) {
  Round r;
  r.vault = std::move(vault);
  r.host = std::move(host);
  r.port = port;
  r.mesh = std::move(mesh);
  r.node_id = std::move(node_id);
  r.budget_ms = budget_ms;
  static std::atomic<uint64_t> rounds{0};
  r.debug_id = ++rounds;
  try {
    co_await rt::run_blocking([&] { r.env = real_round_env(r.host); });
    auto link =
        make_peer_link(r.host, r.port, std::move(pin), rpc::sync_round_channel(std::chrono::milliseconds(budget_ms)));
    co_return co_await run_round(r, *link);
  } catch (const std::exception& e) {
    // Nothing leaves a round; a cancelled one keeps what it stored.
    debug_log("sync", "round {}: ended by an exception ({}), {} stored", r.debug_id, e.what(), r.counts.received);
  } catch (...) {
    debug_log("sync", "round {}: ended by an exception, {} stored", r.debug_id, r.counts.received);
  }
  co_return r.counts;
}

}  // namespace qf::sync
