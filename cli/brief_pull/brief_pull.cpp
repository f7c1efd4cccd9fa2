/*
 * Runs one time-boxed sync round with the mesh's peers and lets the caller go on whatever
 * happened. The entry point moves its arguments into a coroutine on a strand of its own, which
 * reads the peer registry, starts one task per eligible peer plus a Bluetooth receiver, and then
 * waits for all of them or for a deadline. The tasks belong to a set local to that coroutine, so
 * leaving it ends the stragglers. Counts and errors are dropped on the way out.
 */
#include "cli/brief_pull/brief_pull.hpp"

#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/config/device_name.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/preferences.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/pin.hpp"
#include "daemon/sync/round.hpp"
#include "daemon/sync/seams.hpp"
#include "daemon/sync/task_set.hpp"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// This machine's own daemon is not a peer to pull from.
bool is_own_daemon(const PeerEntry& p, uint16_t own_port) {
  // Host and port must both match: a peer reached through loopback on another port, such as a
  // forwarded one, is still pulled from.
  return (p.host == "127.0.0.1" || p.host == "localhost") && p.port == own_port;
}

// Gives the caller's budget 450 ms of grace: 800 ms becomes a wait of 1250 ms.
Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  using std::chrono::milliseconds;
  // A negative budget counts as zero, since the cast to unsigned would turn it into an enormous
  // wait.
  const auto count = static_cast<uint64_t>(std::max<int64_t>(budget.count(), 0));
  const uint64_t wait = count > std::numeric_limits<uint64_t>::max() - 450 ? std::numeric_limits<uint64_t>::max()
                                                                           : count + 450;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now).count();
  // A wait past the clock's last time point would overflow the addition, so it becomes 946080000
  // seconds, which is 30 years of 365 days.
  if (wait > static_cast<uint64_t>(room)) return now + std::chrono::seconds(946080000);
  return now + milliseconds(wait);
}

// Named steps: GCC 12 breaks a coroutine whose body is one loop on a co_await.
rt::Task<void> take_all(sync::TaskSet<sync::RoundCounts>& tasks) {
  for (;;) {
    // An empty result means the set has nothing left to wait for.
    std::optional<sync::RoundCounts> done = co_await tasks.next();
    if (!done) break;
  }
}

rt::Task<void> pull_on_strand(std::filesystem::path config_dir, std::string mesh, vault::VaultPaths vault,
                              std::chrono::milliseconds budget) {
  auto peers_path = peers_file_for_mesh(config_dir, mesh);
  if (!peers_path) co_return;
  auto registry = load_peer_registry(*peers_path);
  if (!registry) co_return;
  std::string local_id = "node-local";
  const fs::path prefs_path = join(config_dir, "config.json");
  if (auto prefs = load_preferences_file(prefs_path)) local_id = ensure_local_peer_id(*prefs, prefs_path);
  const uint16_t own_port = kAdvertisedPeerPort;

  auto strand = co_await asio::this_coro::executor;
  // Dropped at the end of this function: whatever still runs is cancelled.
  sync::TaskSet<sync::RoundCounts> tasks(strand);
  const auto budget_ms = static_cast<uint64_t>(std::max<int64_t>(budget.count(), 0));
  for (const auto& [id, peer] : registry->peers) {
    if (!peer.is_trusted || is_blank(peer.host) || id == local_id || is_own_daemon(peer, own_port)) continue;
    // A peer an earlier build paired has no certificate to call it by.
    auto pin = tls::pin_for(peer);
    if (!pin) continue;
    // The round gets the bare budget, without the grace of the deadline below, which leaves it
    // time to wind down before it is cancelled.
    tasks.spawn(sync::sync_with_peers(vault, peer.host, peer.port, std::move(*pin), mesh, local_id, budget_ms));
  }
  auto bluetooth = sync::sync_seams().run_bluetooth_receiver;
  // The receiver and mesh are parameters, not captures: parameters live in the coroutine's frame,
  // while captures would die with this temporary lambda.
  tasks.spawn([](decltype(bluetooth) receive, std::string mesh) -> rt::Task<sync::RoundCounts> {
    co_await receive(std::move(mesh));
    co_return sync::RoundCounts{};
  }(std::move(bluetooth), mesh));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(strand, deadline_after(budget));
  // Whichever side finishes first cancels the other.
  co_await (take_all(tasks) || deadline.async_wait(asio::use_awaitable));
}

}  // namespace

rt::Task<void> pull_from_peers_briefly(std::filesystem::path config_dir, std::string mesh, vault::VaultPaths vault,
                                       std::chrono::milliseconds budget) {
  try {
    co_await sync::on_own_strand(pull_on_strand(std::move(config_dir), std::move(mesh), std::move(vault), budget));
  } catch (...) {
    // A brief pull reports nothing.
  }
}

}  // namespace qf
