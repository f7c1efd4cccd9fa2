/*
 * Builds the JSON values for transfers and peers by copying fields out of the entries. Transfers
 * form an array in the order given, while peers form an object under their map keys. The
 * assignments follow the sorted order of the names, so a new member belongs at its sorted place.
 */
#include "cli/clip_commands/status_json.hpp"

namespace qf {

json::Json transfers_to_json_values(const std::vector<ActiveTransferEntry>& transfers) {
  json::Json arr = json::Json::array();
  for (const auto& t : transfers) {
    json::Json o = json::Json::object();
    o["cancel_requested"] = t.cancel_requested;
    o["clip_id"] = t.clip_id;
    o["direction"] = t.direction;
    o["file_name"] = t.file_name;
    o["mesh"] = t.mesh;
    o["peer_id"] = t.peer_id;
    o["speed_bytes_per_sec"] = t.speed_bytes_per_sec;
    // Clamped before the cast: a negative time such as -1 would otherwise wrap to
    // 18446744073709551615.
    o["started_at_ms"] = static_cast<uint64_t>(t.started_at_ms < 0 ? 0 : t.started_at_ms);
    o["total_bytes"] = t.total_bytes;
    o["transferred_bytes"] = t.transferred_bytes;
    o["updated_at_ms"] = static_cast<uint64_t>(t.updated_at_ms < 0 ? 0 : t.updated_at_ms);
    arr.push_back(std::move(o));
  }
  return arr;
}

json::Json peers_to_json_values(const std::map<std::string, PeerEntry>& peers) {
  json::Json obj = json::Json::object();
  for (const auto& [key, p] : peers) {
    json::Json o = json::Json::object();
    o["cert_fingerprint"] = p.cert_fingerprint;
    o["host"] = p.host;
    o["is_trusted"] = p.is_trusted;
    o["paired_at_ms"] = p.paired_at_ms;
    o["peer_id"] = p.peer_id;
    if (!p.platform.empty()) o["platform"] = p.platform;
    o["port"] = p.port;
    if (!p.version.empty()) o["version"] = p.version;
    // The map key names the member, independently of the peer_id stored inside it.
    obj[key] = std::move(o);
  }
  return obj;
}

json::Json make_json_string_value(std::string_view text) { return json::Json(std::string(text)); }

}  // namespace qf
