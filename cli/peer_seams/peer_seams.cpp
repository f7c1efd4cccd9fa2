#include "cli/peer_seams/peer_seams.hpp"

#include "daemon/sync/push.hpp"

namespace qf {

rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id) {
  co_return co_await sync::fan_out_to_trusted_peers(std::move(id), std::move(mesh));
}

rt::Task<void> load_node_state(std::string mesh, vault::StoredClipEntry entry) {
  co_await sync::push_clip_to_trusted_peers(std::move(entry), std::move(mesh));
}

rt::Task<void> join_peer_request_tasks(std::vector<std::pair<std::string, std::vector<std::string>>> removals) {
  for (auto& [mesh, ids] : removals)
    for (auto& id : ids) co_await fan_out_to_trusted_peers(mesh, id);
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
