// Placeholder until the push and the fan-out are built: nobody is told.
// Remove this file with the real implementation.
#include "daemon/sync/push.hpp"

namespace qf::sync {

rt::Task<void> push_clip_to_trusted_peers(vault::StoredClipEntry, std::string, std::optional<std::string>,
                                          std::optional<std::string>) {
  co_return;
}

rt::Task<size_t> fan_out_to_trusted_peers(std::string, std::string, std::optional<std::string>,
                                          std::optional<std::string>) {
  co_return 0;
}

}  // namespace qf::sync
