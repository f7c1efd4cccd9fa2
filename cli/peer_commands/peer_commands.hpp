#pragma once
// The peer commands of one mesh: `revoke` (remove peers, tell them, rotate
// the mesh key), `peers` (the trusted peers, text or JSON), `sync` (one pass
// with every trusted peer at once) and the fan-out of local deletions.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/config/peer_registry.hpp"
#include "core/runtime/runtime.hpp"

namespace qf {

// `revoke [peer] [--all]`. Prints on standard error; the usage error and an
// unknown peer end the process with status 1.
rt::Task<Status> run_peers_command(std::optional<std::string> peer, bool all, std::filesystem::path config_dir,
                                   std::string mesh);

// `sync [peer] [--json]`.
rt::Task<Status> run_sync_command(std::optional<std::string> peer, bool json, std::filesystem::path config_dir,
                                  std::string mesh);

// `mesh peers`: the listing as it is on disk.
Status print_mesh_peers(const std::filesystem::path& config_dir, const std::string& mesh, bool json);
// `peers`: the LAN probe refreshes the peers file first, then the listing.
rt::Task<Status> run_peers_listing_command(std::filesystem::path config_dir, std::string mesh, bool json);

// The listing's texts (exposed for tests).
std::string format_mesh_peers_text(const std::string& mesh, const std::string& local_peer_id,
                                   const std::vector<PeerEntry>& peers);
std::string format_mesh_peers_json(const std::vector<PeerEntry>& peers);

// One removal fan-out per clip id of every (mesh, ids) entry, all at once on
// the runtime that drives the caller; returns when every one has finished.
rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals);

}  // namespace qf
