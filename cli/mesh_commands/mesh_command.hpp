#pragma once
// `mesh`: list, create, switch, rename, status, delete and join the meshes of
// meshes.json, and the per-mesh revoke, sync and peers hand-overs.

#include <string>
#include <string_view>

#include "cli/command_line/records.hpp"
#include "cli/run_context/run_context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/peer_registry.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

rt::Task<Status> run_mesh_command(cli::Mesh cmd, RunContext ctx);

// The text and JSON forms of `mesh list`.
std::string format_mesh_list(const MeshRegistry& reg);
json::Json mesh_list_json(const MeshRegistry& reg);

// The mesh name an invitation URI names: the text after the first "mesh=" up
// to the next "&", or "joined" when there is none. Not percent-decoded.
std::string mesh_name_from_join_uri(std::string_view uri);

// " [linux v1.2]", " [v1.2]" or "" for a peer's platform and version.
std::string peer_platform_suffix(const PeerEntry& peer);

}  // namespace qf
