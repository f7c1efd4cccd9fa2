/*
 * Hands clip removals and announcements to the sync engine and waits for each to finish; only the
 * removal returns a count.
 */
#include "cli/peer_seams/peer_seams.hpp"

#include "daemon/sync/push.hpp"

namespace qf {

rt::Task<size_t> fan_out_to_trusted_peers(std::string mesh, std::string id) {
  co_return co_await sync::fan_out_clip_removal(std::move(id), std::move(mesh));
}

rt::Task<void> load_node_state(std::string mesh, vault::StoredClipEntry entry) {
  co_await sync::push_clip_to_trusted_peers(std::move(entry), std::move(mesh));
}

}  // namespace qf
