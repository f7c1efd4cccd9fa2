#pragma once
// The daemon's periodic mesh sync loop. Stand-in until the sync engine
// exists: it starts nothing.

#include <string>

namespace qf::sync {

// Returns at once; no loop runs yet.
void spawn_mesh_sync_loop(const std::string& node_id);

}  // namespace qf::sync
