#include "cli/peer_seams/peer_seams.hpp"

namespace qf {

rt::Task<size_t> fan_out_to_trusted_peers(std::string, std::string, std::optional<std::string>) { co_return 0; }

rt::Task<void> load_node_state(std::string, vault::StoredClipEntry) { co_return; }

rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
  for (auto& [mesh, ids] : removals)
    for (auto& id : ids) co_await fan_out_to_trusted_peers(mesh, id, std::nullopt);
}

rt::Task<Status> run_peers_command(std::optional<std::string>, bool, std::filesystem::path, std::string) {
  co_return not_in_this_build();
}

rt::Task<Status> run_sync_command(std::optional<std::string>, bool, std::filesystem::path, std::string) {
  co_return not_in_this_build();
}

Status print_mesh_peers(const std::filesystem::path&, const std::string&, bool) {
  return not_in_this_build();
}

}  // namespace qf
