/*
 * Turns listed clips into the two printed forms of the history. The table form first measures its
 * rows, then draws border, header and rows to the same column widths, and the summary or
 * empty-vault line is printed beside it. The JSON form makes one object per clip and passes each
 * raw origin through a chain of rules that run from exact matches to looser ones, so an origin is
 * settled by the strictest rule that fits. The functions keep no state, and the caller supplies
 * rows already numbered and filtered.
 */
#include "cli/history/listing.hpp"
#include "core/config/peer_revocation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/interactive_history/text_cells.hpp"
#include "core/base/text.hpp"
#include "core/config/peer_ids.hpp"
#include "core/vault/preview.hpp"

namespace qf {

namespace {
constexpr size_t kJsonPreviewChars = 60;
}

std::string format_history_table(const std::vector<TableRow>& rows) {
  // The size column grows to its longest cell ("293.0 KB", "1023.9 MB"):
  // six characters overflowed from "10.0 KB" on.
  size_t size_width = 6;
  // "1023.9 MB" has 9 characters, so the column becomes 9 wide and its border 11; short sizes
  // leave it at 6.
  for (const auto& r : rows) size_width = std::max(size_width, r.size.size());  // ASCII: bytes are characters
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line(left);
    // Each width is the cell plus one space on either side: 4+2, 36+2, 9+2, size_width+2 and 5+2.
    // The row padding below and the typed-out header must change together with these numbers, or
    // the borders no longer meet.
    for (size_t width : {size_t{6}, size_t{38}, size_t{11}, size_width + 2, size_t{7}}) {
      // Still only the left corner before the first column, so no separator is put there.
      if (line.size() > left.size()) line += mid;
      line += repeat("─", width);
    }
    line += right;
    line += "\n";
    return line;
  };
  std::string t = rule("╭", "┬", "╮");
  t += "│  #   │ Preview                              │ Created   │";
  t += pad_center("Size", size_width + 2);
  t += "│  Pin  │\n";
  t += rule("├", "┼", "┤");
  for (const auto& r : rows) {
    // Clip text from this device or a peer: nothing in it may steer the terminal.
    t += "│ " + pad_center(std::to_string(r.number), 4) + " │ " + pad_right(sanitize_for_terminal(r.preview), 36) +
         " │ " + pad_right(r.age, 9) + " │ " + pad_left(r.size, size_width) + " │ " +
         pad_center(r.pinned ? "★" : "-", 5) + " │\n";
  }
  t += rule("╰", "┴", "╯");
  return t;
}

std::string format_history_summary(bool pinned_only, size_t shown, size_t total, size_t pinned_total,
                                   std::string_view mesh) {
  std::string summary;
  // With 5 shown, 12 in total and 3 pinned this gives "5 of 12 total (3 pinned)"; the pinned
  // listing is tested first because it also shows fewer than the total.
  if (pinned_only)
    summary = fmt::format("{} pinned (of {} total)", shown, total);
  else if (shown < total)
    summary = fmt::format("{} of {} total ({} pinned)", shown, total, pinned_total);
  else
    summary = fmt::format("{} total ({} pinned)", total, pinned_total);
  return fmt::format(
      "\nClips: {} | Mesh: {} | Tip: Run 'quillfern <#>' to paste, 'quillfern [history] pin <#>' to keep, or "
      "'quillfern [history] delete <#>' to remove.\n",
      summary, sanitize_for_terminal(mesh));
}

std::string format_history_empty(bool pinned_only, std::string_view mesh_name) {
  std::string mesh = sanitize_for_terminal(mesh_name);
  if (pinned_only) return fmt::format("No pinned clips found in vault [{}]. Pin one using: quillfern pin <#>\n", mesh);
  return fmt::format("Clipboard vault [{}] is empty. Copy something with: quillfern copy \"text\"\n", mesh);
}

bool is_local_origin(std::string_view origin_node_id, std::string_view local_peer_id) {
  if (origin_node_id == "node-local") return true;
  // Without an '@' find gives npos and the whole id is compared.
  std::string_view head = origin_node_id.substr(0, origin_node_id.find('@'));
  return eq_ignore_ascii_case(head, local_peer_id);
}

std::string resolve_origin_peer_id(std::string_view origin_node_id, const PeerRegistry& peers,
                                   std::string_view local_peer_id) {
  const std::string origin = canonicalize_peer_id(trim(origin_node_id));
  std::string local = canonicalize_peer_id(trim(local_peer_id));
  // The fallback keeps the result from being empty when this device has no id yet.
  if (local.empty()) local = "local";
  // The first part of the own id: "desk-7f" gives "desk", so "node-desk" also counts as this
  // device.
  const std::string host = ascii_lower(trim(std::string_view(local).substr(0, local.find('-'))));

  if (origin.empty() || eq_ignore_ascii_case(origin, local) ||
      (!host.empty() && eq_ignore_ascii_case(origin, "node-" + host)))
    return local;
  for (std::string_view word : {"local", "localhost", "node-local", "node-localhost", "mobile-localhost"})
    if (eq_ignore_ascii_case(origin, word)) return local;
  // Known peers are tried before the shared-first-part rule below. With the local id "desk-1", a
  // clip from the active peer "desk-2" must stay with that peer.
  for (const auto& p : active_peer_list(peers, std::nullopt))
    if (eq_ignore_ascii_case(p.peer_id, origin)) return p.peer_id;
  // A revoked peer keeps its own id here, else the looser rules below could credit its clips to
  // this device or to another peer.
  for (const auto& id : peers.revoked)
    if (eq_ignore_ascii_case(id, origin)) return origin;
  if (!host.empty() && host != "node" && host != "local" && starts_with_ignore_ascii_case(origin, host + "-"))
    return local;

  // "node-<first part>-…" from a peer that named itself only by its first
  // part: the one trusted peer with that first part, when there is exactly one.
  std::string_view lowered_view;
  const std::string lowered = ascii_lower(origin);
  // A view into `lowered`, which has to outlive it.
  lowered_view = lowered;
  if (lowered_view.size() > 4 && lowered_view.starts_with("node-")) lowered_view.remove_prefix(5);
  const std::string first(lowered_view.substr(0, lowered_view.find('-')));
  // Very short or generic first parts say too little about a device to pick a peer by.
  if (first.size() >= 3 && first != "node" && first != "peer" && first != "local" && first != "mobile" &&
      first != "localhost") {
    const std::string* only = nullptr;
    size_t matches = 0;
    // `only` points into this list, so it needs a name and must live until the return has copied
    // the id.
    const auto active = active_peer_list(peers, local);
    for (const auto& p : active)
      if (ascii_lower(p.peer_id).starts_with(first + "-")) {
        // Two peers "mac-1" and "mac-2" make "mac" ambiguous, and the origin is returned as it
        // came. The dash in the comparison keeps "mac" from matching "macbook-1".
        ++matches;
        only = &p.peer_id;
      }
    if (matches == 1) return *only;
  }
  return origin;
}

json::Json format_peer_display_names(const std::vector<ListedClip>& shown, const PeerRegistry& peers,
                                     std::string_view local_peer_id, const vault::VaultPaths& paths) {
  json::Json arr = json::Json::array();
  for (const auto& c : shown) {
    const auto& e = c.entry;
    json::Json o = json::Json::object();
    o["clip_id"] = e.clip_id;
    // The position in the vault, not in this array: a filtered listing has gaps.
    o["index"] = c.number;
    o["is_pinned"] = e.is_pinned;
    o["mime_types"] = e.mime_types;
    o["origin_peer_id"] = resolve_origin_peer_id(e.origin_node_id, peers, local_peer_id);
    o["payload_size_bytes"] = e.payload_size_bytes;
    o["preview"] = vault::render_clip_preview(paths, e, kJsonPreviewChars);
    o["timestamp_ms"] = e.timestamp_ms;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace qf
