/*
 * Hands stored clips and update notices to whichever callbacks were last installed. Each call is
 * counted and traced first, then finishes without sending if its callback is unset.
 */
#include "daemon/server/peer_handoff.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/base/env.hpp"

namespace qf::server {

namespace {

std::atomic<uint64_t> fan_outs{0}, notices{0};
std::mutex g_mu;

// Callers hold g_mu for as long as they use the reference. The object is never destroyed, so a
// hand-off during process exit still finds it.
PeerHandoff& handoff() {
  static PeerHandoff* h = new PeerHandoff;
  return *h;
}

// Returns a copy, so the lock is released before a callback is awaited and a concurrent
// set_peer_handoff cannot replace the one running.
PeerHandoff current() {
  std::lock_guard lock(g_mu);
  return handoff();
}

// Test suites count hand-offs that reach no observable peer (the sender
// itself is left out) through one line each on standard error, only when
// they ask for it.
void trace(const char* what, uint64_t n, const std::string& id, const std::string& mesh) {
  if (!env_is_set("QUILLFERN_TRACE_PEER_HANDOFF")) return;
  std::fprintf(stderr, "quillfern: %s %llu of '%s' in mesh '%s'\n", what, static_cast<unsigned long long>(n),
               id.c_str(), mesh.c_str());
}

}  // namespace

void set_peer_handoff(PeerHandoff h) {
  std::lock_guard lock(g_mu);
  handoff() = std::move(h);
}

rt::Task<void> fan_out_clip_to_peers(vault::StoredClipEntry entry, std::string mesh, std::string origin,
                                     std::optional<std::string> except_address) {
  // fetch_add returns the old value, so the first call is traced as 1, matching fan_out_call_count
  // afterwards.
  trace("fan-out", fan_outs.fetch_add(1) + 1, entry.clip_id, mesh);
  auto push = current().push;
  if (!push) co_return;
  std::optional<std::string> exclude_id;
  // An empty origin is passed on as nullopt, not as an empty id to exclude.
  if (!origin.empty()) exclude_id = std::move(origin);
  co_await push(std::move(entry), std::move(mesh), std::move(exclude_id), std::move(except_address));
}

uint64_t fan_out_call_count() { return fan_outs.load(); }

rt::Task<void> schedule_peer_update_notice(std::string clip_ref, std::string mesh,
                                           std::optional<std::string> exclude_peer_id,
                                           std::optional<std::string> exclude_host) {
  trace("peer update notice", notices.fetch_add(1) + 1, clip_ref, mesh);
  auto fan_out = current().fan_out;
  if (!fan_out) co_return;
  (void)co_await fan_out(std::move(clip_ref), std::move(mesh), std::move(exclude_peer_id), std::move(exclude_host));
}

uint64_t peer_update_notice_count() { return notices.load(); }

}  // namespace qf::server
