#pragma once
// The pin a client checks when it calls a peer of a mesh.

#include <optional>

#include "core/config/peer_registry.hpp"
#include "core/peer_tls/context.hpp"

namespace qf::tls {

// The entry's id and fingerprint when the fingerprint is one a pairing
// recorded; nothing otherwise ("sha256:paired" from earlier builds, empty):
// such a peer is called for nothing but pairing until it pairs again.
std::optional<PeerPin> pin_for(const PeerEntry& entry);

}  // namespace qf::tls
