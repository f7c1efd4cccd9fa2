// TEMPORARY until the fallback records are merged.
#include "daemon/sync/round_steps.hpp"
namespace qf::sync {
rt::Task<void> run_http_fallback(Round&, PeerLink&) { co_return; }
std::string announce_item_json(const Round&, const vault::StoredClipEntry&, std::string_view) { return {}; }
}  // namespace qf::sync
