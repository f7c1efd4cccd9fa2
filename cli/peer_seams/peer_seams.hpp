#pragma once
// Stand-ins for the sync engine and the peer commands until those subsystems
// land. Offline there is nobody to tell: announcements and removals reach no
// peer and report nothing; commands that only exist to talk to peers fail
// with `not_in_this_build()`. Replace this module with the real one; callers keep
// these names.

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

// Sends a clip id (a removal) or a control id to the trusted peers of a mesh
// (or only to `peer`); the number of peers that accepted it.
rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id, std::optional<std::string> peer);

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
