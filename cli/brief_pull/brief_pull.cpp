#include "cli/brief_pull/brief_pull.hpp"

namespace qf {

// The sync engine does not exist yet, so there is no pass to run: returning
// at once is what a mesh without reachable peers gives anyway.
rt::Task<void> pull_from_peers_briefly(std::filesystem::path, std::string, vault::VaultPaths,
                                       std::chrono::milliseconds) {
  co_return;
}

}  // namespace qf
