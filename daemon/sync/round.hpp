#pragma once
// One sync round of a mesh with one peer: the SyncClips exchange (or the
// HTTP fallback), merging the peer's peers, mesh id and clips, pulling
// missing payloads, pushing what the peer lacks and delivering what arrived.

#include <cstdint>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf::sync {

struct RoundCounts {
  uint64_t received = 0;      // clips newly stored from the peer
  uint64_t peer_changes = 0;  // peer entries added or changed
  bool answered = false;      // the peer answered SyncClips
};

// Never fails: errors only show as smaller counts.
rt::Task<RoundCounts> sync_with_peers(vault::VaultPaths vault, std::string host, uint16_t port, std::string mesh,
                                      std::string node_id, uint64_t budget_ms);

}  // namespace qf::sync
