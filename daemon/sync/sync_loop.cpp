#include "daemon/sync/sync_loop.hpp"

#include <malloc.h>

#include <map>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/debug_log.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_away.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/paths.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "core/peer_http/peer_http.hpp"
#include "core/peer_tls/pin.hpp"
#include "daemon/sync/fan_out.hpp"
#include "daemon/sync/index_ahead.hpp"
#include "daemon/sync/peer_reach.hpp"
#include "daemon/sync/round_steps.hpp"
#include "daemon/sync/seams.hpp"
#include "daemon/sync/wakeup.hpp"
#include "daemon/update/version_compare.hpp"

namespace qf::sync {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kRoundBudgetMs = 3000;
constexpr auto kTriggerSpacing = 600s;

struct Target {
  std::string host;
  uint16_t port = 0;
  std::string peer_id;
  // The certificate every call to the peer checks.
  tls::PeerPin pin;
  // The entry as read, for the update trigger's route (its verified address
  // is one more place to try).
  PeerEntry entry;
};

struct Loop {
  std::string node_id;
  LoopOptions options;
  SyncSeams seams;
  std::map<std::string, Clock::time_point> trigger_history;
  // When this node last started its own update toward an endpoint that runs
  // a newer version: a run that could not install the build (a destination
  // it may not write, say) would otherwise fetch it again every cycle.
  std::map<std::string, Clock::time_point> update_history;
  std::vector<std::string> last_addresses;
  std::vector<std::string> last_devices;
  // Per cycle.
  std::filesystem::path config_dir;
  std::set<std::string> polled;
};

// Changes one entry of the mesh's peers file under its lock; saved only when
// `change` changed something.
void update_entry(const std::filesystem::path& dir, const std::string& mesh, const std::string& peer_id,
                  const std::function<bool(PeerRegistry&, PeerEntry&)>& change) {
  (void)update_peer_registry_for_mesh(dir, mesh, [&](PeerRegistry& reg) -> Status {
    auto it = reg.peers.find(peer_id);
    if (it == reg.peers.end() || !change(reg, it->second)) return Error("unchanged");
    return Status();
  });
}

rt::Task<std::vector<std::string>> list_devices(const SyncSeams& seams) {
  auto probe = seams.probe_bluetooth_devices;
  std::optional<std::vector<std::string>> got;
  co_await rt::run_blocking([&] {
    try {
      got = probe();
    } catch (...) {
    }
  });
  co_return got ? std::move(*got) : std::vector<std::string>{};
}

rt::Task<std::vector<std::string>> list_addresses(const SyncSeams& seams) {
  auto list = seams.list_local_addresses;
  std::optional<std::vector<std::string>> got;
  co_await rt::run_blocking([&] {
    try {
      got = list();
    } catch (...) {
    }
  });
  co_return got ? std::move(*got) : std::vector<std::string>{};
}

rt::Task<RoundCounts> round_with(Loop& loop, const vault::VaultPaths& vault, const std::string& host, uint16_t port,
                                 const tls::PeerPin& pin, const std::string& mesh) {
  RoundCounts counts;
  StepClock took;
  try {
    vault::VaultPaths v = vault;
    counts = co_await loop.options.sync_round(std::move(v), host, port, pin, mesh, loop.node_id, kRoundBudgetMs);
  } catch (const std::exception& e) {
    debug_log("sync", "loop: round with {}:{} ended by an exception ({})", host, port, e.what());
    counts = RoundCounts{};
  }
  debug_log("sync", "loop: round with {}:{} mesh {} took {} ms: answered {}, {} stored, {} peer changes{}", host, port,
            mesh, took.ms(), counts.answered, counts.received, counts.peer_changes,
            counts.wrong_key.empty() ? "" : ", another key at the address");
  co_return counts;
}

bool nothing(const RoundCounts& c) { return c.received == 0 && c.peer_changes == 0; }

rt::Task<void> version_step(Loop& loop, const std::string& mesh, const Target& t, const std::string& host,
                            uint16_t port) {
  const std::string& peer_id = t.peer_id;
  std::string endpoint = host + ":" + std::to_string(port);
  if (host.empty() || host == "127.0.0.1" || host == "::1" || loop.polled.count(endpoint)) co_return;
  loop.polled.insert(endpoint);
  auto poll = loop.seams.poll_peer_versions;
  std::optional<binaries::PolledPeer> answer = co_await poll(host, port, t.pin);
  if (!answer) co_return;
  const uint16_t q = answer->port;
  std::string version(trim(answer->manifest.version)), platform(trim(answer->manifest.platform));
  co_await rt::run_blocking([&] {
    update_entry(loop.config_dir, mesh, peer_id, [&](PeerRegistry& reg, PeerEntry& e) {
      bool changed = false;
      if (e.port != q) changed |= move_peer_address(reg, peer_id, e.host, q);
      if (!version.empty() && version != e.version) e.version = version, changed = true;
      if (platform_update_wanted(platform, e.platform)) e.platform = platform, changed = true;
      return changed;
    });
  });
  std::string answered = host + ":" + std::to_string(q);
  if (update::compare_versions(answer->manifest.version, kPeerVersion)) {
    auto started = loop.update_history.find(answered);
    if (started == loop.update_history.end() || Clock::now() - started->second >= kTriggerSpacing) {
      loop.update_history[answered] = Clock::now();
      // By its id: the run calls the peer with its pin, wherever it is now.
      loop.seams.start_self_update(peer_id);
    }
    co_return;
  }
  if (!update::compare_versions(kPeerVersion, answer->manifest.version)) co_return;
  auto last = loop.trigger_history.find(answered);
  bool allowed = last == loop.trigger_history.end() || Clock::now() - last->second >= kTriggerSpacing;
  bool binary = loop.seams.has_local_binary(answer->manifest.platform);
  if (!allowed || !binary) co_return;
  // A control request, sent where the peer answered and, failing that, to
  // the address it was verified at; only the pinned key takes it.
  PeerEntry at = t.entry;
  at.host = host;
  at.port = q;
  auto route = route_to_peer(at);
  if (!route) co_return;
  // Recorded before it runs: a failed trigger waits its 600 s as well.
  loop.trigger_history[answered] = Clock::now();
  (void)co_await send_update_trigger(std::move(*route), loop.node_id);
}

rt::Task<void> peer_step(Loop& loop, const std::string& mesh, const vault::VaultPaths& vault, Target t) {
  std::string host = t.host;
  uint16_t port = t.port;
  RoundCounts first = co_await round_with(loop, vault, host, port, t.pin, mesh);
  // A round that stored as many clips as one round pulls before it stops
  // may have left more behind: the next cycle follows at once rather than
  // after the pause (a catch-up of 1,000 clips otherwise took a pause per 24).
  if (first.received >= kMaxStoredBeforePullsStop) request_sync_now();
  // Reached: pushes go to the peer again at once, whatever a copy found
  // while it was away.
  if (first.answered) co_await rt::run_blocking([&] { clear_peer_away(loop.config_dir, t.peer_id, now_ms()); });
  if (nothing(first)) {
    uint16_t other = other_port(port);
    RoundCounts second = co_await round_with(loop, vault, host, other, t.pin, mesh);
    if (!nothing(second)) {
      port = other;
      co_await rt::run_blocking([&] {
        update_entry(loop.config_dir, mesh, t.peer_id, [&](PeerRegistry& reg, PeerEntry& e) {
          return move_peer_address(reg, t.peer_id, e.host, other);
        });
      });
    } else {
      auto discover = loop.seams.discover_peer;
      StepClock probing;
      std::optional<FoundPeer> found = co_await discover(t.peer_id, 5288);
      debug_log("sync", "loop: nothing from either port; discovery probe took {} ms, {}", probing.ms(),
                found ? "found an address" : "found nothing");
      if (found && !(eq_ignore_ascii_case(found->host, host) && found->port == port)) {
        (void)co_await round_with(loop, vault, found->host, found->port, t.pin, mesh);
        host = found->host;
        port = found->port;
        FoundPeer at = *found;
        co_await rt::run_blocking([&] {
          update_entry(loop.config_dir, mesh, t.peer_id, [&](PeerRegistry& reg, PeerEntry&) {
            return move_peer_address(reg, t.peer_id, at.host, at.port);
          });
        });
      }
    }
  }
  StepClock polling;
  co_await version_step(loop, mesh, t, host, port);
  debug_log("sync", "loop: version step took {} ms", polling.ms());
}

rt::Task<void> run_cycle(Loop& loop) {
  if (loop.options.on_cycle) loop.options.on_cycle();
  std::vector<std::string> meshes{"default"};
  std::string active = "default";
  co_await rt::run_blocking([&] {
    loop.config_dir = resolve_config_dir();
    if (auto reg = load_mesh_registry(mesh_registry_path(loop.config_dir))) {
      meshes.clear();
      for (const auto& m : reg->meshes) meshes.push_back(m.name);
      if (!is_blank(reg->active_mesh)) active = reg->active_mesh;
    }
  });
  loop.polled.clear();
  auto bluetooth = loop.seams.run_bluetooth_receiver;
  StepClock bt;
  try {
    co_await bluetooth(active);
  } catch (const std::exception&) {
  }
  debug_log("sync", "loop: cycle of {} meshes; Bluetooth step {} ms", meshes.size(), bt.ms());
  for (const auto& mesh : meshes) {
    std::optional<vault::VaultPaths> vault;
    std::vector<Target> targets;
    co_await rt::run_blocking([&] {
      auto paths = vault::prepare_vault_paths(mesh);
      if (!paths) return;
      vault = std::move(paths).value();
      auto reg = load_peer_registry_for_mesh(loop.config_dir, mesh);
      if (!reg) return;
      for (const auto& [key, e] : reg->peers) {
        // An entry without a pinned certificate gets nothing but pairing.
        auto pin = tls::pin_for(e);
        if (e.is_trusted && pin && e.peer_id != loop.node_id)
          targets.push_back(Target{e.host, e.port, e.peer_id, std::move(*pin), e});
      }
    });
    if (!vault) continue;
    debug_log("sync", "loop: mesh {}: {} peers to sync with", mesh, targets.size());
    for (auto& t : targets) {
      try {
        co_await peer_step(loop, mesh, *vault, std::move(t));
      } catch (const std::exception&) {
      }
    }
  }
  ::malloc_trim(0);
}

// True when the next cycle should start: woken, a change seen, or the
// rounds ran out.
rt::Task<void> wait_between_cycles(Loop& loop) {
  StepClock paused;
  for (int i = 0; i < loop.options.pause_rounds; ++i) {
    bool woken = co_await wait_sync_wakeup_for(loop.options.pause);
    if (woken) {
      debug_log("sync", "loop: woken after a pause of {} ms", paused.ms());
      co_return;
    }
    auto addresses = co_await list_addresses(loop.seams);
    auto devices = co_await list_devices(loop.seams);
    bool changed = addresses != loop.last_addresses || devices != loop.last_devices;
    loop.last_addresses = std::move(addresses);
    loop.last_devices = std::move(devices);
    if (changed) {
      debug_log("sync", "loop: addresses or devices changed after a pause of {} ms", paused.ms());
      co_return;
    }
  }
  debug_log("sync", "loop: paused {} ms", paused.ms());
}

}  // namespace

rt::Task<void> mesh_sync_loop(std::string node_id, LoopOptions options) {
  Loop loop;
  loop.node_id = std::move(node_id);
  loop.options = std::move(options);
  if (!loop.options.sync_round) loop.options.sync_round = sync_with_peers;
  loop.seams = sync_seams();
  // The vaults' indexes are read while the loop waits to begin: the first
  // round of a daemon otherwise parses a large one after its channel opens.
  rt::submit_blocking([] {
    try {
      std::vector<std::string> meshes{"default"};
      if (auto reg = load_mesh_registry(mesh_registry_path(resolve_config_dir()))) {
        meshes.clear();
        for (const auto& m : reg->meshes) meshes.push_back(m.name);
      }
      for (const auto& mesh : meshes)
        if (auto paths = vault::prepare_vault_paths(mesh)) (void)read_index_ahead(*paths);
    } catch (...) {
    }
  });
  co_await rt::sleep_for(loop.options.start_delay);
  debug_log("sync", "loop: started after {} ms", loop.options.start_delay.count());
  loop.last_addresses = co_await list_addresses(loop.seams);
  loop.last_devices = co_await list_devices(loop.seams);
  for (;;) {
    note_sync_cycle_started();
    co_await run_cycle(loop);
    co_await wait_between_cycles(loop);
  }
}

void spawn_mesh_sync_loop(const std::string& node_id) {
  rt::Runtime* runtime = rt::current_runtime();
  if (runtime == nullptr) return;
  asio::co_spawn(runtime->executor(), mesh_sync_loop(node_id), asio::detached);
}

}  // namespace qf::sync
