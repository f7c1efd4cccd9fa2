#pragma once
// The texts of the status, pairing and join fallbacks (exposed for tests).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/peer_registry.hpp"
#include "desktop/dialogs/launchers.hpp"

namespace qf::dialogs {

struct StatusPage {
  std::string mesh;
  bool active = false;
  std::string node_id;
  std::string mesh_id;
  size_t clips = 0;
  size_t pinned = 0;
  std::string vault_path;
  std::string pin = "------";
  std::vector<std::pair<std::string, PeerEntry>> peers;
};

// "quillfern pair {}" for the default mesh, else with "--mesh {}".
std::string pairing_command_line(std::string_view mesh, std::string_view pin);
std::string peer_row_text(const std::string& peer_id, const PeerEntry& peer);
std::string status_page_text(const StatusPage& page);
std::string pair_page_text(std::string_view mesh, const PairingInfo& info);

// What the join fallback pairs with: the text after "pin=" up to the next
// "&" when the answer holds one (a pairing link is reduced to its PIN),
// else the whole answer; trimmed.
std::string pairing_value_of(std::string_view answer);

}  // namespace qf::dialogs
