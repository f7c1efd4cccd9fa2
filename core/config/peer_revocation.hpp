#pragma once
// Revoking one peer by a user's or peer's selector, and the list of peers
// that count as paired and usable.

#include <optional>
#include <string_view>
#include <vector>

#include "core/config/peer_registry.hpp"

namespace qf {

// ASCII-lower-cased bytes first, then the ids as stored.
bool compare_peer_ids(std::string_view a, std::string_view b);

// Selector: an exact key; a key, host or host:port ignoring ASCII case; a
// list number (1-based, compare_peer_ids order of all entries); or a part of
// a key of at least three bytes. The removed entry's peer_id is revoked.
std::optional<PeerEntry> revoke_peer_in_registry(PeerRegistry& reg, std::string_view selector);

// Trusted, not revoked, not this node; sorted by compare_peer_ids.
std::vector<PeerEntry> active_peer_list(const PeerRegistry& reg, std::optional<std::string_view> local_id);

}  // namespace qf
