// Placeholder until the sync round is built: it reaches nobody. Remove this
// file with the real implementation.
#include "daemon/sync/round.hpp"

namespace qf::sync {

rt::Task<RoundCounts> sync_with_peers(vault::VaultPaths, std::string, uint16_t, std::string, std::string, uint64_t) {
  co_return RoundCounts{};
}

}  // namespace qf::sync
