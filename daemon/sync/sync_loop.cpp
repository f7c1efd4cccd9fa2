#include "daemon/sync/sync_loop.hpp"

namespace qf::sync {

void spawn_mesh_sync_loop(const std::string&) {}

}  // namespace qf::sync
