#pragma once
// Stand-ins for the sync engine's announcements until it lands. Offline there
// is nobody to tell: announcements and removals reach no peer and report
// nothing. Replace this module with the real one; callers keep these names.
// The peer commands themselves live in cli/peer_commands.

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

// Sends a clip id (a removal) or a control id to the trusted peers of a mesh
// (or only to `peer`); the number of peers that accepted it.
rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id, std::optional<std::string> peer);

// Announces a clip just stored or changed to the trusted peers of its mesh.
rt::Task<void> load_node_state(std::string mesh, vault::StoredClipEntry entry);

}  // namespace qf
