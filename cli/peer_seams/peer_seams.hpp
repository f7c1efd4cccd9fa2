#pragma once
// The command line's way to the mesh's peers: announcements and removals go
// through the sync engine's push and fan-out, run in this process. The peer
// commands themselves live in cli/peer_commands (re-exported here for the
// older callers).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"
// join_peer_request_tasks, run_peers_command, run_sync_command, print_mesh_peers.
#include "cli/peer_commands/peer_commands.hpp"

namespace qf {

// Tells the trusted peers of a mesh that a clip was removed here; the number
// of peers that acknowledged it. Only real clip ids are sent (never a stored
// id that reads as a control request). The command line leaves nobody out.
rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id);

// Announces a clip just stored or changed to the trusted peers of its mesh.
rt::Task<void> load_node_state(std::string mesh, vault::StoredClipEntry entry);

}  // namespace qf
