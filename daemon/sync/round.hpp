#pragma once
// One sync round of a mesh with one peer: the SyncClips exchange (or the
// HTTP fallback), merging the peer's peers, mesh id and clips, pulling
// missing payloads, pushing what the peer lacks and delivering what arrived.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/peer_tls/context.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/layout.hpp"

namespace qf::sync {

struct RoundCounts {
  uint64_t received = 0;      // clips newly stored from the peer
  uint64_t peer_changes = 0;  // peer entries added or changed
  bool answered = false;      // the peer answered SyncClips or the HTTP fallback
  // Whoever answered at the peer's address presented another key than the
  // one pinned for it: the line that says so ("Peer '<id>' at <host>:<port>
  // presented another key"). Nothing was sent there.
  std::string wrong_key;
};

// Never fails: errors only show as smaller counts. Every call goes over TLS
// to the peer `pin` names; a host that presents another key gets no call
// (the round then counts nothing).
rt::Task<RoundCounts> sync_with_peers(vault::VaultPaths vault, std::string host, uint16_t port, tls::PeerPin pin,
                                      std::string mesh, std::string node_id, uint64_t budget_ms);

}  // namespace qf::sync
