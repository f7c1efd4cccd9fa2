// Stand-in for the self-update subsystem's peer status query: asks nobody, so
// the peer refresh learns versions from discovery replies and phones only.
#include "core/discovery/discovery.hpp"

namespace qf::discovery {

rt::Task<std::optional<PeerStatus>> poll_peer_versions(std::string, uint16_t) { co_return std::nullopt; }

}  // namespace qf::discovery
