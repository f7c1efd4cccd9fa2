#pragma once
// JSON values of the status reports (status --json, mesh status --json).
// Objects list their members in ascending order of the names.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/transfer_state.hpp"

namespace qf {

json::Json transfers_to_json_values(const std::vector<ActiveTransferEntry>& transfers);
// One member per peer, named by its key; platform and version only when not empty.
json::Json peers_to_json_values(const std::map<std::string, PeerEntry>& peers);
json::Json make_json_string_value(std::string_view text);

}  // namespace qf
