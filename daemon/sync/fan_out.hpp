#pragma once
// Telling every trusted peer of a mesh at once about a deleted clip or a
// control id: RevokeClip, then the HTTP interface (the update trigger's
// POST, then DELETE), on the peer's port and then on the other one.

#include <cstdint>
#include <string>

#include "core/rpc/messages.hpp"
#include "core/runtime/runtime.hpp"

namespace qf::sync {

// The id peers receive: control ids, ids already naming a mesh and ids of
// the mesh "default" go unchanged, others as "<id>@<mesh>".
std::string revocation_id(const std::string& id, const std::string& mesh);

// True when the peer at host acknowledged on one of its two ports (a
// control id: on `port` alone).
rt::Task<bool> notify_peers_of_update(std::string revocation_id, std::string host, rpc::ClipRevocation revocation,
                                      std::string mesh, uint16_t port);

// The loop's update trigger toward an older peer: as above for
// "__control__:update" on that one port (a control: the caller passes a
// verified address), its DELETE without a mesh.
rt::Task<bool> send_update_trigger(std::string host, uint16_t port, std::string origin_node_id);

}  // namespace qf::sync
