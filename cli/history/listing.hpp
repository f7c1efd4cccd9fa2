#pragma once
// The two printed forms of `history`: the box table with its summary and
// tip, and the JSON array the history window script reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/config/peer_registry.hpp"
#include "core/vault/index.hpp"

namespace qf {

// A clip to show with its 1-based position in the whole vault, which is the
// number `quillfern <#>` and the pin and delete commands take.
struct ListedClip {
  size_t number = 0;
  vault::StoredClipEntry entry;
};

struct TableRow {
  size_t number = 0;
  std::string preview;
  std::string age;
  std::string size;
  bool pinned = false;
};

// The box-drawn table of the rows.
std::string format_history_table(const std::vector<TableRow>& rows);

// "Clips: … | Mesh: … | Tip: …" preceded by an empty line.
std::string format_history_summary(bool pinned_only, size_t shown, size_t total, size_t pinned_total,
                                   std::string_view mesh);

// The line printed instead of an empty table.
std::string format_history_empty(bool pinned_only, std::string_view mesh);

// The JSON listing: one object per clip, keys in alphabetical order, the
// origin resolved to a canonical peer id of the mesh.
json::Json format_peer_display_names(const std::vector<ListedClip>& shown, const PeerRegistry& peers,
                                     std::string_view local_peer_id, const vault::VaultPaths& paths);

// The origin of a clip as the peer id the mesh knows it by.
std::string resolve_origin_peer_id(std::string_view origin_node_id, const PeerRegistry& peers,
                                   std::string_view local_peer_id);

// True for clips made on this device.
bool is_local_origin(std::string_view origin_node_id, std::string_view local_peer_id);

}  // namespace qf
