#include "cli/peer_seams/peer_seams.hpp"

namespace qf {

rt::Task<size_t> fan_out_to_trusted_peers(std::string, std::string, std::optional<std::string>) { co_return 0; }

rt::Task<void> load_node_state(std::string, vault::StoredClipEntry) { co_return; }

}  // namespace qf
