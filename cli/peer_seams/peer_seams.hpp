#pragma once
// The command line's way to the mesh's peers: announcements and removals go
// through the sync engine's push and fan-out, run in this process. The peer
// commands are still stand-ins that fail with `not_in_this_build()`; callers
// keep these names.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "core/vault/index.hpp"

namespace qf {

// Sends a clip id (a removal) or a control id to the trusted peers of a mesh;
// the number of peers that acknowledged it. The command line leaves nobody out.
rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id);

// Announces a clip just stored or changed to the trusted peers of its mesh.
rt::Task<void> load_node_state(std::string mesh, vault::StoredClipEntry entry);

// One removal fan-out per (mesh, clip ids) entry, all awaited.
rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals);

// revoke / sync / peers of one mesh.
rt::Task<Status> run_peers_command(std::optional<std::string> peer, bool all, std::filesystem::path config_dir,
                                   std::string mesh);
rt::Task<Status> run_sync_command(std::optional<std::string> peer, bool json, std::filesystem::path config_dir,
                                  std::string mesh);
Status print_mesh_peers(const std::filesystem::path& config_dir, const std::string& mesh, bool json);

}  // namespace qf
