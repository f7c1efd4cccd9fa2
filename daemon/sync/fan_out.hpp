#pragma once
// Telling every trusted peer of a mesh at once about a deleted clip or a
// control id: RevokeClip, then the HTTP interface (the update trigger's
// POST, then DELETE), at the peer's address on its port and on the other
// one, then at the address it was verified at. Every call goes over TLS to
// the certificate pinned for the peer; a peer without one is told nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "core/peer_tls/context.hpp"
#include "core/rpc/messages.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::sync {

// The id peers receive: control ids, ids already naming a mesh and ids of
// the mesh "default" go unchanged, others as "<id>@<mesh>".
std::string revocation_id(const std::string& id, const std::string& mesh);

struct PeerAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const PeerAddress&) const = default;
};

// How one peer is reached: the certificate it must present, and the
// addresses to try in turn.
struct PeerRoute {
  tls::PeerPin pin;
  std::vector<PeerAddress> addresses;
};

// The route to an entry: `host` on its port and on the other well-known
// port, then the verified address and its port when that is another place
// (routing data only: the pin is what proves the peer). Nothing for an
// entry without a pinned certificate (it gets nothing but pairing until it
// pairs again) or without any address.
std::optional<PeerRoute> route_to_peer(const PeerEntry& entry);

// True when the peer acknowledged at one of its addresses.
rt::Task<bool> notify_peers_of_update(std::string revocation_id, PeerRoute route, rpc::ClipRevocation revocation,
                                      std::string mesh);

// The update trigger toward one peer: as above for "__control__:update",
// its DELETE without a mesh.
rt::Task<bool> send_update_trigger(PeerRoute route, std::string origin_node_id);

}  // namespace qf::sync
