#pragma once
// The daemon's mesh sync loop: cycle after cycle, every trusted peer of
// every mesh in meshes.json with a pinned certificate (an entry an earlier
// build paired gets nothing until it pairs again) gets a sync round (then the other port, then a
// LAN rediscovery when it gave nothing back), a version poll and, when the
// versions differ, this node's self-update or an update trigger for the
// peer. Between cycles it waits up to three rounds of 5 s, ended early by
// `request_sync_now` or a change of the node's addresses or of the nearby
// Bluetooth devices.

#include <chrono>
#include <functional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"
#include "daemon/sync/round.hpp"

namespace qf::sync {

struct LoopOptions {
  // Short: a device back after an absence catches up in its first cycle,
  // which the whole catch-up waited for (2 s before issue 28, then 300 ms).
  std::chrono::milliseconds start_delay{100};
  std::chrono::milliseconds pause{5000};
  int pause_rounds = 3;
  // The round; unset: sync_with_peers.
  std::function<rt::Task<RoundCounts>(vault::VaultPaths vault, std::string host, uint16_t port, tls::PeerPin pin,
                                      std::string mesh, std::string node_id, uint64_t budget_ms)>
      sync_round;
  // Told at the start of every cycle (tests).
  std::function<void()> on_cycle;
};

// Never returns.
rt::Task<void> mesh_sync_loop(std::string node_id, LoopOptions options = {});

// Starts the loop as a detached task of the process's runtime and returns at once.
void spawn_mesh_sync_loop(const std::string& node_id);

}  // namespace qf::sync
