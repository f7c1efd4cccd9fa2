// Moving known peers to the LAN address their beacons advertise. Each peers
// file is changed under its lock: a pairing or trust change written by
// another task or process at the same moment is not lost.
#include "core/base/fs.hpp"
#include "core/config/mesh_registry.hpp"
#include "core/config/peer_registry.hpp"
#include "core/config/peer_trust.hpp"
#include "daemon/ble_beacon/ble_beacon.hpp"

namespace qf::ble {

namespace {

std::string ipv4_text(const std::array<uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

size_t refresh_peers_from_records(const std::filesystem::path& config_dir, std::string_view node_id,
                                  const std::vector<QfStatusRecord>& records, const std::function<void()>& wake) {
  const Tag6 own = node_tag(node_id);
  auto loaded = load_mesh_registry(mesh_registry_path(config_dir));
  const MeshRegistry meshes = loaded ? *loaded : default_mesh_registry();
  size_t moved = 0;
  for (const QfStatusRecord& rec : records) {
    if (rec.node_tag == own || rec.ipv4 == std::array<uint8_t, 4>{} || rec.port == 0) continue;
    const std::string host = ipv4_text(rec.ipv4);
    for (const MeshEntry& mesh : meshes.meshes) {
      if (mesh_tag(mesh.name) != rec.mesh_tag) continue;
      size_t here = 0;
      const Status saved = update_peer_registry_for_mesh(config_dir, mesh.name, [&](PeerRegistry& reg) -> Status {
        std::vector<std::string> keys;
        for (const auto& [key, e] : reg.peers)
          if (node_tag(key) == rec.node_tag) keys.push_back(key);
        // Never onto an address and port another entry holds.
        for (const auto& key : keys)
          if (move_peer_address(reg, key, host, rec.port)) ++here;
        if (here == 0) return Error("unchanged");  // nothing to write
        return {};
      });
      if (saved) moved += here;
    }
  }
  if (moved > 0 && wake) wake();
  return moved;
}

}  // namespace qf::ble
