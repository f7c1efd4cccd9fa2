#pragma once
// Services of the sync engine that the handlers call but that are not part
// of this build yet. Each does nothing beyond one trace line on standard
// error (tests count these) and a counter; the sync engine replaces the
// bodies, not the callers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/vault/index.hpp"

namespace qf::server {

// Passes a clip on to the mesh's other trusted peers, leaving out the one at
// `except_address`.
void fan_out_clip_to_peers(const vault::StoredClipEntry& entry, const std::string& mesh, const std::string& origin,
                           const std::optional<std::string>& except_address);
uint64_t fan_out_call_count();

// Tells the peers that a newer build is on offer, a little later.
void schedule_peer_update_notice(const std::string& mesh);
uint64_t peer_update_notice_count();

}  // namespace qf::server
