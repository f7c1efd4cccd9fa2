// The push of one clip to every trusted peer of its mesh: files read afresh,
// one announce task per eligible peer, the corrected addresses written back
// under the peers file's lock, and the Bluetooth exchange started beside.
#include "daemon/sync/push.hpp"

#include <set>

#include <asio/steady_timer.hpp>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_away.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/vault/layout.hpp"
#include "core/vault/store.hpp"
#include "daemon/sync/announce.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/push_plan.hpp"
#include "daemon/sync/seams.hpp"
#include "daemon/sync/task_set.hpp"

namespace qf::sync {

namespace {

using namespace std::chrono_literals;

// What a push waits for all its peers together: an announcement on a LAN
// takes milliseconds, and a host that went quiet is looked for again after
// its 1 s probe (the discovery probe's 80 ms, then the announcement); a
// loaded machine needs room beyond that, since a peer cut off here is left
// out of pushes for 30 s. A peer not done by then (a stalled process, a host
// gone) is marked away and left to the sync loop instead of holding the
// command.
constexpr auto kPushBound = 3000ms;

// Saves the addresses at which peers were reached, applied to the file as it
// is under its lock, so a concurrent writer (pairing, a round) loses nothing.
void save_corrections(const std::filesystem::path& dir, const std::string& mesh,
                      const std::vector<std::pair<std::string, PeerEndpoint>>& corrections) {
  (void)update_peer_registry_for_mesh(dir, mesh, [&](PeerRegistry& reg) -> Status {
    bool changed = false;
    for (const auto& [id, ep] : corrections) changed |= move_peer_address(reg, id, ep.host, ep.port);
    if (!changed) return Error("nothing to save");
    return Status();
  });
}

rt::Task<void> push_body(vault::StoredClipEntry entry, std::string mesh, std::optional<std::string> exclude_peer_id,
                         std::optional<std::string> exclude_host) {
  std::optional<PushPlan> plan;
  co_await rt::run_blocking([&] {
    plan = plan_push(resolve_config_dir(), entry, mesh, exclude_peer_id, exclude_host);
    if (!plan) return;
    // A peer a recent push found away is left to the sync loop.
    const auto away = peers_away(plan->config_dir, now_ms());
    std::erase_if(plan->requests, [&](const PeerPushRequest& r) { return away.contains(r.peer_id); });
  });
  if (!plan || plan->requests.empty()) co_return;

  auto ex = co_await asio::this_coro::executor;
  // The Bluetooth exchange gets a copy of the mesh name and 50 ms of our
  // time; it goes on by itself after that.
  struct Bluetooth {
    explicit Bluetooth(asio::any_io_executor ex) : done_timer(ex) {}
    bool done = false;
    asio::steady_timer done_timer;
  };
  auto bt = std::make_shared<Bluetooth>(ex);
  auto run_bt = [](std::shared_ptr<Bluetooth> bt, std::string mesh) -> rt::Task<void> {
    auto receiver = sync_seams().run_bluetooth_receiver;
    try {
      co_await receiver(std::move(mesh));
    } catch (...) {
    }
    bt->done = true;
    bt->done_timer.cancel();
  };
  asio::co_spawn(ex, run_bt(bt, mesh), asio::detached);

  std::vector<std::pair<std::string, PeerEndpoint>> corrections;
  std::vector<std::string> reached;
  std::set<std::string> unanswered;
  {
    TaskSet<PeerPushOutcome> tasks(ex);
    for (auto& request : plan->requests) {
      unanswered.insert(request.peer_id);
      tasks.spawn(push_clip_to_peer(std::move(request)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kPushBound;
    while (auto outcome = co_await tasks.next(deadline)) {
      if (!outcome->delivered) continue;
      unanswered.erase(outcome->peer_id);
      reached.push_back(outcome->peer_id);
      if (outcome->new_endpoint) corrections.emplace_back(outcome->peer_id, *outcome->new_endpoint);
    }
    // Leaving the block cancels the attempts still waiting on a peer.
  }
  std::vector<std::string> away(unanswered.begin(), unanswered.end());
  co_await rt::run_blocking([&] {
    if (!corrections.empty()) save_corrections(plan->config_dir, mesh, corrections);
    (void)note_peer_reach(plan->config_dir, away, reached, now_ms());
  });

  if (!bt->done) {
    bt->done_timer.expires_after(50ms);
    std::error_code ec;
    co_await bt->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

rt::Task<void> push_clip_to_trusted_peers(vault::StoredClipEntry entry, std::string mesh,
                                          std::optional<std::string> exclude_peer_id,
                                          std::optional<std::string> exclude_host) {
  try {
    co_await on_own_strand(push_body(std::move(entry), std::move(mesh), std::move(exclude_peer_id),
                                     std::move(exclude_host)));
  } catch (const std::system_error&) {
    // Cancelled by the caller: the announce tasks went with it.
  }
}

}  // namespace qf::sync
