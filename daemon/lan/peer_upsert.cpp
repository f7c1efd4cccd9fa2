// Applying a heard node record to the peers files: a known peer's address and
// version follow what it announces. Announcements never add a peer and never
// touch a revoked one.
#include <vector>

#include "core/base/text.hpp"
#include "core/base/version.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "daemon/lan/advertiser.hpp"
#include "daemon/sync/wakeup.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/version_compare.hpp"

namespace qf::lan {

namespace {

constexpr uint16_t kDefaultDaemonPort = 5288;

std::vector<std::string> candidate_meshes(const std::filesystem::path& config_dir) {
  std::vector<std::string> out{"default"};
  auto reg = load_or_create_mesh_registry(mesh_registry_path(config_dir));
  if (!reg) return out;
  for (const auto& m : reg->meshes) {
    std::string name = ascii_lower(trim(m.name));
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  return host == "::1" || host == "127.0.0.1" || eq_ignore_ascii_case(host, "localhost");
}

// Moves the entry to the announced address unless it is a loopback entry,
// the same host where it is stored at the default port or the announced one
// (a peer that listens on 5288 may announce another port for the same host),
// or an address and port another entry holds (the move would cost that entry).
bool apply_record(PeerRegistry& reg, const std::string& key, const std::string& host,
                  const mdns::MdnsNodeRecord& rec) {
  PeerEntry& e = reg.peers.at(key);
  bool changed = false;
  const bool keep_address = is_loopback_host(e.host) || (eq_ignore_ascii_case(e.host, host) &&
                                                         (e.port == kDefaultDaemonPort || e.port == rec.port));
  if (!keep_address) changed = move_peer_address(reg, key, host, rec.port);
  const std::string_view version = trim(rec.version);
  if (!version.empty() && e.version != version) {
    e.version = std::string(version);
    changed = true;
  }
  return changed;
}

}  // namespace

void upsert_mdns_peer(const std::filesystem::path& config_dir, std::string_view node_id,
                      const mdns::MdnsNodeRecord& rec) {
  const std::string id(trim(rec.node_id));
  if (id.empty() || eq_ignore_ascii_case(id, trim(node_id))) return;
  if (rec.ipv4 == std::array<uint8_t, 4>{0, 0, 0, 0} || rec.ipv4 == std::array<uint8_t, 4>{127, 0, 0, 1} ||
      rec.port < 1024)
    return;
  const std::string host = mdns::ipv4_text(rec.ipv4);
  const std::string_view tag = trim(rec.mesh_tag);

  for (const std::string& mesh : candidate_meshes(config_dir)) {
    if (!eq_ignore_ascii_case(mesh_tag_of(mesh), tag)) continue;
    bool known = false;
    bool changed = false;
    // Under the peers file's lock, so a pairing or a trust change written by
    // another task or process at the same moment is not lost.
    (void)update_peer_registry_for_mesh(config_dir, mesh, [&](PeerRegistry& reg) -> Status {
      for (const auto& r : reg.revoked)
        if (eq_ignore_ascii_case(r, id)) return Error("revoked");
      auto it = std::find_if(reg.peers.begin(), reg.peers.end(),
                             [&](const auto& kv) { return eq_ignore_ascii_case(kv.first, id); });
      if (it == reg.peers.end()) return Error("unknown peer");
      known = true;
      changed = apply_record(reg, it->first, host, rec);
      if (!changed) return Error("unchanged");  // nothing to write
      return {};
    });
    if (!known) continue;
    if (changed) sync::request_sync_now();
    // By its id: the run asks the peer with the certificate pinned for it,
    // so a forged record gets nothing but a failed handshake.
    if (update::compare_versions(rec.version, kVersion)) update::spawn_self_update(id, false);
  }
}

}  // namespace qf::lan
