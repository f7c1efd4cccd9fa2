#pragma once
// How the handlers pass what peers sent on to the mesh's other peers: a
// received clip is pushed on, a removal is told on. The sync engine sits
// above this module, so the daemon plugs its push and fan-out in here once
// at start; until then (and in tools without a daemon) nobody is told.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf::server {

struct PeerHandoff {
  // push_clip_to_trusted_peers(entry, mesh, exclude_peer_id, exclude_host)
  std::function<rt::Task<void>(vault::StoredClipEntry, std::string, std::optional<std::string>,
                               std::optional<std::string>)>
      push;
  // fan_out_clip_removal(id, mesh, exclude_peer_id, exclude_host): removals only
  std::function<rt::Task<size_t>(std::string, std::string, std::optional<std::string>, std::optional<std::string>)>
      fan_out;
};

void set_peer_handoff(PeerHandoff handoff);

// Passes a received clip on to the mesh's other trusted peers, leaving out
// its origin and the peer at `except_address`.
rt::Task<void> fan_out_clip_to_peers(vault::StoredClipEntry entry, std::string mesh, std::string origin,
                                     std::optional<std::string> except_address);
uint64_t fan_out_call_count();

// Tells the mesh's other trusted peers that a clip was removed here at a
// peer's request, leaving out that peer (its id and address).
rt::Task<void> schedule_peer_update_notice(std::string clip_ref, std::string mesh,
                                           std::optional<std::string> exclude_peer_id,
                                           std::optional<std::string> exclude_host);
uint64_t peer_update_notice_count();

}  // namespace qf::server
